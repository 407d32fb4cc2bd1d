#include "engine/snapshot/checksum.hpp"

#include "engine/common/digest.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <unordered_map>

namespace ombrix {
namespace {

// The hash input as the walk produces it: words are 8 little-endian bytes. Small
// items gather in a buffer; long runs of values go to the hash directly.
class ChecksumStream {
public:
    ChecksumStream() { bytes(kChecksumDomainTag.data(), kChecksumDomainTag.size()); }

    void word(std::uint64_t w) {
        if (used_ + 8 > buffer_.size()) flush();
        for (int i = 0; i < 8; ++i) buffer_[used_++] = static_cast<std::uint8_t>(w >> (8 * i));
    }
    void f64(double x) { word(std::bit_cast<std::uint64_t>(x)); }
    void i64(std::int64_t x) { word(static_cast<std::uint64_t>(x)); }
    void flag(bool b) { bytes(b ? "\x01" : "\x00", 1); }
    void text(std::string_view s) { bytes(s.data(), s.size()); }

    // The values of a vector, no length.
    void values(VecView v) {
        if constexpr (std::endian::native == std::endian::little) {
            bytes(v.data(), v.size() * sizeof(double));
        } else {
            for (double x : v) f64(x);
        }
    }
    template <class Range>
    void each_value(const Range& values) {
        for (double x : values) f64(x);
    }
    template <class Range>
    void counted(const Range& values) {
        word(values.size());
        each_value(values);
    }

    std::string finish() {
        flush();
        const Sha256Digest digest = hash_.finish();
        return to_hex(digest);
    }

private:
    void bytes(const void* data, std::size_t size) {
        if (used_ + size > buffer_.size()) {
            flush();
            if (size > buffer_.size()) {
                hash_.update(data, size);
                return;
            }
        }
        if (size) std::memcpy(buffer_.data() + used_, data, size);
        used_ += size;
    }
    void flush() {
        hash_.update(buffer_.data(), used_);
        used_ = 0;
    }

    Sha256Stream hash_;
    std::array<std::uint8_t, 1024> buffer_{};
    std::size_t used_ = 0;
};

void walk_adaptive_parameters(ChecksumStream& out, const AdaptiveParameters& p) {
    out.f64(p.beta_max);
    out.f64(p.decay_rate);
    out.f64(p.reinforcement_threshold);
    out.f64(p.diversity_penalty);
    out.f64(p.learning_rate);
}

void walk_clusters(ChecksumStream& out, const ClusterExport& exported) {
    out.word(exported.clusters.size());
    for (const ExportedCluster& c : exported.clusters) {
        out.word(c.id);
        out.values(c.centre);
        for (const ExportedMember& m : c.members) out.text(m.semantic_hash);
    }
    out.word(exported.next_cluster_id);
    out.f64(exported.adaptive_threshold);
    out.values(exported.similarity_history);
}

// The context, topic-switch, realignment and recent-state values.
void walk_context(ChecksumStream& out, const EngineState& s) {
    for (const Embedding& e : s.context_embeddings) out.values(e);
    out.f64(s.last_context_entropy);
    if (s.prev_input_embedding) out.values(*s.prev_input_embedding);
    out.f64(s.topic_switch_magnitude);
    out.f64(s.prev_similarity);
    out.each_value(s.consec_sim_history);
    out.word(s.realignment_remaining);
    if (s.realignment_step) out.values(*s.realignment_step);
    out.flag(s.pending_trigger_reset);
    for (const Embedding& e : s.system_vector_history) out.values(e);
}

}  // namespace

ClusterExport export_clusters(const MultiResolutionMemory& memory) {
    // Each id to the last tier unit met with it (short, medium, long, in tier order).
    std::unordered_map<std::string_view, const MemoryUnit*> by_id;
    for (MemoryTier tier : {MemoryTier::Short, MemoryTier::Medium, MemoryTier::Long})
        for (const UnitPtr& cell : tier_list(memory, tier)) by_id.insert_or_assign(cell->unit.id, &cell->unit);

    ClusterExport out;
    for (const auto& [id, cluster] : memory.clusters) {  // ascending id
        ExportedCluster c{id, cluster.centroid().values(), {}};
        for (const UnitPtr& member : cluster.members) {
            const auto found = by_id.find(member->unit.id);
            if (found == by_id.end()) continue;
            const MemoryUnit& unit = *found->second;
            c.members.push_back({unit.id, unit.semantic_hash.text(unit.embedding)});
        }
        if (!c.members.empty()) out.clusters.push_back(std::move(c));
    }
    out.next_cluster_id = memory.next_cluster_id;
    out.similarity_history.assign(memory.cluster_similarity_history.begin(), memory.cluster_similarity_history.end());
    out.adaptive_threshold = memory.adaptive_threshold;
    return out;
}

std::string snapshot_checksum(const EngineState& s, const MultiResolutionMemory& memory,
                              const ClusterExport& clusters, bool include_adaptive_params, bool extended) {
    ChecksumStream out;
    out.values(s.semantic_state);
    out.values(s.operator_state_vector);
    out.word(s.interaction_count);
    out.word(s.alpha_hit_count);
    out.i64(s.timestamp);
    for (const auto* history : {&s.beta_history, &s.similarity_history, &s.norm_history, &s.fsm_history})
        out.counted(*history);
    out.word(s.phase_history.size());
    for (const std::string& name : s.phase_history) {
        out.word(name.size());
        out.text(name);
    }
    for (MemoryTier tier : {MemoryTier::Short, MemoryTier::Medium, MemoryTier::Long})
        for (const UnitPtr& cell : tier_list(memory, tier)) out.values(cell->unit.embedding);
    walk_adaptive_parameters(out, include_adaptive_params ? s.adaptive_params : AdaptiveParameters{});

    if (extended) {
        walk_clusters(out, clusters);
        walk_context(out, s);
        if (include_adaptive_params) {
            // Row-major storage: each matrix's values row by row.
            out.values(s.projection.W_down());
            out.values(s.projection.W_up());
            out.values(s.projection.grad_accumulator());
            out.flag(s.projection.frozen());
        }
    }
    return out.finish();
}

std::string snapshot_checksum(State& state, bool include_adaptive_params, bool extended) {
    return state.core.read([&](const EngineState& s) {
        return state.memory->read([&](const MultiResolutionMemory& m) {
            return snapshot_checksum(s, m, export_clusters(m), include_adaptive_params, extended);
        });
    });
}

}  // namespace ombrix
