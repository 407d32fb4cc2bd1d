#include "engine/snapshot/record.hpp"

#include "engine/memory/injection.hpp"

namespace ombrix {
namespace {

template <class History>
Vector values_of(const History& history) {
    return Vector(history.begin(), history.end());
}

template <class History>
std::vector<Vector> vectors_of(const History& history) {
    std::vector<Vector> out;
    out.reserve(history.size());
    for (const Embedding& e : history) out.push_back(e.values());
    return out;
}

SnapshotParameters parameters_of(const EngineState& s) {
    const QORConfig& c = s.config;
    return {s.adaptive_params,      c.dimension,           c.beta_basis, c.beta_max_default, c.alpha_attention_scalar,
            c.state_norm_setpoint, c.dedup_update_threshold};
}

void copy_core(const EngineState& s, SnapshotRecord& r) {
    r.semantic_state = s.semantic_state;
    r.interaction_count = s.interaction_count;
    r.alpha_hit_count = s.alpha_hit_count;
    r.timestamp = s.timestamp;
    r.beta_history = values_of(s.beta_history);
    r.similarity_history = values_of(s.similarity_history);
    r.norm_history = values_of(s.norm_history);
    r.fsm_history = values_of(s.fsm_history);
    r.phase_history = s.phase_history;
    r.operator_state_vector = s.operator_state_vector;
    r.anchor_embeddings = s.anchor_embeddings;
    r.auto_anchor_count = s.auto_anchor_count;
    r.topic_switch_history.assign(s.topic_switch_history.begin(), s.topic_switch_history.end());
    r.context_embeddings = vectors_of(s.context_embeddings);
    r.last_context_entropy = s.last_context_entropy;
    if (s.prev_input_embedding) r.prev_input_embedding = s.prev_input_embedding->values();
    r.topic_switch_magnitude = s.topic_switch_magnitude;
    r.prev_similarity = s.prev_similarity;
    r.consec_sim_history = values_of(s.consec_sim_history);
    r.realignment_remaining = s.realignment_remaining;
    if (s.realignment_step) r.realignment_step = *s.realignment_step;
    r.pending_trigger_reset = s.pending_trigger_reset;
    r.system_vector_history = vectors_of(s.system_vector_history);
    r.projection_dimension = s.projection.dim();
    r.projection_w_down = s.projection.W_down();
    r.projection_w_up = s.projection.W_up();
    r.projection_grad = s.projection.grad_accumulator();
    r.projection_frozen = s.projection.frozen();
}

void copy_memory(const MultiResolutionMemory& m, const SnapshotOptions& options, SnapshotRecord& r) {
    r.tier_capacities = {m.short_term_size, m.medium_term_size, m.long_term_size};
    r.memories.reserve(m.short_term.size() + m.medium_term.size() + m.long_term.size());
    for (MemoryTier tier : {MemoryTier::Short, MemoryTier::Medium, MemoryTier::Long}) {
        for (const UnitPtr& cell : tier_list(m, tier)) {
            SnapshotMemory& entry = r.memories.emplace_back(SnapshotMemory{cell->unit, tier});
            if (!options.include_memory_text) entry.unit.text.clear();
        }
    }
    r.negative_attractors.reserve(m.negative_attractors.size());
    for (const StoredAttractor& a : m.negative_attractors) r.negative_attractors.push_back(a.attractor);
    r.clusters = export_clusters(m);
}

}  // namespace

const char* snapshot_tier_label(MemoryTier tier) {
    switch (tier) {
        case MemoryTier::Short: return "short";
        case MemoryTier::Medium: return "medium";
        case MemoryTier::Long: break;
    }
    return "long";
}

std::optional<MemoryTier> snapshot_tier_from_label(std::string_view label) {
    for (MemoryTier tier : {MemoryTier::Short, MemoryTier::Medium, MemoryTier::Long})
        if (label == snapshot_tier_label(tier)) return tier;
    return tier_from_name(label);
}

SnapshotRecord capture_snapshot(State& state, const SnapshotOptions& options) {
    SnapshotRecord r;
    state.core.read([&](const EngineState& s) {
        copy_core(s, r);
        if (options.include_adaptive_params) r.parameters = parameters_of(s);
        r.phase = state.detector->read([](const PhaseDetector& d) { return d.current_phase; });
        state.memory->read([&](const MultiResolutionMemory& m) {
            copy_memory(m, options, r);
            // Under the same locks as everything above, so it describes exactly the
            // values the record holds.
            r.checksum = snapshot_checksum(s, m, r.clusters, options.include_adaptive_params, true);
        });
        r.literal_cache = state.literal_cache->read([](const LiteralCache& c) { return c; });
    });
    return r;
}

}  // namespace ombrix
