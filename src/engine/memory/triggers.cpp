/*
 * Checks trigger weights and scores how strongly a trigger matches. trigger_fires gives the
 * update's yes/no test, while trigger_retrieval_strength returns 1 on a keyword hit and otherwise
 * passes the cosine to trigger_strength_at for a graded score.
 */
#include "engine/memory/triggers.hpp"

#include "engine/common/error.hpp"
#include "engine/common/text.hpp"

#include <algorithm>
#include <cmath>

namespace ombrix {

bool trigger_weight_valid(double weight) { return std::isfinite(weight) && weight >= 0.0 && weight <= 10.0; }

void check_trigger_weight(double weight) {
    if (!trigger_weight_valid(weight))
        throw Failure::value("ResonanceTrigger weight must be a finite number in [0, 10], got " + format_float(weight));
}

bool trigger_fires(const ResonanceTrigger& trigger, std::string_view text, VecView input) {
    // There is no emptiness check here, so an empty keyword fires on every text, unlike
    // trigger_keyword_hit.
    if (trigger.keyword && text.find(*trigger.keyword) != std::string_view::npos) return true;
    if (trigger.trigger_embedding) return safe_cosine(input, *trigger.trigger_embedding, kDefaultEps) >= trigger.threshold;
    return false;
}

bool trigger_keyword_hit(const ResonanceTrigger& trigger, std::string_view text) {
    return trigger.keyword && !trigger.keyword->empty() && text.find(*trigger.keyword) != std::string_view::npos;
}

double trigger_retrieval_strength(const ResonanceTrigger& trigger, std::string_view text, VecView embedding) {
    if (trigger_keyword_hit(trigger, text)) return 1.0;
    if (!trigger.trigger_embedding) return 0.0;
    return trigger_strength_at(trigger, safe_cosine(embedding, *trigger.trigger_embedding, kDefaultEps));
}

double trigger_strength_at(const ResonanceTrigger& trigger, double s) {
    if (s < trigger.threshold) return 0.0;
    // For example, threshold 0.7 and s 0.85 give 0.15 / 0.3 = 0.5. The 1e-6 floor keeps a
    // threshold of 1 or more from dividing by zero or a negative.
    const double r = (s - trigger.threshold) / std::max(1.0 - trigger.threshold, 1e-6);
    // A NaN s slips past the comparison above, and std::clamp would pass the NaN through, so it is
    // mapped to 0 here.
    if (std::isnan(r)) return 0.0;
    return std::clamp(r, 0.0, 1.0);
}

}  // namespace ombrix
