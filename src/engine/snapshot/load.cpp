#include "engine/snapshot/load.hpp"

#include "engine/common/error.hpp"
#include "engine/common/numeric.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

namespace ombrix {
namespace {

void refill(BoundedHistory<double>& history, std::uint64_t capacity, const Vector& values) {
    history.clear();
    for (double v : values) history.push(static_cast<std::size_t>(capacity), v);
}

void set_if(double& field, const std::optional<double>& value) {
    if (value) field = *value;
}

void place_memories(MultiResolutionMemory& m, LoadedMemories& loaded) {
    std::vector<UnitPtr> cells;
    cells.reserve(loaded.units.size());
    for (MemoryUnit& unit : loaded.units) cells.push_back(make_unit_cell(std::move(unit)));

    // Each tier's capacity: the size given for it (else its capacity now), raised to
    // the number of entries that list the tier, so every listed unit finds its place.
    std::array<std::uint64_t, 3> listed{};
    for (const auto& [index, tier] : loaded.placements) saturating_increment(listed[static_cast<std::size_t>(tier)]);
    for (MemoryTier tier : {MemoryTier::Short, MemoryTier::Medium, MemoryTier::Long}) {
        const auto t = static_cast<std::size_t>(tier);
        const std::uint64_t size = loaded.sizes[t].value_or(tier_capacity(m, tier));
        const std::uint64_t capacity = std::max(size, listed[t]);
        switch (tier) {
            case MemoryTier::Short: m.short_term_size = capacity; break;
            case MemoryTier::Medium: m.medium_term_size = capacity; break;
            case MemoryTier::Long: m.long_term_size = capacity; break;
        }
    }
    for (const auto& [index, tier] : loaded.placements) tier_list(m, tier).push_back(cells[index]);
}

void restore_clusters(MultiResolutionMemory& m, LoadedClusters& loaded) {
    std::unordered_map<std::string_view, UnitPtr> by_id;
    for (MemoryTier tier : {MemoryTier::Short, MemoryTier::Medium, MemoryTier::Long})
        for (const UnitPtr& cell : tier_list(m, tier)) by_id.insert_or_assign(cell->unit.id, cell);

    std::map<std::uint64_t, SemanticCluster> clusters;
    for (LoadedCluster& entry : loaded.entries) {
        SemanticCluster cluster;
        for (const std::string& id : entry.member_ids)
            if (auto it = by_id.find(id); it != by_id.end()) cluster.members.push_back(it->second);
        if (cluster.members.empty()) continue;
        cluster.set_centroid(std::move(entry.centre));
        clusters.insert_or_assign(entry.id, std::move(cluster));
    }

    std::uint64_t next = loaded.next_cluster_id;
    if (!clusters.empty()) next = std::max(next, saturating_add(clusters.rbegin()->first, std::uint64_t{1}));
    m.clusters = std::move(clusters);
    m.next_cluster_id = next;
    m.cluster_similarity_history.assign(loaded.similarity_history.begin(), loaded.similarity_history.end());
    if (loaded.adaptive_threshold) m.adaptive_threshold = *loaded.adaptive_threshold;
    // The long tier's cluster index is rebuilt by the next retrieval.
    m.cluster_index_dirty = true;
}

void load_memory(MultiResolutionMemory& m, SnapshotLoad& load) {
    m.anchors.assign(load.anchor_embeddings.begin(), load.anchor_embeddings.end());
    m.negative_attractors.clear();
    for (NegativeAttractor& a : load.negative_attractors)
        m.negative_attractors.push_back(store_attractor(std::move(a)));
    if (load.memories) place_memories(m, *load.memories);
    if (load.clusters) restore_clusters(m, *load.clusters);
}

template <class History, class Values>
void replace_whole(History& history, Values& values) {
    history.assign(std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
}

std::optional<Vector> optional_vector(Vector v) {
    if (v.empty()) return std::nullopt;
    return v;
}

void load_core(EngineState& s, SnapshotLoad& load) {
    const QORConfig& cfg = s.config;
    if (load.semantic_state) s.semantic_state = std::move(*load.semantic_state);
    s.interaction_count = load.interaction_count;
    s.alpha_hit_count = load.alpha_hit_count;
    s.timestamp = load.timestamp;
    refill(s.beta_history, cfg.history_length, load.beta_history);
    refill(s.similarity_history, cfg.history_length, load.similarity_history);
    refill(s.norm_history, cfg.history_length, load.norm_history);
    refill(s.fsm_history, EngineState::kFsmHistory, load.fsm_history);
    s.phase_history = std::move(load.phase_history);
    set_if(s.adaptive_params.beta_max, load.adaptive.beta_max);
    set_if(s.adaptive_params.decay_rate, load.adaptive.decay_rate);
    set_if(s.adaptive_params.reinforcement_threshold, load.adaptive.reinforcement_threshold);
    set_if(s.adaptive_params.diversity_penalty, load.adaptive.diversity_penalty);
    set_if(s.adaptive_params.learning_rate, load.adaptive.learning_rate);
    if (load.operator_state_vector) s.operator_state_vector = std::move(*load.operator_state_vector);
    s.anchor_embeddings = std::move(load.anchor_embeddings);
    s.auto_anchor_count = load.auto_anchor_count;
    replace_whole(s.topic_switch_history, load.topic_switch_history);
    replace_whole(s.context_embeddings, load.context_embeddings);
    s.last_context_entropy = load.last_context_entropy;
    if (auto prev = optional_vector(std::move(load.prev_input_embedding))) s.prev_input_embedding = std::move(*prev);
    s.topic_switch_magnitude = load.topic_switch_magnitude;
    s.prev_similarity = load.prev_similarity;
    replace_whole(s.consec_sim_history, load.consec_sim_history);
    s.realignment_remaining = load.realignment_remaining;
    // The update adds the step to the state vector, which must never turn non-finite:
    // a step with a non-finite value counts as none.
    if (all_finite(load.realignment_step)) s.realignment_step = optional_vector(std::move(load.realignment_step));
    s.pending_trigger_reset = load.pending_trigger_reset;
    replace_whole(s.system_vector_history, load.system_vector_history);

    // A shape that does not fit is skipped (every shape report says "mismatch");
    // any other report is an error.
    const std::optional<std::string> report = s.projection.restore_projection_weights(
        load.projection_w_down, load.projection_w_up, load.projection_grad, load.projection_frozen);
    if (report && report->find("mismatch") == std::string::npos) throw Failure::value(*report);
}

}  // namespace

StatePtr build_loaded_state(SnapshotLoad load) {
    StatePtr state = new_state(load.config);
    state->detector->change([&](PhaseDetector& d) { d.current_phase = std::move(load.phase); });
    // The memory copies the anchors before the core record takes them.
    state->memory->change([&](MultiResolutionMemory& m) { load_memory(m, load); });
    state->core.change([&](EngineState& s) { load_core(s, load); });
    return state;
}

}  // namespace ombrix
