#include "engine/literal_cache/cache.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace ombrix {

namespace {

// The range of the stored entities' timestamps, NaN timestamps taking no part.
struct TimeRange {
    double t_min = std::numeric_limits<double>::infinity();
    double t_max = -std::numeric_limits<double>::infinity();
};

TimeRange timestamp_range(const LiteralCache& cache) {
    TimeRange r;
    for (const auto& [key, e] : cache.entities) {
        if (std::isnan(e.timestamp)) continue;
        if (e.timestamp < r.t_min) r.t_min = e.timestamp;
        if (e.timestamp > r.t_max) r.t_max = e.timestamp;
    }
    return r;
}

// Not clamped: an entity from outside the range scores below 0 or above 1, and a NaN
// timestamp gives NaN. Without a spread (empty, one distinct or only NaN
// timestamps) every entity counts as newest.
double recency(const TimeRange& r, double timestamp) {
    if (r.t_max > r.t_min) return (timestamp - r.t_min) / (r.t_max - r.t_min);
    return 1.0;
}

double score(const LiteralCache& cache, const TimeRange& range, const CodeEntity& e) {
    const double importance = e.importance > 0.0 ? e.importance : 0.0;  // NaN counts as 0
    const double access = std::min(static_cast<double>(e.access_count) / 10.0, 1.0);
    const double importance_term = importance * cache.w_importance;
    const double recency_term = recency(range, e.timestamp) * cache.w_recency;
    const double access_term = access * cache.w_access;
    return (importance_term + recency_term) + access_term;
}

}  // namespace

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
    return score(cache, timestamp_range(cache), entity);
}

void store_entity(LiteralCache& cache, CodeEntity entity) {
    const std::string key = entity.key;
    cache.entities.insert_or_assign(key, std::move(entity));
    if (cache.entities.size() <= cache.capacity) return;

    // One range for the whole eviction, the newcomer included. Only a score strictly
    // below the best so far wins, so the first of equal scores is chosen and a NaN
    // or +inf score never is; with no candidate nothing is evicted.
    const TimeRange range = timestamp_range(cache);
    double best = std::numeric_limits<double>::infinity();
    auto candidate = cache.entities.end();
    for (auto it = cache.entities.begin(); it != cache.entities.end(); ++it) {
        const double s = score(cache, range, it->second);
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
