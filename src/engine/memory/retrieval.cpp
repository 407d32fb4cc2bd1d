// Retrieval: every stored unit scored by its similarity to the query times its
// tier's weight (the long tier through its best clusters when it is large and
// indexed), boosted by anchors and triggers, penalised by negative attractors,
// deduplicated by text (or by id, for units without text) and ranked.
//
// Each stored vector is read once per query: norms are cached with the vectors, and
// the dot products of one query against all candidates advance together (dot_many),
// each sum still in index order, so every score is bit-identical to the plain
// safe-cosine formula. While the lock is held, candidates point into the tiers;
// only the units handed out are shared (a UnitPtr copy each).
#include "engine/memory/memory.hpp"

#include "engine/common/numeric.hpp"
#include "engine/common/text.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>

namespace ombrix {

namespace {

constexpr std::size_t kDedupKeyChars = 80;
constexpr std::size_t kBestClusters = 3;

struct Candidate {
    const UnitPtr* unit;  // into a tier; valid while the lock is held
    double score;
    double cosine = 0.0;  // the query's safe cosine with the unit's embedding
};

const MemoryUnit& unit_of(const Candidate& c) { return (*c.unit)->unit; }

// Candidates in order: short tier, medium tier, long tier (or the members of its
// best clusters), each with its tier's weight as a provisional score.
class CandidateList {
public:
    void add_tier(const std::vector<UnitPtr>& tier, double weight) {
        for (const UnitPtr& cell : tier) add(&cell, weight);
    }
    void add(const UnitPtr* cell, double weight) { cands_.push_back({cell, weight}); }
    std::vector<Candidate>& items() { return cands_; }

private:
    std::vector<Candidate> cands_;
};

// The dot products of the query with the given centres: the ones the last add left
// for this very query are reused, the others computed together.
std::vector<double> centre_dots(const MultiResolutionMemory& memory, const Embedding& query,
                                std::span<const SemanticCluster* const> centres) {
    const CentreQuery& last = memory.centre_query;
    const bool same_query = last.epoch != 0 && last.values.size() == query.size() &&
                            std::memcmp(last.values.data(), query.data(), query.size() * sizeof(double)) == 0;
    std::vector<double> dots(centres.size());
    std::vector<VecView> rows;
    std::vector<std::size_t> missing;
    for (std::size_t k = 0; k < centres.size(); ++k) {
        const std::optional<double> cached = same_query ? centres[k]->cached_dot(last.epoch) : std::nullopt;
        if (cached) {
            dots[k] = *cached;
        } else {
            rows.push_back(centres[k]->centroid());
            missing.push_back(k);
        }
    }
    std::vector<double> computed(rows.size());
    dot_many(query, rows, computed);
    for (std::size_t j = 0; j < missing.size(); ++j) dots[missing[j]] = computed[j];
    return dots;
}

// The long tier: through the three best clusters of the index when the best one
// reaches the fallback threshold, otherwise in full.
void add_long_tier(const MultiResolutionMemory& memory, const Embedding& query, CandidateList& out) {
    const RetrievalWeights& w = memory.retrieval_weights;
    const std::vector<UnitPtr>& tier = memory.long_term;
    if (memory.cluster_index.empty() || tier.size() < memory.min_long_term_for_cluster_retrieval) {
        out.add_tier(tier, w.long_term_weight);
        return;
    }

    std::vector<const std::vector<std::uint64_t>*> positions;
    std::vector<const SemanticCluster*> centres;
    for (const auto& [id, members] : memory.cluster_index) {
        const auto found = memory.clusters.find(id);
        if (found == memory.clusters.end()) continue;  // the cluster left since the rebuild
        positions.push_back(&members);
        centres.push_back(&found->second);
    }
    const std::vector<double> dots = centre_dots(memory, query, centres);
    std::vector<double> similarity(centres.size());
    double best = 0.0;
    bool have_best = false;
    for (std::size_t k = 0; k < centres.size(); ++k) {
        const Embedding& c = centres[k]->centroid();
        similarity[k] = cosine_from_parts(dots[k], query.norm(), c.norm(), kDefaultEps, query.finite() && c.finite());
        if (!have_best || descending_nan_last(similarity[k], best)) {
            best = similarity[k];
            have_best = true;
        }
    }
    if (!(best >= w.cluster_fallback_threshold)) {
        out.add_tier(tier, w.long_term_weight);
        return;
    }

    // The best three in the stable descending order: ties keep index order.
    std::vector<std::size_t> order(centres.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    const std::size_t take = std::min(kBestClusters, order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(take), order.end(),
                      [&](std::size_t a, std::size_t b) {
                          if (descending_nan_last(similarity[a], similarity[b])) return true;
                          if (descending_nan_last(similarity[b], similarity[a])) return false;
                          return a < b;
                      });
    std::vector<bool> taken(tier.size(), false);  // positions past the end are never in range
    for (std::size_t k = 0; k < take; ++k) {
        for (const std::uint64_t p : *positions[order[k]]) {
            if (p >= tier.size()) continue;  // a stale position past the end of the tier
            if (taken[p]) continue;
            taken[p] = true;
            out.add(&tier[p], w.long_term_weight);
        }
    }
}

// Cosines of every candidate's embedding with one steering vector.
void cosines_with(VecView v, double v_norm, bool v_finite, const std::vector<VecView>& rows,
                  const std::vector<Candidate>& cands, std::vector<double>& dots, std::vector<double>& out) {
    dot_many(v, rows, dots);
    for (std::size_t k = 0; k < cands.size(); ++k) {
        const Embedding& e = unit_of(cands[k]).embedding;
        out[k] = cosine_from_parts(dots[k], e.norm(), v_norm, kDefaultEps, e.finite() && v_finite);
    }
}

// Raises `best` to `v` unless `v` is NaN.
void raise_to(double& best, double v) {
    if (v > best) best = v;
}

void apply_boosts_and_penalty(const MultiResolutionMemory& memory, const std::vector<VecView>& rows,
                              std::vector<Candidate>& cands) {
    const RetrievalWeights& w = memory.retrieval_weights;
    const bool anchors = w.anchor_retrieval_boost > 0.0 && !memory.anchors.empty();
    const bool triggers = w.trigger_retrieval_boost > 0.0 && !memory.resonance_triggers.empty();
    const bool attractors = w.negative_attractor_penalty > 0.0 && !memory.negative_attractors.empty();
    if (cands.empty() || (!anchors && !triggers && !attractors)) return;

    const std::size_t n = cands.size();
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
                if (trigger_keyword_hit(t, unit_of(cands[k]).text))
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

// The first 80 characters of a text. A text of at most 80 bytes is its own key, and
// so are the first 80 bytes of a text that begins with 80 ASCII characters.
std::string_view dedup_key(std::string_view text) {
    if (text.size() <= kDedupKeyChars) return text;
    std::uint64_t high = 0;
    for (std::size_t i = 0; i < kDedupKeyChars; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        high |= word;
    }
    if ((high & 0x8080808080808080ULL) == 0) return text.substr(0, kDedupKeyChars);
    return utf8_prefix(text, kDedupKeyChars);
}

// One entry per key: the higher score wins, the earlier candidate on a tie. Entries
// stay in the order their keys first appeared. A unit's key is the start of its
// text, or its id when it has no text, so text-less units stay apart (as a reload
// without memory texts leaves every unit) while one unit in two tiers counts once.
// The keys point into the units, which cannot change while the lock is held (no
// Python code runs).
std::vector<Candidate> deduplicate(const std::vector<Candidate>& cands) {
    std::size_t cap = 16;
    while (cap < 2 * cands.size()) cap *= 2;
    struct Slot {
        std::string_view key;
        std::size_t entry;  // index into `entries` + 1; 0 for an empty slot
    };
    std::vector<Slot> table(cap, Slot{{}, 0});
    std::vector<Candidate> entries;
    entries.reserve(cands.size());
    for (const Candidate& c : cands) {
        const MemoryUnit& u = unit_of(c);
        const bool by_id = u.text.empty();
        const std::string_view key = by_id ? std::string_view(u.id) : dedup_key(u.text);
        // An id and a text of the same characters are different keys; which kind a
        // slot holds is read from its entry, and only when the characters agree.
        const auto same = [&](const Slot& s) {
            return s.key == key && unit_of(entries[s.entry - 1]).text.empty() == by_id;
        };
        std::size_t i = std::hash<std::string_view>{}(key) & (cap - 1);
        while (table[i].entry != 0 && !same(table[i])) i = (i + 1) & (cap - 1);
        if (table[i].entry == 0) {
            table[i] = {key, entries.size() + 1};
            entries.push_back(c);
        } else {
            Candidate& kept = entries[table[i].entry - 1];
            if (!(kept.score >= c.score)) kept = c;
        }
    }
    return entries;
}

// Scores every candidate and deduplicates them, under the lock held by the caller.
std::vector<Candidate> score_candidates(MultiResolutionMemory& memory, const Embedding& query) {
    if (memory.cluster_index_dirty) rebuild_cluster_index(memory);

    const RetrievalWeights& w = memory.retrieval_weights;
    CandidateList list;
    list.items().reserve(memory.short_term.size() + memory.medium_term.size() + memory.long_term.size());
    list.add_tier(memory.short_term, w.short_term_weight);
    list.add_tier(memory.medium_term, w.medium_term_weight);
    add_long_tier(memory, query, list);
    std::vector<Candidate>& cands = list.items();

    std::vector<VecView> rows;
    rows.reserve(cands.size());
    for (const Candidate& c : cands) rows.push_back(unit_of(c).embedding);
    std::vector<double> dots(rows.size());
    dot_many(query, rows, dots);
    for (std::size_t k = 0; k < cands.size(); ++k) {
        const Embedding& e = unit_of(cands[k]).embedding;
        cands[k].cosine =
            cosine_from_parts(dots[k], query.norm(), e.norm(), kDefaultEps, query.finite() && e.finite());
        cands[k].score = cands[k].cosine * cands[k].score;  // cosine × tier weight
    }

    apply_boosts_and_penalty(memory, rows, cands);
    return deduplicate(cands);
}

RankedMemory shared(const Candidate& c) { return {*c.unit, c.score}; }

// Raises each unit's access count by one (saturating). Every unit must be free for
// writing before any count changes, so a conflict leaves all of them as they were.
template <class Units, class Cell>
void count_accesses(const Units& units, Cell cell_of) {
    for (const auto& u : units) ExclusiveUse check(cell_of(u)->borrow);
    for (const auto& u : units) saturating_increment(cell_of(u)->unit.access_count);
}

}  // namespace

std::vector<RankedMemory> rank_memories(MultiResolutionMemory& memory, const Embedding& query) {
    std::vector<Candidate> entries = score_candidates(memory, query);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Candidate& a, const Candidate& b) { return descending_nan_last(a.score, b.score); });
    std::vector<RankedMemory> ranked;
    ranked.reserve(entries.size());
    for (const Candidate& c : entries) ranked.push_back(shared(c));
    return ranked;
}

std::vector<UnitPtr> finish_retrieval(std::vector<UnitPtr> kept, std::uint64_t top_k) {
    if (kept.size() > top_k) kept.resize(static_cast<std::size_t>(top_k));
    count_accesses(kept, [](const UnitPtr& u) { return u; });
    return kept;
}

std::vector<RetrievedUnit> select_relevant_memories(MultiResolutionMemory& memory, const Embedding& query,
                                                    std::uint64_t top_k) {
    std::vector<Candidate> entries = score_candidates(memory, query);
    // The first top_k of the stable descending order: ties keep their entry order.
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(top_k, order.size()));
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(),
                      [&](std::size_t a, std::size_t b) {
                          if (descending_nan_last(entries[a].score, entries[b].score)) return true;
                          if (descending_nan_last(entries[b].score, entries[a].score)) return false;
                          return a < b;
                      });
    std::vector<RetrievedUnit> kept;
    kept.reserve(k);
    for (std::size_t i = 0; i < k; ++i) kept.push_back({*entries[order[i]].unit, entries[order[i]].cosine});
    return kept;
}

std::vector<RetrievedUnit> retrieve_relevant_memories(Locked<MultiResolutionMemory>& memory, const Embedding& query,
                                                      std::uint64_t top_k) {
    std::vector<RetrievedUnit> kept =
        memory.change([&](MultiResolutionMemory& m) { return select_relevant_memories(m, query, top_k); });
    count_accesses(kept, [](const RetrievedUnit& r) { return r.unit; });
    return kept;
}

}  // namespace ombrix
