/*
 * Computes the two aggregation results over state vectors: a weighted mean, and single-query
 * attention whose matrices come from one fixed-seed generator. Attention averages the states,
 * projects that mean through the query matrix, and projects every state through the key and value
 * matrices using project_vectors. project_vectors pads each input to the matrix's row count and
 * works through the inputs four at a time. Runs of eight columns go to an AVX2 kernel when the CPU
 * has it, and a portable loop finishes the rest; both add the same products in the same order.
 * Sizes are checked for overflow and allocatability before large buffers are built.
 */
#include "engine/cortex/aggregation.hpp"

#include "engine/common/alloc.hpp"
#include "engine/common/chacha.hpp"
#include "engine/common/error.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// Set only for GCC-compatible x86-64 builds; the AVX2 path is still chosen at run time through
// cpu_has_avx2, so such a build also runs on CPUs without AVX2.
#define OMBRIX_HAVE_AVX2_KERNEL 1
#endif

namespace ombrix {

namespace {

// a * b, or MemoryError when the product cannot be a size.
std::uint64_t checked_product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) throw std::bad_alloc();
    return out;
}

// Like checked_product for a + b: an overflowing sum throws std::bad_alloc instead of wrapping to
// a small size.
std::uint64_t checked_sum(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) throw std::bad_alloc();
    return out;
}

// The size check runs before the vector is built, so an impossible count fails in
// require_allocatable rather than inside the constructor.
Vector zeros(std::uint64_t count) {
    require_allocatable(count, sizeof(double));
    return Vector(static_cast<std::size_t>(count), 0.0);
}

// Fills entries in index order, one rng.normal() per entry, so the order of draws fixes which
// sample lands where. It checks no size itself; draw_attention_weights checks all three sizes
// before calling it.
Vector normal_samples(ChaCha12Rng& rng, std::uint64_t count, double scale) {
    Vector out(static_cast<std::size_t>(count));
    for (double& x : out) x = scale * rng.normal();
    return out;
}

// ---- projection kernels -------------------------------------------------------
//
// Each output entry is its own chain: out[c] starts at 0.0 and adds x[r] * m[r][c]
// for r = 0, 1, ... in order, the product rounded first. Lanes (vectors) and
// columns are independent chains, so they may advance together; the AVX2 kernel
// multiplies and adds separately (no fused multiply-add) and gives the same bits.
// Every input vector is padded with zeros to the matrix's row count: with a finite
// matrix each padded term adds a zero product, which leaves a chain unchanged (a
// chain that starts at +0.0 never holds -0.0).

constexpr std::size_t kLanes = 4;

// Walks lanes one after another and rows outermost within a lane, so each o[c] receives its terms
// in increasing r, as the AVX2 kernel does. It adds into o, which project_vectors zeroed, and only
// for columns c_begin to c_end, so it can finish what the AVX2 kernel left.
void project_columns_portable(const double* m, std::size_t rows, std::size_t stride, const double* const* x,
                              double* const* out, std::size_t lanes, std::size_t c_begin, std::size_t c_end) {
    for (std::size_t l = 0; l < lanes; ++l) {
        double* o = out[l];
        for (std::size_t r = 0; r < rows; ++r) {
            const double xr = x[l][r];
            const double* row = m + r * stride;
            for (std::size_t c = c_begin; c < c_end; ++c) o[c] += xr * row[c];
        }
    }
}

#ifdef OMBRIX_HAVE_AVX2_KERNEL
// Four lanes and eight columns advance together in eight registers; returns the
// first column left undone.
__attribute__((target("avx2"))) std::size_t project_columns_avx2(const double* m, std::size_t rows,
                                                                 std::size_t stride, const double* const* x,
                                                                 double* const* out, std::size_t columns) {
    // Only full blocks of eight are done: with columns = 19 the blocks start at 0 and 8, and 16 is
    // returned so the portable loop does 16, 17 and 18.
    std::size_t c0 = 0;
    for (; c0 + 8 <= columns; c0 += 8) {
        __m256d acc[kLanes][2];
        // Accumulators start at +0.0 and are stored into out rather than added to it; this matches
        // the portable kernel because out is still all zeros when this kernel runs.
        for (auto& a : acc) a[0] = a[1] = _mm256_setzero_pd();
        const double* col = m + c0;
        for (std::size_t r = 0; r < rows; ++r, col += stride) {
            const __m256d m0 = _mm256_loadu_pd(col);
            const __m256d m1 = _mm256_loadu_pd(col + 4);
            for (std::size_t l = 0; l < kLanes; ++l) {
                // x[l][r] is copied into all four slots, so one multiply covers four columns of
                // the same row.
                const __m256d xr = _mm256_broadcast_sd(x[l] + r);
                acc[l][0] = _mm256_add_pd(acc[l][0], _mm256_mul_pd(xr, m0));
                acc[l][1] = _mm256_add_pd(acc[l][1], _mm256_mul_pd(xr, m1));
            }
        }
        for (std::size_t l = 0; l < kLanes; ++l) {
            _mm256_storeu_pd(out[l] + c0, acc[l][0]);
            _mm256_storeu_pd(out[l] + c0 + 4, acc[l][1]);
        }
    }
    return c0;
}

// The CPU feature query runs once, and a function-local static keeps the answer for every later
// call.
bool cpu_has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

// Up to four lanes; a short group repeats its last lane into a scratch output.
void project_group(const double* m, std::size_t rows, std::size_t stride, const double* const* x, double* const* out,
                   std::size_t lanes, std::size_t columns, Vector& scratch) {
    // Stays 0 when the AVX2 path is not taken, so the portable loop then covers every column.
    std::size_t done = 0;
#ifdef OMBRIX_HAVE_AVX2_KERNEL
    if (cpu_has_avx2() && columns >= 8) {
        const double* xs[kLanes];
        double* outs[kLanes];
        for (std::size_t l = 0; l < kLanes; ++l) {
            // The kernel always runs four lanes. With lanes = 2, slots 2 and 3 reread the second
            // input and write into scratch, which project_vectors discards, so the real outputs
            // stay untouched.
            xs[l] = x[std::min(l, lanes - 1)];
            outs[l] = l < lanes ? out[l] : scratch.data();
        }
        done = project_columns_avx2(m, rows, stride, xs, outs, columns);
    }
#endif
    // Covers the whole range when AVX2 is absent or columns < 8, and otherwise only the leftover
    // columns.
    if (done < columns) project_columns_portable(m, rows, stride, x, out, lanes, done, columns);
}

}  // namespace

std::vector<Vector> project_vectors(const double* matrix, std::size_t rows, std::size_t stride,
                                    std::span<const VecView> vectors, std::size_t columns) {
    const std::size_t n = vectors.size();
    // Covers the n outputs of `columns` entries and the n padded inputs of `rows` entries
    // together. With n = 3, columns = 64 and rows = 384 that is 3 * 448 = 1344 doubles.
    require_allocatable(checked_product(n, checked_sum(columns, rows)), sizeof(double));
    std::vector<Vector> out(n, Vector(columns, 0.0));
    // With no rows every sum is empty, and with no columns there is nothing to fill, so the zero
    // outputs are already the result.
    if (rows == 0 || columns == 0) return out;
    std::vector<Vector> padded(n, Vector(rows, 0.0));
    // Inputs longer than rows are cut to rows entries; shorter ones keep a zero tail, which adds
    // only zero products.
    for (std::size_t j = 0; j < n; ++j)
        std::copy_n(vectors[j].begin(), std::min(rows, vectors[j].size()), padded[j].begin());
    Vector scratch(columns, 0.0);
    // Groups of four: n = 6 runs j = 0 with four lanes, then j = 4 with two.
    for (std::size_t j = 0; j < n; j += kLanes) {
        const std::size_t lanes = std::min(kLanes, n - j);
        const double* x[kLanes];
        double* o[kLanes];
        for (std::size_t l = 0; l < lanes; ++l) {
            x[l] = padded[j + l].data();
            o[l] = out[j + l].data();
        }
        project_group(matrix, rows, stride, x, o, lanes, columns, scratch);
    }
    return out;
}

Vector weighted_average(std::span<const Vector> states, const std::optional<Vector>& given, std::uint64_t dimension) {
    const std::size_t n = states.size();
    // No states gives `dimension` zeros, whatever the weights.
    if (n == 0) return zeros(dimension);
    const double share = 1.0 / static_cast<double>(n);
    const Vector w = given ? *given : Vector(n, share);
    double total = 0.0;
    for (double x : w) total += x;
    const std::size_t length = states[0].size();
    Vector out(length, 0.0);
    // A zero, negative or NaN total fails this test, and the plain mean is used even when weights
    // were given. The length check is made only on the weighted path.
    const bool weighted = total > 0.0;
    if (weighted && w.size() < n)
        throw Failure::value("weights has " + std::to_string(w.size()) + " entries but local_states has " +
                             std::to_string(n));
    for (std::size_t j = 0; j < n; ++j) {
        // Weights {2, 6} give total 8 and coefficients 0.25 and 0.75.
        const double c = weighted ? w[j] / total : share;
        const Vector& s = states[j];
        const std::size_t m = std::min(length, s.size());
        // A state shorter than the first one contributes only to its own prefix of the output.
        for (std::size_t k = 0; k < m; ++k) out[k] = s[k] * c + out[k];
    }
    return out;
}

AttentionWeights draw_attention_weights(std::uint64_t attention_dim, std::uint64_t dimension) {
    // For dimension 384 and attention_dim 64: qk = 24576, vv = 147456, and 196608 doubles are
    // checked in all.
    const std::uint64_t qk = checked_product(dimension, attention_dim);
    const std::uint64_t vv = checked_product(dimension, dimension);
    require_allocatable(checked_sum(checked_sum(qk, qk), vv), sizeof(double));
    constexpr double kScale = 0.1;
    // Each call starts a new generator from the same seed, so equal sizes always give equal
    // matrices, provided query, key and value keep this draw order.
    ChaCha12Rng rng(kFixedSeed);
    AttentionWeights w;
    w.query = normal_samples(rng, qk, kScale);
    w.key = normal_samples(rng, qk, kScale);
    w.value = normal_samples(rng, vv, kScale);
    w.dimension = dimension;
    w.attention_dim = attention_dim;
    return w;
}

Vector attention_aggregate(const AttentionWeights& w, std::span<const Vector> states) {
    const std::size_t n = states.size();
    if (n == 0) return zeros(w.dimension);
    // A single state is returned as it is, without projection.
    if (n == 1) return states[0];

    const std::size_t length = states[0].size();
    Vector mean(length, 0.0);
    for (const Vector& s : states) {
        const std::size_t m = std::min(length, s.size());
        for (std::size_t k = 0; k < m; ++k) mean[k] += s[k];
    }
    // The mean takes the first state's length; shorter states add only to their prefix but still
    // count in the divisor n.
    for (double& x : mean) x /= static_cast<double>(n);

    // A matrix without rows has no columns either.
    const auto rows = static_cast<std::size_t>(w.dimension);
    const std::size_t key_columns = rows ? static_cast<std::size_t>(w.attention_dim) : 0;
    // Values fill at most `dimension` columns of the value matrix and at most `length` entries of
    // the output.
    const std::size_t value_columns = std::min(length, rows);
    const VecView mean_view[] = {mean};
    // The query matrix is rows x attention_dim with stride attention_dim; the mean is padded or
    // cut to rows entries.
    const Vector query = project_vectors(w.query.data(), rows, key_columns, mean_view, key_columns)[0];
    std::vector<VecView> views(states.begin(), states.end());
    const std::vector<Vector> keys = project_vectors(w.key.data(), rows, key_columns, views, key_columns);
    const std::vector<Vector> values = project_vectors(w.value.data(), rows, rows, views, value_columns);

    Vector scores(n, 0.0);
    // Subtracting the largest score before exp puts the largest term at exp(0) = 1, so exp cannot
    // overflow for finite scores.
    double top = -std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < n; ++j) {
        double s = 0.0;
        for (std::size_t c = 0; c < key_columns; ++c) s += keys[j][c] * query[c];
        scores[j] = s;
        if (s > top) top = s;  // a NaN score never becomes the maximum
    }
    double sum = 0.0;
    for (double& s : scores) {
        // Scores {2, 1} become exp(0) = 1 and exp(-1) ≈ 0.368; the sum is ≈ 1.368, giving
        // attention ≈ 0.731 and 0.269.
        s = std::exp(s - top);
        sum += s;
    }
    Vector out(length, 0.0);
    for (std::size_t j = 0; j < n; ++j) {
        // When the sum is zero, the raw exponentials serve as the attention values.
        const double a = sum != 0.0 ? scores[j] / sum : scores[j];
        // Only the first value_columns entries are filled; output entries beyond `dimension` stay
        // zero.
        for (std::size_t k = 0; k < value_columns; ++k) out[k] = a * values[j][k] + out[k];
    }
    return out;
}

}  // namespace ombrix
