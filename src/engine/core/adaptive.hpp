// Adaptive parameters: the five tuning values that steer a state's update, and the
// metric-driven adapt rule. The Python class AdaptiveParameters wraps one record; a
// state keeps its own copy and applies the same rule once per update.
#pragma once

#include "engine/core/metrics_map.hpp"

namespace ombrix {

struct AdaptiveParameters {
    double beta_max = 0.35;
    double decay_rate = 0.02;
    double reinforcement_threshold = 0.7;
    double diversity_penalty = 0.8;
    double learning_rate = 0.15;
};

// The adapt rule. "FSM" above 0.5 lowers beta_max by 5% (floor 0.01), below 0.1
// raises it by 2% (ceiling 0.45); then "convergence_rate" below 0.1 raises the
// learning rate by 10% (ceiling 1.0), above 0.5 lowers it by 10% (floor 0.001).
// Missing keys, values in between and NaN change nothing; a bound also replaces a
// NaN product. Other keys and the other three fields are left alone.
void adapt_parameters(AdaptiveParameters& params, const MetricsMap& metrics);

}  // namespace ombrix
