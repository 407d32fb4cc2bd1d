#include "engine/literal_cache/cache.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace ombrix {

RetentionScorer::RetentionScorer(const LiteralCache& cache)
    : cache_(cache), t_min_(std::numeric_limits<double>::infinity()), t_max_(-std::numeric_limits<double>::infinity()) {
    // NaN timestamps take no part in the range.
    for (const auto& [key, e] : cache.entities) {
        if (std::isnan(e.timestamp)) continue;
        if (e.timestamp < t_min_) t_min_ = e.timestamp;
        if (e.timestamp > t_max_) t_max_ = e.timestamp;
    }
}

double RetentionScorer::operator()(const CodeEntity& e) const {
    // Recency is not clamped: an entity from outside the range scores below 0 or above
    // 1, and a NaN timestamp gives NaN. Without a spread (empty, one distinct or only
    // NaN timestamps) every entity counts as newest.
    const double recency = t_max_ > t_min_ ? (e.timestamp - t_min_) / (t_max_ - t_min_) : 1.0;
    const double importance = e.importance > 0.0 ? e.importance : 0.0;  // NaN counts as 0
    const double access = std::min(static_cast<double>(e.access_count) / 10.0, 1.0);
    const double importance_term = importance * cache_.w_importance;
    const double recency_term = recency * cache_.w_recency;
    const double access_term = access * cache_.w_access;
    return (importance_term + recency_term) + access_term;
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
    return RetentionScorer(cache)(entity);
}

void store_entity(LiteralCache& cache, CodeEntity entity) {
    const std::string key = entity.key;
    cache.entities.insert_or_assign(key, std::move(entity));
    if (cache.entities.size() <= cache.capacity) return;

    // One range for the whole eviction, the newcomer included. Only a score strictly
    // below the best so far wins, so the first of equal scores is chosen and a NaN
    // or +inf score never is; with no candidate nothing is evicted.
    const RetentionScorer score(cache);
    double best = std::numeric_limits<double>::infinity();
    auto candidate = cache.entities.end();
    for (auto it = cache.entities.begin(); it != cache.entities.end(); ++it) {
        const double s = score(it->second);
        if (s < best) {
            best = s;
            candidate = it;
        }
    }
    if (candidate != cache.entities.end()) cache.entities.erase(candidate);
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
