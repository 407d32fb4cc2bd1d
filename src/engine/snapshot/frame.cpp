/*
 * Compresses and inflates single gzip members and wraps a snapshot payload in a frame: "OXB", a
 * version byte, four zero bytes, the payload length as a little-endian 32-bit word, the payload,
 * then a SHA-256 digest of everything before it. `frame_snapshot` builds the frame;
 * `open_snapshot` checks its size, magic, version, length and digest in that order before exposing
 * the payload, inflating it for gzip versions. Compression writes raw deflate from libdeflate
 * between a fixed header and a CRC-32 and size trailer; inflation uses zlib with an output cap, so
 * an oversized payload fails rather than growing without limit.
 */
#include "engine/snapshot/frame.hpp"

#include "engine/common/digest.hpp"
#include "engine/common/error.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

namespace ombrix {
namespace {

constexpr unsigned char kGzipHeader[10] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};
constexpr int kGzipLevel = 6;
// zlib counts in 32-bit words: longer buffers go in pieces of this size.
constexpr std::size_t kZlibChunk = std::size_t{1} << 30;

std::string zlib_text(const z_stream& z, int status) {
    // The stream's own message is more specific; zError covers statuses that set none.
    if (z.msg) return z.msg;
    return zError(status);
}

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint32_t get_u32(const std::uint8_t* p) {
    std::uint32_t v;
    // memcpy reads an unaligned offset without an alignment fault.
    std::memcpy(&v, p, 4);
    return v;
}

// Frees the stream on every path.
struct Inflater {
    z_stream z{};
    Inflater() {
        const int status = inflateInit2(&z, 16 + MAX_WBITS);  // a gzip member only
        if (status == Z_MEM_ERROR) throw std::bad_alloc();
        if (status != Z_OK) throw Failure::runtime("gzip read: " + zlib_text(z, status));
    }
    // Every `decode_failed` throw passes through this destructor, so zlib's state is freed on all
    // failure paths.
    ~Inflater() { inflateEnd(&z); }
};

[[noreturn]] void decode_failed(const std::string& why) { throw Failure::value("snapshot gzip-decode failed: " + why); }

}  // namespace

std::string gzip_compress(std::string_view data) {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(kGzipLevel);
    if (!compressor) throw std::bad_alloc();
    const std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> owner(
        compressor, &libdeflate_free_compressor);
    const std::size_t bound = libdeflate_deflate_compress_bound(compressor, data.size());
    // Room for the header, the worst-case deflate output and the 8-byte trailer.
    std::string out(sizeof kGzipHeader + bound + 8, '\0');
    std::memcpy(out.data(), kGzipHeader, sizeof kGzipHeader);
    const std::size_t n = libdeflate_deflate_compress(compressor, data.data(), data.size(),
                                                      out.data() + sizeof kGzipHeader, bound);
    // libdeflate returns 0 when the output did not fit in `bound` bytes.
    if (n == 0) throw Failure::runtime("gzip write: the compressed data exceeds its bound");
    out.resize(sizeof kGzipHeader + n);
    put_u32(out, libdeflate_crc32(0, data.data(), data.size()));
    // The size field keeps only the low 32 bits, which is what gzip stores for inputs of 4 GiB and
    // above.
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    return out;
}

std::string gzip_decompress(std::span<const std::uint8_t> member, std::uint64_t bound) {
    Inflater inflater;
    z_stream& z = inflater.z;
    // A first guess that grows as needed; the output may reach bound + 1 bytes, which
    // is how an oversized payload is recognised.
    const std::uint64_t cap = bound + 1;
    std::string out;
    // With a 1000-byte member and a bound of 1,000,000, the first size is 5024 bytes; it then
    // doubles to 10048 and so on, stopping at 1,000,001.
    out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap, 4 * static_cast<std::uint64_t>(member.size()) + 1024)));
    std::size_t written = 0;
    std::size_t consumed = 0;
    for (;;) {
        if (written == out.size()) {
            // A full buffer already at bound + 1 bytes means the payload is larger than the bound.
            if (out.size() >= cap) decode_failed("the payload inflates to more than " + std::to_string(bound) + " bytes");
            out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap, 2 * static_cast<std::uint64_t>(out.size()))));
        }
        // avail_in and avail_out are 32-bit, so each call gets at most 2^30 bytes of either;
        // progress is measured by what remains unread or unwritten.
        const std::size_t in_piece = std::min(member.size() - consumed, kZlibChunk);
        const std::size_t out_piece = std::min(out.size() - written, kZlibChunk);
        z.next_in = const_cast<Bytef*>(member.data() + consumed);
        z.avail_in = static_cast<uInt>(in_piece);
        z.next_out = reinterpret_cast<Bytef*>(out.data() + written);
        z.avail_out = static_cast<uInt>(out_piece);
        const int status = inflate(&z, Z_NO_FLUSH);
        consumed += in_piece - z.avail_in;
        written += out_piece - z.avail_out;
        if (status == Z_STREAM_END) break;
        if (status == Z_MEM_ERROR) throw std::bad_alloc();
        if (status == Z_NEED_DICT || status == Z_DATA_ERROR || status == Z_STREAM_ERROR)
            decode_failed(zlib_text(z, status));
        // No progress with all input consumed: the member ends early.
        if (consumed == member.size() && z.avail_out != 0) decode_failed("unexpected end of data");
    }
    // Output can end at exactly bound + 1 bytes when the stream ends on the cap, which is caught
    // here.
    if (written > bound) decode_failed("the payload inflates to more than " + std::to_string(bound) + " bytes");
    // The stream ended before the member's last byte, as with a second gzip member appended.
    if (consumed != member.size()) decode_failed("trailing data after the gzip member");
    out.resize(written);
    return out;
}

std::string frame_snapshot(std::string_view payload, std::uint8_t version) {
    // The length field is 32 bits, so a longer payload cannot be framed.
    if (payload.size() > std::numeric_limits<std::uint32_t>::max()) throw Failure::value("snapshot too large");
    std::string blob;
    blob.reserve(payload.size() + kSnapshotFrameOverhead);
    blob += "OXB";
    blob += static_cast<char>(version);
    // These four bytes are written as zero and `open_snapshot` does not read them.
    put_u32(blob, 0);
    put_u32(blob, static_cast<std::uint32_t>(payload.size()));
    blob += payload;
    // The digest covers the header as well as the payload, so a changed version or length also
    // fails the check.
    const Sha256Digest digest = sha256({reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()});
    blob.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    return blob;
}

void open_snapshot(std::span<const std::uint8_t> blob, SnapshotPayload& out) {
    const std::size_t n = blob.size();
    if (n < kSnapshotFrameOverhead)
        throw Failure::value("snapshot too short \xe2\x80\x94 expected at least header + checksum");
    if (std::memcmp(blob.data(), "OXB", 3) != 0)
        throw Failure::value("snapshot magic mismatch \xe2\x80\x94 not a ombrix binary snapshot");
    const std::uint8_t version = blob[3];
    if (version == 0 || version > kSnapshotVersionGzip) {
        throw Failure::value("unsupported snapshot version " + std::to_string(version) +
                             "; this build reads versions 1-10");
    }
    // The sum is taken in 64 bits, so a length near 2^32 cannot wrap the comparison.
    const std::uint64_t length = get_u32(blob.data() + 8);
    if (n != length + kSnapshotFrameOverhead)
        throw Failure::value("snapshot length mismatch \xe2\x80\x94 header length disagrees with blob size");
    // The last 32 bytes are the digest; everything before them is what it covers.
    const std::size_t body = n - 32;
    const Sha256Digest digest = sha256(blob.first(body));
    if (std::memcmp(digest.data(), blob.data() + body, digest.size()) != 0)
        throw Failure::value("snapshot checksum mismatch \xe2\x80\x94 corrupted or tampered with");
    out.version = version;
    // For a version that is not gzip this views the caller's blob, which must outlive `out.bytes`.
    out.bytes = blob.subspan(12, length);
    if (snapshot_version_is_gzip(version)) {
        out.inflated = gzip_decompress(out.bytes);
        // From here the view points into `out.inflated` and stays valid only while that string is
        // unchanged.
        out.bytes = {reinterpret_cast<const std::uint8_t*>(out.inflated.data()), out.inflated.size()};
    }
}

}  // namespace ombrix
