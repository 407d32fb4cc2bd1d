// Vectors and the kernels the whole engine shares.
//
// Every sum here runs one term at a time in index order, starting from zero, and
// the build forbids FMA contraction: results are bit-exact and reproducible. Speed
// comes from cached norms and from advancing several independent sums together
// (`dot_many`), never from reordering one sum.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

namespace ombrix {

using Vector = std::vector<double>;
using VecView = std::span<const double>;

inline constexpr double kDefaultEps = 1e-8;

// Sum of a[i]*b[i] over the common prefix.
inline double dot(VecView a, VecView b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

inline double norm(VecView v) {
    double s = 0.0;
    for (double x : v) s += x * x;
    return std::sqrt(s);
}

inline bool all_finite(VecView v) {
    for (double x : v)
        if (!std::isfinite(x)) return false;
    return true;
}

// Cosine from precomputed parts: the dot product over the common prefix and the
// two full norms, with the safe-cosine guards for small norms and the clamp.
// `finite` says whether both vectors were all finite.
inline double cosine_from_parts(double dot_ab, double norm_a, double norm_b, double eps, bool finite) {
    if (!finite) return 0.0;
    if (eps > norm_a || eps > norm_b) return 0.0;
    const double c = dot_ab / (norm_a * norm_b);
    if (std::isnan(c)) return c;
    return c < -1.0 ? -1.0 : (c > 1.0 ? 1.0 : c);
}

// Cosine similarity that never fails: 0.0 for a non-finite component or a norm
// below eps; the dot product covers the common prefix, each norm its whole vector;
// the result is clamped to [-1, 1] (a NaN quotient stays NaN).
double safe_cosine(VecView a, VecView b, double eps = kDefaultEps);

// A unit-length copy; an empty vector or one of norm below 1e-8 is copied unchanged.
Vector normalize_vector(VecView v);

// dots[k] = dot(query, rows[k]) for every row, each sum in index order; groups of
// rows advance together so their independent chains overlap in the pipeline.
void dot_many(VecView query, std::span<const VecView> rows, std::span<double> dots);

}  // namespace ombrix
