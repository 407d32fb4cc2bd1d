// The frame of a binary snapshot and its gzip member.
//
// A blob is "OXB", a version byte, four reserved bytes (zero), the payload length L
// (u32), the payload, and the SHA-256 of everything before the digest: L + 44 bytes.
// Versions 1, 4, 6, 8 and 10 carry a gzip member as payload. The writer makes one
// RFC 1952 member with the fixed header 1F 8B 08 00 00 00 00 00 00 FF (no flags, no
// time, OS "unknown") and DEFLATE at level 6; the reader accepts any single member.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ombrix {

inline constexpr std::uint8_t kSnapshotVersionPlain = 9;
inline constexpr std::uint8_t kSnapshotVersionGzip = 10;
// The same archive without compaction, for the records the compacted form cannot
// describe: every vector stored as it is.
inline constexpr std::uint8_t kSnapshotVersionFullPlain = 5;
inline constexpr std::uint8_t kSnapshotVersionFullGzip = 6;
inline constexpr std::size_t kSnapshotFrameOverhead = 44;

// The largest payload a writer produces: the archive's offset limit. Inflating
// stops past it, so a small blob cannot claim unbounded memory.
inline constexpr std::uint64_t kMaxInflatedPayload = std::uint64_t{1} << 31;

constexpr bool snapshot_version_is_gzip(std::uint8_t version) { return version < 16 && ((0x552 >> version) & 1); }

// One gzip member of `data` (libdeflate at level 6). Throws Failure::runtime
// "gzip write: {}" when the compressor fails.
std::string gzip_compress(std::string_view data);

// The data of exactly one gzip member, the trailer checked. Anything else (a broken
// stream, bytes after the member, more than `bound` bytes of output) throws
// Failure::value "snapshot gzip-decode failed: {}" with what went wrong.
std::string gzip_decompress(std::span<const std::uint8_t> member, std::uint64_t bound = kMaxInflatedPayload);

// The framed blob of a payload. Throws Failure::value "snapshot too large" past
// 0xFFFFFFFF bytes.
std::string frame_snapshot(std::string_view payload, std::uint8_t version);

// A blob's version and its payload, gzip undone for the gzip versions.
struct SnapshotPayload {
    std::uint8_t version = 0;
    std::string inflated;                   // the owner of `bytes` for a gzip version
    std::span<const std::uint8_t> bytes;    // the payload: inside the blob, or `inflated`

    SnapshotPayload() = default;
    SnapshotPayload(const SnapshotPayload&) = delete;
    SnapshotPayload& operator=(const SnapshotPayload&) = delete;
};

// Checks the frame in a fixed order, each failure a Failure::value: too short,
// magic, version (1 to 10), length, digest; then inflates a gzip payload. `out`
// keeps views into `blob`.
void open_snapshot(std::span<const std::uint8_t> blob, SnapshotPayload& out);

}  // namespace ombrix
