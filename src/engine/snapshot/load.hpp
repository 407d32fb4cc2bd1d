// Building a state from a loaded snapshot.
//
// A reader of the snapshot dict converts every value first (running whatever
// Python code the values bring, with no lock held) into a SnapshotLoad; then
// `build_loaded_state` makes a fresh state for the snapshot's configuration and
// overwrites it with those values, natively. Every default below is the fresh
// state's value, so a key the snapshot lacked leaves the fresh value in place.
#pragma once

#include "engine/core/state.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ombrix {

// The memories of a snapshot: one unit per distinct entry, and where each entry
// puts its unit. A unit listed for two tiers (or twice for one) is one unit held in
// each place, as in the written state.
struct LoadedMemories {
    // The tier sizes the snapshot's configuration excerpt gave (short, medium, long).
    std::array<std::optional<std::uint64_t>, 3> sizes;
    std::vector<MemoryUnit> units;
    std::vector<std::pair<std::size_t, MemoryTier>> placements;  // (unit index, tier), in entry order
};

struct LoadedCluster {
    std::uint64_t id = 0;
    Vector centre;
    std::vector<std::string> member_ids;
};

struct LoadedClusters {
    std::vector<LoadedCluster> entries;  // in snapshot order; a later id replaces an earlier one
    std::uint64_t next_cluster_id = 0;
    Vector similarity_history;
    std::optional<double> adaptive_threshold;  // none: the fresh threshold stays
};

// Adaptive parameters the snapshot gave; the others keep their fresh values.
struct LoadedAdaptiveParameters {
    std::optional<double> beta_max;
    std::optional<double> decay_rate;
    std::optional<double> reinforcement_threshold;
    std::optional<double> diversity_penalty;
    std::optional<double> learning_rate;
};

struct SnapshotLoad {
    QORConfig config;  // validated; the state is built for it
    // Both of `config.dimension` values when present (the reader checks).
    std::optional<Vector> semantic_state;
    std::optional<Vector> operator_state_vector;
    std::uint64_t interaction_count = 0;
    std::uint64_t alpha_hit_count = 0;
    std::int64_t timestamp = 0;
    // Refilled through their bounds: only the last `history_length` (20 for FSM) stay.
    Vector beta_history;
    Vector similarity_history;
    Vector norm_history;
    Vector fsm_history;
    std::vector<std::string> phase_history;
    std::string phase = "initialization";
    LoadedAdaptiveParameters adaptive;
    std::vector<Vector> anchor_embeddings;  // for the state and its memory, as given
    std::uint64_t auto_anchor_count = 0;
    std::vector<TopicSwitchEvent> topic_switch_history;  // whole, not cut to the log's bound
    std::vector<NegativeAttractor> negative_attractors;
    std::optional<LoadedMemories> memories;  // none: no memories, capacities untouched
    std::optional<LoadedClusters> clusters;  // none: no clusters, cluster values untouched
    // The remaining histories replace the fresh ones whole, not cut to their bounds.
    std::vector<Vector> context_embeddings;
    double last_context_entropy = 0.5;
    Vector prev_input_embedding;  // empty: none
    double topic_switch_magnitude = 0.0;
    double prev_similarity = 0.0;
    Vector consec_sim_history;
    std::uint64_t realignment_remaining = 0;
    Vector realignment_step;  // empty: none
    bool pending_trigger_reset = false;
    std::vector<Vector> system_vector_history;
    // The projection restore: an empty matrix keeps the fresh one.
    bool projection_frozen = false;
    std::vector<Vector> projection_w_down;
    std::vector<Vector> projection_w_up;
    std::vector<Vector> projection_grad;
};

// A new state for `load.config` with every loaded value in place. A projection
// matrix of the wrong shape is skipped, with what was restored before it kept (the
// checksum then decides); a matrix with a non-finite value raises ValueError with
// the projection's message. Throws std::bad_alloc when the dimension cannot be
// allocated.
StatePtr build_loaded_state(SnapshotLoad load);

}  // namespace ombrix
