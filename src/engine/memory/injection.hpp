// Direct injection into a named tier, and the reads of a memory in flat order.
//
// Injection files a unit straight into one tier: forgetting one unit when the tier
// is full is all it shares with an add. It writes no mutation-log entry, promotes,
// clusters and consolidates nothing, and leaves the cluster index as it is.
#pragma once

#include "engine/memory/memory.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix {

// What a caller injects: the unit's fields, and an id of its own (an empty or
// absent id keeps the generated one).
struct InjectedMemory {
    NewUnit fields;
    std::optional<std::string> id;
};

// The tier named exactly (byte for byte) "short_term", "medium_term" or "long_term".
std::optional<MemoryTier> tier_from_name(std::string_view name);

// Builds the unit (a fresh id unless a non-empty one is given, the default semantic
// hash of its embedding) and files it at the end of the named tier. When the tier holds at least its capacity, one victim leaves it
// first (the lowest retention score, or the oldest without selective forgetting; an
// empty tier gives none, so a capacity of 0 acts as 1) and also leaves every
// cluster, wherever else its id still sits. Another tier name raises ValueError
// "tier must be short_term|medium_term|long_term, got {}" with the name quoted, and
// an id that a tier unit already carries ValueError "id {} is already held by
// another memory unit" with the id quoted; nothing changes then.
void inject_memory_unit(MultiResolutionMemory& memory, InjectedMemory request, std::string_view tier);

// The short tier's units, then the medium tier's, then the long tier's; a unit in two
// tiers is listed once for each.
std::vector<UnitPtr> flat_units(const MultiResolutionMemory& memory);

// The number of entries in flat order.
std::size_t total_stored(const MultiResolutionMemory& memory);

// One score per unit: dot(e, query) over the common prefix divided by (|e| · |query|),
// |e| taken as 1 below 1e-8; all zeros when |query| < 1e-8. Unlike safe cosine the
// score is not clamped and non-finite values pass through as they are.
Vector query_similarities(std::span<const UnitPtr> units, VecView query);

}  // namespace ombrix
