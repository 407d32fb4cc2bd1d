// The metric kernels: the FSM score, the metrics map of one moment and the terms of
// the advanced metrics. Pure functions over plain lists, oldest value first; every
// sum runs over its window oldest first, so results are reproducible bit for bit.
#pragma once

#include "engine/common/vector.hpp"
#include "engine/core/metrics_map.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ombrix {

// The FSM value of the last `n` norms and, when given and long enough, the last `n`
// similarities; 0.0 while fewer than `n` norms exist.
double fsm_score(VecView norms, std::uint64_t n, std::optional<VecView> similarities);

// The metrics of one moment; see the rules beside the definition.
MetricsMap calculate_metrics_map(VecView norms, VecView sims, VecView betas, std::uint64_t short_count,
                                 std::uint64_t short_capacity, std::uint64_t clusters, std::uint64_t window);

// beta_max, decay_rate and learning_rate, in that order.
struct AdaptiveHealth {
    double beta_max = 0.0;
    double decay_rate = 0.0;
    double learning_rate = 0.0;
};

struct AdvancedMetricTerms {
    std::optional<double> entropy;          // "OC": cluster-size entropy
    std::optional<double> phase_stability;  // share of unchanged phases among the last five
    MetricsMap metrics;
    AdaptiveHealth health;
};

AdvancedMetricTerms advanced_metric_terms(MetricsMap metrics, std::span<const std::uint64_t> cluster_sizes,
                                          std::span<const std::string> phases, AdaptiveHealth health);

}  // namespace ombrix
