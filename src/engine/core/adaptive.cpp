#include "engine/core/adaptive.hpp"

namespace ombrix {
namespace {

// The lesser of the product and the ceiling, written so that a NaN product takes
// the ceiling; likewise the greater of the product and the floor.
double capped(double product, double ceiling) { return product < ceiling ? product : ceiling; }
double floored(double product, double floor) { return product > floor ? product : floor; }

}  // namespace

void adapt_parameters(AdaptiveParameters& params, const MetricsMap& metrics) {
    if (const auto it = metrics.find("FSM"); it != metrics.end()) {
        const double f = it->second;
        if (f > 0.5)
            params.beta_max = floored(0.95 * params.beta_max, 0.01);
        else if (f < 0.1)
            params.beta_max = capped(1.02 * params.beta_max, 0.45);
    }
    if (const auto it = metrics.find("convergence_rate"); it != metrics.end()) {
        const double c = it->second;
        if (c < 0.1)
            params.learning_rate = capped(1.1 * params.learning_rate, 1.0);
        else if (c > 0.5)
            params.learning_rate = floored(0.9 * params.learning_rate, 0.001);
    }
}

}  // namespace ombrix
