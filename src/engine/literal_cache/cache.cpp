/*
 * Builds literal caches, scores entities and keeps the entity store within capacity. store_entity
 * inserts or replaces by key, then, past capacity, hands evict_lowest a RetentionScorer. The
 * scorer captures the weights and the timestamp range of the entities as they are then, the
 * newcomer included. sorted_error_patterns ranks copies of the error records.
 */
#include "engine/literal_cache/cache.hpp"

#include <algorithm>
#include <utility>

namespace ombrix {

RetentionScorer::RetentionScorer(const LiteralCache& cache)
    : weights_{cache.w_importance, cache.w_recency, cache.w_access},
      range_(timestamp_range(cache.entities, [](const CodeEntity& e) { return e.timestamp; })) {}

double RetentionScorer::operator()(const CodeEntity& e) const {
    return retention_score(weights_, range_, e.importance, e.timestamp, e.access_count);
}

LiteralCache new_literal_cache(std::uint64_t capacity, std::uint64_t context_budget, double w_importance,
                               double w_recency, double w_access) {
    LiteralCache cache;
    cache.capacity = capacity;
    cache.context_budget = context_budget;
    cache.w_importance = w_importance;
    cache.w_recency = w_recency;
    cache.w_access = w_access;
    return cache;
}

LiteralCache default_literal_cache() { return new_literal_cache(200, 10000, 0.4, 0.35, 0.25); }

double entity_retention_score(const LiteralCache& cache, const CodeEntity& entity) {
    // Builds a scorer per call, so each score scans every stored entity for the range.
    return RetentionScorer(cache)(entity);
}

void store_entity(LiteralCache& cache, CodeEntity entity) {
    // The key is copied because the entity is moved on the next line.
    const std::string key = entity.key;
    cache.entities.insert_or_assign(key, std::move(entity));
    // Each store evicts at most one entity; with capacity 0 every store leaves the cache empty
    // again.
    if (cache.entities.size() <= cache.capacity) return;

    // One range for the whole eviction, the newcomer included, which can be the one
    // evicted.
    evict_lowest(cache.entities, RetentionScorer(cache));
}

bool remove_entity(LiteralCache& cache, std::string_view key) { return cache.entities.erase(key); }

void clear_literal_cache(LiteralCache& cache) {
    cache.entities.clear();
    cache.test_history.clear();
    cache.error_patterns.clear();
    cache.decisions.clear();
    cache.invariants.clear();
    cache.code_structures.clear();
}

std::vector<ErrorPattern> sorted_error_patterns(const LiteralCache& cache) {
    std::vector<ErrorPattern> out;
    out.reserve(cache.error_patterns.size());
    for (const auto& [pattern, record] : cache.error_patterns) out.push_back(record);
    // std::string compares its bytes as unsigned values, a prefix first.
    std::stable_sort(out.begin(), out.end(), [](const ErrorPattern& a, const ErrorPattern& b) {
        if (a.occurrences != b.occurrences) return a.occurrences > b.occurrences;
        return a.pattern < b.pattern;
    });
    return out;
}

}  // namespace ombrix
