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
    if (n < 1e-8) return out;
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
// Sixteen rows advance together in four registers of four lanes. Each 4x4 block of
// (rows, indexes) is transposed so that one register holds term i of four rows;
// every lane multiplies and adds separately (no fused multiply-add), term after
// term, so each sum is bit-identical to the portable one.
__attribute__((target("avx2"))) std::size_t dot_many_avx2(VecView query, std::span<const VecView> rows,
                                                          std::span<double> dots, std::size_t k) {
    constexpr std::size_t kLanes = 16;
    for (; k + kLanes <= rows.size(); k += kLanes) {
        const std::size_t n = common_length(query, rows, k, kLanes);
        __m256d acc[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
        const double* q = query.data();
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            const __m256d q0 = _mm256_set1_pd(q[i]);
            const __m256d q1 = _mm256_set1_pd(q[i + 1]);
            const __m256d q2 = _mm256_set1_pd(q[i + 2]);
            const __m256d q3 = _mm256_set1_pd(q[i + 3]);
            for (std::size_t g = 0; g < 4; ++g) {
                const std::size_t b = k + 4 * g;
                const __m256d a0 = _mm256_loadu_pd(rows[b].data() + i);
                const __m256d a1 = _mm256_loadu_pd(rows[b + 1].data() + i);
                const __m256d a2 = _mm256_loadu_pd(rows[b + 2].data() + i);
                const __m256d a3 = _mm256_loadu_pd(rows[b + 3].data() + i);
                const __m256d t0 = _mm256_unpacklo_pd(a0, a1);
                const __m256d t1 = _mm256_unpackhi_pd(a0, a1);
                const __m256d t2 = _mm256_unpacklo_pd(a2, a3);
                const __m256d t3 = _mm256_unpackhi_pd(a2, a3);
                acc[g] = _mm256_add_pd(acc[g], _mm256_mul_pd(q0, _mm256_permute2f128_pd(t0, t2, 0x20)));
                acc[g] = _mm256_add_pd(acc[g], _mm256_mul_pd(q1, _mm256_permute2f128_pd(t1, t3, 0x20)));
                acc[g] = _mm256_add_pd(acc[g], _mm256_mul_pd(q2, _mm256_permute2f128_pd(t0, t2, 0x31)));
                acc[g] = _mm256_add_pd(acc[g], _mm256_mul_pd(q3, _mm256_permute2f128_pd(t1, t3, 0x31)));
            }
        }
        for (std::size_t g = 0; g < 4; ++g) _mm256_storeu_pd(dots.data() + k + 4 * g, acc[g]);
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
#ifdef OMBRIX_HAVE_AVX2_KERNEL
    if (cpu_has_avx2()) k = dot_many_avx2(query, rows, dots, k);
#endif
    k = dot_many_portable(query, rows, dots, k);
    for (; k < rows.size(); ++k) dots[k] = dot(query, rows[k]);
}

}  // namespace ombrix
