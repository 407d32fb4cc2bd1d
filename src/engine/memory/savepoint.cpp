#include "engine/memory/savepoint.hpp"

#include <limits>
#include <set>
#include <type_traits>

namespace ombrix {

struct MemorySavepoint {
    // One change to a tier: a unit taken out at `pos`, or (no unit) a tier that had
    // `length` units before units were appended or it was replaced by `before`.
    struct TierChange {
        std::vector<UnitPtr>* tier;
        std::size_t pos = 0;
        UnitPtr unit;
        std::size_t length = 0;
        std::optional<std::vector<UnitPtr>> before;
    };

    std::size_t log_length = 0;
    std::size_t anchor_count = 0;
    SortedHistory cluster_similarity_history;
    double adaptive_threshold = 0.0;
    std::uint64_t next_cluster_id = 0;
    Vector centre_query;
    bool cluster_index_dirty = false;

    std::vector<TierChange> tier_changes;  // in the order made
    // Clusters as they were before their first change, and the ids of those that
    // did not exist then.
    std::map<std::uint64_t, SemanticCluster> clusters;
    std::set<std::uint64_t> opened;
    std::optional<std::map<std::uint64_t, std::vector<std::uint64_t>>> cluster_index;
};

// Restoring moves whole records back into the memory; a move that could throw would
// leave it half restored.
static_assert(std::is_nothrow_move_assignable_v<SemanticCluster>);
static_assert(std::is_nothrow_move_assignable_v<SortedHistory>);

void SavepointDelete::operator()(MemorySavepoint* saved) const noexcept { delete saved; }

namespace {

// Undoes one tier change; the later ones are undone already, so a unit taken out
// goes back into the very buffer it left, whose capacity still holds it.
void undo(MemorySavepoint::TierChange& change) noexcept {
    std::vector<UnitPtr>& tier = *change.tier;
    if (change.unit)
        tier.insert(tier.begin() + static_cast<std::ptrdiff_t>(change.pos), std::move(change.unit));
    else if (change.before)
        tier = std::move(*change.before);
    else
        tier.resize(change.length);
}

void restore_clusters(MultiResolutionMemory& memory, MemorySavepoint& saved) noexcept {
    for (std::uint64_t id : saved.opened) memory.clusters.erase(id);
    while (!saved.clusters.empty()) {
        auto node = saved.clusters.extract(saved.clusters.begin());
        const auto live = memory.clusters.find(node.key());
        if (live == memory.clusters.end())
            memory.clusters.insert(std::move(node));  // a node moves over: no allocation
        else
            live->second = std::move(node.mapped());
    }
    if (saved.cluster_index) memory.cluster_index = std::move(*saved.cluster_index);
    memory.cluster_index_dirty = saved.cluster_index_dirty;
}

}  // namespace

void open_savepoint(MultiResolutionMemory& memory) {
    memory.savepoint.reset(new MemorySavepoint{
        .log_length = memory.mutation_log.size(),
        .anchor_count = memory.anchors.size(),
        .cluster_similarity_history = memory.cluster_similarity_history,
        .adaptive_threshold = memory.adaptive_threshold,
        .next_cluster_id = memory.next_cluster_id,
        .centre_query = memory.centre_query.values,
        .cluster_index_dirty = memory.cluster_index_dirty,
    });
}

void restore_savepoint(MultiResolutionMemory& memory) noexcept {
    if (!memory.savepoint) return;
    MemorySavepoint& saved = *memory.savepoint;

    for (auto change = saved.tier_changes.rbegin(); change != saved.tier_changes.rend(); ++change) undo(*change);
    restore_clusters(memory, saved);
    // Both only grow while the savepoint is open.
    memory.mutation_log.resize(saved.log_length);
    memory.anchors.resize(saved.anchor_count);
    memory.cluster_similarity_history = std::move(saved.cluster_similarity_history);
    memory.adaptive_threshold = saved.adaptive_threshold;
    memory.next_cluster_id = saved.next_cluster_id;

    // The centres' cached dot products belong to the queries of the undone adds. A
    // fresh epoch matches none of them, so the next retrieval computes them again.
    CentreQuery& q = memory.centre_query;
    q.values = std::move(saved.centre_query);
    q.epoch = q.epoch == std::numeric_limits<std::uint64_t>::max() ? 1 : q.epoch + 1;

    memory.savepoint.reset();
}

void close_savepoint(MultiResolutionMemory& memory) noexcept { memory.savepoint.reset(); }

void keep_tier_erase(MultiResolutionMemory& memory, std::vector<UnitPtr>& tier, std::size_t pos) {
    if (memory.savepoint) memory.savepoint->tier_changes.push_back({.tier = &tier, .pos = pos, .unit = tier[pos]});
}

void keep_tier_push(MultiResolutionMemory& memory, std::vector<UnitPtr>& tier) {
    if (memory.savepoint) memory.savepoint->tier_changes.push_back({.tier = &tier, .length = tier.size()});
}

void keep_tier(MultiResolutionMemory& memory, std::vector<UnitPtr>& tier) {
    if (!memory.savepoint) return;
    // As roomy as the tier: the earlier changes are undone into the copy.
    std::vector<UnitPtr> before;
    before.reserve(tier.capacity());
    before.assign(tier.begin(), tier.end());
    memory.savepoint->tier_changes.push_back({.tier = &tier, .before = std::move(before)});
}

void keep_cluster(MultiResolutionMemory& memory, std::uint64_t id) {
    if (!memory.savepoint) return;
    MemorySavepoint& saved = *memory.savepoint;
    if (saved.clusters.contains(id) || saved.opened.contains(id)) return;
    const auto live = memory.clusters.find(id);
    if (live == memory.clusters.end())
        saved.opened.insert(id);
    else
        saved.clusters.emplace(id, live->second);
}

void keep_cluster_index(MultiResolutionMemory& memory) noexcept {
    if (!memory.savepoint || memory.savepoint->cluster_index) return;
    memory.savepoint->cluster_index.emplace(std::move(memory.cluster_index));
    memory.cluster_index.clear();
}

}  // namespace ombrix
