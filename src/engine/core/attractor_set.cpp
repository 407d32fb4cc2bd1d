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
    set.attractors.push_back({std::move(error_vector), std::move(description), std::move(source), severity, now});
}

void negative_attractor_set_decay(NegativeAttractorSet& set, double factor) {
    for (auto& a : set.attractors) a.severity *= factor;
    std::erase_if(set.attractors, [&](const NegativeAttractor& a) { return !(a.severity >= set.min_severity); });
}

std::vector<NegativeAttractor> negative_attractor_set_check(const NegativeAttractorSet& set, VecView query,
                                                            double threshold) {
    struct Kept {
        double similarity;
        std::size_t index;
    };
    std::vector<Kept> kept;
    for (std::size_t i = 0; i < set.attractors.size(); ++i) {
        const double s = safe_cosine(query, set.attractors[i].error_vector, kDefaultEps);
        if (s >= threshold) kept.push_back({s, i});  // false for a NaN on either side
    }
    // Kept similarities are numbers, so `>` is a strict weak order; the stable
    // sort keeps equal similarities in the set's order.
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.similarity > b.similarity; });
    std::vector<NegativeAttractor> out;
    out.reserve(kept.size());
    for (const Kept& k : kept) out.push_back(set.attractors[k.index]);
    return out;
}

}  // namespace ombrix
