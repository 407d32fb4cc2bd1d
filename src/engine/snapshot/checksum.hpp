// The state checksum and the cluster export that every snapshot form shares.
//
// The checksum is SHA-256 over a fixed domain tag and a fixed little-endian walk of
// the values the engine's behaviour depends on most: the state vector, counters and
// histories, every memory embedding, and (extended) the clusters, the context and
// realignment state and the retrieval projection. It is a walk over the live
// records, not a hash of a written form, so every snapshot form of one state carries
// the same checksum and a correct load reproduces it exactly.
#pragma once

#include "engine/core/state.hpp"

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

// 64 lower-case hex digits. Without `include_adaptive_params` the default adaptive
// parameters stand in for the state's and the projection is left out; without
// `extended` the walk stops after the adaptive parameters. `clusters` is the
// memory's export. The caller holds the state's lock and then the memory's.
std::string snapshot_checksum(const EngineState& state, const MultiResolutionMemory& memory,
                              const ClusterExport& clusters, bool include_adaptive_params, bool extended);

// The same for a whole state, taking the state's lock and then the memory's.
std::string snapshot_checksum(State& state, bool include_adaptive_params, bool extended);

}  // namespace ombrix
