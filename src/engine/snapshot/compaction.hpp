// Compaction of a snapshot record before it is archived, and its restoration after
// it is read.
//
// A state stores some vectors more than once: a memory held by two tiers is listed
// once per tier, a cluster's centre often equals its first member's embedding, and
// the recent context and the previous input are usually embeddings of memories the
// state holds. The writer keeps each such vector once:
// - centres: a centre bit-equal to the embedding of the cluster's first member is
//   stored empty and derived again on reading;
// - embeddings: only the first entry of each memory id keeps its embedding;
// - references: a context or previous-input vector bit-equal to a memory's embedding
//   becomes a one-element vector holding that memory's index in the list.
// Bit equality compares lengths and 64-bit patterns, so 0.0 and -0.0 differ.
//
// A one-element vector and a reference look alike. The writer makes no references
// when the state vector or any memory embedding has one element, and the reader
// resolves none in exactly those records, so a state of dimension 1 round-trips.
// An empty embedding is never the target of a reference, and an entry whose id no
// entry carries with an embedding keeps its empty one (the writer only empties an
// entry whose embedding an earlier entry of the same id carries).
//
// Every failure throws Failure::value with the fixed message of its kind.
#pragma once

#include "engine/snapshot/archive.hpp"

#include <string_view>
#include <unordered_map>

namespace ombrix {

// Writer, on the full memory entries: empties every derivable centre. A cluster
// with members but no centre cannot be described: "cluster {} has {} member(s) but
// no centre; ...".
void drop_derivable_cluster_centres(SnapshotDto& record);

// Writer, after everything else is filled in: references, then empties every
// duplicate entry's embedding. Never fails.
void dedup_snapshot_embeddings(SnapshotDto& record);

// Reader: resolves references and refills emptied embeddings. A reference out of
// range, or to a memory no entry carries an embedding for: "context/previous-input
// reference to memory index {} resolves to no embedding the snapshot carries — ...".
// Copies past kMaxInflatedPayload bytes in all: "snapshot embeddings restore to more
// than 2147483648 bytes — the blob is corrupt".
void restore_snapshot_embeddings(SnapshotDto& record);

// Reader: the centres of a record's clusters, derived where they were dropped.
class CentreResolver {
public:
    // Keeps views into `memories`, which must outlive the resolver unchanged.
    explicit CentreResolver(const std::vector<MemoryDto>& memories);

    // The stored centre, or for an empty centre of a cluster with members the
    // embedding of its first member: "cluster {} takes its centre from memory {},
    // which the snapshot does not contain — ..." when no entry has that id.
    const Vector& resolve(const ClusterDto& cluster) const;

private:
    std::unordered_map<std::string_view, const Vector*> first_embedding_;
};

}  // namespace ombrix
