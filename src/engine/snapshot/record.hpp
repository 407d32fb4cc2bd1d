// A state as a snapshot writes it: every value, copied out of the live state under
// its locks, so that the writers build their output (Python objects, archive bytes)
// with no lock held and still describe one moment of the state, checksum included.
#pragma once

#include "engine/core/state.hpp"
#include "engine/snapshot/checksum.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix {

// The adaptive parameters and the configuration values that travel with them.
struct SnapshotParameters {
    AdaptiveParameters adaptive;
    std::uint64_t dimension = 0;
    double beta_basis = 0.0;
    double beta_max_default = 0.0;
    double alpha_attention_scalar = 0.0;
    double state_norm_setpoint = 0.0;
    double dedup_update_threshold = 0.0;
};

// One unit as one tier lists it: a unit that two tiers hold appears once for each.
struct SnapshotMemory {
    MemoryUnit unit;
    MemoryTier tier;
};

struct SnapshotRecord {
    Vector semantic_state;
    std::uint64_t interaction_count = 0;
    std::uint64_t alpha_hit_count = 0;
    std::int64_t timestamp = 0;
    Vector beta_history;  // histories oldest first
    Vector similarity_history;
    Vector norm_history;
    Vector fsm_history;
    std::vector<std::string> phase_history;
    std::string phase;  // the phase detector's current phase
    std::optional<SnapshotParameters> parameters;  // with include_adaptive_params only
    std::array<std::uint64_t, 3> tier_capacities{};  // short, medium, long
    std::vector<SnapshotMemory> memories;            // short tier, then medium, then long
    Vector operator_state_vector;
    std::vector<Vector> anchor_embeddings;
    std::uint64_t auto_anchor_count = 0;
    std::vector<TopicSwitchEvent> topic_switch_history;
    std::vector<NegativeAttractor> negative_attractors;  // the memory's, in stored order
    ClusterExport clusters;
    std::vector<Vector> context_embeddings;
    double last_context_entropy = 0.0;
    Vector prev_input_embedding;  // empty when there is none
    double topic_switch_magnitude = 0.0;
    double prev_similarity = 0.0;
    Vector consec_sim_history;
    std::uint64_t realignment_remaining = 0;
    Vector realignment_step;  // empty when there is none
    bool pending_trigger_reset = false;
    std::vector<Vector> system_vector_history;
    // The projection's matrices as stored, row-major: W_down has `dimension` rows of
    // `kRank` values, W_up and the gradient `kRank` rows of `dimension` values.
    std::uint64_t projection_dimension = 0;
    Vector projection_w_down;
    Vector projection_w_up;
    Vector projection_grad;
    bool projection_frozen = false;
    LiteralCache literal_cache;
    std::string checksum;  // extended, with the record's include_adaptive_params
};

struct SnapshotOptions {
    bool include_memory_text = true;  // false: every memory's text is left empty
    bool include_adaptive_params = true;
};

// Copies a state under the state's lock, taking the phase detector's, the memory's
// and the literal cache's locks one at a time inside it. Changes nothing: reading
// the tiers is not a retrieval.
SnapshotRecord capture_snapshot(State& state, const SnapshotOptions& options);

// "short", "medium", "long": a tier's label in snapshots.
const char* snapshot_tier_label(MemoryTier tier);
// The tier of a label, or of a tier's full name ("short_term", ...); nothing for
// any other text.
std::optional<MemoryTier> snapshot_tier_from_label(std::string_view label);

}  // namespace ombrix
