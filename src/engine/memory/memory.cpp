// Tiers, forgetting, promotion, online clustering and the cluster index.
#include "engine/memory/memory.hpp"

#include "engine/common/error.hpp"
#include "engine/common/numeric.hpp"
#include "engine/common/text.hpp"
#include "engine/memory/savepoint.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ombrix {

const char* tier_name(MemoryTier tier) {
    switch (tier) {
        case MemoryTier::Short: return "short_term";
        case MemoryTier::Medium: return "medium_term";
        case MemoryTier::Long: return "long_term";
    }
    return "";
}

const char* mutation_kind_text(MutationKind kind) {
    switch (kind) {
        case MutationKind::Added: return "added";
        case MutationKind::Evicted: return "evicted";
        case MutationKind::Demoted: return "demoted";
        case MutationKind::Promoted: return "promoted";
        case MutationKind::Merged: return "merged";
    }
    return "";
}

namespace {

// Appends an entry with no sources, and only while keeps_mutation_log is set, so a memory that
// keeps no log never grows one.
void log(MultiResolutionMemory& memory, MutationKind kind, const std::string& id) {
    if (memory.keeps_mutation_log) memory.mutation_log.push_back({id, kind, {}});
}

// A unit that left a tier: "demoted" while a tier still holds its id, otherwise
// "evicted", and then it also leaves every cluster.
void settle_departure(MultiResolutionMemory& memory, const UnitPtr& gone) {
    const std::string& id = gone->unit.id;
    // Ids are compared, not cells. A short-tier victim that was promoted earlier is still in the
    // medium tier, so it is logged as demoted and keeps its cluster memberships.
    if (unit_in_any_tier(memory, id)) {
        log(memory, MutationKind::Demoted, id);
    } else {
        log(memory, MutationKind::Evicted, id);
        remove_from_clusters(memory, id);
    }
}

// Appends to a tier, noted first in an open savepoint.
void push_to_tier(MultiResolutionMemory& memory, std::vector<UnitPtr>& tier, UnitPtr unit) {
    keep_tier_push(memory, tier);
    tier.push_back(std::move(unit));
}

// Cosine of a stored embedding and a centre from their cached norms; the same value
// safe_cosine gives, with eps kDefaultEps.
double cached_cosine(double dot_ab, const Embedding& a, const Embedding& b) {
    // The stored norms and finiteness flags stand in for recomputing them, so one dot product per
    // pair is the only pass over the vectors.
    return cosine_from_parts(dot_ab, a.norm(), b.norm(), kDefaultEps, a.finite() && b.finite());
}

// The quantile index of the join threshold: 0.75·(n − 1) rounded half away from
// zero, at most n − 1.
std::size_t quantile_index(std::size_t n) {
    // Example: n = 5 gives round(3.0) = 3, and n = 100 gives round(74.25) = 74. n must be at least
    // 1, since n − 1 would wrap at 0; the one caller passes only n > 4.
    const double i = std::round(0.75 * static_cast<double>(n - 1));
    const auto k = static_cast<std::size_t>(i);
    return std::min(k, n - 1);
}

// Picks the most similar centre, records that similarity, updates the adaptive threshold, and then
// either joins that cluster or opens a new one, trimming the cluster count to the sum of the tier
// capacities.
void cluster_new_unit(MultiResolutionMemory& memory, const UnitPtr& cell) {
    const Embedding& e = cell->unit.embedding;

    // The best cluster: the largest finite, positive similarity; ties keep the
    // smaller id (the map iterates ids in ascending order).
    std::vector<VecView> centres;
    std::vector<std::pair<std::uint64_t, SemanticCluster*>> by_pos;
    centres.reserve(memory.clusters.size());
    by_pos.reserve(memory.clusters.size());
    for (auto& [id, cluster] : memory.clusters) {
        centres.push_back(cluster.centroid());
        by_pos.emplace_back(id, &cluster);
    }
    std::vector<double> dots(centres.size());
    // Every centre's dot product with the unit comes from one dot_many pass, in the map's
    // ascending id order.
    dot_many(e, centres, dots);
    CentreQuery& q = memory.centre_query;
    q.values = e.values();
    // The epoch skips 0 when it wraps, because a cluster treats dot epoch 0 as nothing cached.
    q.epoch = q.epoch == std::numeric_limits<std::uint64_t>::max() ? 1 : q.epoch + 1;
    const std::pair<std::uint64_t, SemanticCluster*>* best = nullptr;
    double u = 0.0;
    for (std::size_t k = 0; k < centres.size(); ++k) {
        SemanticCluster& cluster = *by_pos[k].second;
        // The dot is stored under this epoch so that centre_dots in retrieval can reuse it when
        // the next query is this same vector.
        cluster.cache_dot(q.epoch, dots[k]);
        const double s = cached_cosine(dots[k], e, cluster.centroid());
        // Strict > keeps the earlier, smaller id on a tie; NaN, zero and negative similarities
        // never become best.
        if (std::isfinite(s) && s > 0.0 && (!best || s > u)) {
            best = &by_pos[k];
            u = s;
        }
    }

    // History and the adaptive join threshold.
    if (best) memory.cluster_similarity_history.push(kClusterHistoryCapacity, u);
    double threshold = memory.adaptive_threshold;
    const std::size_t n = memory.cluster_similarity_history.size();
    if (n > 4) {
        // Example: a sorted history of 0.2, 0.4, 0.5, 0.8, 0.95 (n = 5) takes index 3, giving 0.8
        // as the threshold. With 4 or fewer entries, the stored threshold stays as it was.
        const double q = memory.cluster_similarity_history.sorted()[quantile_index(n)];
        // min(0.9, max(0.3, q)); a NaN quantile (only from a loaded history) gives 0.3.
        threshold = q > 0.3 ? q : 0.3;
        threshold = threshold < 0.9 ? threshold : 0.9;
        memory.adaptive_threshold = threshold;
    }

    // Join, moving the centre a tenth of the way toward the unit.
    if (best && u > threshold) {
        // The savepoint notes the cluster before anything in it changes.
        keep_cluster(memory, best->first);
        SemanticCluster& joined = *best->second;
        // A cluster without members keeps its centre. The new one is made before the
        // cluster changes, so that a failed allocation leaves the cluster whole.
        std::optional<Vector> centre;
        if (!joined.members.empty()) {
            Vector& c = centre.emplace(joined.centroid().values());
            const std::size_t m = std::min(c.size(), e.size());
            // Only the shared leading components are blended; any extra centre components stay.
            // Example: c = 1, e = 0 gives 0.9 before normalising.
            for (std::size_t i = 0; i < m; ++i) c[i] = 0.9 * c[i] + 0.1 * e[i];
            const double len = norm(c);
            // A blend of length at most kDefaultEps is kept unnormalised rather than divided by a
            // near-zero length.
            if (len > kDefaultEps)
                for (double& x : c) x /= len;
        }
        joined.members.push_back(cell);
        if (centre) joined.set_centroid(std::move(*centre));
        return;
    }

    // Open a new cluster, then keep the count within the sum of the capacities.
    const std::uint64_t id = memory.next_cluster_id;
    keep_cluster(memory, id);
    SemanticCluster opened;
    opened.members.assign(1, cell);
    opened.set_centroid(e);
    memory.clusters.insert_or_assign(id, std::move(opened));
    // The id counter saturates instead of wrapping, so an id is not reused by wrapping past zero.
    saturating_increment(memory.next_cluster_id);

    // With the defaults, cap = 15 + 50 + 200 = 265, saturating rather than wrapping on huge sizes.
    const std::uint64_t cap = saturating_add(saturating_add(memory.short_term_size, memory.medium_term_size),
                                             memory.long_term_size);
    if (memory.clusters.size() > cap) {
        std::vector<std::pair<std::size_t, std::uint64_t>> order;  // (member count, id)
        order.reserve(memory.clusters.size());
        for (const auto& [cid, cluster] : memory.clusters) order.emplace_back(cluster.members.size(), cid);
        // The sort is by (member count, id), so the smallest clusters go first and ties drop the
        // smaller id. The new single-member cluster is itself dropped when every other cluster has
        // two or more members.
        std::sort(order.begin(), order.end());
        const std::size_t excess = memory.clusters.size() - static_cast<std::size_t>(cap);
        for (std::size_t k = 0; k < excess; ++k) {
            keep_cluster(memory, order[k].second);
            // The cluster index may still name an erased id; add_long_tier skips ids no longer in
            // clusters.
            memory.clusters.erase(order[k].second);
        }
    }
}

}  // namespace

std::vector<UnitPtr>& tier_list(MultiResolutionMemory& memory, MemoryTier tier) {
    switch (tier) {
        case MemoryTier::Short: return memory.short_term;
        case MemoryTier::Medium: return memory.medium_term;
        // Long breaks out of the switch, so it and any value outside the three enumerators return
        // long_term.
        case MemoryTier::Long: break;
    }
    return memory.long_term;
}

const std::vector<UnitPtr>& tier_list(const MultiResolutionMemory& memory, MemoryTier tier) {
    // Reuses the non-const overload and hands the list back as a const reference.
    return tier_list(const_cast<MultiResolutionMemory&>(memory), tier);
}

std::uint64_t tier_capacity(const MultiResolutionMemory& memory, MemoryTier tier) {
    switch (tier) {
        case MemoryTier::Short: return memory.short_term_size;
        case MemoryTier::Medium: return memory.medium_term_size;
        case MemoryTier::Long: break;
    }
    return memory.long_term_size;
}

UnitPtr take_victim(MultiResolutionMemory& memory, std::vector<UnitPtr>& tier, std::uint64_t capacity) {
    // Example: capacity 15 with 15 units yields a victim, so the push that follows leaves 15. A
    // tier below capacity gives nullptr.
    if (tier.empty() || tier.size() < capacity) return nullptr;
    // Without selective forgetting, position 0 is the oldest, since tiers are appended at the end.
    const std::size_t pos = memory.use_selective_forgetting ? select_forgetting_victim(tier).first : 0;
    // The savepoint is noted while the unit is still at pos, before it is moved out and erased.
    keep_tier_erase(memory, tier, pos);
    UnitPtr victim = std::move(tier[pos]);
    tier.erase(tier.begin() + static_cast<std::ptrdiff_t>(pos));
    return victim;
}

double memory_retention_score(const MemoryUnit& unit, double min_t, double max_t) {
    // Example: min_t 10, max_t 20, timestamp 15 gives 0.5. A single unit, or bounds left at
    // ±infinity because every timestamp is NaN, gives recency 1.
    const double recency = max_t > min_t ? (unit.timestamp - min_t) / (max_t - min_t) : 1.0;
    const double importance = 0.4 * clamp01(unit.importance);
    const double access = 0.25 * std::min(static_cast<double>(unit.access_count) / 10.0, 1.0);
    const double protection = 0.2 * clamp01(unit.protection_score);
    // Example: importance 0.5 (0.2), recency 0.5 (0.175), 5 accesses (0.125) and protection 0 give
    // 0.5.
    return ((importance + 0.35 * recency) + access) + protection;
}

std::pair<std::size_t, double> select_forgetting_victim(const std::vector<UnitPtr>& tier) {
    double min_t = std::numeric_limits<double>::infinity();
    double max_t = -std::numeric_limits<double>::infinity();
    for (const UnitPtr& cell : tier) {
        const double t = cell->unit.timestamp;
        // NaN timestamps stay out of the bounds, but their own recency, and so their score, is
        // NaN, which never compares lower.
        if (std::isnan(t)) continue;
        min_t = std::min(min_t, t);
        max_t = std::max(max_t, t);
    }
    std::size_t pos = 0;
    // Reads tier[0], so the tier must be non-empty; take_victim checks that first.
    double lowest = memory_retention_score(tier[0]->unit, min_t, max_t);
    for (std::size_t i = 1; i < tier.size(); ++i) {
        const double s = memory_retention_score(tier[i]->unit, min_t, max_t);
        if (s < lowest) {
            lowest = s;
            pos = i;
        }
    }
    return {pos, lowest};
}

bool unit_in_any_tier(const MultiResolutionMemory& memory, std::string_view id, const UnitPtr* except) {
    for (const auto* tier : {&memory.short_term, &memory.medium_term, &memory.long_term})
        for (const UnitPtr& cell : *tier)
            if (cell->unit.id == id && (!except || cell != *except)) return true;
    return false;
}

void refuse_held_id(std::string_view id) {
    throw Failure::value("id " + quote(id) + " is already held by another memory unit");
}

void remove_from_clusters(MultiResolutionMemory& memory, std::string_view id) {
    const auto has_id = [&](const UnitPtr& cell) { return cell->unit.id == id; };
    for (auto it = memory.clusters.begin(); it != memory.clusters.end();) {
        auto& members = it->second.members;
        // Clusters without the id are skipped before keep_cluster, so the savepoint notes only
        // clusters that change.
        if (std::none_of(members.begin(), members.end(), has_id)) {
            ++it;
            continue;
        }
        keep_cluster(memory, it->first);
        std::erase_if(members, has_id);
        // An emptied cluster is erased, which keeps the rule that no member list is empty.
        it = members.empty() ? memory.clusters.erase(it) : std::next(it);
    }
}

void rebuild_cluster_index(MultiResolutionMemory& memory) {
    keep_cluster_index(memory);
    memory.cluster_index.clear();
    // The dirty mark is cleared and the old index dropped even when the early return leaves the
    // index empty.
    memory.cluster_index_dirty = false;
    if (memory.clusters.empty() || memory.long_term.empty()) return;

    const std::size_t n = memory.long_term.size();
    std::vector<VecView> points;
    points.reserve(n);
    // The views point into the long-tier embeddings and are only used before this function
    // returns.
    for (const UnitPtr& cell : memory.long_term) points.push_back(cell->unit.embedding);

    // best[p]: the most similar centre so far (largest finite similarity, negative
    // values included); centres come in ascending id order, so ties keep the smaller id.
    std::vector<double> best_sim(n, 0.0);
    std::vector<const std::uint64_t*> best_id(n, nullptr);
    std::vector<double> dots(n);
    for (const auto& [id, cluster] : memory.clusters) {
        dot_many(cluster.centroid(), points, dots);
        for (std::size_t p = 0; p < n; ++p) {
            const double s = cached_cosine(dots[p], memory.long_term[p]->unit.embedding, cluster.centroid());
            // Unlike joining, negative similarities count here. A unit whose similarity is NaN for
            // every centre gets no index entry.
            if (std::isfinite(s) && (!best_id[p] || s > best_sim[p])) {
                best_sim[p] = s;
                // Map keys do not move while no insertions happen, so pointing at the key stays
                // valid through the loop.
                best_id[p] = &id;
            }
        }
    }
    for (std::size_t p = 0; p < n; ++p)
        if (best_id[p]) memory.cluster_index[*best_id[p]].push_back(p);
}

void add_memory_unit(MultiResolutionMemory& memory, const UnitPtr& unit) {
    // The caller's unit is read under a shared use for the whole add.
    SharedUse reading(unit->borrow);

    log(memory, MutationKind::Added, unit->unit.id);

    // Short tier.
    UnitPtr short_victim = take_victim(memory, memory.short_term, memory.short_term_size);
    push_to_tier(memory, memory.short_term, unit);
    if (short_victim) settle_departure(memory, short_victim);

    // Promotion.
    if (unit->unit.importance > 0.65 || unit->unit.access_count > 3) {
        UnitPtr medium_victim = take_victim(memory, memory.medium_term, memory.medium_term_size);
        // The long tier changes only when the medium tier is full and gives up a victim.
        if (medium_victim) {
            log(memory, MutationKind::Promoted, medium_victim->unit.id);
            UnitPtr long_victim = take_victim(memory, memory.long_term, memory.long_term_size);
            push_to_tier(memory, memory.long_term, std::move(medium_victim));
            if (long_victim) settle_departure(memory, long_victim);
            // floor(0.8 × capacity), computed in double precision.
            const auto threshold =
                static_cast<std::uint64_t>(0.8 * static_cast<double>(memory.long_term_size));
            if (memory.long_term.size() >= threshold) consolidate_long_term(memory);
        }
        // The unit stays in the short tier as well; the medium tier now holds a second entry of
        // it.
        push_to_tier(memory, memory.medium_term, unit);
        log(memory, MutationKind::Promoted, unit->unit.id);
    }

    // Clustering runs for every add, promoted or not.
    cluster_new_unit(memory, unit);
}

void add_caller_unit(MultiResolutionMemory& memory, const UnitPtr& unit) {
    // Ids never change, so the unit is read without its borrow.
    if (unit_in_any_tier(memory, unit->unit.id, &unit)) refuse_held_id(unit->unit.id);
    add_memory_unit(memory, unit);
}

std::vector<UnitPtr> tier_units(const MultiResolutionMemory& memory, MemoryTier tier) {
    // Copies the pointers; the units themselves are shared.
    return tier_list(memory, tier);
}

std::size_t tier_size(const MultiResolutionMemory& memory, MemoryTier tier) {
    return tier_list(memory, tier).size();
}

std::size_t cluster_count(const MultiResolutionMemory& memory) {
    return memory.clusters.size();
}

std::vector<std::pair<std::uint64_t, std::vector<UnitPtr>>> cluster_members(const MultiResolutionMemory& memory) {
    std::vector<std::pair<std::uint64_t, std::vector<UnitPtr>>> out;
    out.reserve(memory.clusters.size());
    for (const auto& [id, cluster] : memory.clusters) out.emplace_back(id, cluster.members);
    return out;
}

std::vector<MemoryMutation> take_mutation_log(MultiResolutionMemory& memory) {
    return std::exchange(memory.mutation_log, {});
}

StoredTrigger store_trigger(ResonanceTrigger trigger) {
    StoredTrigger stored{std::move(trigger)};
    // Without an embedding, the defaults stay: norm 0 and finite true.
    if (stored.trigger.trigger_embedding) {
        stored.norm = norm(*stored.trigger.trigger_embedding);
        stored.finite = all_finite(*stored.trigger.trigger_embedding);
    }
    return stored;
}

void memory_add_anchor(MultiResolutionMemory& memory, Vector anchor) {
    // Wrapping the anchor as an Embedding lets retrieval read its norm and finiteness from the
    // stored anchor.
    Embedding stored(std::move(anchor));
    memory.anchors.push_back(std::move(stored));
}

void memory_add_trigger(MultiResolutionMemory& memory, ResonanceTrigger trigger) {
    StoredTrigger stored = store_trigger(std::move(trigger));
    memory.resonance_triggers.push_back(std::move(stored));
}

void memory_clear_triggers(MultiResolutionMemory& memory) {
    memory.resonance_triggers.clear();
}

void memory_add_negative_attractor(MultiResolutionMemory& memory, NegativeAttractor attractor) {
    StoredAttractor stored = store_attractor(std::move(attractor));
    memory.negative_attractors.push_back(std::move(stored));
}

void memory_clear_negative_attractors(MultiResolutionMemory& memory) {
    memory.negative_attractors.clear();
}

}  // namespace ombrix
