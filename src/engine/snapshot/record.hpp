// The snapshot record: one state's snapshot as native values, one field per key of
// the snapshot dict, in the dict's order of meaning.
//
// Every snapshot form goes through it. The writers capture it from a live state under
// the state's lock, taking the phase detector's, the memory's and the literal cache's
// locks one at a time inside it, so that it describes one moment; `to_dict` and
// `to_bytes` then build their output from the copy with no lock held. The readers
// fill it from a snapshot dict (the bindings) or from an archive (archive.hpp), and
// the loader (load.hpp) verifies its checksum and builds a new state from it.
//
// A reader leaves out what its input lacks. Fields whose absence the loader must
// tell apart are optional; every other default below is a fresh state's value, so a
// missing key keeps the fresh value. A captured record has every optional filled,
// except the adaptive parameters when the writer was asked to leave them out.
#pragma once

#include "engine/core/adaptive.hpp"
#include "engine/core/config.hpp"
#include "engine/core/state.hpp"
#include "engine/literal_cache/cache.hpp"
#include "engine/memory/attractors.hpp"
#include "engine/memory/unit.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix {

// The configuration values a snapshot carries beside the adaptive parameters.
struct SnapshotSettings {
    std::optional<std::uint64_t> dimension;  // none: the state vector's length, else the default
    double beta_basis = QORConfig{}.beta_basis;
    double beta_max_default = QORConfig{}.beta_max_default;
    double alpha_attention_scalar = QORConfig{}.alpha_attention_scalar;
    double state_norm_setpoint = QORConfig{}.state_norm_setpoint;
    double dedup_update_threshold = QORConfig{}.dedup_update_threshold;
};

// One memory as one tier lists it: a unit that two tiers hold is written once for
// each. The loader builds one unit per id from the first entry that carries it, its
// semantic hash included.
struct SnapshotMemory {
    std::optional<std::string> id;  // none only in a dict entry without "id"
    Vector embedding;
    std::string text;
    double timestamp = 0.0;
    double importance = 1.0;
    std::uint64_t access_count = 0;
    SemanticHash semantic_hash;  // the unit's; the empty text read is the embedding's default
    double protection_score = 0.0;
    MetaMap meta;
    // "short", "medium" or "long" as written; a reader keeps any text, which the
    // loader refuses when it places the unit.
    std::string tier = "short";
};

struct SnapshotCluster {
    std::uint64_t id = 0;
    Vector centre;  // empty: none
    std::vector<std::string> member_ids;
};

// The memory's clusters and the values that travel with them.
struct SnapshotClusters {
    std::vector<SnapshotCluster> entries;  // ascending id as written; in input order as read
    std::uint64_t next_cluster_id = 0;
    Vector similarity_history;                 // oldest first
    double adaptive_threshold = kDefaultAdaptiveThreshold;
};

// The input of a load, as its budget counts it: an archive's payload, or for a dict
// the values of its memory entries' embeddings as it carries them, read or not.
struct SnapshotInput {
    std::uint64_t bytes = 0;
    const char* kind = "blob";  // what the budget's refusal calls the input
};

struct SnapshotRecord {
    std::optional<Vector> semantic_state;
    std::uint64_t interaction_count = 0;
    std::uint64_t alpha_hit_count = 0;
    std::int64_t timestamp = 0;
    Vector beta_history;  // histories oldest first
    Vector similarity_history;
    Vector norm_history;
    Vector fsm_history;
    std::vector<std::string> phase_history;
    std::string phase = "initialization";  // the phase detector's current phase
    // With the adaptive parameters go the configuration values and the tier sizes;
    // a reader fills the parameters its input lacks with the fresh ones.
    std::optional<AdaptiveParameters> adaptive_params;
    SnapshotSettings settings;
    std::array<std::optional<std::uint64_t>, 3> tier_sizes;  // short, medium, long
    std::optional<std::vector<SnapshotMemory>> memories;     // short tier, then medium, then long
    std::optional<Vector> operator_state_vector;
    std::vector<Vector> anchor_embeddings;
    std::uint64_t auto_anchor_count = 0;
    std::vector<TopicSwitchEvent> topic_switch_history;
    std::vector<NegativeAttractor> negative_attractors;  // the memory's, in stored order
    std::optional<SnapshotClusters> clusters;  // none: the snapshot predates clusters and what follows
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
    // The retrieval projection's matrices as rows: W_down `dimension` rows of 2, W_up
    // and the gradient 2 rows of `dimension`. An empty matrix keeps the fresh one.
    std::vector<Vector> projection_w_down;
    std::vector<Vector> projection_w_up;
    std::vector<Vector> projection_grad;
    bool projection_frozen = false;
    std::optional<LiteralCache> literal_cache;  // none: a fresh cache
    std::string checksum;  // extended, with adaptive parameters exactly when they are present
    // What a reader read the record from, which bounds the work of its load (the
    // checksum walk hashes no more than the load budget for that size); none for a
    // captured record.
    std::optional<SnapshotInput> input;
};

// The value of an optional field as a writer or a reader of a whole form sees it: a
// reader fills it in (making it present), a writer reads it (a capture has it; an
// absent one reads as empty).
template <class T>
T& present(std::optional<T>& field) {
    return field ? *field : field.emplace();
}
template <class T>
const T& present(const std::optional<T>& field) {
    static const T empty{};
    return field ? *field : empty;
}

struct SnapshotOptions {
    bool include_memory_text = true;  // false: every memory's text is left empty
    bool include_adaptive_params = true;
};

// Copies a state under the state's lock, taking the phase detector's, the memory's
// and the literal cache's locks one at a time inside it, checksum included. Changes
// nothing: reading the tiers is not a retrieval.
SnapshotRecord capture_snapshot(State& state, const SnapshotOptions& options);

// The checksum walks the semantic hash of every cluster member it resolves, so a long
// hash that many member ids name would cost the walk far more than a snapshot
// carries. Members resolve as the loader resolves them, to the first entry of their
// id; a default hash counts its 8 characters. Refuses, with ValueError "cluster
// members' semantic hashes would cost the checksum {} bytes, more than the {} bytes
// allowed for the {} bytes of hashes and member ids the snapshot carries", a record
// whose walk exceeds the load budget (binary.hpp) for what it carries. The writers and the
// loader check the same record, so a snapshot written is never refused for it; only
// hashes longer than a default can exceed it.
void check_cluster_hash_walk(const SnapshotRecord& record);

// "short", "medium", "long": a tier's label in snapshots.
const char* snapshot_tier_label(MemoryTier tier);
// The tier of a label, or of a tier's full name ("short_term", ...); nothing for
// any other text.
std::optional<MemoryTier> snapshot_tier_from_label(std::string_view label);

}  // namespace ombrix
