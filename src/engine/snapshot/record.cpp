/*
 * Turns a live engine state into a SnapshotRecord and maps memory tiers to and from their record
 * labels. capture_snapshot reads the core state, and within it the phase detector, the memory and
 * the literal cache. It copies the scalar and history fields, then one entry per tier slot, then
 * the clusters as member ids. The checksum is computed over the memory's cluster export before
 * that export is converted. check_cluster_hash_walk bounds how many hash bytes the checksum would
 * walk for cluster members, and both capture and load run it.
 */
#include "engine/snapshot/record.hpp"

#include "engine/common/error.hpp"
#include "engine/common/numeric.hpp"
#include "engine/memory/injection.hpp"
#include "engine/snapshot/binary.hpp"
#include "engine/snapshot/checksum.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace ombrix {
namespace {

// Copies a history's elements into a flat Vector, oldest first as the history iterates.
template <class History>
Vector values_of(const History& history) {
    return Vector(history.begin(), history.end());
}

template <class History>
std::vector<Vector> vectors_of(const History& history) {
    // Each embedding's values are copied out, so the record owns plain vectors with no tie to the
    // live embeddings.
    std::vector<Vector> out;
    out.reserve(history.size());
    for (const Embedding& e : history) out.push_back(e.values());
    return out;
}

SnapshotSettings settings_of(const QORConfig& c) {
    return {c.dimension, c.beta_basis, c.beta_max_default, c.alpha_attention_scalar, c.state_norm_setpoint,
            c.dedup_update_threshold};
}

// Copies every core field. The previous input and the realignment step are left empty when the
// state has none, and the loader reads an empty vector as none.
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
    r.settings = settings_of(s.config);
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
    r.projection_w_down = s.projection.w_down_rows();
    r.projection_w_up = s.projection.w_up_rows();
    r.projection_grad = s.projection.grad_rows();
    r.projection_frozen = s.projection.frozen();
}

// When include_text is false the entry's text is empty; every other field is copied as it stands.
SnapshotMemory memory_entry(const MemoryUnit& u, MemoryTier tier, bool include_text) {
    // The live unit keeps its hash once computed, so later snapshots reuse it.
    u.semantic_hash.settle(u.embedding);
    return {
        .id = u.id,
        .embedding = u.embedding.values(),
        .text = include_text ? u.text : std::string(),
        .timestamp = u.timestamp,
        .importance = u.importance,
        .access_count = u.access_count,
        .semantic_hash = u.semantic_hash,
        .protection_score = u.protection_score,
        .meta = u.meta,
        .tier = snapshot_tier_label(tier),
    };
}

void copy_memory(const MultiResolutionMemory& m, const SnapshotOptions& options, SnapshotRecord& r) {
    // These are the tier capacities. The loader raises each one to the number of entries listed
    // for that tier.
    r.tier_sizes = {m.short_term_size, m.medium_term_size, m.long_term_size};
    std::vector<SnapshotMemory>& entries = r.memories.emplace();
    entries.reserve(total_stored(m));
    // Entries go Short, then Medium, then Long, each in its tier's list order. A unit held by two
    // tiers gives two entries with one id, which the loader merges back into a single unit.
    for (MemoryTier tier : {MemoryTier::Short, MemoryTier::Medium, MemoryTier::Long})
        for (const UnitPtr& cell : tier_list(m, tier))
            entries.push_back(memory_entry(cell->unit, tier, options.include_memory_text));
    r.negative_attractors.reserve(m.negative_attractors.size());
    for (const StoredAttractor& a : m.negative_attractors) r.negative_attractors.push_back(a.attractor);
}

// The clusters as the record keeps them: the members' ids.
SnapshotClusters clusters_of(ClusterExport exported) {
    SnapshotClusters out;
    out.entries.reserve(exported.clusters.size());
    for (ExportedCluster& c : exported.clusters) {
        SnapshotCluster& entry = out.entries.emplace_back(SnapshotCluster{c.id, std::move(c.centre), {}});
        entry.member_ids.reserve(c.members.size());
        for (ExportedMember& m : c.members) entry.member_ids.push_back(std::move(m.id));
    }
    out.next_cluster_id = exported.next_cluster_id;
    out.similarity_history = std::move(exported.similarity_history);
    out.adaptive_threshold = exported.adaptive_threshold;
    return out;
}

}  // namespace

// Bounds the bytes the checksum spends hashing cluster members. carried sums each id's first-entry
// hash size plus every listed member id's size. walk sums the hash size of each listed member that
// an entry holds. Example: id "a" with a 100-byte hash, listed 50 times across clusters: carried =
// 100 + 50 = 150 and walk = 5000. The record passes only if snapshot_load_budget(150) is at least
// 5000.
void check_cluster_hash_walk(const SnapshotRecord& r) {
    if (!r.clusters || !r.memories) return;
    const std::vector<SnapshotMemory>& entries = *r.memories;
    // Every member id has at least one byte, so hashes no longer than a default never
    // walk more than eight times the ids.
    const auto short_hash = [](const SnapshotMemory& m) {
        return m.semantic_hash.size() <= kDefaultSemanticHashLength;
    };
    if (std::all_of(entries.begin(), entries.end(), short_hash)) return;

    std::unordered_map<std::string_view, std::size_t> hash_size;  // id -> its first entry's hash
    std::uint64_t carried = 0;
    for (const SnapshotMemory& m : entries) {
        // An entry without a non-empty id, or repeating an id already seen, adds nothing. The
        // loader builds a unit from the first entry of an id, so that entry's hash is the one
        // walked.
        if (!m.id || m.id->empty() || !hash_size.try_emplace(*m.id, m.semantic_hash.size()).second) continue;
        carried = saturating_add(carried, m.semantic_hash.size());
    }
    std::uint64_t walk = 0;
    for (const SnapshotCluster& c : r.clusters->entries) {
        for (const std::string& id : c.member_ids) {
            carried = saturating_add(carried, id.size());
            if (const auto it = hash_size.find(id); it != hash_size.end()) walk = saturating_add(walk, it->second);
        }
    }
    const std::uint64_t budget = snapshot_load_budget(carried);
    if (walk <= budget) return;
    throw Failure::value("cluster members' semantic hashes would cost the checksum " + std::to_string(walk) +
                         " bytes, more than the " + std::to_string(budget) + " bytes allowed for the " +
                         std::to_string(carried) + " bytes of hashes and member ids the snapshot carries");
}

// MemoryTier::Long breaks to the final return, so any value outside the three cases also gets
// "long".
const char* snapshot_tier_label(MemoryTier tier) {
    switch (tier) {
        case MemoryTier::Short: return "short";
        case MemoryTier::Medium: return "medium";
        case MemoryTier::Long: break;
    }
    return "long";
}

// The short labels this file writes are tried first, then whatever tier_from_name accepts, such as
// the long names in the loader's error message.
std::optional<MemoryTier> snapshot_tier_from_label(std::string_view label) {
    for (MemoryTier tier : {MemoryTier::Short, MemoryTier::Medium, MemoryTier::Long})
        if (label == snapshot_tier_label(tier)) return tier;
    return tier_from_name(label);
}

SnapshotRecord capture_snapshot(State& state, const SnapshotOptions& options) {
    SnapshotRecord r;
    // Lock order is core first, then the detector and memory inside it. The literal cache is read
    // while the core lock is still held.
    state.core.read([&](const EngineState& s) {
        copy_core(s, r);
        if (options.include_adaptive_params) r.adaptive_params = s.adaptive_params;
        r.phase = state.detector->read([](const PhaseDetector& d) { return d.current_phase; });
        state.memory->read([&](const MultiResolutionMemory& m) {
            copy_memory(m, options, r);
            ClusterExport exported = export_clusters(m);
            // Under the same locks as everything above, so it describes exactly the
            // values the record holds.
            r.checksum = snapshot_checksum(s, m, exported, options.include_adaptive_params, true);
            // The export is moved only here, after the checksum has read it.
            r.clusters = clusters_of(std::move(exported));
        });
        r.literal_cache = state.literal_cache->read([](const LiteralCache& c) { return c; });
    });
    // Applies the bound the loader applies, so a capture the loader would refuse throws now rather
    // than at load.
    check_cluster_hash_walk(r);
    return r;
}

}  // namespace ombrix
