// The archive inside a binary snapshot: one snapshot record as a position-independent
// byte image.
//
// Every part of variable length (a vector, a text longer than 8 bytes, a list of
// records) lies in a block of its own before the record that refers to it, reached
// through a signed 32-bit offset from the referring field; the root record takes the
// last bytes of the payload. Blocks come in depth-first order of the fields that refer
// to them, so a reader checks the whole payload in one pass with a shrinking window
// of positions, never reading a block twice, and only then copies it out.
//
// - RelVec (8 bytes): offset (i32) from the field to the first element, count (u32).
// - RelString (8 bytes): inline when its first byte is not 0x80..0xBF (the text's
//   bytes, 0xFF-filled to 8); out of line otherwise: a u32 length word with the tag
//   bits 10 in bits 7..6 and an i32 offset to the bytes. Texts are valid UTF-8.
// - RelOption: a tag byte (0 or 1), padding to the value's alignment, the value.
// - Numbers little-endian, bools one byte 0 or 1, padding zero and never read.
//
// The archive encodes a SnapshotRecord directly; a memory's semantic hash is its
// text, and an empty one read back stands for the default of the embedding. Two of
// its texts are JSON that the record keeps parsed: each memory's meta map and the
// literal cache. The writer is handed those texts beside the record and the reader
// hands them back beside it, so that they are parsed (and their errors reported) in
// the reader's order.
//
// Two root layouts exist: the current one (432 bytes) and the old one (240 bytes),
// which lacks everything from the cluster list on; a record read from the old layout
// has no clusters and keeps a fresh state's values for what follows them.
#pragma once

#include "engine/snapshot/record.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ombrix {

// The JSON texts of a record: one meta text per memory entry, and the literal cache.
struct ArchiveTexts {
    std::vector<std::string> meta;
    std::string literal_cache;
};

struct ArchivedSnapshot {
    SnapshotRecord record;
    ArchiveTexts texts;
};

inline constexpr std::size_t kSnapshotRootSize = 432;
inline constexpr std::size_t kSnapshotRootSizeV1 = 240;

// The archive of a record in the current layout. The record holds what a capture
// holds (every optional present but the adaptive parameters); `texts` has one meta
// text per memory entry. Throws Failure::value "snapshot archive encode failed: ..."
// when an offset does not fit in 32 signed bits, a count in 32 unsigned bits or a
// text's length below 2^30.
std::string write_snapshot_archive(const SnapshotRecord& record, const ArchiveTexts& texts);

// Checks a whole payload, then copies it out; nothing when any check fails. The old
// layout (versions 3 and 4) when `old_layout`. The tier sizes count only when the
// adaptive parameters and all three sizes are present, as the snapshot dict carries
// them.
std::optional<ArchivedSnapshot> read_snapshot_archive(std::span<const std::uint8_t> payload, bool old_layout);

}  // namespace ombrix
