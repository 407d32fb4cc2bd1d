#include "engine/snapshot/binary.hpp"

#include "engine/common/error.hpp"
#include "engine/common/json_writer.hpp"
#include "engine/common/text.hpp"
#include "engine/snapshot/compaction.hpp"
#include "engine/snapshot/frame.hpp"

namespace ombrix {
namespace {

MemoryDto memory_dto(const SnapshotMemory& m) {
    const MemoryUnit& u = m.unit;
    return {
        .id = u.id,
        .embedding = u.embedding.values(),
        .text = u.text,
        .timestamp = u.timestamp,
        .importance = u.importance,
        .access_count = u.access_count,
        .semantic_hash = u.semantic_hash.text(u.embedding),
        .protection_score = u.protection_score,
        .meta = to_json_text(u.meta),
        .tier = snapshot_tier_label(m.tier),
    };
}

// The rows of a row-major matrix with `columns` values per row.
std::vector<Vector> rows_of(const Vector& values, std::size_t columns) {
    std::vector<Vector> rows;
    if (columns == 0) return rows;
    rows.reserve(values.size() / columns);
    for (std::size_t at = 0; at < values.size(); at += columns)
        rows.emplace_back(values.begin() + static_cast<std::ptrdiff_t>(at),
                          values.begin() + static_cast<std::ptrdiff_t>(std::min(values.size(), at + columns)));
    return rows;
}

}  // namespace

SnapshotDto snapshot_dto_from_record(const SnapshotRecord& r, std::string literal_cache_json) {
    SnapshotDto d;
    d.semantic_state = r.semantic_state;
    d.interaction_count = r.interaction_count;
    d.alpha_hit_count = r.alpha_hit_count;
    d.timestamp = r.timestamp;
    d.beta_history = r.beta_history;
    d.similarity_history = r.similarity_history;
    d.norm_history = r.norm_history;
    d.fsm_history = r.fsm_history;
    d.phase_history = r.phase_history;
    d.phase = r.phase;
    if (r.parameters) {
        const SnapshotParameters& p = *r.parameters;
        d.params = ParamsDto{
            .beta_max = p.adaptive.beta_max,
            .decay_rate = p.adaptive.decay_rate,
            .reinforcement_threshold = p.adaptive.reinforcement_threshold,
            .diversity_penalty = p.adaptive.diversity_penalty,
            .learning_rate = p.adaptive.learning_rate,
            .dimension = p.dimension,
            .beta_basis = p.beta_basis,
            .beta_max_default = p.beta_max_default,
            .alpha_attention_scalar = p.alpha_attention_scalar,
            .state_norm_setpoint = p.state_norm_setpoint,
            .dedup_update_threshold = p.dedup_update_threshold,
        };
    }
    d.memories.reserve(r.memories.size());
    for (const SnapshotMemory& m : r.memories) d.memories.push_back(memory_dto(m));
    d.operator_state_vector = r.operator_state_vector;
    d.anchor_embeddings = r.anchor_embeddings;
    d.auto_anchor_count = r.auto_anchor_count;
    d.topic_switch_history = r.topic_switch_history;
    d.negative_attractors.reserve(r.negative_attractors.size());
    for (const NegativeAttractor& a : r.negative_attractors)
        d.negative_attractors.push_back({a.error_vector, a.description, a.source, a.severity});
    d.literal_cache = std::move(literal_cache_json);
    d.clusters.reserve(r.clusters.clusters.size());
    for (const ExportedCluster& c : r.clusters.clusters) {
        ClusterDto& out = d.clusters.emplace_back(ClusterDto{.cluster_id = c.id, .center = c.centre});
        out.member_ids.reserve(c.members.size());
        for (const ExportedMember& m : c.members) out.member_ids.push_back(m.id);
    }
    // On the full memory entries, before their embeddings are compacted.
    drop_derivable_cluster_centres(d);
    d.next_cluster_id = r.clusters.next_cluster_id;
    d.mrm_similarity_history = r.clusters.similarity_history;
    d.mrm_adaptive_threshold = r.clusters.adaptive_threshold;
    d.context_embeddings = r.context_embeddings;
    d.last_context_entropy = r.last_context_entropy;
    d.prev_input_embedding = r.prev_input_embedding;
    d.topic_switch_magnitude = r.topic_switch_magnitude;
    d.prev_similarity = r.prev_similarity;
    d.consec_sim_history = r.consec_sim_history;
    d.realignment_remaining = r.realignment_remaining;
    d.realignment_step = r.realignment_step;
    d.pending_trigger_reset = r.pending_trigger_reset;
    d.system_vector_history = r.system_vector_history;
    const auto dim = static_cast<std::size_t>(r.projection_dimension);
    d.projection_w_down = rows_of(r.projection_w_down, RetrievalProjection::kRank);
    d.projection_w_up = rows_of(r.projection_w_up, dim);
    d.projection_grad = rows_of(r.projection_grad, dim);
    d.projection_frozen = r.projection_frozen;
    d.short_term_size = r.tier_capacities[0];
    d.medium_term_size = r.tier_capacities[1];
    d.long_term_size = r.tier_capacities[2];
    d.checksum = r.checksum;
    dedup_snapshot_embeddings(d);
    return d;
}

std::string snapshot_blob(const SnapshotDto& record, bool compress) {
    const std::string archive = write_snapshot_archive(record);
    if (!compress) return frame_snapshot(archive, kSnapshotVersionPlain);
    return frame_snapshot(gzip_compress(archive), kSnapshotVersionGzip);
}

std::string_view snapshot_json_text(std::span<const std::uint8_t> payload) {
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    if (const auto fault = find_utf8_fault(text))
        throw Failure::value("snapshot payload is not valid UTF-8: " + fault->describe());
    return text;
}

SnapshotDto read_snapshot_record(std::uint8_t version, std::span<const std::uint8_t> payload) {
    if (version < 5) {
        std::optional<SnapshotDtoV1> old = read_archived_snapshot_v1(payload);
        if (!old)
            throw Failure::value("snapshot archive decode failed (v1 layout) \xe2\x80\x94 the payload is not a valid "
                                 "snapshot archive");
        return upgrade_snapshot_dto(std::move(*old));
    }
    std::optional<SnapshotDto> record = check_archived_snapshot(payload);
    if (!record)
        throw Failure::value("snapshot archive decode failed \xe2\x80\x94 the payload is not a valid snapshot archive");
    if (version >= 9) restore_snapshot_embeddings(*record);
    return std::move(*record);
}

}  // namespace ombrix
