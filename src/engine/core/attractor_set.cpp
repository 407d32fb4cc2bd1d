#include "engine/core/attractor_set.hpp"

#include "engine/common/clock.hpp"

#include <algorithm>
#include <utility>

namespace ombrix {

void negative_attractor_set_add(NegativeAttractorSet& set, Vector error_vector, std::string description,
                                std::string source, double severity) {
    const double now = now_seconds();
    const std::uint64_t effective = std::max<std::uint64_t>(set.capacity, 1);
    if (set.attractors.size() >= effective) set.attractors.pop_front();
    set.attractors.push_back(
        store_attractor({std::move(error_vector), std::move(description), std::move(source), severity, now}));
}

void negative_attractor_set_decay(NegativeAttractorSet& set, double factor) {
    for (auto& a : set.attractors) a.attractor.severity *= factor;
    std::erase_if(set.attractors,
                  [&](const StoredAttractor& a) { return !(a.attractor.severity >= set.min_severity); });
}

std::vector<std::size_t> negative_attractor_set_matches(const NegativeAttractorSet& set, VecView query,
                                                        double threshold) {
    struct Kept {
        double similarity;
        std::size_t index;
    };
    // The safe cosine from its parts: the same dot products, norms and guards, with
    // the stored vectors' norms computed once when they were added.
    const std::size_t n = set.attractors.size();
    std::vector<VecView> rows;
    rows.reserve(n);
    for (const StoredAttractor& a : set.attractors) rows.push_back(a.attractor.error_vector);
    std::vector<double> dots(n);
    dot_many(query, rows, dots);
    const double query_norm = norm(query);
    const bool query_finite = all_finite(query);
    std::vector<Kept> kept;
    for (std::size_t i = 0; i < n; ++i) {
        const StoredAttractor& a = set.attractors[i];
        const double s = cosine_from_parts(dots[i], query_norm, a.norm, kDefaultEps, query_finite && a.finite);
        if (s >= threshold) kept.push_back({s, i});  // false for a NaN on either side
    }
    // Kept similarities are numbers, so `>` is a strict weak order; the stable
    // sort keeps equal similarities in the set's order.
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.similarity > b.similarity; });
    std::vector<std::size_t> out;
    out.reserve(kept.size());
    for (const Kept& k : kept) out.push_back(k.index);
    return out;
}

std::vector<NegativeAttractor> negative_attractor_set_check(const NegativeAttractorSet& set, VecView query,
                                                            double threshold) {
    std::vector<NegativeAttractor> out;
    for (std::size_t i : negative_attractor_set_matches(set, query, threshold)) out.push_back(set.attractors[i].attractor);
    return out;
}

}  // namespace ombrix
