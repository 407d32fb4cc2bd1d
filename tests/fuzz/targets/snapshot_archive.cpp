// The archive of binary snapshots, as the reader meets it after the frame: the
// input's first byte gives the version (its low three bits: 3 to 10, so both root
// layouts, the old one's upgrade and the compaction restore of versions 9 and 10 are
// reached) and the payload's distance from an 8-byte boundary (the next three bits:
// a payload read in place sits 12 bytes into its blob); the rest is the payload, or
// with the byte's next bit set a gzip member inflated first, as a gzip version's
// payload is (so that a small input can stand for a large, repetitive payload).
//
// Every payload is a record or a ValueError. A record goes on as a load takes it, up
// to where its JSON texts would be parsed: the load budget is checked, references
// and embeddings restored and the centres of its clusters derived. The record
// written out again reads back, and writing that gives the same bytes.
#include "engine/common/error.hpp"
#include "engine/snapshot/archive.hpp"
#include "engine/snapshot/binary.hpp"
#include "engine/snapshot/compaction.hpp"
#include "engine/snapshot/frame.hpp"
#include "fuzz/target.hpp"

#include <cstring>
#include <vector>

using namespace ombrix;
using ombrix_fuzz::require;

OMBRIX_FUZZ_TARGET("snapshot_archive") {
    if (data.empty()) return;
    const std::uint8_t version = static_cast<std::uint8_t>(3 + (data[0] & 7));
    const std::size_t shift = (data[0] >> 3) & 7;
    std::string inflated;
    ombrix_fuzz::Bytes rest = data.subspan(1);
    if (data[0] & 0x40) {
        try {
            inflated = gzip_decompress(rest);
        } catch (const Failure&) {
            return;  // the frame target covers inflation
        }
        rest = {reinterpret_cast<const std::uint8_t*>(inflated.data()), inflated.size()};
    }
    std::vector<std::uint64_t> storage((shift + rest.size()) / 8 + 1);
    std::uint8_t* base = reinterpret_cast<std::uint8_t*>(storage.data()) + shift;
    if (!rest.empty()) std::memcpy(base, rest.data(), rest.size());
    const std::size_t size = rest.size();

    ArchivedSnapshot archived;
    try {
        archived = read_snapshot_payload(version, {base, size});
        if (snapshot_version_derives_centres(version)) derive_cluster_centres(archived.record);
    } catch (const Failure& f) {
        require(f.kind == Failure::Kind::Value && !f.message.empty(), "a refused archive is a ValueError");
        return;
    }
    const std::string once = write_snapshot_archive(archived.record, archived.texts);
    const std::optional<ArchivedSnapshot> again =
        read_snapshot_archive({reinterpret_cast<const std::uint8_t*>(once.data()), once.size()}, false);
    require(again.has_value(), "a record written out reads back");
    require(write_snapshot_archive(again->record, again->texts) == once,
            "writing the record read back gives the same bytes");
}
