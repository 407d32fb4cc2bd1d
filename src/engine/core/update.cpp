#include "engine/core/update.hpp"

#include "engine/common/borrow.hpp"
#include "engine/common/error.hpp"
#include "engine/common/numeric.hpp"
#include "engine/core/metrics.hpp"
#include "engine/core/update_kernels.hpp"

#include <algorithm>
#include <cmath>

namespace ombrix {

namespace {

Vector history_values(const BoundedHistory<double>& h) { return Vector(h.begin(), h.end()); }

std::string current_phase(Cell<PhaseDetector>& detector) {
    return detector.read([](const PhaseDetector& d) { return d.current_phase; });
}

// The outcome of an input that changes nothing: the last rate and FSM value, the
// current phase and the state's norm.
UpdateOutcome noop_outcome(const EngineState& state, Cell<PhaseDetector>& detector, bool filtered) {
    UpdateOutcome out;
    out.beta = state.beta_history.empty() ? 0.0 : state.beta_history.back();
    out.fsm = state.fsm_history.empty() ? 0.0 : state.fsm_history.back();
    out.phase = current_phase(detector);
    out.norm = norm(state.semantic_state);
    out.filtered = filtered;
    return out;
}

// Whether the update may touch every stored unit: retrieval raises the access counts
// and protection of units it cannot name in advance, so none may be in use.
bool stored_units_free(const MultiResolutionMemory& m) {
    for (const auto* tier : {&m.short_term, &m.medium_term, &m.long_term})
        for (const UnitPtr& u : *tier)
            if (u->borrow.state != 0) return false;
    return true;
}

// 1 minus the mean safe cosine of the input against the recent states, clamped to
// [0, 1]; 1.0 with no recent state, 0.0 for a (near) zero input.
double novelty_of(const EngineState& state, const Embedding& input) {
    const auto& recent = state.system_vector_history;
    if (recent.empty()) return 1.0;
    if (input.norm() < kDefaultEps) return 0.0;
    std::vector<VecView> rows(recent.begin(), recent.end());
    std::vector<double> dots(rows.size());
    dot_many(input, rows, dots);
    double sum = 0.0;
    for (std::size_t i = 0; i < rows.size(); ++i)
        sum += cosine_from_parts(dots[i], input.norm(), recent[i].norm(), kDefaultEps,
                                 input.finite() && recent[i].finite());
    return clamp01(1 - sum / static_cast<double>(rows.size()));
}

// The importance of the new memory.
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

// How the input stands against the state before it is folded in.
struct Assessment {
    bool triggered = false;
    double similarity = 0.0;  // cosine to the state vector; 0 for a state of norm 0.1 or less
    double novelty = 0.0;
    double importance = 0.0;
};

Assessment assess_input(EngineState& state, const Embedding& input, std::string_view text) {
    Assessment a;
    // The first resonance trigger that fires stops the scan.
    a.triggered = std::any_of(state.resonance_triggers.begin(), state.resonance_triggers.end(),
                              [&](const ResonanceTrigger& t) { return trigger_fires(t, text, input); });
    state.pending_trigger_reset = a.triggered;
    const Vector& current = state.semantic_state;
    const double state_norm = norm(current);
    a.similarity = state_norm > 0.1 ? cosine_from_parts(dot(input, current), input.norm(), state_norm, kDefaultEps,
                                                        all_finite(current))
                                    : 0.0;
    a.novelty = novelty_of(state, input);
    a.importance = importance_of(a.similarity, a.novelty, a.triggered);
    return a;
}

// Files the input as a new memory; returns its id.
std::string file_input(const EngineState& state, Cell<MultiResolutionMemory>& memory, const Embedding& input,
                       UpdateRequest& request, double importance) {
    MemoryUnit record = new_memory_unit({
        .embedding = input,
        .text = std::move(request.text),
        .timestamp = static_cast<double>(state.timestamp),
        .importance = importance,
        .meta = std::move(request.meta),
    });
    std::string id = record.id;
    const UnitPtr filed = make_unit_cell(std::move(record));
    memory.change([&](MultiResolutionMemory& m) { add_memory_unit(m, filed); });
    return id;
}

// The memories an update recalls, as its kernels see them, with their similarities
// to the input and the deduplication verdict.
struct Recall {
    std::vector<RetrievedMemory> memories;
    std::vector<double> similarities;
    DedupSignal dedup;
};

Recall recall(EngineState& state, Cell<MultiResolutionMemory>& memory, const Embedding& input, double sim,
              const std::string& new_id, double dedup_threshold) {
    const std::vector<RetrievedUnit> retrieved =
        retrieve_relevant_memories(memory.record, input, dynamic_top_k(state.interaction_count));

    // The retrieved memories' protection grows when the similarity rose.
    const double diff = sim - state.prev_similarity;
    if (diff > 0) {
        const double r = EngineState::protection_reinforcement_rate;
        for (const RetrievedUnit& u : retrieved) {
            ExclusiveUse use(u.unit->borrow);
            double& p = u.unit->unit.protection_score;
            p = clamp01(p * (1 - r) + (diff * diff) * r);
        }
    }

    Recall out;
    std::vector<UnitPtr> units;
    units.reserve(retrieved.size());
    out.memories.reserve(retrieved.size());
    out.similarities.reserve(retrieved.size());
    for (const RetrievedUnit& u : retrieved) {
        const MemoryUnit& m = u.unit->unit;
        out.memories.push_back(
            {m.embedding.values(), m.embedding.norm(), m.embedding.finite(), m.importance, m.access_count});
        out.similarities.push_back(u.cosine);
        units.push_back(u.unit);
    }
    out.dedup = compute_dedup_signal(out.similarities, units, new_id, dedup_threshold);
    return out;
}

// The new state vector: the retrieval context, the input and the phase-damped prior
// mixed by the adaptive rate, held near the phase's norm setpoint. Returns the rate
// and the context's pattern strength.
std::pair<double, double> fold_input(EngineState& state, const Embedding& input, const Recall& recalled,
                                     const std::string& phase, double sim, bool triggered) {
    const QORConfig& cfg = state.config;
    const std::size_t dim = static_cast<std::size_t>(cfg.dimension);
    double beta = adaptive_beta(state, recalled.similarities, phase, sim);
    if (triggered) beta = cfg.beta_basis;
    state.beta_history.push(static_cast<std::size_t>(cfg.history_length), beta);

    const auto [ctx, pattern_strength] = retrieve_context(state, input, recalled.memories);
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
    return {beta, pattern_strength};
}

// The recent states, the operator blend, realignment toward the anchors and the
// bounded histories; returns the new state's norm.
double record_histories(EngineState& state, const Embedding& input, double sim) {
    const QORConfig& cfg = state.config;
    state.system_vector_history.push(EngineState::kSystemVectorHistory, state.semantic_state);
    Vector& op = state.operator_state_vector;
    const double rate = EngineState::operator_blend_rate;
    const std::size_t n = std::min(op.size(), input.size());
    for (std::size_t i = 0; i < n; ++i) op[i] = input[i] * rate + op[i] * (1 - rate);

    apply_realignment_step(state);
    check_anchor_drift(state, cfg.dimension);
    const double new_norm = norm(state.semantic_state);
    state.similarity_history.push(static_cast<std::size_t>(cfg.history_length), sim);
    state.norm_history.push(static_cast<std::size_t>(cfg.history_length), new_norm);
    state.context_embeddings.push(static_cast<std::size_t>(cfg.context_window), input);
    return new_norm;
}

// A topic switch raises the detector's exploration boost and may have anchored the
// state, whose new anchor the memory mirrors.
double follow_topic_switch(EngineState& state, StateChildren children, const Embedding& input,
                           const std::string& phase) {
    const TopicSwitchResult found = detect_topic_switch(state, input, phase);
    if (found.magnitude > 0)
        children.detector.change([&](PhaseDetector& d) { raise_topic_switch_boost(d, found.magnitude); });
    if (found.anchored) {
        Vector anchor = state.anchor_embeddings.back();
        children.memory.change([&](MultiResolutionMemory& m) { memory_add_anchor(m, std::move(anchor)); });
    }
    return found.magnitude;
}

// The metrics of the state's histories and its memory's short tier and clusters.
MetricsMap metrics_of(const EngineState& state, Cell<MultiResolutionMemory>& memory) {
    const QORConfig& cfg = state.config;
    const Vector norms = history_values(state.norm_history);
    const Vector sims = history_values(state.similarity_history);
    const Vector betas = history_values(state.beta_history);
    const auto [short_count, clusters] = memory.read([](const MultiResolutionMemory& m) {
        return std::pair<std::uint64_t, std::uint64_t>{tier_size(m, MemoryTier::Short), cluster_count(m)};
    });
    return calculate_metrics_map(norms, sims, betas, short_count, cfg.short_term_size, clusters, cfg.history_length);
}

// The metrics of the histories and the memory go to the phase detector (a new phase
// retunes the adaptive parameters), then adapt the parameters; returns the FSM value.
double advance_phase(EngineState& state, StateChildren children) {
    const MetricsMap metrics = metrics_of(state, children.memory);
    const std::optional<std::string> changed = children.detector.change(
        [&](PhaseDetector& d) { return phase_detector_update(d, metrics, state.timestamp); });
    if (changed) {
        state.phase_history.push_back(*changed);
        adjust_phase_parameters(state, *changed);
    }
    adapt_parameters(state.adaptive_params, metrics);
    // The map's "FSM" is fsm_score of the same norms, window and similarities.
    const double fsm = metrics.at("FSM");
    state.fsm_history.push(EngineState::kFsmHistory, fsm);
    return fsm;
}

// The projection learns from the change in similarity; every fifth update steps.
void train_projection(EngineState& state, const Embedding& input, double sim) {
    const double delta = sim - state.prev_similarity;
    state.prev_similarity = sim;
    state.projection.accumulate_gradient(input, delta);
    if (state.interaction_count % EngineState::projection_update_interval == 0) state.projection.apply_projection_gradient();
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

UpdateOutcome apply_update(EngineState& state, StateChildren children, UpdateRequest request) {
    const QORConfig& cfg = state.config;
    const Embedding& input = request.input;

    // Screening: the length, the isolation filter, then finiteness. An input whose
    // norm overflows, though every component is finite, would collapse the state to
    // zero through the norm control: it is refused like a non-finite one.
    validate_update_input(input.size(), cfg.dimension);
    if (state.isolation_filter && !isolation_filter_check(*state.isolation_filter, input, request.text))
        return noop_outcome(state, children.detector, true);
    if (!input.finite() || !std::isfinite(input.norm())) return noop_outcome(state, children.detector, false);
    if (!children.memory.read(stored_units_free)) throw Failure::runtime("Already borrowed");

    saturating_increment(state.timestamp);
    saturating_increment(state.interaction_count);

    const Assessment assessed = assess_input(state, input, request.text);
    const std::string new_id = file_input(state, children.memory, input, request, assessed.importance);
    const Recall recalled = recall(state, children.memory, input, assessed.similarity, new_id,
                                   request.dedup_threshold.value_or(cfg.dedup_update_threshold));
    const std::string phase = current_phase(children.detector);
    const auto [beta, pattern_strength] =
        fold_input(state, input, recalled, phase, assessed.similarity, assessed.triggered);
    const double new_norm = record_histories(state, input, assessed.similarity);
    const double topic_switch = follow_topic_switch(state, children, input, phase);
    const double fsm = advance_phase(state, children);
    train_projection(state, input, assessed.similarity);

    UpdateOutcome out;
    out.similarity = assessed.similarity;
    out.beta = beta;
    out.pattern_strength = pattern_strength;
    out.fsm = fsm;
    out.phase = current_phase(children.detector);  // after this update's phase step
    out.norm = new_norm;
    out.topic_switch = topic_switch;
    out.novelty_score = assessed.novelty;
    out.dedup_signal = recalled.dedup;
    return out;
}

UpdateOutcome update_state(State& state, UpdateRequest request, bool drain_log) {
    // The children's borrows first: a child in use refuses the update before any change.
    SharedUse memory_use(state.memory->borrow);
    SharedUse detector_use(state.detector->borrow);
    UpdateOutcome out = state.core.change([&](EngineState& core) {
        return apply_update(core, {*state.memory, *state.detector}, std::move(request));
    });
    if (drain_log) out.mutations = drain_mutation_log(state);
    return out;
}

MetricsMap current_metrics(State& state) {
    return state.core.read([&](const EngineState& core) { return metrics_of(core, *state.memory); });
}

std::vector<MemoryMutation> drain_mutation_log(State& state) {
    return state.memory->change([](MultiResolutionMemory& m) { return take_mutation_log(m); });
}

}  // namespace ombrix
