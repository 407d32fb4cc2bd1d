/*
 * Feeds a SHA-256 context through a 1024-byte buffer and walks a live engine state, its memory and
 * its cluster export through the shared checksum walk. The stream's constructor starts the hash
 * and writes the domain tag, so every checksum begins with those bytes; `finish` flushes what is
 * buffered and returns the digest as hex. `LiveSource` gives the walk each part of a live state in
 * turn, reading it in place. The `State` overload takes the state's lock, then the memory's, and
 * builds the cluster export under both before walking.
 */
#include "engine/snapshot/checksum.hpp"

#include <bit>
#include <cstring>
#include <unordered_map>

namespace ombrix {

ChecksumStream::ChecksumStream() {
    // The hash must be started before the tag or any other input reaches it.
    hash_.start();
    text(kChecksumDomainTag);
}

void ChecksumStream::word(std::uint64_t w) {
    // A word never fits only when fewer than 8 bytes are free; after a flush the 1024-byte buffer
    // always has room.
    if (used_ + 8 > buffer_.size()) flush();
    // Byte i holds bits 8i to 8i+7, so the order is little-endian on every host: 0x0102 is written
    // as 02 01 then six zero bytes.
    for (int i = 0; i < 8; ++i) buffer_[used_++] = static_cast<std::uint8_t>(w >> (8 * i));
}

// The bit pattern is hashed, so 0.0 and -0.0 give different checksums, as do NaNs with different
// payloads.
void ChecksumStream::f64(double x) { word(std::bit_cast<std::uint64_t>(x)); }

void ChecksumStream::flag(bool b) { bytes(b ? "\x01" : "\x00", 1); }

void ChecksumStream::values(VecView v) {
    // On a little-endian host the doubles in memory already have the byte order `f64` would write,
    // so one raw copy gives the same input as the value-by-value walk.
    if constexpr (std::endian::native == std::endian::little) {
        bytes(v.data(), v.size() * sizeof(double));
    } else {
        each_value(v);
    }
}

void ChecksumStream::zeros(std::uint64_t count) {
    // Pieces of at most 512 values (4096 bytes) are sent: a count of 1300 goes as 512, 512 and
    // 276. Each piece is larger than the buffer, so `bytes` hands it to the hash directly.
    static constexpr std::array<double, 512> kZeros{};
    while (count > 0) {
        const std::uint64_t n = std::min<std::uint64_t>(count, kZeros.size());
        values(VecView(kZeros.data(), static_cast<std::size_t>(n)));
        count -= n;
    }
}

std::string ChecksumStream::finish() {
    // Without this flush the last buffered bytes would never reach the hash.
    flush();
    return to_hex(hash_.finish());
}

void ChecksumStream::bytes(const void* data, std::size_t size) {
    // The flush comes before the direct update so that the buffered bytes still reach the hash
    // ahead of this run and the input order holds.
    if (used_ + size > buffer_.size()) {
        flush();
        if (size > buffer_.size()) {
            hash_.update(data, size);
            return;
        }
    }
    // Zero bytes skip the copy, so a null pointer from an empty vector is never passed to memcpy.
    if (size) std::memcpy(buffer_.data() + used_, data, size);
    used_ += size;
}

void ChecksumStream::flush() {
    hash_.update(buffer_.data(), used_);
    used_ = 0;
}

namespace {

// A live state's values, read in place under the state's and the memory's locks.
struct LiveSource {
    // References only: a `LiveSource` must not outlive the locked state, memory and export it
    // reads.
    const EngineState& s;
    const MultiResolutionMemory& memory;
    const ClusterExport& exported;

    // The cluster counter and threshold come from the export, not from the memory itself.
    ChecksumScalars scalars() const {
        return {
            .interaction_count = s.interaction_count,
            .alpha_hit_count = s.alpha_hit_count,
            .timestamp = s.timestamp,
            .adaptive_params = s.adaptive_params,
            .next_cluster_id = exported.next_cluster_id,
            .adaptive_threshold = exported.adaptive_threshold,
            .last_context_entropy = s.last_context_entropy,
            .topic_switch_magnitude = s.topic_switch_magnitude,
            .prev_similarity = s.prev_similarity,
            .realignment_remaining = s.realignment_remaining,
            .pending_trigger_reset = s.pending_trigger_reset,
            .projection_frozen = s.projection.frozen(),
        };
    }
    void semantic_state(ChecksumStream& out) const { out.values(s.semantic_state); }
    void operator_state_vector(ChecksumStream& out) const { out.values(s.operator_state_vector); }
    void histories(ChecksumStream& out) const {
        for (const auto* history : {&s.beta_history, &s.similarity_history, &s.norm_history, &s.fsm_history}) {
            out.word(history->size());
            out.each_value(*history);
        }
    }
    const std::vector<std::string>& phase_history() const { return s.phase_history; }
    void memory_embeddings(ChecksumStream& out) const {
        for (MemoryTier tier : {MemoryTier::Short, MemoryTier::Medium, MemoryTier::Long})
            for (const UnitPtr& cell : tier_list(memory, tier)) out.values(cell->unit.embedding);
    }
    void clusters(ChecksumStream& out) const {
        out.word(exported.clusters.size());
        for (const ExportedCluster& c : exported.clusters) {
            out.word(c.id);
            out.values(c.centre);
            for (const ExportedMember& m : c.members) out.text(m.semantic_hash);
        }
    }
    void cluster_similarity_history(ChecksumStream& out) const { out.values(exported.similarity_history); }
    void context_embeddings(ChecksumStream& out) const {
        for (const Embedding& e : s.context_embeddings) out.values(e);
    }
    void prev_input_embedding(ChecksumStream& out) const {
        // An absent embedding and an empty one both add no bytes, so the checksum does not tell
        // them apart.
        if (s.prev_input_embedding) out.values(*s.prev_input_embedding);
    }
    void consec_sim_history(ChecksumStream& out) const { out.each_value(s.consec_sim_history); }
    void realignment_step(ChecksumStream& out) const {
        if (s.realignment_step) out.values(*s.realignment_step);
    }
    void system_vector_history(ChecksumStream& out) const {
        for (const Embedding& e : s.system_vector_history) out.values(e);
    }
    void projection(ChecksumStream& out) const {
        // Row-major storage: each matrix's values row by row.
        out.values(s.projection.W_down());
        out.values(s.projection.W_up());
        out.values(s.projection.grad_accumulator());
    }
};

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
            // The semantic hash is taken from the resolved tier unit's embedding, not from the
            // cluster's own member pointer.
            c.members.push_back({unit.id, unit.semantic_hash.text(unit.embedding)});
        }
        if (!c.members.empty()) out.clusters.push_back(std::move(c));
    }
    out.next_cluster_id = memory.next_cluster_id;
    out.similarity_history.assign(memory.cluster_similarity_history.begin(), memory.cluster_similarity_history.end());
    out.adaptive_threshold = memory.adaptive_threshold;
    return out;
}

std::string snapshot_checksum(const EngineState& state, const MultiResolutionMemory& memory,
                              const ClusterExport& clusters, bool include_adaptive_params, bool extended) {
    return snapshot_checksum_of(LiveSource{state, memory, clusters}, include_adaptive_params, extended);
}

std::string snapshot_checksum(State& state, bool include_adaptive_params, bool extended) {
    // The state's lock is taken before the memory's, and the export is built inside both, so the
    // clusters and the rest of the walk come from one consistent view.
    return state.core.read([&](const EngineState& s) {
        return state.memory->read([&](const MultiResolutionMemory& m) {
            return snapshot_checksum(s, m, export_clusters(m), include_adaptive_params, extended);
        });
    });
}

}  // namespace ombrix
