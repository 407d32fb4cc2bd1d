#include "engine/snapshot/load.hpp"

#include "engine/common/clock.hpp"
#include "engine/common/error.hpp"
#include "engine/common/numeric.hpp"
#include "engine/common/text.hpp"
#include "engine/core/steering.hpp"
#include "engine/snapshot/binary.hpp"
#include "engine/snapshot/checksum.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>

namespace ombrix {
namespace {

constexpr std::array<MemoryTier, 3> kTiers = {MemoryTier::Short, MemoryTier::Medium, MemoryTier::Long};

std::size_t tier_index(MemoryTier tier) { return static_cast<std::size_t>(tier); }

MemoryTier placed_tier(const SnapshotMemory& m) {
    const std::optional<MemoryTier> tier = snapshot_tier_from_label(m.tier);
    if (!tier) throw Failure::value("tier must be short_term|medium_term|long_term, got " + escape(m.tier));
    return *tier;
}

// The adaptive parameters a loaded state holds: the snapshot's, or the fresh ones.
AdaptiveParameters loaded_adaptive_params(const SnapshotRecord& r, const QORConfig& config) {
    if (r.adaptive_params) return *r.adaptive_params;
    AdaptiveParameters fresh;
    fresh.beta_max = config.beta_max_default;
    return fresh;
}

// What a load builds from a record, worked out before anything is built.
struct LoadPlan {
    QORConfig config;
    // One unit per memory id (an entry without "id" is a unit of its own): the entry
    // each unit is built from, and the units each tier holds, in entry order. A unit
    // listed for two tiers (or twice for one) is one unit in each place.
    std::vector<std::size_t> unit_entries;
    std::array<std::vector<std::size_t>, 3> tiers;
    std::array<std::uint64_t, 3> capacities{};
    // The clusters restored: each one's entry in the record and its member units.
    struct Cluster {
        std::size_t entry;
        std::vector<std::size_t> members;
    };
    std::map<std::uint64_t, Cluster> clusters;
    std::uint64_t next_cluster_id = 0;
    ProjectionRestore projection;
    bool realignment_step = false;  // whether the record's step is kept
};

// Units by the entries' ids (an entry without one is a unit of its own), their
// tiers, and each tier's capacity: the size the snapshot gave for it (else the
// fresh one), raised to the number of entries that list it.
void plan_memories(const SnapshotRecord& r, LoadPlan& plan) {
    const std::vector<SnapshotMemory>& entries = present(r.memories);
    std::unordered_map<std::string_view, std::size_t> unit_of;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const SnapshotMemory& m = entries[i];
        const MemoryTier tier = placed_tier(m);
        std::size_t unit = plan.unit_entries.size();
        if (!m.id || unit_of.try_emplace(*m.id, unit).second)
            plan.unit_entries.push_back(i);
        else
            unit = unit_of.at(*m.id);
        plan.tiers[tier_index(tier)].push_back(unit);
    }
    const MultiResolutionMemory fresh = memory_for_config(plan.config);
    for (MemoryTier tier : kTiers) {
        const std::size_t t = tier_index(tier);
        const std::uint64_t size = r.tier_sizes[t].value_or(tier_capacity(fresh, tier));
        plan.capacities[t] = std::max<std::uint64_t>(size, plan.tiers[t].size());
    }
}

// The clusters that keep at least one member the tiers hold (members found by id;
// a later entry of an id replaces an earlier one), and the next cluster id, raised
// past the largest restored id. A next id of 2^64 - 1 would make every new cluster
// replace the last one: refused.
void plan_clusters(const SnapshotRecord& r, LoadPlan& plan) {
    if (!r.clusters) return;
    const std::vector<SnapshotMemory>& entries = present(r.memories);
    std::unordered_map<std::string_view, std::size_t> unit_by_id;
    for (std::size_t u = 0; u < plan.unit_entries.size(); ++u) {
        const std::optional<std::string>& id = entries[plan.unit_entries[u]].id;
        if (id && !id->empty()) unit_by_id.emplace(*id, u);
    }
    const std::vector<SnapshotCluster>& loaded = r.clusters->entries;
    for (std::size_t k = 0; k < loaded.size(); ++k) {
        LoadPlan::Cluster cluster{k, {}};
        for (const std::string& id : loaded[k].member_ids)
            if (const auto it = unit_by_id.find(id); it != unit_by_id.end()) cluster.members.push_back(it->second);
        if (!cluster.members.empty()) plan.clusters.insert_or_assign(loaded[k].id, std::move(cluster));
    }
    std::uint64_t next = r.clusters->next_cluster_id;
    if (!plan.clusters.empty()) next = std::max(next, saturating_add(plan.clusters.rbegin()->first, std::uint64_t{1}));
    if (next == std::numeric_limits<std::uint64_t>::max())
        throw Failure::value("next_cluster_id " + std::to_string(next) + " leaves no fresh id for new clusters");
    plan.next_cluster_id = next;
}

// A projection report that is not a shape mismatch (a non-finite value) is an error.
ProjectionRestore checked_projection_plan(const SnapshotRecord& r, const QORConfig& config) {
    ProjectionRestore plan =
        plan_projection_restore(config.dimension, r.projection_w_down, r.projection_w_up, r.projection_grad);
    if (plan.report && plan.report->find("mismatch") == std::string::npos) throw Failure::value(*plan.report);
    return plan;
}

LoadPlan plan_load(const SnapshotRecord& r) {
    LoadPlan plan;
    plan.config = snapshot_config(r);
    plan_memories(r, plan);
    plan_clusters(r, plan);
    plan.projection = checked_projection_plan(r, plan.config);
    // The update adds the step to the state vector, which must never turn non-finite:
    // a step with a non-finite value counts as none.
    plan.realignment_step = !r.realignment_step.empty() && all_finite(r.realignment_step);
    return plan;
}

// The loaded state's values as the checksum walks them, read from the record and
// the plan; what the record leaves out is the fresh state's, streamed rather than
// built.
struct PlanSource {
    const SnapshotRecord& r;
    const LoadPlan& plan;

    std::uint64_t dimension() const { return plan.config.dimension; }
    const SnapshotMemory& unit_entry(std::size_t unit) const { return (*r.memories)[plan.unit_entries[unit]]; }

    ChecksumScalars scalars() const {
        return {
            .interaction_count = r.interaction_count,
            .alpha_hit_count = r.alpha_hit_count,
            .timestamp = r.timestamp,
            .adaptive_params = loaded_adaptive_params(r, plan.config),
            .next_cluster_id = plan.next_cluster_id,
            .adaptive_threshold = r.clusters ? r.clusters->adaptive_threshold : kDefaultAdaptiveThreshold,
            .last_context_entropy = r.last_context_entropy,
            .topic_switch_magnitude = r.topic_switch_magnitude,
            .prev_similarity = r.prev_similarity,
            .realignment_remaining = r.realignment_remaining,
            .pending_trigger_reset = r.pending_trigger_reset,
            .projection_frozen = plan.projection.frozen && r.projection_frozen,
        };
    }
    void vector_or_zeros(ChecksumStream& out, const std::optional<Vector>& v) const {
        if (v)
            out.values(*v);
        else
            out.zeros(dimension());
    }
    void semantic_state(ChecksumStream& out) const { vector_or_zeros(out, r.semantic_state); }
    void operator_state_vector(ChecksumStream& out) const { vector_or_zeros(out, r.operator_state_vector); }
    // A history refilled through its bound keeps its last values.
    static void bounded(ChecksumStream& out, const Vector& values, std::uint64_t capacity) {
        const std::uint64_t bound = std::max<std::uint64_t>(capacity, 1);  // a capacity of 0 acts as 1
        const auto keep = static_cast<std::size_t>(std::min<std::uint64_t>(values.size(), bound));
        out.word(keep);
        out.values(VecView(values).last(keep));
    }
    void histories(ChecksumStream& out) const {
        const std::uint64_t n = plan.config.history_length;
        bounded(out, r.beta_history, n);
        bounded(out, r.similarity_history, n);
        bounded(out, r.norm_history, n);
        bounded(out, r.fsm_history, EngineState::kFsmHistory);
    }
    const std::vector<std::string>& phase_history() const { return r.phase_history; }
    void memory_embeddings(ChecksumStream& out) const {
        for (const std::vector<std::size_t>& tier : plan.tiers)
            for (std::size_t unit : tier) out.values(unit_entry(unit).embedding);
    }
    // The tier slots' share of the walk: each slot walks its unit's embedding, so a
    // unit listed n times is walked n times. It is the one part of the walk that can
    // hash one value of the record many times over, but for cluster members' hashes,
    // which check_cluster_hash_walk bounds; the rest reads each value of the record
    // once, or a fresh state's values bounded by the dimension.
    std::uint64_t slot_bytes() const {
        std::uint64_t total = 0;
        for (const std::vector<std::size_t>& tier : plan.tiers)
            for (std::size_t unit : tier)
                total = saturating_add(total, std::uint64_t{unit_entry(unit).embedding.size()} * sizeof(double));
        return total;
    }
    // A default computed here stays with the entry, which the unit is built from.
    const std::string& unit_hash(std::size_t unit) const {
        const SnapshotMemory& m = unit_entry(unit);
        return m.semantic_hash.text(m.embedding);
    }
    void clusters(ChecksumStream& out) const {
        out.word(plan.clusters.size());
        for (const auto& [id, cluster] : plan.clusters) {
            out.word(id);
            out.values(r.clusters->entries[cluster.entry].centre);
            for (std::size_t unit : cluster.members) out.text(unit_hash(unit));
        }
    }
    void cluster_similarity_history(ChecksumStream& out) const { out.values(r.clusters->similarity_history); }
    void context_embeddings(ChecksumStream& out) const {
        for (const Vector& v : r.context_embeddings) out.values(v);
    }
    void prev_input_embedding(ChecksumStream& out) const { out.values(r.prev_input_embedding); }
    void consec_sim_history(ChecksumStream& out) const { out.values(r.consec_sim_history); }
    void realignment_step(ChecksumStream& out) const {
        if (plan.realignment_step) out.values(r.realignment_step);
    }
    void system_vector_history(ChecksumStream& out) const {
        for (const Vector& v : r.system_vector_history) out.values(v);
    }
    static void rows(ChecksumStream& out, const std::vector<Vector>& matrix) {
        for (const Vector& row : matrix) out.values(row);
    }
    void projection(ChecksumStream& out) const {
        // The dimension is allocatable here, so the product cannot overflow.
        const std::uint64_t size = dimension() * RetrievalProjection::kRank;
        if (plan.projection.w_down)
            rows(out, r.projection_w_down);
        else
            RetrievalProjection::fresh_w_down_values(dimension(), [&](double w) { out.f64(w); });
        if (plan.projection.w_up)
            rows(out, r.projection_w_up);
        else
            out.zeros(size);
        if (plan.projection.grad)
            rows(out, r.projection_grad);
        else
            out.zeros(size);
    }
};

// ---- building ---------------------------------------------------------------------

void refill(BoundedHistory<double>& history, std::uint64_t capacity, const Vector& values) {
    history.clear();
    for (double v : values) history.push(static_cast<std::size_t>(capacity), v);
}

template <class History, class Values>
void replace_whole(History& history, Values& values) {
    history.assign(std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
}

std::vector<UnitPtr> build_units(std::vector<SnapshotMemory>& entries, const LoadPlan& plan) {
    std::vector<UnitPtr> cells;
    cells.reserve(plan.unit_entries.size());
    for (std::size_t entry : plan.unit_entries) {
        SnapshotMemory& m = entries[entry];
        MemoryUnit unit = new_memory_unit({
            .embedding = std::move(m.embedding),
            .text = std::move(m.text),
            .timestamp = m.timestamp,
            .importance = m.importance,
            .access_count = m.access_count,
            .protection_score = m.protection_score,
            .meta = std::move(m.meta),
        });
        if (m.id && !m.id->empty()) unit.id = std::move(*m.id);
        // The hash the checksum walked, a default computed for it included.
        unit.semantic_hash = std::move(m.semantic_hash);
        cells.push_back(make_unit_cell(std::move(unit)));
    }
    return cells;
}

void build_memory(MultiResolutionMemory& m, SnapshotRecord& r, const LoadPlan& plan) {
    m.anchors.assign(r.anchor_embeddings.begin(), r.anchor_embeddings.end());
    m.negative_attractors.clear();
    const double now = now_seconds();  // one creation time for every attractor of the load
    for (NegativeAttractor& a : r.negative_attractors) {
        a.created_at = now;
        m.negative_attractors.push_back(store_attractor(std::move(a)));
    }
    std::vector<UnitPtr> cells;
    if (r.memories) {
        cells = build_units(*r.memories, plan);
        m.short_term_size = plan.capacities[tier_index(MemoryTier::Short)];
        m.medium_term_size = plan.capacities[tier_index(MemoryTier::Medium)];
        m.long_term_size = plan.capacities[tier_index(MemoryTier::Long)];
        for (MemoryTier tier : kTiers)
            for (std::size_t unit : plan.tiers[tier_index(tier)]) tier_list(m, tier).push_back(cells[unit]);
    }
    if (!r.clusters) return;

    std::map<std::uint64_t, SemanticCluster> clusters;
    for (const auto& [id, planned] : plan.clusters) {
        SemanticCluster& cluster = clusters[id];
        for (std::size_t unit : planned.members) cluster.members.push_back(cells[unit]);
        cluster.set_centroid(std::move(r.clusters->entries[planned.entry].centre));
    }
    m.clusters = std::move(clusters);
    m.next_cluster_id = plan.next_cluster_id;
    const Vector& history = r.clusters->similarity_history;
    m.cluster_similarity_history.assign(history.begin(), history.end());
    m.adaptive_threshold = r.clusters->adaptive_threshold;
    // The long tier's cluster index is rebuilt by the next retrieval.
    m.cluster_index_dirty = true;
}

void build_core(EngineState& s, SnapshotRecord& r, const LoadPlan& plan) {
    const QORConfig& cfg = s.config;
    if (r.semantic_state) s.semantic_state = std::move(*r.semantic_state);
    s.interaction_count = r.interaction_count;
    s.alpha_hit_count = r.alpha_hit_count;
    s.timestamp = r.timestamp;
    refill(s.beta_history, cfg.history_length, r.beta_history);
    refill(s.similarity_history, cfg.history_length, r.similarity_history);
    refill(s.norm_history, cfg.history_length, r.norm_history);
    refill(s.fsm_history, EngineState::kFsmHistory, r.fsm_history);
    s.phase_history = std::move(r.phase_history);
    s.adaptive_params = loaded_adaptive_params(r, cfg);
    if (r.operator_state_vector) s.operator_state_vector = std::move(*r.operator_state_vector);
    s.anchor_embeddings = std::move(r.anchor_embeddings);
    s.auto_anchor_count = r.auto_anchor_count;
    replace_whole(s.topic_switch_history, r.topic_switch_history);
    replace_whole(s.context_embeddings, r.context_embeddings);
    s.last_context_entropy = r.last_context_entropy;
    if (!r.prev_input_embedding.empty()) s.prev_input_embedding = std::move(r.prev_input_embedding);
    s.topic_switch_magnitude = r.topic_switch_magnitude;
    s.prev_similarity = r.prev_similarity;
    replace_whole(s.consec_sim_history, r.consec_sim_history);
    s.realignment_remaining = r.realignment_remaining;
    if (plan.realignment_step) s.realignment_step = std::move(r.realignment_step);
    s.pending_trigger_reset = r.pending_trigger_reset;
    replace_whole(s.system_vector_history, r.system_vector_history);
    s.projection.restore_projection_weights(r.projection_w_down, r.projection_w_up, r.projection_grad,
                                            r.projection_frozen);
}

StatePtr build_state(SnapshotRecord& r, const LoadPlan& plan) {
    StatePtr state = new_state(plan.config);
    state->detector->change([&](PhaseDetector& d) { d.current_phase = std::move(r.phase); });
    // The memory copies the anchors before the core record takes them.
    state->memory->change([&](MultiResolutionMemory& m) { build_memory(m, r, plan); });
    state->core.change([&](EngineState& s) { build_core(s, r, plan); });
    if (r.literal_cache) state->literal_cache->change([&](LiteralCache& c) { c = std::move(*r.literal_cache); });
    return state;
}

}  // namespace

QORConfig snapshot_config(const SnapshotRecord& r) {
    QORConfig config;
    const SnapshotSettings& s = r.settings;
    if (s.dimension)
        config.dimension = *s.dimension;
    else if (r.semantic_state)
        config.dimension = r.semantic_state->size();
    config.beta_basis = s.beta_basis;
    config.beta_max_default = s.beta_max_default;
    config.alpha_attention_scalar = s.alpha_attention_scalar;
    config.state_norm_setpoint = s.state_norm_setpoint;
    config.dedup_update_threshold = s.dedup_update_threshold;
    validate_config(config);
    return config;
}

void check_state_vector(const SnapshotRecord& r, const QORConfig& config) {
    if (!r.semantic_state) return;
    check_dimension(*r.semantic_state, config.dimension, "semantic_state");
    check_finite_vector(*r.semantic_state, "semantic_state");
}

void check_operator_state_vector(const SnapshotRecord& r, const QORConfig& config) {
    if (r.operator_state_vector) check_dimension(*r.operator_state_vector, config.dimension, "operator_state_vector");
}

void check_anchor_embeddings(const SnapshotRecord& r) {
    // Anchors steer the state vector through realignment: they must be finite.
    for (const Vector& anchor : r.anchor_embeddings) check_finite_vector(anchor, "anchor embedding");
}

void check_memory_tiers(const SnapshotRecord& r) {
    for (const SnapshotMemory& m : present(r.memories)) placed_tier(m);
}

void drop_misshapen_context(SnapshotRecord& r, const QORConfig& config) {
    const auto misshapen = [&](const Vector& v) { return v.size() != config.dimension; };
    if (std::any_of(r.context_embeddings.begin(), r.context_embeddings.end(), misshapen)) r.context_embeddings.clear();
    if (!r.prev_input_embedding.empty() && misshapen(r.prev_input_embedding)) r.prev_input_embedding.clear();
}

void check_projection(const SnapshotRecord& r, const QORConfig& config) { checked_projection_plan(r, config); }

void check_snapshot_record(SnapshotRecord& r) {
    const QORConfig config = snapshot_config(r);
    check_state_vector(r, config);
    check_operator_state_vector(r, config);
    check_anchor_embeddings(r);
    check_memory_tiers(r);
    drop_misshapen_context(r, config);
    check_projection(r, config);
}

StatePtr load_snapshot(SnapshotRecord record) {
    if (record.checksum.empty())
        throw Failure::value("snapshot has empty `checksum` field \xe2\x80\x94 refusing to deserialize");
    const LoadPlan plan = plan_load(record);
    require_state_allocatable(plan.config.dimension);
    check_cluster_hash_walk(record);
    const PlanSource source{record, plan};
    if (record.input) check_load_budget(source.slot_bytes(), record.input->bytes, record.input->kind);
    const bool include_adaptive_params = record.adaptive_params.has_value();
    const bool extended = record.clusters.has_value();
    const std::string computed = snapshot_checksum_of(source, include_adaptive_params, extended);
    if (computed != record.checksum) {
        throw Failure::value("checksum mismatch on deserialization: expected " + escape(record.checksum) + ", got " +
                             computed);
    }
    StatePtr state = build_state(record, plan);
#ifndef NDEBUG
    // The walk over the plan must be the walk over the state it builds.
    if (snapshot_checksum(*state, include_adaptive_params, extended) != computed)
        throw Failure::runtime("snapshot loader: the built state's checksum differs from the one verified");
#endif
    return state;
}

}  // namespace ombrix
