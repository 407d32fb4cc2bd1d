#include "engine/core/update.hpp"

#include "engine/common/borrow.hpp"
#include "engine/common/error.hpp"
#include "engine/core/metrics.hpp"
#include "engine/core/update_kernels.hpp"

#include <algorithm>
#include <cmath>

namespace ombrix {

namespace {

// clamp(x, 0, 1); NaN passes through.
double clamp01(double x) { return x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x); }

Vector copy_of(VecView v) { return Vector(v.begin(), v.end()); }

Vector history_values(const BoundedHistory<double>& h) { return Vector(h.begin(), h.end()); }

// Step 7: 1 minus the mean safe cosine of the input against the recent states,
// clamped to [0, 1]; 1.0 with no recent state, 0.0 for a (near) zero input.
double novelty_of(const EngineState& state, const Embedding& input) {
    const auto& recent = state.system_vector_history;
    if (recent.empty()) return 1.0;
    if (input.norm() < 1e-8) return 0.0;
    std::vector<VecView> rows(recent.begin(), recent.end());
    std::vector<double> dots(rows.size());
    dot_many(input, rows, dots);
    double sum = 0.0;
    for (std::size_t i = 0; i < rows.size(); ++i)
        sum += cosine_from_parts(dots[i], input.norm(), recent[i].norm(), kDefaultEps,
                                 input.finite() && recent[i].finite());
    const double novelty = 1 - sum / static_cast<double>(rows.size());
    return novelty < 0.0 ? 0.0 : (novelty > 1.0 ? 1.0 : novelty);
}

// Step 8: the importance of the new memory.
double importance_of(double sim, double novelty, bool triggered) {
    if (triggered) return 1.0;
    const double base = ((sim < 0.2 ? (1 - sim / 0.2) * 0.3 : 0.0) + (0.5 * sim + 0.5)) + (sim > 0.7 ? 0.1 : 0.0);
    double importance = clamp01(base);
    if (novelty > EngineState::novelty_threshold) {
        double m = std::min(novelty + 1, EngineState::novelty_boost_cap);
        if (std::isnan(m)) m = novelty + 1;
        importance = clamp01(importance * m);
    }
    return importance;
}

}  // namespace

void validate_update_input(std::size_t length, std::uint64_t dimension) {
    if (length == 0) throw Failure::value("OmbrixState.update(): input_embedding must not be empty.");
    if (length != dimension) {
        const std::string got = std::to_string(length), expected = std::to_string(dimension);
        throw Failure::value("OmbrixState.update(): embedding dimension mismatch (got " + got + ", expected " +
                             expected + "). Configure your embedder to produce " + expected +
                             "-dimensional vectors or rebuild the state with OmbrixConfig(dimension=" + got + ").");
    }
}

UpdateOutcome noop_update_outcome(const EngineState& state, PhaseDetector& detector, bool filtered) {
    UpdateOutcome out;
    out.beta = state.beta_history.empty() ? 0.0 : state.beta_history.back();
    out.fsm = state.fsm_history.empty() ? 0.0 : state.fsm_history.back();
    out.phase = detector.current_phase_name();
    out.norm = norm(state.semantic_state);
    out.filtered = filtered;
    return out;
}

DedupSignal compute_dedup_signal(std::span<const double> similarities, std::span<const UnitPtr> units,
                                 std::optional<std::string_view> skip_id, double threshold) {
    std::size_t best = similarities.size();
    for (std::size_t i = 0; i < similarities.size() && i < units.size(); ++i) {
        if (!std::isfinite(similarities[i])) continue;
        if (skip_id && units[i]->unit.id == *skip_id) continue;
        if (best == similarities.size() || similarities[i] > similarities[best]) best = i;
    }
    if (best == similarities.size()) return {};
    DedupSignal signal;
    signal.max_sim = similarities[best];
    signal.matched_id = units[best]->unit.id;
    signal.is_update = signal.max_sim > threshold;
    return signal;
}

std::uint64_t dynamic_top_k(std::uint64_t interaction_count) {
    return std::min<std::uint64_t>(5 + interaction_count / 20, 15);
}

UpdateOutcome apply_update(EngineState& state, StateChildren children, VecView input_values, std::string text,
                           MetaMap meta, std::optional<double> threshold) {
    const QORConfig& cfg = state.config;
    const std::size_t dim = static_cast<std::size_t>(cfg.dimension);

    // 2-3: validation, the isolation filter, then the finiteness test.
    validate_update_input(input_values.size(), cfg.dimension);
    if (state.isolation_filter && !isolation_filter_check(*state.isolation_filter, input_values, text))
        return noop_update_outcome(state, children.detector, true);
    // The input with its norm, computed once for every cosine below. An input whose
    // norm overflows, though every component is finite, would collapse the state
    // to zero through the norm control: it is refused like a non-finite one.
    const Embedding input(copy_of(input_values));
    if (!input.finite() || !std::isfinite(input.norm())) return noop_update_outcome(state, children.detector, false);

    // 4: the counters (saturating).
    if (state.timestamp != INT64_MAX) ++state.timestamp;
    if (state.interaction_count != UINT64_MAX) ++state.interaction_count;

    // 5: the first resonance trigger that fires stops the scan.
    bool triggered = false;
    for (const ResonanceTrigger& t : state.resonance_triggers)
        if (trigger_fires(t, text, input)) {
            triggered = true;
            break;
        }
    state.pending_trigger_reset = triggered;

    // 6-8: similarity to the state, novelty against the recent states, importance.
    const Vector& current = state.semantic_state;
    const double state_norm = norm(current);
    const double sim = state_norm > 0.1 ? cosine_from_parts(dot(input, current), input.norm(), state_norm, kDefaultEps,
                                                            all_finite(current))
                                        : 0.0;
    const double novelty = novelty_of(state, input);
    const double importance = importance_of(sim, novelty, triggered);

    // 9: file the memory.
    MemoryUnit record =
        new_memory_unit(input.values(), std::move(text), 0, std::string(), static_cast<double>(state.timestamp),
                        importance, 0.0);
    record.meta = std::move(meta);
    const std::string new_id = record.id;
    const UnitPtr filed = make_unit_cell(std::move(record));
    add_memory_unit(children.memory, filed);

    // 10: retrieve.
    const std::uint64_t top_k = std::min<std::uint64_t>(state.interaction_count / 20, 10) + 5;
    const std::vector<UnitPtr> units = retrieve_relevant_memories(children.memory, input, top_k);

    // 11: reinforce the protection of the retrieved memories when the similarity rose.
    const double diff = sim - state.prev_similarity;
    if (diff > 0 && !units.empty()) {
        const double r = EngineState::protection_reinforcement_rate;
        for (const UnitPtr& u : units) {
            ExclusiveUse use(u->borrow);
            double& p = u->unit.protection_score;
            p = clamp01(p * (1 - r) + (diff * diff) * r);
        }
    }

    // 12-13: similarities of the retrieved memories and the deduplication signal.
    std::vector<RetrievedMemory> retrieved;
    retrieved.reserve(units.size());
    for (const UnitPtr& u : units) {
        const MemoryUnit& m = u->unit;
        retrieved.push_back({m.embedding.values(), m.embedding.norm(), m.embedding.finite(), m.importance, m.access_count});
    }
    const std::vector<double> sims = retrieved_similarities(input, retrieved);
    const DedupSignal dedup =
        compute_dedup_signal(sims, units, new_id, threshold.value_or(cfg.dedup_update_threshold));

    // 14: the rate.
    const std::string phase = children.detector.current_phase_name();
    double beta = adaptive_beta(state, sims, phase, sim);
    if (triggered) beta = cfg.beta_basis;
    state.beta_history.push(static_cast<std::size_t>(cfg.history_length), beta);

    // 15-18: context, prior, the new state vector and its norm control.
    const auto [ctx, pattern_strength] = retrieve_context(state, input, retrieved);
    // A record whose state vector lost its length (only a broken restore could do
    // that) reads zeros past its end instead of out of range.
    Vector prior = phase_damped_prior(state.semantic_state, phase, state.adaptive_params.decay_rate);
    prior.resize(dim, 0.0);
    Vector v(dim);
    for (std::size_t j = 0; j < dim; ++j)
        v[j] = ((ctx[j] * pattern_strength) * cfg.alpha_attention_scalar) + ((input[j] * (1 - beta)) + (prior[j] * beta));
    Vector next = control_norm(v, phase, cfg.state_norm_setpoint);
    // Only an input or memories near the largest doubles can overflow here; the state
    // vector then stays as it was rather than turn non-finite.
    if (all_finite(next)) state.semantic_state = std::move(next);

    // 19-20: the recent states and the operator blend.
    state.system_vector_history.push(EngineState::kSystemVectorHistory, state.semantic_state);
    {
        Vector& op = state.operator_state_vector;
        const double rate = EngineState::operator_blend_rate;
        const std::size_t n = std::min(op.size(), input.size());
        for (std::size_t i = 0; i < n; ++i) op[i] = input[i] * rate + op[i] * (1 - rate);
    }

    // 21-22: realignment toward the anchors, then the histories.
    apply_realignment_step(state);
    check_anchor_drift(state, cfg.dimension);
    const double new_norm = norm(state.semantic_state);
    state.similarity_history.push(static_cast<std::size_t>(cfg.history_length), sim);
    state.norm_history.push(static_cast<std::size_t>(cfg.history_length), new_norm);
    state.context_embeddings.push(static_cast<std::size_t>(cfg.context_window), input);

    // 23: topic switch (an auto-anchor also goes into the memory's anchor list).
    const double topic_switch = detect_topic_switch(state, input, children.detector, [&](Vector anchor) {
        memory_add_anchor(children.memory, std::move(anchor));
    });

    // 24-27: metrics, phase, adaptive parameters and the FSM value.
    const Vector norms = history_values(state.norm_history);
    const Vector sims_history = history_values(state.similarity_history);
    const Vector betas = history_values(state.beta_history);
    const std::uint64_t short_count = tier_size(children.memory, MemoryTier::Short);
    const std::uint64_t clusters = cluster_count(children.memory);
    const MetricsMap metrics = calculate_metrics_map(norms, sims_history, betas, short_count, cfg.short_term_size,
                                                     clusters, cfg.history_length);
    if (auto changed = children.detector.phase_detector_update(metrics, state.timestamp)) {
        state.phase_history.push_back(*changed);
        adjust_phase_parameters(state, *changed);
    }
    adapt_parameters(state.adaptive_params, metrics);
    // The map's "FSM" is fsm_score of the same norms, window and similarities.
    const double fsm = metrics.at("FSM");
    state.fsm_history.push(EngineState::kFsmHistory, fsm);

    // 28: the projection learns from the change in similarity; every fifth update steps.
    const double delta = sim - state.prev_similarity;
    state.prev_similarity = sim;
    state.projection.accumulate_gradient(input, delta);
    if (state.interaction_count % EngineState::projection_update_interval == 0) state.projection.apply_projection_gradient();

    // 29: the outcome, with the phase after this update's phase step.
    UpdateOutcome out;
    out.similarity = sim;
    out.beta = beta;
    out.pattern_strength = pattern_strength;
    out.fsm = fsm;
    out.phase = children.detector.current_phase_name();
    out.norm = new_norm;
    out.topic_switch = topic_switch;
    out.novelty_score = novelty;
    out.dedup_signal = dedup;
    return out;
}

}  // namespace ombrix
