/*
 * Checks a QORConfig field by field in a fixed order and throws a Configuration EngineError at the
 * first failure, so the caller only ever sees one message. Every double check goes through
 * `in_range`, whose comparisons are false for NaN, so NaN always fails. Each message is built by
 * `require` from the field name, the rule text and the offending value.
 */
#include "engine/core/config.hpp"

#include "engine/common/error.hpp"
#include "engine/common/text.hpp"

#include <cmath>

namespace ombrix {

namespace {

// lo <= x <= hi and not NaN (-0.0 passes a bound of 0).
bool in_range(double x, double lo, double hi) { return x >= lo && x <= hi; }
bool finite_in_range(double x, double lo, double hi) { return std::isfinite(x) && in_range(x, lo, hi); }

// Produces "field must be rule, got value", with the value rendered by format_float. For example,
// a short_term_weight of 12 reports "short_term_weight must be in [0, 10], got " followed by that
// rendering.
void require(bool ok, const char* field, const char* rule, double value) {
    if (!ok) throw EngineError::configuration(std::string(field) + " must be " + rule + ", got " + format_float(value));
}

}  // namespace

void validate_config(const QORConfig& c) {
    // Dimension is unsigned, so zero is its only invalid value; it is checked first, ahead of
    // every double.
    if (c.dimension == 0) throw EngineError::configuration("dimension must be positive, got 0");
    require(in_range(c.beta_basis, 0, 1), "beta_basis", "in [0, 1]", c.beta_basis);
    require(in_range(c.beta_max_default, 0, 1), "beta_max_default", "in [0, 1]", c.beta_max_default);
    require(finite_in_range(c.short_term_weight, 0, 10), "short_term_weight", "in [0, 10]", c.short_term_weight);
    require(finite_in_range(c.medium_term_weight, 0, 10), "medium_term_weight", "in [0, 10]", c.medium_term_weight);
    require(finite_in_range(c.long_term_weight, 0, 10), "long_term_weight", "in [0, 10]", c.long_term_weight);
    require(finite_in_range(c.cluster_fallback_threshold, 0, 1), "cluster_fallback_threshold", "in [0, 1]",
            c.cluster_fallback_threshold);
    require(finite_in_range(c.dedup_update_threshold, 0, 1), "dedup_update_threshold", "in [0, 1] and finite",
            c.dedup_update_threshold);
    require(finite_in_range(c.anchor_retrieval_boost, 0, 10), "anchor_retrieval_boost", "in [0, 10]",
            c.anchor_retrieval_boost);
    require(finite_in_range(c.trigger_retrieval_boost, 0, 10), "trigger_retrieval_boost", "in [0, 10]",
            c.trigger_retrieval_boost);
    require(finite_in_range(c.negative_attractor_penalty, 0, 1), "negative_attractor_penalty", "in [0, 1]",
            c.negative_attractor_penalty);
    require(finite_in_range(c.negative_attractor_threshold, 0, 1), "negative_attractor_threshold", "in [0, 1]",
            c.negative_attractor_threshold);
    // The inequality rejects -0.0 as well, because -0.0 compares equal to 0 even though it passes
    // the lower bound.
    require(finite_in_range(c.state_norm_setpoint, 0, 10) && c.state_norm_setpoint != 0, "state_norm_setpoint",
            "finite and in (0, 10]", c.state_norm_setpoint);
}

}  // namespace ombrix
