// The state checksum and the cluster export that every snapshot form shares.
//
// The checksum is SHA-256 over a fixed domain tag and a fixed little-endian walk of
// the values the engine's behaviour depends on most: the state vector, counters and
// histories, every memory embedding, and (extended) the clusters, the context and
// realignment state and the retrieval projection. It is a walk over a state's values,
// not a hash of a written form, so every snapshot form of one state carries the same
// checksum and a correct load reproduces it exactly.
//
// The walk is written once, over a source of values. The writers walk a live state;
// the loader walks what the state built from a snapshot record will hold, before
// building it (load.cpp), so that a snapshot whose checksum does not match costs no
// more than reading it.
#pragma once

#include "engine/common/digest.hpp"
#include "engine/core/state.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix {

// Fed to the hash before anything else. Every stored snapshot's checksum depends on
// these 16 bytes: they must never change.
inline constexpr std::string_view kChecksumDomainTag = "ombrix-snapshot1";
static_assert(kChecksumDomainTag.size() == 16);

// A cluster member as snapshots carry it: its id and the semantic hash of the tier
// unit that carries that id.
struct ExportedMember {
    std::string id;
    std::string semantic_hash;
};

struct ExportedCluster {
    std::uint64_t id = 0;
    Vector centre;  // empty when the cluster has none
    std::vector<ExportedMember> members;
};

// The memory's clusters as snapshots carry them, in ascending id. Members are
// resolved by id against the units of the short, medium and long tiers (the last
// unit met with an id wins); a member whose id no tier unit carries is left out, and
// so is a cluster none of whose members resolve.
struct ClusterExport {
    std::vector<ExportedCluster> clusters;
    std::uint64_t next_cluster_id = 0;
    Vector similarity_history;  // oldest first
    double adaptive_threshold = 0.0;
};

// The caller holds the memory's lock.
ClusterExport export_clusters(const MultiResolutionMemory& memory);

// The hash input as the walk produces it: words are 8 little-endian bytes. Small
// items gather in a buffer; long runs of values go to the hash directly.
class ChecksumStream {
public:
    ChecksumStream();

    void word(std::uint64_t w);
    void f64(double x);
    void i64(std::int64_t x) { word(static_cast<std::uint64_t>(x)); }
    void flag(bool b);
    void text(std::string_view s) { bytes(s.data(), s.size()); }

    // The values of a vector, no length.
    void values(VecView v);
    template <class Range>
    void each_value(const Range& values) {
        for (double x : values) f64(x);
    }
    // `count` values of 0.0, streamed without a buffer of their size.
    void zeros(std::uint64_t count);

    // 64 lower-case hex digits.
    std::string finish();

private:
    void bytes(const void* data, std::size_t size);
    void flush();

    Sha256Context hash_;
    std::array<std::uint8_t, 1024> buffer_{};
    std::size_t used_ = 0;
};

// The scalars of the walk.
struct ChecksumScalars {
    std::uint64_t interaction_count = 0;
    std::uint64_t alpha_hit_count = 0;
    std::int64_t timestamp = 0;
    AdaptiveParameters adaptive_params;  // the state's own
    std::uint64_t next_cluster_id = 0;
    double adaptive_threshold = 0.0;
    double last_context_entropy = 0.0;
    double topic_switch_magnitude = 0.0;
    double prev_similarity = 0.0;
    std::uint64_t realignment_remaining = 0;
    bool pending_trigger_reset = false;
    bool projection_frozen = false;
};

// The walk. Without `include_adaptive_params` the default adaptive parameters stand
// in for the state's and the projection is left out; without `extended` the walk
// stops after the adaptive parameters. `Source` writes each part's values to the
// stream (vectors without their lengths unless said):
//   semantic_state, operator_state_vector; histories: the beta, similarity, norm and
//   FSM histories, each as its count and its values; memory_embeddings: every tier
//   unit's embedding, short, medium then long tier; clusters: their count, then for
//   each in ascending id its id, centre values and members' semantic hashes;
//   cluster_similarity_history; context_embeddings; prev_input_embedding and
//   realignment_step (nothing when absent); consec_sim_history;
//   system_vector_history; projection: W_down, W_up and the gradient, row by row.
template <class Source>
std::string snapshot_checksum_of(const Source& s, bool include_adaptive_params, bool extended) {
    const ChecksumScalars c = s.scalars();
    ChecksumStream out;
    s.semantic_state(out);
    s.operator_state_vector(out);
    out.word(c.interaction_count);
    out.word(c.alpha_hit_count);
    out.i64(c.timestamp);
    s.histories(out);
    const std::vector<std::string>& phases = s.phase_history();
    out.word(phases.size());
    for (const std::string& name : phases) {
        out.word(name.size());
        out.text(name);
    }
    s.memory_embeddings(out);
    const AdaptiveParameters& p = include_adaptive_params ? c.adaptive_params : AdaptiveParameters{};
    for (double x : {p.beta_max, p.decay_rate, p.reinforcement_threshold, p.diversity_penalty, p.learning_rate})
        out.f64(x);
    if (!extended) return out.finish();

    s.clusters(out);
    out.word(c.next_cluster_id);
    out.f64(c.adaptive_threshold);
    s.cluster_similarity_history(out);
    s.context_embeddings(out);
    out.f64(c.last_context_entropy);
    s.prev_input_embedding(out);
    out.f64(c.topic_switch_magnitude);
    out.f64(c.prev_similarity);
    s.consec_sim_history(out);
    out.word(c.realignment_remaining);
    s.realignment_step(out);
    out.flag(c.pending_trigger_reset);
    s.system_vector_history(out);
    if (include_adaptive_params) {
        s.projection(out);
        out.flag(c.projection_frozen);
    }
    return out.finish();
}

// The checksum of a live state; `clusters` is its memory's export. The caller holds
// the state's lock and then the memory's.
std::string snapshot_checksum(const EngineState& state, const MultiResolutionMemory& memory,
                              const ClusterExport& clusters, bool include_adaptive_params, bool extended);

// The same for a whole state, taking the state's lock and then the memory's.
std::string snapshot_checksum(State& state, bool include_adaptive_params, bool extended);

}  // namespace ombrix
