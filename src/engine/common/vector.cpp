#include "engine/common/vector.hpp"

#include <algorithm>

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

void dot_many(VecView query, std::span<const VecView> rows, std::span<double> dots) {
    constexpr std::size_t kLanes = 8;
    std::size_t k = 0;
    for (; k + kLanes <= rows.size(); k += kLanes) {
        std::size_t n = query.size();
        for (std::size_t l = 0; l < kLanes; ++l) n = std::min(n, rows[k + l].size());
        double s[kLanes] = {};
        const double* r[kLanes];
        for (std::size_t l = 0; l < kLanes; ++l) r[l] = rows[k + l].data();
        std::size_t i = 0;
        for (; i < n; ++i) {
            const double q = query[i];
            for (std::size_t l = 0; l < kLanes; ++l) s[l] += q * r[l][i];
        }
        // Rows longer than the shortest of the group finish on their own.
        for (std::size_t l = 0; l < kLanes; ++l) {
            const std::size_t m = std::min(query.size(), rows[k + l].size());
            for (std::size_t j = i; j < m; ++j) s[l] += query[j] * r[l][j];
            dots[k + l] = s[l];
        }
    }
    for (; k < rows.size(); ++k) dots[k] = dot(query, rows[k]);
}

}  // namespace ombrix
