// Finding cached entities again, by words or by kind, and the context block that
// lists entities for a prompt.
#pragma once

#include "engine/literal_cache/cache.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix {

// Both queries rank stably: higher importance first, then higher access count, then
// map order; an entity whose importance is NaN ranks after every other.

// Entities whose key or value shares a word with `text` (tokens.hpp), ranked, at most
// `max_results`. Every match's access count rises by one first, the ones cut off
// included (2^64 - 1 wraps to 0). The caller holds the cache's lock.
std::vector<CodeEntity> query_entities(LiteralCache& cache, std::string_view text, std::uint64_t max_results);

// Entities of `kind`, ranked, at most `max_results`; nothing changes.
std::vector<CodeEntity> query_entities_by_kind(const LiteralCache& cache, EntityKind kind, std::uint64_t max_results);

// "[Code Entities]" and a line "  {kind} {key} = {value}" per entity, with
// "  # {context}" when the context is not empty; "" for no entities. Texts unchanged.
std::string context_block(const std::vector<CodeEntity>& entities);

}  // namespace ombrix
