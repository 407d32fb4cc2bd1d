// Building a state from a snapshot record.
//
// Either reader fills a SnapshotRecord: the dict reader by converting every value of
// a snapshot dict (running whatever Python code the values bring, with no lock held),
// the archive reader from a binary snapshot. The checks below refuse what a record
// may not hold, each called at its key's place in the reader's order. Then
// `load_snapshot` works out what the loaded state will hold, computes that state's
// checksum before building anything sized by the record's dimension or counts, and
// builds the state only when the checksum matches: a snapshot that fails its
// integrity check costs no more than reading it.
#pragma once

#include "engine/snapshot/record.hpp"

namespace ombrix {

// The configuration a snapshot's state is built for: the class defaults with the
// snapshot's settings; without a dimension among them, the state vector's length,
// or the default when the snapshot has no state vector either. Throws the
// configuration error of the first failed check.
QORConfig snapshot_config(const SnapshotRecord& record);

// The state vector, when given, has `dimension` values, all finite; so has the
// operator vector (its values unchecked); every anchor is finite. ValueError
// otherwise.
void check_state_vector(const SnapshotRecord& record, const QORConfig& config);
void check_operator_state_vector(const SnapshotRecord& record, const QORConfig& config);
void check_anchor_embeddings(const SnapshotRecord& record);

// Every memory entry names a tier: "tier must be short_term|medium_term|long_term,
// got {}" for the first that does not, its text escaped.
void check_memory_tiers(const SnapshotRecord& record);

// Context vectors and a previous input of another length than the dimension cannot
// be what a state held: like a value of the wrong kind they count as not given (the
// whole context list falls back to empty, the previous input to none).
void drop_misshapen_context(SnapshotRecord& record, const QORConfig& config);

// Projection matrices that hold a non-finite value: ValueError with the projection's
// report. A shape that does not fit is no error: the restore stops there and the
// checksum decides.
void check_projection(const SnapshotRecord& record, const QORConfig& config);

// All of the above in the readers' order, for a record whose values all converted
// (read from an archive).
void check_snapshot_record(SnapshotRecord& record);

// Builds the state a record describes. Refuses, with ValueError, a record whose
// checksum is empty ("snapshot has empty `checksum` field — ...") or does not match
// the checksum of the state it would build ("checksum mismatch on deserialization:
// expected {stored}, got {computed}", the stored text escaped), one that leaves the
// memory no fresh cluster id ("next_cluster_id {} leaves no fresh id for new
// clusters"), and one whose clusters would cost the checksum too much as
// check_cluster_hash_walk says; nothing sized by the record is built before those
// checks. A record read from an input whose tier slots would have the checksum walk
// more than the load budget for it is refused with the budget's ValueError before
// the walk. A tier that is not a tier's name is refused as check_memory_tiers says.
// Each unit carries the semantic hash of its first entry, the default of its
// embedding where that is empty. Throws std::bad_alloc when the dimension cannot be
// allocated.
StatePtr load_snapshot(SnapshotRecord record);

}  // namespace ombrix
