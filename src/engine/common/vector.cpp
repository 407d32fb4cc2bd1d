#include "engine/common/vector.hpp"

#include <algorithm>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define OMBRIX_HAVE_AVX2_KERNEL 1
#endif

namespace ombrix {

double safe_cosine(VecView a, VecView b, double eps) {
    if (!all_finite(a) || !all_finite(b)) return 0.0;
    return cosine_from_parts(dot(a, b), norm(a), norm(b), eps, true);
}

Vector normalize_vector(VecView v) {
    Vector out(v.begin(), v.end());
    if (out.empty()) return out;
    const double n = norm(v);
    if (n < kDefaultEps) return out;
    for (double& x : out) x /= n;
    return out;
}

namespace {

// Rows k..k+lanes-1 have summed their first `done` terms into dots[]; rows longer
// than the shortest of the group finish on their own, still in index order.
void finish_tails(VecView query, std::span<const VecView> rows, std::span<double> dots, std::size_t k,
                  std::size_t lanes, std::size_t done) {
    for (std::size_t l = 0; l < lanes; ++l) {
        const std::size_t m = std::min(query.size(), rows[k + l].size());
        double s = dots[k + l];
        for (std::size_t j = done; j < m; ++j) s += query[j] * rows[k + l][j];
        dots[k + l] = s;
    }
}

std::size_t common_length(VecView query, std::span<const VecView> rows, std::size_t k, std::size_t lanes) {
    std::size_t n = query.size();
    for (std::size_t l = 0; l < lanes; ++l) n = std::min(n, rows[k + l].size());
    return n;
}

// Eight rows advance together, each lane's sum in index order. Returns the index of
// the first row left undone.
std::size_t dot_many_portable(VecView query, std::span<const VecView> rows, std::span<double> dots, std::size_t k) {
    constexpr std::size_t kLanes = 8;
    for (; k + kLanes <= rows.size(); k += kLanes) {
        const std::size_t n = common_length(query, rows, k, kLanes);
        double s[kLanes] = {};
        const double* r[kLanes];
        for (std::size_t l = 0; l < kLanes; ++l) r[l] = rows[k + l].data();
        for (std::size_t i = 0; i < n; ++i) {
            const double q = query[i];
            for (std::size_t l = 0; l < kLanes; ++l) s[l] += q * r[l][i];
        }
        for (std::size_t l = 0; l < kLanes; ++l) dots[k + l] = s[l];
        finish_tails(query, rows, dots, k, kLanes, n);
    }
    return k;
}

#ifdef OMBRIX_HAVE_AVX2_KERNEL
// 4*G rows advance together in G registers of four lanes, two terms per step. A
// register holding term i of four rows is built from two 128-bit loads and one
// unpack (r0[i..i+1] with r2[i..i+1] in one register, r1 with r3 in another, then
// unpacklo / unpackhi), which keeps the shuffle port from being the bottleneck.
// Every lane multiplies and adds separately (no fused multiply-add), term after
// term, so each sum is bit-identical to the portable one.
template <std::size_t G>
__attribute__((target("avx2"))) std::size_t dot_many_avx2(VecView query, std::span<const VecView> rows,
                                                          std::span<double> dots, std::size_t k) {
    constexpr std::size_t kLanes = 4 * G;
    for (; k + kLanes <= rows.size(); k += kLanes) {
        const std::size_t n = common_length(query, rows, k, kLanes);
        __m256d acc[G];
        const double* r[kLanes];
        for (std::size_t g = 0; g < G; ++g) acc[g] = _mm256_setzero_pd();
        for (std::size_t l = 0; l < kLanes; ++l) r[l] = rows[k + l].data();
        const double* q = query.data();
        std::size_t i = 0;
        for (; i + 2 <= n; i += 2) {
            const __m256d q0 = _mm256_set1_pd(q[i]);
            const __m256d q1 = _mm256_set1_pd(q[i + 1]);
            for (std::size_t g = 0; g < G; ++g) {
                const double* const* rg = r + 4 * g;
                const __m256d x = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(rg[0] + i)),
                                                       _mm_loadu_pd(rg[2] + i), 1);
                const __m256d y = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(rg[1] + i)),
                                                       _mm_loadu_pd(rg[3] + i), 1);
                acc[g] = _mm256_add_pd(acc[g], _mm256_mul_pd(q0, _mm256_unpacklo_pd(x, y)));
                acc[g] = _mm256_add_pd(acc[g], _mm256_mul_pd(q1, _mm256_unpackhi_pd(x, y)));
            }
        }
        for (std::size_t g = 0; g < G; ++g) _mm256_storeu_pd(dots.data() + k + 4 * g, acc[g]);
        finish_tails(query, rows, dots, k, kLanes, i);
    }
    return k;
}

bool cpu_has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

}  // namespace

void dot_many(VecView query, std::span<const VecView> rows, std::span<double> dots) {
    std::size_t k = 0;
    std::size_t group = 8;
    auto kernel = &dot_many_portable;
#ifdef OMBRIX_HAVE_AVX2_KERNEL
    if (cpu_has_avx2()) {
        k = dot_many_avx2<4>(query, rows, dots, k);
        k = dot_many_avx2<2>(query, rows, dots, k);
        group = 4;
        kernel = &dot_many_avx2<1>;
    }
#endif
    k = kernel(query, rows, dots, k);
    if (k == rows.size()) return;
    // The last few rows ride in one more group, padded with copies of the last row
    // whose sums are dropped: a group costs about what one row alone would.
    VecView padded[8];
    double sums[8];
    for (std::size_t l = 0; l < group; ++l) padded[l] = rows[std::min(k + l, rows.size() - 1)];
    kernel(query, std::span<const VecView>(padded, group), std::span<double>(sums, group), 0);
    for (std::size_t l = 0; k + l < rows.size(); ++l) dots[k + l] = sums[l];
}

}  // namespace ombrix
