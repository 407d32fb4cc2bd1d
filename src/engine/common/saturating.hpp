// Counters and size sums that stop at the largest value instead of wrapping.
#pragma once

#include <cstdint>
#include <limits>

namespace ombrix {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    return b > max - a ? max : a + b;
}

// a - b, or 0 when b is larger.
inline std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace ombrix
