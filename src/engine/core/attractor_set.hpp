// NegativeAttractorSet: a stand-alone, bounded, first-in-first-out collection of
// negative attractors, faded by `decay` and asked for the attractors close to a
// vector. No state holds one; the prompt builder consults one through
// `negative_attractor_set_check`.
#pragma once

#include "engine/common/vector.hpp"
#include "engine/memory/attractors.hpp"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace ombrix {

struct NegativeAttractorSet {
    static constexpr const char* kLockName = "NegativeAttractorSet";

    std::deque<StoredAttractor> attractors;  // oldest at the front
    std::uint64_t capacity = 30;             // 0 acts as 1 when adding
    double min_severity = 0.01;              // decay drops attractors below it
};

// Drops the oldest attractor when the set is full (capacity 0 counts as 1), then
// appends a new one stamped with the current time.
void negative_attractor_set_add(NegativeAttractorSet& set, Vector error_vector, std::string description,
                                std::string source, double severity);

// Multiplies every severity by `factor`, then removes each attractor whose
// severity is not at least `min_severity` (NaN included), keeping the order.
void negative_attractor_set_decay(NegativeAttractorSet& set, double factor);

// The positions of the attractors whose safe cosine (query first, eps 1e-8) is at
// least `threshold`, most similar first, equal similarities oldest first. A NaN on
// either side keeps nothing.
std::vector<std::size_t> negative_attractor_set_matches(const NegativeAttractorSet& set, VecView query,
                                                        double threshold);

// Copies of those attractors, in that order.
std::vector<NegativeAttractor> negative_attractor_set_check(const NegativeAttractorSet& set, VecView query,
                                                            double threshold);

}  // namespace ombrix
