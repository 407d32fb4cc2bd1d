/*
 * Computes the numeric pieces of one update on an EngineState: the per-phase constants shared by
 * the rate, the prior and the norm controller, the adaptive rate, the retrieval context, anchor
 * scoring with a multi-step realignment, topic-switch detection and the retuning of the adaptive
 * parameters. The functions keep no state of their own beyond the constant phase table; they read
 * and write the state's fields directly. Some are linked through those fields: detect_topic_switch
 * sets topic_switch_magnitude, which adaptive_beta reads to damp the rate. check_anchor_drift arms
 * realignment_step and realignment_remaining, and apply_realignment_step consumes them one step
 * per call.
 */
#include "engine/core/update_kernels.hpp"

#include "engine/common/numeric.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ombrix {

namespace {

// Marks the resonance row's norm setpoint, which phase_norm_setpoint replaces with the configured
// value.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Context diversity of the newest (at most 10) context vectors: 1 minus the mean
// pairwise safe cosine clamped to [0, 1]. The pairs (i, k), i < k, are summed in
// that order; their dot products come from the history.
double context_diversity(const ContextHistory& context) {
    // Callers reach this only with at least two vectors, so pairs is at least 1 and the mean never
    // divides by zero; with three vectors there are three pairs, and a mean cosine of 0.6 gives a
    // diversity of 0.4.
    const std::size_t n = std::min<std::size_t>(context.size(), 10);
    const std::size_t first = context.size() - n;
    double sum = 0.0;
    std::size_t pairs = 0;
    for (std::size_t i = first; i < context.size(); ++i)
        for (std::size_t k = i + 1; k < context.size(); ++k, ++pairs) {
            const Embedding& a = context[i];
            const Embedding& b = context[k];
            sum += cosine_from_parts(context.dot_with_previous(k, k - i), a.norm(), b.norm(), kDefaultEps,
                                     a.finite() && b.finite());
        }
    const double mean = sum / static_cast<double>(pairs);
    return 1.0 - std::min(std::max(mean, 0.0), 1.0);
}

}  // namespace

// Rows follow the order of PHASE_NAMES, and index PHASE_NAMES.size() is the fallback, so the table
// must hold exactly one more row than PHASE_NAMES.
const PhaseFactors& phase_factors(std::string_view phase) {
    static constexpr PhaseFactors kTable[] = {
        {0.5, 0.08, 1.0, 0.8},   // initialization
        {0.7, 0.1, 1.5, 0.9},    // exploration
        {1.2, 0.14, 0.5, 1.1},   // convergence
        {1.0, 0.12, 0.8, kNaN},  // resonance: the configured setpoint
        {0.8, 0.1, 0.3, 1.0},    // stability
        {0.6, 0.08, 2.0, 0.7},   // instability
        {1.0, 0.1, 1.0, 1.0},    // any other text
    };
    for (std::size_t i = 0; i < PHASE_NAMES.size(); ++i)
        if (PHASE_NAMES[i] == phase) return kTable[i];
    return kTable[PHASE_NAMES.size()];
}

double phase_norm_setpoint(std::string_view phase, double state_norm_setpoint) {
    return phase == "resonance" ? state_norm_setpoint : phase_factors(phase).norm_setpoint;
}

// Blends the input's similarity with the retrieved similarities, mixes a diversity term and a
// reinforcement term between beta_basis and the phase cap, then smooths and bounds the result.
// Example: b 0.1, cap 0.5, c 0.5 and x 0.8 above the threshold give t 0.32 and raw 0.15 + 0.21 =
// 0.36; without history, drift or a switch, tanh(0.72) × 0.5 ≈ 0.308.
double adaptive_beta(EngineState& state, std::span<const double> sims, std::string_view phase, double sim) {
    const PhaseFactors& f = phase_factors(phase);
    const AdaptiveParameters& ap = state.adaptive_params;

    // Without retrieved memories only the 0.7 share of the state similarity counts.
    const double x = sims.empty() ? sim * 0.7 + 0.0 : sim * 0.7 + mean(sims) * 0.3;

    double c = 0.5;
    // Fewer than two context vectors have no pair to compare, so the neutral 0.5 is used and still
    // recorded.
    if (state.context_embeddings.size() >= 2) c = context_diversity(state.context_embeddings);
    state.last_context_entropy = c;

    const double cap = f.rate_cap * ap.beta_max;
    const double b = state.config.beta_basis;
    const double d = cap - b;
    // Below the reinforcement threshold only half of the pull toward the cap is applied.
    const double t = x > ap.reinforcement_threshold ? x * d : 0.5 * (x * d);
    double raw = (b + c * d) * 0.5 + (b + t) * 0.5;

    if (!state.beta_history.empty()) {
        // The newest (at most five) rates, oldest first, smoothed exponentially.
        const std::size_t n = std::min<std::size_t>(state.beta_history.size(), 5);
        const std::size_t first = state.beta_history.size() - n;
        double g = state.beta_history[first];
        for (std::size_t i = first + 1; i < state.beta_history.size(); ++i) g = g * 0.7 + state.beta_history[i] * 0.3;
        // Moves from the smoothed history g toward the new value by learning_rate, so a rate of 0
        // repeats g.
        raw = (raw - g) * ap.learning_rate + g;
    }

    const double tau = f.rate_target;
    // A 5 % pull toward the phase's target rate each update.
    raw = (tau - raw) * 0.05 + raw;
    // A full switch (magnitude 1) keeps only 30 % of the rate.
    if (state.topic_switch_magnitude > 0) raw = (1 - 0.7 * state.topic_switch_magnitude) * raw;
    // Bounds raw from above at three times the target and turns NaN into that bound before tanh.
    raw = std::isnan(raw) ? 3 * tau : std::min(raw, 3 * tau);

    // A cap of 0 (beta_max 0) leaves 0/0 only for raw 0; tanh(raw / cap) * cap tends
    // to 0 as the cap shrinks, so the rate is 0 rather than NaN.
    const double q = raw / cap;
    if (std::isnan(q) && cap == 0) return 0.0;
    return std::tanh(q) * cap;
}

Vector phase_damped_prior(VecView v, std::string_view phase, double decay) {
    Vector out(v.begin(), v.end());
    if (out.empty()) return out;
    const double n = norm(v);
    if (n < 0.1) return out;
    // The factor reduces to 1 − decay × damping; for example decay 0.2 in exploration (damping
    // 1.5) scales the vector by 0.7. Vectors under norm 0.1 are returned unchanged.
    const double k = ((1 - decay * phase_factors(phase).prior_damping) * n) / n;
    for (double& x : out) x *= k;
    return out;
}

Vector control_norm(VecView v, std::string_view phase, double state_norm_setpoint) {
    Vector out(v.begin(), v.end());
    if (out.empty()) return out;
    const double n = norm(v);
    if (n < 1e-12) return out;
    const double s = phase_norm_setpoint(phase, state_norm_setpoint);
    // Example with s 1: norm 2 is cut to 1.5, norm 0.3 is raised to 0.5, and norm 0.8 is scaled by
    // 1.02 to 0.816. Near-zero vectors are left alone to avoid dividing by their norm.
    double k;
    if (n > 1.5 * s)
        k = (1.5 * s) / n;
    else if (n < 0.5 * s)
        k = (0.5 * s) / n;
    else
        k = ((s - n) * 0.1) / s + 1;
    for (double& x : out) x *= k;
    return out;
}

std::pair<Vector, double> retrieve_context(const EngineState& state, VecView input,
                                           std::span<const RetrievedMemory> retrieved) {
    const std::size_t dim = static_cast<std::size_t>(state.config.dimension);
    const RetrievalProjection& proj = state.projection;
    // The query needs the input in the projection's width; otherwise, or with nothing retrieved,
    // the context is all zeros with strength 0.
    if (retrieved.empty() || input.size() != proj.dim()) return {Vector(dim, 0.0), 0.0};

    // q = x + (x W_down) W_up, unit-normalised when its norm exceeds kDefaultEps.
    const auto h = proj.project_down(input);
    const Vector& up = proj.W_up();
    const std::size_t pdim = static_cast<std::size_t>(proj.dim());
    Vector q(input.begin(), input.end());
    // The down-projection has two components, and W_up holds its two rows back to back, each pdim
    // long.
    for (std::size_t j = 0; j < pdim; ++j) q[j] = input[j] + (h[0] * up[j] + h[1] * up[pdim + j]);
    const double qn = norm(q);
    if (qn > kDefaultEps)
        for (double& x : q) x /= qn;

    // The last row is q itself: its dot product is the sum that `norm` takes.
    std::vector<VecView> rows;
    rows.reserve(retrieved.size() + 1);
    for (const RetrievedMemory& r : retrieved) rows.push_back(r.embedding);
    rows.push_back(q);
    std::vector<double> dots(rows.size());
    dot_many(q, rows, dots);
    const double q_norm = std::sqrt(dots.back());
    const bool q_finite = all_finite(q);

    Vector ctx(dim, 0.0);
    double total = 0.0;
    std::size_t used = 0;
    for (std::size_t i = 0; i < retrieved.size(); ++i) {
        const RetrievedMemory& r = retrieved[i];
        const double cos = cosine_from_parts(dots[i], q_norm, r.norm, kDefaultEps, q_finite && r.finite);
        const double score =
            (cos * r.importance) * (std::log(static_cast<double>(r.access_count) + 1) * 0.1 + 1);
        // Scores at or below 0.2, and NaN scores, are dropped. Example: cosine 0.5, importance 0.8
        // and access count 9 give 0.4 × (1 + 0.1 ln 10) ≈ 0.492, which is kept.
        if (!(score > 0.2)) continue;
        const std::size_t m = std::min(dim, r.embedding.size());
        for (std::size_t j = 0; j < m; ++j) ctx[j] += score * r.embedding[j];
        total += score;
        ++used;
    }
    if (used == 0) return {Vector(dim, 0.0), 0.0};
    // Every kept score exceeds 0.2, so total is positive and the context is the score-weighted
    // mean of the kept embeddings.
    for (double& x : ctx) x /= total;
    // The pattern strength is the mean score of the kept memories.
    return {std::move(ctx), total / static_cast<double>(used)};
}

// A vector whose norm is at most kDefaultEps is stored without normalising.
void append_anchor(EngineState& state, Vector v) {
    const double n = norm(v);
    if (n > kDefaultEps)
        for (double& x : v) x /= n;
    state.anchor_embeddings.push_back(std::move(v));
}

double compute_anchor_score(const EngineState& state) {
    if (state.anchor_embeddings.empty()) return 1.0;
    const double n = norm(state.semantic_state);
    if (state.semantic_state.empty() || n < kDefaultEps) return 0.0;
    Vector u(state.semantic_state);
    for (double& x : u) x /= n;
    double sum = 0.0;
    // Anchors added through append_anchor are unit vectors, so each term is a cosine floored at 0;
    // opposite anchors count as 0, not as negative.
    for (const Vector& a : state.anchor_embeddings) sum += std::max(dot(u, a), 0.0);
    return sum / static_cast<double>(state.anchor_embeddings.size());
}

void check_anchor_drift(EngineState& state, std::uint64_t dimension) {
    // Interaction count 0 also passes the interval test; a pending realignment blocks a new one
    // until it finishes.
    if (state.anchor_embeddings.empty() || state.interaction_count % EngineState::drift_check_interval != 0 ||
        state.realignment_remaining != 0 || compute_anchor_score(state) >= EngineState::drift_threshold)
        return;

    Vector u(state.semantic_state);
    const double n = norm(u);
    if (n > kDefaultEps)
        for (double& x : u) x /= n;

    Vector m(static_cast<std::size_t>(dimension), 0.0);
    for (const Vector& a : state.anchor_embeddings) {
        const std::size_t len = std::min({a.size(), m.size(), u.size()});
        // Accumulates anchor minus unit state over the common length, so the mean difference
        // points from the state toward the average anchor.
        for (std::size_t i = 0; i < len; ++i) m[i] = a[i] - u[i] + m[i];
    }
    const double count = static_cast<double>(state.anchor_embeddings.size());
    for (double& x : m) x /= count;

    const double mn = norm(m);
    if (!(mn > kDefaultEps)) return;
    // Each step has length realignment_strength / realignment_steps, so the steps add up to the
    // full strength before the renormalisation in apply_realignment_step; a state already at the
    // mean anchor gives a zero direction, and no realignment starts.
    const double length = EngineState::realignment_strength / static_cast<double>(EngineState::realignment_steps);
    for (double& x : m) x = x / mn * length;
    state.realignment_step = std::move(m);
    state.realignment_remaining = EngineState::realignment_steps;
}

void apply_realignment_step(EngineState& state) {
    if (state.realignment_remaining == 0 || !state.realignment_step) return;
    Vector& s = state.semantic_state;
    const Vector& step = *state.realignment_step;
    const std::size_t len = std::min(s.size(), step.size());
    for (std::size_t i = 0; i < len; ++i) s[i] = s[i] + step[i];
    // After each step the state is rescaled to unit norm unless it is empty or near zero.
    const double n = norm(s);
    if (!s.empty() && n > kDefaultEps)
        for (double& x : s) x /= n;
    // Clearing the step after the last use leaves the state ready for the next drift check.
    if (--state.realignment_remaining == 0) state.realignment_step.reset();
}

TopicSwitchResult detect_topic_switch(EngineState& state, const Embedding& input, const std::string& phase) {
    const QORConfig& cfg = state.config;
    if (!cfg.enable_topic_switch) {
        state.topic_switch_magnitude = 0.0;
        return {};
    }
    // The first input only becomes the reference; no switch can be detected without a predecessor.
    if (!state.prev_input_embedding) {
        state.prev_input_embedding = input;
        state.topic_switch_magnitude = 0.0;
        return {};
    }

    const Embedding& prev = *state.prev_input_embedding;
    const double s =
        cosine_from_parts(dot(input, prev), input.norm(), prev.norm(), kDefaultEps, input.finite() && prev.finite());
    state.prev_input_embedding = input;
    // The history keeps at most topic_switch_window similarities, the newest last.
    state.consec_sim_history.push(static_cast<std::size_t>(cfg.topic_switch_window), s);

    const std::size_t n = state.consec_sim_history.size();
    if (n < 3) {
        state.topic_switch_magnitude = 0.0;
        return {};
    }
    double earlier = 0.0;
    // Sums every entry except the newest, which is s. Example: 0.9, 0.8, 0.2 give an earlier mean
    // of 0.85 and a drop of 0.65; threshold 0.3 makes the magnitude min(0.65 / 0.6, 1) = 1, and
    // threshold 0.5 makes it 0.8125.
    for (std::size_t i = 0; i + 1 < n; ++i) earlier += state.consec_sim_history[i];
    const double drop = earlier / static_cast<double>(n - 1) - s;

    const double threshold = cfg.topic_switch_threshold;
    if (!(drop > threshold)) {
        state.topic_switch_magnitude = 0.0;
        return {};
    }
    // Whatever threshold the configuration holds (one at or below -0.3 makes the
    // divisor zero or negative), the magnitude stays finite and within [0, 1].
    double magnitude = std::min(drop / (threshold + 0.3), 1.0);
    // Rejects a negative or NaN ratio.
    if (!(magnitude > 0)) magnitude = 0.0;
    state.topic_switch_magnitude = magnitude;
    if (magnitude == 0.0) return {};

    bool anchored = false;
    const double state_norm = norm(state.semantic_state);
    // Auto-anchoring needs the option, room under max_auto_anchors and a nonzero state vector.
    if (cfg.auto_anchor_on_topic_switch && state.auto_anchor_count < cfg.max_auto_anchors &&
        !state.semantic_state.empty() && state_norm > kDefaultEps) {
        append_anchor(state, state.semantic_state);
        ++state.auto_anchor_count;
        anchored = true;
    }
    state.topic_switch_history.push(EngineState::kTopicSwitchLog,
                                    TopicSwitchEvent{state.timestamp, magnitude, phase, anchored});
    return {magnitude, anchored};
}

// Factors compound over repeated entries: a learning rate of 0.1 after three convergence phases is
// 0.0512. Other phases change nothing.
void adjust_phase_parameters(EngineState& state, std::string_view phase) {
    AdaptiveParameters& ap = state.adaptive_params;
    if (phase == "instability")
        ap.decay_rate = std::min(ap.decay_rate * 1.5, 1.0);
    else if (phase == "convergence")
        ap.learning_rate = std::max(ap.learning_rate * 0.8, 0.001);
    else if (phase == "exploration")
        ap.diversity_penalty = std::max(ap.diversity_penalty * 0.9, 0.1);
}

}  // namespace ombrix
