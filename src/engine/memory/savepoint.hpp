// A memory's savepoint: what a batch of adds and retrievals changes, kept so that a
// batch that fails part-way (an allocation, a unit in use) can put the memory back
// exactly as it was.
//
// The savepoint costs what the batch changes, not what the memory holds. Opening it
// copies only the cluster-join history and the last clustered vector, and notes the
// counters and the lengths of the mutation log and the anchors, which only grow.
// Every other change is noted just before it is made, by the function that makes it:
// each unit taken out of a tier or added to one (keep_tier_erase, keep_tier_push),
// a tier replaced whole (keep_tier), each cluster on its first change or as new
// (keep_cluster), and the cluster index before a rebuild first replaces it
// (keep_cluster_index). Each keep does nothing while no savepoint is open; one that
// cannot allocate throws before the change it guards, so the notes always describe
// the memory. Restoring undoes the tier changes in reverse order, then puts back the
// rest.
//
// Retrieval also raises units' access counts and the update their protection; the
// units' fields are the state savepoint's to keep (core/savepoint.hpp).
//
// The savepoint belongs to the memory: it is opened, restored and closed under the
// memory's lock, and one that is never closed cannot dangle.
#pragma once

#include "engine/memory/memory.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ombrix {

// Opens a savepoint on `memory`, replacing one left open.
void open_savepoint(MultiResolutionMemory& memory);

// Puts the memory back as it was when its savepoint was opened and closes the
// savepoint. Allocates nothing. A memory without a savepoint is left alone.
void restore_savepoint(MultiResolutionMemory& memory) noexcept;

// Closes the savepoint, keeping every change made since it was opened.
void close_savepoint(MultiResolutionMemory& memory) noexcept;

// Called before the unit at `pos` leaves `tier`.
void keep_tier_erase(MultiResolutionMemory& memory, std::vector<UnitPtr>& tier, std::size_t pos);
// Called before a unit is appended to `tier` (undone by cutting the tier back to
// its length now, so a push that then fails needs no note of its own).
void keep_tier_push(MultiResolutionMemory& memory, std::vector<UnitPtr>& tier);
// Called before `tier` is replaced whole.
void keep_tier(MultiResolutionMemory& memory, std::vector<UnitPtr>& tier);

// Called before cluster `id` changes, is opened or is dropped.
void keep_cluster(MultiResolutionMemory& memory, std::uint64_t id);

// Called before the cluster index is rebuilt: the savepoint takes the index as it
// is (the first time), leaving it empty.
void keep_cluster_index(MultiResolutionMemory& memory) noexcept;

}  // namespace ombrix
