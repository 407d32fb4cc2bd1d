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
// Restoring shares rather than copies where it can: the loader builds one unit per
// memory id, so only the first entry of an id needs an embedding, and it takes the
// first one its id carries. Derived centres and resolved references are copies; a
// reader counts them against its load budget (`restored_bytes`) before making them.
//
// Every failure throws Failure::value with the fixed message of its kind.
#pragma once

#include "engine/snapshot/record.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace ombrix {

// The vectors a writer's compaction took out that a reader derives again, kept so
// that the writer can put them back.
struct DerivedVectors {
    std::vector<std::pair<std::size_t, Vector>> centres;     // cluster entry, its centre
    std::vector<std::pair<Vector*, Vector>> references;      // the vector in the record, its values
    std::vector<std::pair<std::size_t, Vector>> duplicates;  // memory entry, its embedding

    // The bytes a reader copies to derive them again (duplicates it never copies).
    std::uint64_t bytes() const;
    // Puts every vector back in its place in `record`, which must be the record they
    // came from, unchanged since.
    void put_back(SnapshotRecord& record);
};

// Writer, on the full memory entries: empties every derivable centre. False when a
// cluster with members has an empty centre that its first member's embedding is
// not: a reader of the compacted form would derive that embedding as its centre, so
// only the full form describes the record (the centres emptied so far are in
// `derived`).
bool drop_derivable_cluster_centres(SnapshotRecord& record, DerivedVectors& derived);

// Writer, after everything else is filled in: references, then empties every
// duplicate entry's embedding. Never fails.
void dedup_snapshot_embeddings(SnapshotRecord& record, DerivedVectors& derived);

// Reader, versions 9 and 10: resolves references into copies of the embeddings they
// name and gives the first entry of every id the first embedding its id carries. A
// reference out of range, or to a memory no entry carries an embedding for:
// "context/previous-input reference to memory index {} resolves to no embedding the
// snapshot carries — ...".
void restore_snapshot_embeddings(SnapshotRecord& record);

// Reader, versions 7 to 10 (after the restoration): the empty centre of a cluster
// with members becomes a copy of its first member's embedding: "cluster {} takes its
// centre from memory {}, which the snapshot does not contain — ..." when no entry has
// that id.
void derive_cluster_centres(SnapshotRecord& record);

// The bytes the two reader steps above will copy, found without copying anything
// (a step's faults are left to the step).
std::uint64_t restored_bytes(const SnapshotRecord& record, bool restores_embeddings, bool derives_centres);

}  // namespace ombrix
