// The frame of binary snapshots and their gzip member, entered three ways by the
// input's first byte (the rest is the input proper):
//   0  a blob as it arrives;
//   1  a blob without its digest, which is computed here, so that the fuzzer gets
//      past the digest to the length, version and gzip checks;
//   2  a gzip member, inflated alone.
// Every blob opens or fails with a ValueError; a payload inflated is compressed
// again and inflates back to itself, and inflating it under a bound one byte
// smaller fails.
#include "engine/common/digest.hpp"
#include "engine/common/error.hpp"
#include "engine/snapshot/binary.hpp"
#include "engine/snapshot/frame.hpp"
#include "fuzz/target.hpp"

#include <vector>

using namespace ombrix;
using ombrix_fuzz::Bytes;
using ombrix_fuzz::require;

namespace {

Bytes bytes_of(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

void require_value_error(const Failure& f) {
    require(f.kind == Failure::Kind::Value && !f.message.empty(), "a refused snapshot is a ValueError");
}

void open_blob(Bytes blob) {
    SnapshotPayload payload;
    try {
        open_snapshot(blob, payload);
    } catch (const Failure& f) {
        require_value_error(f);
        return;
    }
    require(payload.version >= 1 && payload.version <= kSnapshotVersionGzip, "a blob opened has a known version");
    if (snapshot_version_is_gzip(payload.version)) {
        require(payload.bytes.data() == reinterpret_cast<const std::uint8_t*>(payload.inflated.data()) &&
                    payload.bytes.size() == payload.inflated.size(),
                "a gzip payload is the inflated bytes");
    } else {
        require(payload.bytes.data() == blob.data() + 12 && payload.bytes.size() == blob.size() - kSnapshotFrameOverhead,
                "a plain payload lies between the header and the digest");
    }
    if (payload.version <= 2) {
        try {
            snapshot_json_text(payload.bytes);
        } catch (const Failure& f) {
            require_value_error(f);
        }
    }
}

void inflate(Bytes member) {
    std::string out;
    try {
        out = gzip_decompress(member);
    } catch (const Failure& f) {
        require_value_error(f);
        return;
    }
    require(gzip_decompress(bytes_of(gzip_compress(out))) == out, "a payload compressed again inflates to itself");
    if (out.empty()) return;
    try {
        gzip_decompress(member, out.size() - 1);
    } catch (const Failure& f) {
        require_value_error(f);
        return;
    }
    ombrix_fuzz::fault("a payload longer than the bound was inflated");
}

}  // namespace

OMBRIX_FUZZ_TARGET("snapshot_frame") {
    if (data.empty()) return;
    const Bytes rest = data.subspan(1);
    switch (data[0] % 3) {
        case 0: open_blob(rest); break;
        case 1: {
            std::vector<std::uint8_t> blob(rest.begin(), rest.end());
            const Sha256Digest digest = sha256(rest);
            blob.insert(blob.end(), digest.begin(), digest.end());
            open_blob(blob);
            break;
        }
        default: inflate(rest); break;
    }
}
