// Retrieval: every stored unit scored by its similarity to the query times its
// tier's weight (the long tier through its best clusters when it is large and
// indexed), boosted by anchors and triggers, penalised by negative attractors,
// deduplicated by text and ranked.
//
// Each stored vector is read once per query: norms are cached with the vectors, and
// the dot products of one query against many vectors advance together (dot_many),
// each sum still in index order, so every score is bit-identical to the plain
// safe-cosine formula.
#include "engine/memory/memory.hpp"

#include "engine/common/text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace ombrix {

namespace {

constexpr std::size_t kDedupKeyChars = 80;
constexpr std::size_t kBestClusters = 3;

struct Candidate {
    UnitPtr unit;
    double score;
};

// The query with its cached figures.
struct Query {
    VecView values;
    double norm;
    bool finite;
};

// Similarity of the query to each unit, in order, times `weight`, appended as
// candidates.
void score_units(const Query& q, const std::vector<const UnitPtr*>& units, double weight, std::vector<Candidate>& out) {
    std::vector<VecView> rows;
    rows.reserve(units.size());
    for (const UnitPtr* cell : units) rows.push_back((*cell)->unit.embedding);
    std::vector<double> dots(rows.size());
    dot_many(q.values, rows, dots);
    for (std::size_t k = 0; k < units.size(); ++k) {
        const Embedding& e = (*units[k])->unit.embedding;
        const double s = cosine_from_parts(dots[k], q.norm, e.norm(), kDefaultEps, q.finite && e.finite());
        out.push_back({*units[k], s * weight});
    }
}

void score_tier(const Query& q, const std::vector<UnitPtr>& tier, double weight, std::vector<Candidate>& out) {
    std::vector<const UnitPtr*> units;
    units.reserve(tier.size());
    for (const UnitPtr& cell : tier) units.push_back(&cell);
    score_units(q, units, weight, out);
}

// Descending, NaN last: a strict weak order for the stable sorts below.
bool descending_nan_last(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a > b;
}

// The long tier: through the three best clusters of the index when the best one
// reaches the fallback threshold, otherwise in full.
void score_long_tier(const MultiResolutionMemory& memory, const Query& q, std::vector<Candidate>& out) {
    const RetrievalWeights& w = memory.retrieval_weights;
    const std::vector<UnitPtr>& tier = memory.long_term;
    if (memory.cluster_index.empty() || tier.size() < memory.min_long_term_for_cluster_retrieval) {
        score_tier(q, tier, w.long_term_weight, out);
        return;
    }

    struct Ranked {
        const std::vector<std::uint64_t>* positions;
        double similarity;
    };
    std::vector<Ranked> ranked;
    for (const auto& [id, positions] : memory.cluster_index) {
        const auto found = memory.clusters.find(id);
        if (found == memory.clusters.end()) continue;  // the cluster left since the rebuild
        const Embedding& c = found->second.centroid;
        const double s =
            cosine_from_parts(dot(q.values, c), q.norm, c.norm(), kDefaultEps, q.finite && c.finite());
        ranked.push_back({&positions, s});
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const Ranked& a, const Ranked& b) { return descending_nan_last(a.similarity, b.similarity); });
    const double best = ranked.empty() ? 0.0 : ranked.front().similarity;
    if (!(best >= w.cluster_fallback_threshold)) {
        score_tier(q, tier, w.long_term_weight, out);
        return;
    }

    std::unordered_set<std::uint64_t> taken;
    std::vector<const UnitPtr*> units;
    const std::size_t take = std::min(kBestClusters, ranked.size());
    for (std::size_t k = 0; k < take; ++k) {
        for (const std::uint64_t p : *ranked[k].positions) {
            if (!taken.insert(p).second) continue;
            if (p >= tier.size()) continue;  // a stale position past the end of the tier
            units.push_back(&tier[p]);
        }
    }
    score_units(q, units, w.long_term_weight, out);
}

// Cosines of every candidate's embedding with one steering vector.
void cosines_with(VecView v, double v_norm, bool v_finite, const std::vector<VecView>& rows,
                  const std::vector<Candidate>& cands, std::vector<double>& dots, std::vector<double>& out) {
    dot_many(v, rows, dots);
    for (std::size_t k = 0; k < cands.size(); ++k) {
        const Embedding& e = cands[k].unit->unit.embedding;
        out[k] = cosine_from_parts(dots[k], e.norm(), v_norm, kDefaultEps, e.finite() && v_finite);
    }
}

// Raises `best` to `v` unless `v` is NaN.
void raise_to(double& best, double v) {
    if (v > best) best = v;
}

void apply_boosts_and_penalty(const MultiResolutionMemory& memory, std::vector<Candidate>& cands) {
    const RetrievalWeights& w = memory.retrieval_weights;
    const bool anchors = w.anchor_retrieval_boost > 0.0 && !memory.anchors.empty();
    const bool triggers = w.trigger_retrieval_boost > 0.0 && !memory.resonance_triggers.empty();
    const bool attractors = w.negative_attractor_penalty > 0.0 && !memory.negative_attractors.empty();
    if (cands.empty() || (!anchors && !triggers && !attractors)) return;

    const std::size_t n = cands.size();
    std::vector<VecView> rows;
    rows.reserve(n);
    for (const Candidate& c : cands) rows.push_back(c.unit->unit.embedding);
    std::vector<double> dots(n), cos(n);
    constexpr double kNone = -std::numeric_limits<double>::infinity();

    // Anchor term: the best anchor similarity of each candidate.
    std::vector<double> anchor_best(n, kNone);
    if (anchors) {
        for (const Embedding& a : memory.anchors) {
            cosines_with(a, a.norm(), a.finite(), rows, cands, dots, cos);
            for (std::size_t k = 0; k < n; ++k) raise_to(anchor_best[k], cos[k]);
        }
    }

    // Trigger term: the best strength × weight of each candidate.
    std::vector<double> trigger_best(n, kNone);
    if (triggers) {
        for (const StoredTrigger& st : memory.resonance_triggers) {
            const ResonanceTrigger& t = st.trigger;
            if (t.trigger_embedding) cosines_with(*t.trigger_embedding, st.norm, st.finite, rows, cands, dots, cos);
            for (std::size_t k = 0; k < n; ++k) {
                double strength = 0.0;
                if (trigger_keyword_hit(t, cands[k].unit->unit.text))
                    strength = 1.0;
                else if (t.trigger_embedding)
                    strength = trigger_strength_at(t, cos[k]);
                raise_to(trigger_best[k], strength * t.weight);
            }
        }
    }

    // Penalty: the strongest attractor the candidate reaches, scaled by its severity.
    std::vector<double> penalty(n, 0.0);
    if (attractors) {
        const double threshold = w.negative_attractor_threshold;
        const double span = std::max(1.0 - threshold, 1e-6);
        for (const StoredAttractor& sa : memory.negative_attractors) {
            cosines_with(sa.attractor.error_vector, sa.norm, sa.finite, rows, cands, dots, cos);
            for (std::size_t k = 0; k < n; ++k) {
                const double s = cos[k];
                if (!(s >= threshold)) continue;
                double r = (s - threshold) / span;
                r = r < 0.0 ? 0.0 : (r > 1.0 ? 1.0 : r);
                raise_to(penalty[k], r * sa.attractor.severity);
            }
        }
    }

    for (std::size_t k = 0; k < n; ++k) {
        double& score = cands[k].score;
        const double a = anchors ? w.anchor_retrieval_boost * std::max(0.0, anchor_best[k]) : 0.0;
        const double t = triggers ? w.trigger_retrieval_boost * std::max(0.0, trigger_best[k]) : 0.0;
        // The larger of the two; a NaN one is ignored.
        const double x = std::isnan(a) ? t : (std::isnan(t) ? a : std::max(a, t));
        if (x > 0.0) score = (x + 1.0) * score;
        const double p = penalty[k];
        if (p > 0.0) {
            const double f = 1.0 - p * w.negative_attractor_penalty;
            score = (f > 0.0 ? f : 0.0) * score;
        }
    }
}

// One entry per text key (the first 80 characters): the higher score wins, the
// earlier candidate on a tie. Entries stay in the order their keys first appeared.
std::vector<RankedMemory> deduplicate(std::vector<Candidate>& cands) {
    std::vector<RankedMemory> entries;
    std::unordered_map<std::string_view, std::size_t> by_key;
    entries.reserve(cands.size());
    by_key.reserve(cands.size());
    for (Candidate& c : cands) {
        const std::string_view key = utf8_prefix(c.unit->unit.text, kDedupKeyChars);
        const auto [it, fresh] = by_key.try_emplace(key, entries.size());
        if (fresh) {
            entries.push_back({std::move(c.unit), c.score});
        } else if (!(entries[it->second].score >= c.score)) {
            entries[it->second] = {std::move(c.unit), c.score};
        }
    }
    return entries;
}

}  // namespace

std::vector<RankedMemory> rank_memories(MultiResolutionMemory& memory, VecView query) {
    auto guard = lock_memory(memory);
    if (memory.cluster_index_dirty) rebuild_cluster_index(memory);

    const Query q{query, norm(query), all_finite(query)};
    const RetrievalWeights& w = memory.retrieval_weights;
    std::vector<Candidate> cands;
    cands.reserve(memory.short_term.size() + memory.medium_term.size() + memory.long_term.size());
    score_tier(q, memory.short_term, w.short_term_weight, cands);
    score_tier(q, memory.medium_term, w.medium_term_weight, cands);
    score_long_tier(memory, q, cands);

    apply_boosts_and_penalty(memory, cands);
    // The text keys point into the units' texts, which cannot change while the lock
    // is held (no Python code runs).
    std::vector<RankedMemory> ranked = deduplicate(cands);
    std::stable_sort(ranked.begin(), ranked.end(), [](const RankedMemory& a, const RankedMemory& b) {
        return descending_nan_last(a.score, b.score);
    });
    return ranked;
}

std::vector<UnitPtr> finish_retrieval(std::vector<UnitPtr> kept, std::uint64_t top_k) {
    if (kept.size() > top_k) kept.resize(static_cast<std::size_t>(top_k));
    // Every unit must be free for writing before any count changes, so a conflict
    // leaves all of them as they were.
    for (const UnitPtr& cell : kept) ExclusiveUse check(cell->borrow);
    for (const UnitPtr& cell : kept) {
        std::uint64_t& count = cell->unit.access_count;
        if (count != std::numeric_limits<std::uint64_t>::max()) ++count;
    }
    return kept;
}

std::vector<UnitPtr> retrieve_relevant_memories(MultiResolutionMemory& memory, VecView query, std::uint64_t top_k) {
    std::vector<RankedMemory> ranked = rank_memories(memory, query);
    std::vector<UnitPtr> kept;
    kept.reserve(std::min<std::uint64_t>(ranked.size(), top_k));
    for (RankedMemory& r : ranked) {
        if (kept.size() >= top_k) break;
        kept.push_back(std::move(r.unit));
    }
    return finish_retrieval(std::move(kept), top_k);
}

}  // namespace ombrix
