// Binary snapshots: a captured record as the compacted archive in its frame, and the
// reader's path from a blob's payload back to a record.
//
// Writing: captured record -> meta texts -> centres, references and duplicate
// embeddings dropped -> archive -> gzip (version 10) or not (version 9) -> frame; a
// record whose empty centres the compacted form would derive as something else goes
// out whole, as version 6 or 5.
// Reading: frame and gzip (frame.hpp) -> versions 3 to 10: the archive checked and
// read (old layout included), the load budget checked, for versions 9 and 10 the
// embeddings restored; versions 1 and 2 carry the JSON text of a snapshot dict.
//
// A load costs what its input carries. What a reader derives from a payload beyond
// its bytes (copies of one embedding for derived centres and resolved references,
// the objects that its JSON texts build) counts against one budget relative to the
// payload's size, checked before any of it is built, and so does what the checksum
// walks once per use (load.hpp); the writer never writes a blob over that budget.
#pragma once

#include "engine/snapshot/archive.hpp"
#include "engine/snapshot/record.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ombrix {

// What a load may derive from a payload of `size` bytes (after gzip): 64 MiB plus
// eight times the payload.
std::uint64_t snapshot_load_budget(std::uint64_t payload_size);

// Throws Failure::value "snapshot payload of {n} bytes would load to more than {budget}
// bytes — the {kind} is corrupt" when `need` exceeds the budget of a payload of that
// size; `kind` names the input ("blob", or "dict" for the values a dict carries).
void check_load_budget(std::uint64_t need, std::uint64_t payload_size, std::string_view kind = "blob");

// The framed blob of a captured record: version 10 with gzip, 9 without (6 and 5
// for a record only the full form describes); `literal_cache_json` is the JSON text
// of its literal cache's dict. Throws Failure::value "snapshot cannot be written:
// ..." for a state whose meta maps and literal cache alone would load to more than a
// reader may take from the blob.
std::string snapshot_blob(SnapshotRecord record, std::string literal_cache_json, bool compress);

// Versions 1 and 2: the payload as text. Throws Failure::value "snapshot payload is
// not valid UTF-8: {}" naming the first bad sequence.
std::string_view snapshot_json_text(std::span<const std::uint8_t> payload);

// Versions 3 to 10: the archive checked and read, the load budget checked for what
// its restoration and its JSON texts will build, and for versions 9 and 10 its
// embeddings and references restored. Throws Failure::value with the decoding
// failure of its layout, the budget's refusal or the restoration's failure.
ArchivedSnapshot read_snapshot_payload(std::uint8_t version, std::span<const std::uint8_t> payload);

// Whether a version's record carries the cluster list and the fields after it,
// whether its empty centres are derived from their first members, and whether its
// embeddings and references are compacted.
constexpr bool snapshot_version_is_extended(std::uint8_t version) { return version >= 5; }
constexpr bool snapshot_version_derives_centres(std::uint8_t version) { return version >= 7; }
constexpr bool snapshot_version_is_compacted(std::uint8_t version) { return version >= 9; }

}  // namespace ombrix
