/*
 * Builds and updates an agent's record: its creation, the length check and feedback blend applied
 * to an input, and the coherence and influence derived from one update's values.
 * record_agent_input calls cortex_influence with the clock it has just written, while cortex_score
 * scores a state on its own from its count, norm and recent similarities.
 */
#include "engine/cortex/agent.hpp"

#include "engine/common/clock.hpp"
#include "engine/common/error.hpp"
#include "engine/common/numeric.hpp"

#include <algorithm>
#include <cmath>

namespace ombrix {

AgentRecord new_agent_record(std::string instance_id, std::uint64_t dimension) {
    AgentRecord a;
    a.instance_id = std::move(instance_id);
    a.last_update_time = now_seconds();
    a.dimension = dimension;
    return a;
}

// The message reports both the expected and the received length.
void check_agent_embedding(std::uint64_t dimension, std::size_t length) {
    if (length != dimension)
        throw Failure::value("embedding dimension mismatch: agent expects " + std::to_string(dimension) + ", got " +
                             std::to_string(length));
}

Vector blend_feedback(VecView embedding, std::optional<VecView> feedback) {
    if (!feedback) return Vector(embedding.begin(), embedding.end());
    const std::size_t k = std::min(embedding.size(), feedback->size());
    Vector input(k);
    for (std::size_t i = 0; i < k; ++i) input[i] = 0.1 * (*feedback)[i] + 0.9 * embedding[i];
    return input;
}

void record_agent_input(AgentRecord& agent, double s, double b, double m) {
    saturating_increment(agent.interaction_count);
    const double n = static_cast<double>(agent.interaction_count);
    agent.last_update_time = now_seconds();
    // The norm term m / (m + 1) stays below 1 for nonnegative m. Example: similarity 0.8, beta
    // 0.3, norm 1 and count 5 give 0.32 + 0.15 + 0.06 + 0.05 = 0.58.
    const double coherence =
        clamp01(((0.4 * s + 0.3 * m / std::max(m + 1.0, 1.0)) + 0.2 * b) + 0.1 * std::min(n / 10.0, 1.0));
    agent.local_coherence = coherence;
    // The since argument is the time just recorded, so the decay factor is about 1; the example
    // gives about 0.58 × 0.775 ≈ 0.45.
    agent.global_influence = cortex_influence(n, coherence, agent.min_coherence_threshold, agent.last_update_time);
}

double cortex_influence(double count, double coherence, double threshold, double since) {
    if (coherence < threshold) return 0.0;
    const double t = now_seconds();
    // The decay is e^(−elapsed / 300): after 300 seconds it is about 0.37.
    return clamp01((coherence * (0.7 + 0.3 * std::min(count / 20.0, 1.0))) * std::exp((t - since) / -300.0));
}

std::pair<double, double> cortex_score(std::uint64_t interaction_count, double norm, VecView recent) {
    if (interaction_count == 0) return {0.0, 0.0};
    double s = 0.0;
    if (!recent.empty()) {
        const std::size_t count = std::min<std::size_t>(recent.size(), 5);
        double sum = 0.0;
        for (std::size_t i = recent.size() - count; i < recent.size(); ++i) sum += recent[i];
        // Half the mean of the newest (at most five) similarities.
        s = sum / static_cast<double>(count) * 0.5;
    }
    const double n = static_cast<double>(interaction_count);
    // A NaN norm counts as 1; larger norms are capped at 1.
    const double norm_term = std::isnan(norm) ? 1.0 : std::min(norm, 1.0);
    const double coherence = clamp01((0.3 * std::min(n / 20.0, 1.0) + s) + 0.2 * norm_term);
    // Example: count 10, a mean similarity of 0.8 and norm 1 give coherence 0.15 + 0.4 + 0.2 =
    // 0.75 and influence 0.68 × 0.75 = 0.51.
    const double influence = clamp01((0.6 + 0.4 * std::min(n / 50.0, 1.0)) * coherence);
    return {coherence, influence};
}

}  // namespace ombrix
