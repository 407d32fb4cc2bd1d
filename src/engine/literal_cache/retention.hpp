// The retention rule that the code-pointer index shares with the literal cache's
// entities: how an item scores, and which item a store that overflows the capacity
// evicts.
//
//   score = (w_importance * max(importance, 0) + w_recency * recency)
//           + w_access * min(access_count / 10, 1)
//
// recency is the item's timestamp normalised over the timestamps of the stored
// items, and is not clamped: an item from outside the range scores below 0 or
// above 1, and a NaN timestamp gives NaN whenever the range has a spread.
#pragma once

#include "engine/literal_cache/ordered_map.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace ombrix {

struct RetentionWeights {
    double importance = 0.4;
    double recency = 0.35;
    double access = 0.25;
};

// The smallest and largest timestamp of the stored items; NaN takes no part.
struct TimeRange {
    double t_min = std::numeric_limits<double>::infinity();
    double t_max = -std::numeric_limits<double>::infinity();

    void include(double t) {
        if (t < t_min) t_min = t;  // false for NaN
        if (t > t_max) t_max = t;
    }

    // Without a spread (nothing stored, one distinct or only NaN timestamps) every
    // item counts as the newest.
    double recency(double t) const { return t_max > t_min ? (t - t_min) / (t_max - t_min) : 1.0; }
};

template <class V, class TimestampOf>
TimeRange timestamp_range(const OrderedMap<V>& items, TimestampOf timestamp_of) {
    TimeRange range;
    for (const auto& entry : items) range.include(timestamp_of(entry.second));
    return range;
}

// The three products, then the importance and recency products summed, then the
// access product added: the order the stored figures were made with.
inline double retention_score(const RetentionWeights& w, const TimeRange& range, double importance, double timestamp,
                              std::uint64_t access_count) {
    const double kept_importance = importance > 0.0 ? importance : 0.0;  // NaN counts as 0
    const double access = std::min(static_cast<double>(access_count) / 10.0, 1.0);
    return (w.importance * kept_importance + w.recency * range.recency(timestamp)) + w.access * access;
}

// Removes the first item in map order whose score is strictly the lowest. Only a
// score below the best so far (which starts at +inf) wins, so a NaN or +inf score
// is never chosen and, when every score is one, nothing is removed.
template <class V, class ScoreOf>
void evict_lowest(OrderedMap<V>& items, ScoreOf score_of) {
    double best = std::numeric_limits<double>::infinity();
    auto candidate = items.end();
    for (auto it = items.begin(); it != items.end(); ++it) {
        const double s = score_of(it->second);
        if (s < best) {
            best = s;
            candidate = it;
        }
    }
    if (candidate != items.end()) items.erase(candidate);
}

}  // namespace ombrix
