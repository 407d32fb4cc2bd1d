// Small numeric helpers that several areas share: clamps, saturating counters,
// the plain mean and the NaN-last orders that sorts use.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

namespace ombrix {

// clamp(x, 0, 1); NaN passes through.
constexpr double clamp01(double x) { return x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x); }

// clamp(x, -1, 1); NaN passes through.
constexpr double clamp_signed_unit(double x) { return x < -1.0 ? -1.0 : (x > 1.0 ? 1.0 : x); }

// a + b, held at the type's largest value instead of wrapping.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t s = a + b;
    return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}

constexpr std::int64_t saturating_add(std::int64_t a, std::uint64_t b) {
    constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
    std::int64_t sum = 0;
    if (b > static_cast<std::uint64_t>(top) || __builtin_add_overflow(a, static_cast<std::int64_t>(b), &sum)) return top;
    return sum;
}

// a * b, held at the type's largest value instead of wrapping.
constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

// a - b, or 0 when b is larger.
constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// One step up, held at the largest value.
template <class T>
constexpr void saturating_increment(T& counter) {
    if (counter != std::numeric_limits<T>::max()) ++counter;
}

// The mean summed left to right; 0.0 for no values.
inline double mean(std::span<const double> values) {
    if (values.empty()) return 0.0;
    double sum = 0.0;
    for (double v : values) sum += v;
    return sum / static_cast<double>(values.size());
}

// Strict weak orders with NaN after every number, for stable sorts that may meet NaN.
inline bool ascending_nan_last(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

inline bool descending_nan_last(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a > b;
}

}  // namespace ombrix
