/*
 * Computes the metrics of one moment from the histories of norms, similarities and betas, and the
 * extra terms of the advanced metrics. calculate_metrics_map fills a name-sorted map from means
 * and variances over the newest values of each list, then adds fsm_score. fsm_score combines the
 * relative spread of the norms with the mean and spread of the similarities. advanced_metric_terms
 * takes a finished map by value and adds the cluster-size entropy and the stability of the last
 * five phases. The functions keep no state of their own.
 */
#include "engine/core/metrics.hpp"

#include "engine/common/numeric.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ombrix {

namespace {

// The last `w` values of `v` (w <= v.size()), oldest first.
VecView last(VecView v, std::uint64_t w) { return v.subspan(v.size() - static_cast<std::size_t>(w)); }

// Population variance around `m`: the squared deviations summed oldest first, over n.
double variance(VecView v, double m) {
    double s = 0.0;
    for (double x : v) s += (x - m) * (x - m);
    return s / static_cast<double>(v.size());
}

// Clamps the window to the list length, which is the precondition of last(); for example, length 3
// and window 10 give 3.
std::uint64_t window_of(std::size_t length, std::uint64_t window) {
    return std::min<std::uint64_t>(length, window);
}

}  // namespace

double fsm_score(VecView norms, std::uint64_t n, std::optional<VecView> similarities) {
    // With n == 0 the norm term stays 0, but given similarities still add ((1 - 0) * 0.5 + 0) *
    // 0.5 = 0.25.
    if (norms.size() < n) return 0.0;

    // Half the squared coefficient of variation; for example, norms 1 and 3 give mean 2 and
    // variance 1, so 0.5 * 1 / 4 = 0.125.
    double norm_term = 0.0;
    if (n > 0) {
        const VecView w = last(norms, n);
        const double m = mean(w);
        const double v = variance(w, m);
        // A negative mean also gives 0; a NaN mean does not compare below and stays NaN.
        norm_term = m < kDefaultEps ? 0.0 : 0.5 * v / (m * m);
    }

    double sim_term = 0.0;
    if (similarities && similarities->size() >= n) {
        double s = 0.0, w = 0.0;
        if (n > 0) {
            const VecView window = last(*similarities, n);
            s = mean(window);
            w = variance(window, s);
        }
        // For example, mean 0.8 and variance 0.01 give ((1 - 0.8) * 0.5 + 0.005) * 0.5 = 0.0525.
        sim_term = ((1.0 - std::fabs(s)) * 0.5 + 0.5 * w) * 0.5;
    }
    return norm_term + sim_term;
}

MetricsMap calculate_metrics_map(VecView norms, VecView sims, VecView betas, std::uint64_t short_count,
                                 std::uint64_t short_capacity, std::uint64_t clusters, std::uint64_t window) {
    MetricsMap m;
    if (!norms.empty()) {
        m["current_norm"] = norms.back();
        const std::uint64_t w = window_of(norms.size(), window);
        // Population variance of the newest w norms.
        m["norm_variance"] = w == 0 ? 0.0 : variance(last(norms, w), mean(last(norms, w)));
    }
    // "SRS", "TC" and "convergence_rate" look at the full length of the similarity
    // list; the variance, mean, trend and deviation use the window.
    if (sims.size() > 1) m["SRS"] = sims.back();
    // "TC" is the plain mean of the newest five similarities, whatever the window.
    if (sims.size() > 4) {
        double s = 0.0;
        for (double x : last(sims, 5)) s += x;
        m["TC"] = s / 5.0;
    }
    if (!betas.empty()) {
        const std::uint64_t w = window_of(betas.size(), window);
        m["BE_mean"] = w == 0 ? 0.0 : mean(last(betas, w));
        // A trend needs at least two values; for example, betas [0.1, 0.3, 0.4] with window 2 give
        // 0.4 - 0.3 = 0.1.
        if (window > 0 && w >= 2) {
            const VecView b = last(betas, w);
            m["BE_trend"] = b.back() - b.front();
        }
    }
    // A capacity of zero reports 0.0 usage instead of dividing by zero.
    m["short_term_usage"] =
        short_capacity == 0 ? 0.0 : static_cast<double>(short_count) / static_cast<double>(short_capacity);
    m["cluster_count"] = static_cast<double>(clusters);
    if (sims.size() > 9) {
        const std::uint64_t w = window_of(sims.size(), window);
        // The population standard deviation of the windowed similarities, only once more than nine
        // exist.
        m["convergence_rate"] = w == 0 ? 0.0 : std::sqrt(variance(last(sims, w), mean(last(sims, w))));
    }
    // Always set; it is 0.0 while fewer than `window` norms exist, and the similarities count only
    // when at least `window` are present.
    m["FSM"] = fsm_score(norms, window, sims);
    return m;
}

AdvancedMetricTerms advanced_metric_terms(MetricsMap metrics, std::span<const std::uint64_t> cluster_sizes,
                                          std::span<const std::string> phases, AdaptiveHealth health) {
    AdvancedMetricTerms out;

    // Sizes come from len() of caller objects: the total saturates instead of wrapping.
    std::uint64_t total = 0;
    // With the sum capped at the maximum, each p is a share of the capped total.
    for (std::uint64_t s : cluster_sizes)
        total = s > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                        : total + s;
    // With an empty list or all sizes zero, entropy stays unset.
    if (!cluster_sizes.empty() && total != 0) {
        const double t = static_cast<double>(total);
        double sum = 0.0;
        for (std::uint64_t s : cluster_sizes) {
            // A zero size contributes nothing (the limit of p log p), and skipping it avoids
            // log(0).
            if (s == 0) continue;
            const double p = static_cast<double>(s) / t;
            sum += p * std::log(p);
        }
        // For example, sizes 1 and 1 give p = 0.5 twice, so the entropy is ln 2 ≈ 0.693.
        out.entropy = -sum;
    }

    // With fewer than five phases, phase_stability stays unset.
    if (phases.size() >= 5) {
        const auto recent = phases.subspan(phases.size() - 5);
        int changes = 0;
        // Counts adjacent differing pairs among five phases, 0 to 4, so stability runs from 1.0
        // down to 0.0; for example, a, a, b, b, a gives 2 changes and 0.5.
        for (std::size_t i = 1; i < recent.size(); ++i) changes += recent[i] != recent[i - 1];
        out.phase_stability = 1.0 - 0.25 * changes;
    }

    out.metrics = std::move(metrics);
    out.health = health;
    return out;
}

}  // namespace ombrix
