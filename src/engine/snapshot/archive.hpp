// The archive inside a binary snapshot: one snapshot record as a position-independent
// byte image.
//
// Every part of variable length (a vector, a text longer than 8 bytes, a list of
// records) lies in a block of its own before the record that refers to it, reached
// through a signed 32-bit offset from the referring field; the root record takes the
// last bytes of the payload. Blocks come in depth-first order of the fields that refer
// to them, so a reader checks the whole payload in one pass with a shrinking window
// of positions, never reading a block twice, and only then copies it out.
//
// - RelVec (8 bytes): offset (i32) from the field to the first element, count (u32).
// - RelString (8 bytes): inline when its first byte is not 0x80..0xBF (the text's
//   bytes, 0xFF-filled to 8); out of line otherwise: a u32 length word with the tag
//   bits 10 in bits 7..6 and an i32 offset to the bytes. Texts are valid UTF-8.
// - RelOption: a tag byte (0 or 1), padding to the value's alignment, the value.
// - Numbers little-endian, bools one byte 0 or 1, padding zero and never read.
//
// Two root layouts exist: the current one (432 bytes) and the old one (240 bytes),
// which lacks everything from the cluster list on; `upgrade_snapshot_dto` fills the
// missing fields with a fresh state's values.
#pragma once

#include "engine/common/vector.hpp"
#include "engine/core/state.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ombrix {

// The adaptive parameters and the configuration values written with them.
struct ParamsDto {
    double beta_max = 0.0;
    double decay_rate = 0.0;
    double reinforcement_threshold = 0.0;
    double diversity_penalty = 0.0;
    double learning_rate = 0.0;
    std::uint64_t dimension = 0;
    double beta_basis = 0.0;
    double beta_max_default = 0.0;
    double alpha_attention_scalar = 0.0;
    double state_norm_setpoint = 0.0;
    double dedup_update_threshold = 0.0;
};

// One memory as one tier lists it.
struct MemoryDto {
    std::string id;
    Vector embedding;  // empty in an entry whose id an earlier entry carries (compacted)
    std::string text;
    double timestamp = 0.0;
    double importance = 0.0;
    std::uint64_t access_count = 0;
    std::string semantic_hash;
    double protection_score = 0.0;
    std::string meta;  // the meta map as the text of a JSON object
    std::string tier;  // "short", "medium" or "long"
};

struct ClusterDto {
    std::uint64_t cluster_id = 0;
    Vector center;  // empty when derivable from the first member (compacted) or absent
    std::vector<std::string> member_ids;
};

// One topic switch: the state's own event record.
using TopicSwitchDto = TopicSwitchEvent;

struct NegativeAttractorDto {
    Vector error_vector;
    std::string description;
    std::string source;
    double severity = 0.0;
};

// The fields both layouts share, in their order.
struct SnapshotDtoCommon {
    Vector semantic_state;
    std::uint64_t interaction_count = 0;
    std::uint64_t alpha_hit_count = 0;
    std::int64_t timestamp = 0;
    Vector beta_history;
    Vector similarity_history;
    Vector norm_history;
    Vector fsm_history;
    std::vector<std::string> phase_history;
    std::string phase;
    std::optional<ParamsDto> params;
    std::vector<MemoryDto> memories;  // short tier, then medium, then long
    Vector operator_state_vector;
    std::vector<Vector> anchor_embeddings;
    std::uint64_t auto_anchor_count = 0;
    std::vector<TopicSwitchDto> topic_switch_history;
    std::vector<NegativeAttractorDto> negative_attractors;
    std::string literal_cache;  // JSON text of the literal cache's dict
};

// The old layout's root (versions 3 and 4).
struct SnapshotDtoV1 : SnapshotDtoCommon {
    std::string checksum;
};

// The current layout's root (versions 5 to 10).
struct SnapshotDto : SnapshotDtoCommon {
    std::vector<std::uint8_t> reserved_bytes;  // written empty, ignored on reading
    std::vector<ClusterDto> clusters;          // ascending cluster id
    std::uint64_t next_cluster_id = 0;
    Vector mrm_similarity_history;
    double mrm_adaptive_threshold = 0.0;
    std::vector<Vector> context_embeddings;  // an entry may be a reference (compacted)
    double last_context_entropy = 0.0;
    Vector prev_input_embedding;  // empty: none; may be a reference (compacted)
    double topic_switch_magnitude = 0.0;
    double prev_similarity = 0.0;
    Vector consec_sim_history;
    std::uint64_t realignment_remaining = 0;
    Vector realignment_step;  // empty: none
    bool pending_trigger_reset = false;
    std::vector<Vector> system_vector_history;
    std::vector<Vector> projection_w_down;  // matrix rows
    std::vector<Vector> projection_w_up;
    std::vector<Vector> projection_grad;
    bool projection_frozen = false;
    std::optional<std::uint64_t> short_term_size;
    std::optional<std::uint64_t> medium_term_size;
    std::optional<std::uint64_t> long_term_size;
    std::string checksum;
};

inline constexpr std::size_t kSnapshotRootSize = 432;
inline constexpr std::size_t kSnapshotRootSizeV1 = 240;

// The archive of a record in the current layout. Throws Failure::value "snapshot
// archive encode failed: ..." when an offset does not fit in 32 signed bits, a
// count in 32 unsigned bits or a text's length below 2^30.
std::string write_snapshot_archive(const SnapshotDto& record);

// Checks a whole payload, then copies it out; nothing when any check fails.
std::optional<SnapshotDto> check_archived_snapshot(std::span<const std::uint8_t> payload);
std::optional<SnapshotDtoV1> read_archived_snapshot_v1(std::span<const std::uint8_t> payload);

// An old-layout record with the fields it lacks set as a fresh state has them.
SnapshotDto upgrade_snapshot_dto(SnapshotDtoV1 old);

}  // namespace ombrix
