// Binary snapshots: a captured state as the compacted archive record, the framed
// blob, and the reader's path from a blob's payload back to a record.
//
// Writing: captured record -> SnapshotDto (centres dropped) -> references and
// duplicate embeddings dropped -> archive -> gzip (version 10) or not (version 9)
// -> frame. Reading: frame and gzip (frame.hpp) -> archive checked and read, the old
// layout upgraded -> for versions 9 and 10 the embeddings restored; versions 1 and
// 2 carry the JSON text of a snapshot dict instead.
#pragma once

#include "engine/snapshot/archive.hpp"
#include "engine/snapshot/record.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ombrix {

// The archive record of a captured state, compacted; `literal_cache_json` is the
// JSON text of the literal cache's dict. Throws the centre compaction's failure.
SnapshotDto snapshot_dto_from_record(const SnapshotRecord& record, std::string literal_cache_json);

// The framed blob of a compacted record: version 10 with gzip, 9 without.
std::string snapshot_blob(const SnapshotDto& record, bool compress);

// Versions 1 and 2: the payload as text. Throws Failure::value "snapshot payload is
// not valid UTF-8: {}" naming the first bad sequence.
std::string_view snapshot_json_text(std::span<const std::uint8_t> payload);

// Versions 3 to 10: the archive checked and read (old layout upgraded), and for
// versions 9 and 10 its embeddings and references restored. Throws Failure::value
// with the decoding failure of its layout or the restoration's failure.
SnapshotDto read_snapshot_record(std::uint8_t version, std::span<const std::uint8_t> payload);

// Whether a version's record carries the cluster list and the fields after it, and
// whether its empty centres are derived from their first members.
constexpr bool snapshot_version_is_extended(std::uint8_t version) { return version >= 5; }
constexpr bool snapshot_version_derives_centres(std::uint8_t version) { return version >= 7; }

}  // namespace ombrix
