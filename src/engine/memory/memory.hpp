// The multi-resolution memory: three capacity-bounded tiers of shared memory units,
// an online grouping of every filed unit into semantic clusters, the cluster index
// that lets retrieval search a large long tier through its best clusters, and the
// log of what each add changed.
//
// Tiers, cluster member lists and every result hold UnitPtrs to the same cells, never
// copies; one unit may sit in several tiers (a promoted unit stays in the short tier)
// or twice in one. "Still in a tier" and removal from clusters compare `id` texts,
// not cells.
//
// Locking: a reachable memory lives in Locked<MultiResolutionMemory> (in a cell
// that its Python object and its state share), and every function below expects the
// caller to hold its lock, unless it takes the Locked record itself. No function
// runs Python code or builds Python objects. An add reads the unit it files under a
// shared use, and retrieval takes an exclusive use of each unit whose access count
// it raises; the stored units are otherwise read without one: no Python code runs
// while the memory reads them, so no writer can be half-way through a change.
#pragma once

#include "engine/common/history.hpp"
#include "engine/common/lock.hpp"
#include "engine/memory/attractors.hpp"
#include "engine/memory/triggers.hpp"
#include "engine/memory/unit.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ombrix {

enum class MemoryTier { Short, Medium, Long };

// "short_term", "medium_term", "long_term".
const char* tier_name(MemoryTier tier);

enum class MutationKind { Added, Evicted, Demoted, Promoted, Merged };

// "added", "evicted", "demoted", "promoted", "merged".
const char* mutation_kind_text(MutationKind kind);

struct MemoryMutation {
    std::string id;  // the unit concerned; for Merged, the new unit
    MutationKind kind;
    std::vector<std::string> sources;  // Merged only: the merged ids in long-tier order
};

// The defaults of a memory's sizes, shared by the configuration and the
// MultiResolutionMemory constructor.
inline constexpr std::uint64_t kDefaultShortTermSize = 15;
inline constexpr std::uint64_t kDefaultMediumTermSize = 50;
inline constexpr std::uint64_t kDefaultLongTermSize = 200;
inline constexpr double kDefaultCompressionRatio = 0.3;
inline constexpr double kDefaultConsolidationThreshold = 0.5;
inline constexpr std::uint64_t kDefaultKmeansMaxIter = 20;
inline constexpr double kDefaultAdaptiveThreshold = 0.7;  // the cluster-join threshold

// The retrieval settings; their defaults are the configuration's too.
struct RetrievalWeights {
    double short_term_weight = 1.0;
    double medium_term_weight = 0.95;
    double long_term_weight = 0.9;
    double cluster_fallback_threshold = 0.85;
    double anchor_retrieval_boost = 0.6;
    double trigger_retrieval_boost = 0.3;
    double negative_attractor_penalty = 0.5;
    double negative_attractor_threshold = 0.3;
};

// A semantic cluster: its members in join order and its centre. The centre is an
// Embedding so that its norm is kept with it, and it keeps the dot product with the
// memory's last clustered vector (see CentreQuery) until the centre changes.
class SemanticCluster {
public:
    std::vector<UnitPtr> members;

    const Embedding& centroid() const { return centroid_; }
    void set_centroid(Embedding centre) {
        centroid_ = std::move(centre);
        dot_epoch_ = 0;
    }

    // The centre's dot product with the query of `epoch`, when it was stored since
    // the centre last changed.
    std::optional<double> cached_dot(std::uint64_t epoch) const {
        if (epoch == 0 || dot_epoch_ != epoch) return std::nullopt;
        return dot_;
    }
    void cache_dot(std::uint64_t epoch, double dot) {
        dot_ = dot;
        dot_epoch_ = epoch;
    }

private:
    Embedding centroid_;
    double dot_ = 0.0;
    std::uint64_t dot_epoch_ = 0;  // 0: nothing cached
};

// The last vector an add compared with every cluster centre. An update retrieves
// with the very vector it just filed, so retrieval's cluster shortcut reuses those
// dot products for every centre that has not moved since (bit for bit the same sums).
struct CentreQuery {
    Vector values;
    std::uint64_t epoch = 0;  // 0: none yet
};

// A steering vector as the memory keeps it: the record and the norm and finiteness
// of its vector, computed once when it is stored.
struct StoredTrigger {
    ResonanceTrigger trigger;
    double norm = 0.0;
    bool finite = true;
};

inline constexpr std::size_t kClusterHistoryCapacity = 100;

// What a batch of adds and retrievals has changed so far (memory/savepoint.hpp).
struct MemorySavepoint;
struct SavepointDelete {
    void operator()(MemorySavepoint* saved) const noexcept;
};

struct MultiResolutionMemory {
    static constexpr const char* kLockName = "MultiResolutionMemory";

    std::vector<MemoryMutation> mutation_log;
    // Only a state's memory has a reader for its log (the update drains it); a
    // memory made on its own keeps none, so its log cannot grow without bound.
    bool keeps_mutation_log = true;
    std::vector<UnitPtr> short_term;   // oldest first
    std::vector<UnitPtr> medium_term;  // oldest first
    std::vector<UnitPtr> long_term;    // in the order adds and the last consolidation left
    SortedHistory cluster_similarity_history;
    std::vector<Embedding> anchors;
    std::vector<StoredTrigger> resonance_triggers;
    std::vector<StoredAttractor> negative_attractors;
    // Cluster id -> members and centre; every cluster has both, and no member list
    // is left empty by adds or removals.
    std::map<std::uint64_t, SemanticCluster> clusters;
    CentreQuery centre_query;
    // Cluster id -> long-tier positions, ascending, as of the last rebuild.
    std::map<std::uint64_t, std::vector<std::uint64_t>> cluster_index;
    std::uint64_t short_term_size = kDefaultShortTermSize;
    std::uint64_t medium_term_size = kDefaultMediumTermSize;
    std::uint64_t long_term_size = kDefaultLongTermSize;
    double compression_ratio = kDefaultCompressionRatio;              // kept; nothing reads it
    double consolidation_threshold = kDefaultConsolidationThreshold;  // kept; nothing reads it
    std::uint64_t kmeans_max_iter = kDefaultKmeansMaxIter;
    std::uint64_t next_cluster_id = 0;
    double adaptive_threshold = kDefaultAdaptiveThreshold;
    std::uint64_t min_long_term_for_cluster_retrieval = 20;
    RetrievalWeights retrieval_weights;
    bool use_selective_forgetting = true;
    bool cluster_index_dirty = false;
    // Open while a batch may still be undone; see memory/savepoint.hpp.
    std::unique_ptr<MemorySavepoint, SavepointDelete> savepoint;
};

// ---- forgetting -------------------------------------------------------------------

// ((0.4·clamp(importance) + 0.35·recency) + 0.25·min(access/10, 1)) + 0.2·clamp(protection),
// recency = (timestamp − min_t) / (max_t − min_t), or 1 when max_t ≤ min_t.
double memory_retention_score(const MemoryUnit& unit, double min_t, double max_t);

// The position and score of the lowest-scoring unit of a non-empty tier: the first
// strictly lower score wins, NaN never wins (a NaN first unit stays the victim).
std::pair<std::size_t, double> select_forgetting_victim(const std::vector<UnitPtr>& tier);

// The tier's list and its capacity.
std::vector<UnitPtr>& tier_list(MultiResolutionMemory& memory, MemoryTier tier);
const std::vector<UnitPtr>& tier_list(const MultiResolutionMemory& memory, MemoryTier tier);
std::uint64_t tier_capacity(const MultiResolutionMemory& memory, MemoryTier tier);

// Makes room for one unit in a tier that holds at least `capacity` units: its victim
// (lowest retention, or the oldest without selective forgetting) leaves it and is
// returned. An empty tier has nothing to give up, so a capacity of 0 acts as 1.
UnitPtr take_victim(MultiResolutionMemory& memory, std::vector<UnitPtr>& tier, std::uint64_t capacity);

// Whether any tier holds a unit with this id (short, medium, long), other than
// `except` when given.
bool unit_in_any_tier(const MultiResolutionMemory& memory, std::string_view id, const UnitPtr* except = nullptr);

// Snapshots tell units apart by id, and entries of one id are one unit listed in
// several tiers: a second unit under an id would not come back from them. Throws
// ValueError "id {} is already held by another memory unit", the id quoted.
[[noreturn]] void refuse_held_id(std::string_view id);

// Takes every member with this id out of every cluster; emptied clusters go with
// their centres. The cluster index is not touched. Lock held.
void remove_from_clusters(MultiResolutionMemory& memory, std::string_view id);

// Maps each long-tier position to the cluster whose centre is most similar, and
// clears the dirty mark.
void rebuild_cluster_index(MultiResolutionMemory& memory);

// ---- operations ------------------------------------------------------------------

// Files a unit: log "added", short tier with forgetting, promotion (with the medium
// tier's victim moving to the long tier and a consolidation when the long tier is
// at 80 % of its capacity), then online clustering. Throws what a consolidation
// throws; what the add did before stays.
void add_memory_unit(MultiResolutionMemory& memory, const UnitPtr& unit);

// A caller's unit filed by add_memory_unit, unless a tier holds another unit under
// its id: refused then as refuse_held_id says, with nothing changed. The same unit
// may be added again. (The update and batch file fresh units, unchecked.)
void add_caller_unit(MultiResolutionMemory& memory, const UnitPtr& unit);

// Spherical k-means consolidation of the long tier.
void consolidate_long_term(MultiResolutionMemory& memory);

// A memory unit and its score, as retrieval ranks them.
struct RankedMemory {
    UnitPtr unit;
    double score;
};

// Retrieval up to the filter: every candidate scored with tier weights, boosts and
// penalty, deduplicated by the first 80 characters of its text (a unit without text
// by its id) and sorted by score, highest first (rebuilding a dirty cluster index
// first).
std::vector<RankedMemory> rank_memories(MultiResolutionMemory& memory, const Embedding& query);

// The end of a retrieval: keeps the first `top_k` units and raises each one's
// access count by one (saturating). No memory lock is needed: it touches units only.
std::vector<UnitPtr> finish_retrieval(std::vector<UnitPtr> kept, std::uint64_t top_k);

// A retrieved unit and the query's safe cosine with its embedding.
struct RetrievedUnit {
    UnitPtr unit;
    double cosine;
};

// Retrieval without a filter up to the cut: the first `top_k` units of the ranking.
std::vector<RetrievedUnit> select_relevant_memories(MultiResolutionMemory& memory, const Embedding& query,
                                                    std::uint64_t top_k);

// A whole retrieval without a filter: the selection under the memory's lock, then
// the access counts with the lock released.
std::vector<RetrievedUnit> retrieve_relevant_memories(Locked<MultiResolutionMemory>& memory, const Embedding& query,
                                                      std::uint64_t top_k);

// ---- reads and steering --------------------------------------------------------

std::vector<UnitPtr> tier_units(const MultiResolutionMemory& memory, MemoryTier tier);
std::size_t tier_size(const MultiResolutionMemory& memory, MemoryTier tier);
std::size_t cluster_count(const MultiResolutionMemory& memory);
// Cluster id and members in join order, in ascending id order.
std::vector<std::pair<std::uint64_t, std::vector<UnitPtr>>> cluster_members(const MultiResolutionMemory& memory);

// Takes the whole mutation log, leaving it empty.
std::vector<MemoryMutation> take_mutation_log(MultiResolutionMemory& memory);

void memory_add_anchor(MultiResolutionMemory& memory, Vector anchor);
void memory_add_trigger(MultiResolutionMemory& memory, ResonanceTrigger trigger);
void memory_clear_triggers(MultiResolutionMemory& memory);
void memory_add_negative_attractor(MultiResolutionMemory& memory, NegativeAttractor attractor);
void memory_clear_negative_attractors(MultiResolutionMemory& memory);

// The stored form of a trigger (the snapshot loader); an attractor's is
// store_attractor (memory/attractors.hpp).
StoredTrigger store_trigger(ResonanceTrigger trigger);

}  // namespace ombrix
