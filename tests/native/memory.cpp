// Native checks of the multi-resolution memory: the mutation log, which Python
// cannot read from a stand-alone memory, exact retrieval scores with boosts and
// penalties, and the cluster index after the long tier changes under it.
#include "check.hpp"
#include "engine/memory/memory.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace {

using native::expect;
using native::expect_eq;

using ombrix::MemoryMutation;
using ombrix::MultiResolutionMemory;
using ombrix::MutationKind;
using ombrix::UnitPtr;
using ombrix::Vector;

UnitPtr unit(Vector e, std::string text, double timestamp = 0.0, double importance = 0.5,
             std::uint64_t access_count = 0) {
    return ombrix::make_unit_cell(
        ombrix::new_memory_unit({.embedding = std::move(e),
                                 .text = std::move(text),
                                 .timestamp = timestamp,
                                 .importance = importance,
                                 .access_count = access_count}));
}

std::string numbered(const char* prefix, int i) {
    std::string s = prefix;
    s += std::to_string(i);
    return s;
}

// "kind:text" for each entry, the unit named by its text through `units`.
std::vector<std::string> described(const std::vector<MemoryMutation>& log, const std::vector<UnitPtr>& units) {
    std::vector<std::string> out;
    for (const MemoryMutation& m : log) {
        std::string name = m.id;
        for (const UnitPtr& u : units)
            if (u->unit.id == m.id) name = u->unit.text;
        std::string entry = ombrix::mutation_kind_text(m.kind);
        entry.append(1, ':').append(name);
        out.push_back(std::move(entry));
    }
    return out;
}

void adds_log_every_change_in_order() {
    MultiResolutionMemory m;
    m.short_term_size = 2;
    m.medium_term_size = 1;
    m.long_term_size = 1;  // every move into the long tier forgets its last unit
    const UnitPtr a = unit({1, 0, 0, 0}, "A", 1, 1.0);
    const UnitPtr b = unit({0, 1, 0, 0}, "B", 2, 0.5);
    const UnitPtr c = unit({0, 0, 1, 0}, "C", 3, 1.0);
    const UnitPtr d = unit({0, 0, 0, 1}, "D", 4, 0.5);
    const UnitPtr e = unit({1, 1, 0, 0}, "E", 5, 1.0);
    for (const UnitPtr& u : {a, b, c, d, e}) ombrix::add_memory_unit(m, u);
    const std::vector<std::string> expected = {
        "added:A", "promoted:A",
        "added:B",
        // A has the lowest retention (oldest); it is still in the medium tier.
        "added:C", "demoted:A", "promoted:A", "promoted:C",
        // B (older, less important than C) leaves the only tier that held it.
        "added:D", "evicted:B",
        // C leaves the short tier but stays in the medium one; then C moves from the
        // medium into the long tier, pushing A out of the long tier for good.
        "added:E", "demoted:C", "promoted:C", "evicted:A", "promoted:E",
    };
    expect_eq(described(m.mutation_log, {a, b, c, d, e}), expected, "adds log added/demoted/promoted/evicted in order");
    expect(m.short_term.size() == 2 && m.short_term[0] == d && m.short_term[1] == e, "short tier after the adds");
    expect(m.medium_term.size() == 1 && m.medium_term[0] == e && m.long_term.size() == 1 && m.long_term[0] == c,
          "medium and long tiers after the adds");
    // Evicted units left their clusters; demoted ones kept them.
    bool a_clustered = false, b_clustered = false, c_clustered = false;
    for (const auto& [id, cluster] : m.clusters)
        for (const UnitPtr& u : cluster.members) {
            a_clustered |= u == a;
            b_clustered |= u == b;
            c_clustered |= u == c;
        }
    expect(!a_clustered && !b_clustered && c_clustered, "evicted units leave their clusters, demoted ones stay");

    const auto taken = ombrix::take_mutation_log(m);
    expect(taken.size() == expected.size() && m.mutation_log.empty(), "taking the log empties it");
}

// The sixteenth add into a default memory forgets one short-tier unit: "evicted"
// when no tier holds it any more, "demoted" when it was promoted earlier.
void sixteenth_add_forgets_one_unit() {
    for (const bool selective : {true, false}) {
        for (const bool victim_promoted : {false, true}) {
            MultiResolutionMemory m;
            m.use_selective_forgetting = selective;
            std::vector<UnitPtr> units;
            for (int i = 0; i < 16; ++i) {
                Vector e(16, 0.0);
                e[static_cast<std::size_t>(i)] = 1.0;
                units.push_back(unit(e, numbered("u", i), 1.0, i == 3 ? 0.1 : 0.5));
            }
            const UnitPtr& victim = selective ? units[3] : units[0];
            if (victim_promoted) victim->unit.access_count = 4;
            for (const UnitPtr& u : units) ombrix::add_memory_unit(m, u);
            const auto log = described(m.mutation_log, units);
            const std::string gone = (victim_promoted ? "demoted:" : "evicted:") + victim->unit.text;
            expect(log.size() >= 2 && log[log.size() - 2] == "added:u15" && log.back() == gone,
                  "the sixteenth add logs the forgotten unit as evicted, or demoted when it was promoted");
        }
    }
}

// A unit with no positive, finite similarity to any centre opens a cluster of its own
// and records nothing in the similarity history.
void dissimilar_units_leave_the_history_alone() {
    MultiResolutionMemory m;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Vector& e : {Vector{1, 0}, Vector{0, 1}, Vector{-1, 0}, Vector{0, 0}, Vector{1, nan}, Vector{}})
        ombrix::add_memory_unit(m, unit(e, "x"));
    expect(m.clusters.size() == 6 && m.next_cluster_id == 6, "each dissimilar unit opens a new cluster");
    expect(m.cluster_similarity_history.size() == 0 && m.adaptive_threshold == 0.7,
          "no best cluster: the history and the threshold stay as they were");
}

void consolidation_logs_merges_and_keeps_unmergeable_units() {
    MultiResolutionMemory m;
    const UnitPtr x1 = unit({1, 0, 0}, "x1", 1, 0.2, 2);
    const UnitPtr y = unit({0, 1, 0}, "y");
    const UnitPtr x2 = unit({1, 0, 0}, "x2", std::nan(""), 0.9, 3);
    const UnitPtr bad = unit({std::nan(""), 1, 0}, "bad");
    const UnitPtr huge = unit({1e300, 1e300, 0}, "huge");  // its sum of squares overflows
    m.long_term = {x1, bad, y, x2, huge};
    ombrix::consolidate_long_term(m);

    // Two finite directions: the two x units merge, y stays; the units whose norm
    // is not finite stay as they were, after the consolidated ones.
    expect_eq(m.long_term.size(), 4, "consolidation merges the identical pair");
    const bool y_first = m.long_term[0] == y;
    const UnitPtr& merged = m.long_term[y_first ? 1 : 0];
    expect(merged != x1 && merged != x2 && m.long_term[y_first ? 0 : 1] == y && m.long_term[2] == bad &&
              m.long_term[3] == huge,
          "the consolidated units, then the units left out, in their order");
    const ombrix::MemoryUnit& mu = merged->unit;
    expect_eq(mu.text, "x1 | x2", "merged text");
    expect_eq(mu.access_count, 5, "merged access count");
    expect_eq(mu.importance, 0.9, "merged importance");
    expect_eq(mu.timestamp, 1.0, "merged timestamp");
    expect_eq(mu.protection_score, 0.0, "merged protection score");
    expect_eq(mu.embedding.values(), Vector({1, 0, 0}), "merged embedding");
    expect(m.mutation_log.size() == 1 && m.mutation_log[0].kind == MutationKind::Merged &&
              m.mutation_log[0].id == mu.id && m.mutation_log[0].sources == std::vector<std::string>{x1->unit.id, x2->unit.id},
          "one merged entry naming the new id and the members in long-tier order");
    expect(!m.cluster_index_dirty, "consolidation leaves a fresh cluster index");
}

void memory_without_a_log_reader_keeps_no_log() {
    MultiResolutionMemory logged, silent;
    silent.keeps_mutation_log = false;
    for (MultiResolutionMemory* m : {&logged, &silent}) {
        m->short_term_size = 2;
        m->medium_term_size = 2;
        m->long_term_size = 3;
        for (int i = 0; i < 12; ++i) {
            std::string text(1, static_cast<char>('a' + i));
            ombrix::add_memory_unit(*m, unit({1.0, 0.0, i % 2 ? 1.0 : 0.0}, text, i));
        }
        ombrix::consolidate_long_term(*m);
    }
    expect(!logged.mutation_log.empty() && silent.mutation_log.empty(), "a memory without a log reader logs nothing");
    expect(logged.short_term.size() == silent.short_term.size() && logged.medium_term.size() == silent.medium_term.size() &&
              logged.long_term.size() == silent.long_term.size(),
          "logging or not, the tiers change alike");
}

void consolidation_without_iterations_loses_nothing() {
    MultiResolutionMemory m;
    m.kmeans_max_iter = 0;
    std::vector<UnitPtr> units;
    for (int i = 0; i < 9; ++i) {
        Vector e(3, 0.0);
        e[i % 3] = 1.0;
        units.push_back(unit(e, numbered("u", i)));
    }
    m.long_term = units;
    ombrix::consolidate_long_term(m);
    std::size_t texts = 0;
    for (const UnitPtr& u : m.long_term) texts += 1 + std::count(u->unit.text.begin(), u->unit.text.end(), '|');
    expect_eq(m.long_term.size(), 3, "no iterations: points join their nearest seed");
    expect_eq(texts, 9, "no iterations: no point is lost");
}

double cos(const Vector& a, const Vector& b) { return ombrix::safe_cosine(a, b); }

// A long tier of fewer than two units: no merge, no log entry, and the index (even a
// stale or dirty one) is left exactly as it was.
void consolidating_fewer_than_two_units_touches_nothing() {
    for (std::size_t n : {0u, 1u}) {
        MultiResolutionMemory m;
        const UnitPtr only = unit({1, 0}, "only");
        if (n == 1) m.long_term = {only};
        m.clusters[4].members = {only};
        m.clusters[4].set_centroid(Vector{0, 1});
        m.cluster_index[9] = {3};
        m.cluster_index_dirty = true;
        ombrix::consolidate_long_term(m);
        expect(m.long_term.size() == n && (n == 0 || m.long_term[0] == only), "fewer than two units stay as they are");
        expect(m.mutation_log.empty(), "fewer than two units: no mutation entry");
        expect(m.cluster_index_dirty && m.cluster_index.size() == 1 && m.cluster_index.count(9) == 1,
              "fewer than two units: no index rebuild");
    }
}



double score_of(const std::vector<ombrix::RankedMemory>& ranked, const UnitPtr& u) {
    for (const auto& r : ranked)
        if (r.unit == u) return r.score;
    return std::numeric_limits<double>::quiet_NaN();
}

void retrieval_scores_with_boosts_and_penalty() {
    const Vector q{1, 0, 0};
    const UnitPtr plain = unit({1, 0, 0}, "plain");
    const UnitPtr tilted = unit({0.6, 0.8, 0}, "tilted beta");
    const UnitPtr away = unit({-0.6, 0.8, 0}, "away");

    MultiResolutionMemory m;
    m.short_term = {plain, tilted};
    m.medium_term = {away};
    auto ranked = ombrix::rank_memories(m, q);
    expect(score_of(ranked, plain) == 1.0 && score_of(ranked, tilted) == cos(q, {0.6, 0.8, 0}) &&
              score_of(ranked, away) == cos(q, {-0.6, 0.8, 0}) * 0.95,
          "without steering a score is cosine times tier weight");

    // Anchor boost: 0.6 × the best anchor cosine, applied as (A + 1) × score.
    ombrix::memory_add_anchor(m, {0, 1, 0});
    ranked = ombrix::rank_memories(m, q);
    const double anchor_tilted = 0.6 * cos({0.6, 0.8, 0}, {0, 1, 0});
    const double anchor_away = 0.6 * cos({-0.6, 0.8, 0}, {0, 1, 0});
    expect_eq(score_of(ranked, plain), 1.0, "an anchor at cosine 0 does not boost");
    expect_eq(score_of(ranked, tilted), (anchor_tilted + 1.0) * cos(q, {0.6, 0.8, 0}), "anchor boost");
    expect(score_of(ranked, away) == (anchor_away + 1.0) * (cos(q, {-0.6, 0.8, 0}) * 0.95) &&
              score_of(ranked, away) < cos(q, {-0.6, 0.8, 0}) * 0.95,
          "a boost makes a negative score more negative");

    // Trigger boost: 0.3 × the best strength × weight; the larger of the two boosts wins.
    ombrix::ResonanceTrigger keyword;
    keyword.keyword = "beta";
    keyword.weight = 2.0;
    ombrix::memory_add_trigger(m, keyword);
    ombrix::ResonanceTrigger neither;  // no keyword, no embedding: never boosts
    neither.weight = 10.0;
    ombrix::memory_add_trigger(m, neither);
    ombrix::ResonanceTrigger empty_keyword;  // an empty keyword is passed over
    empty_keyword.keyword = "";
    empty_keyword.weight = 10.0;
    ombrix::memory_add_trigger(m, empty_keyword);
    ombrix::ResonanceTrigger embedded;
    embedded.trigger_embedding = Vector{1, 0, 0};
    embedded.threshold = 0.5;
    ombrix::memory_add_trigger(m, embedded);
    ranked = ombrix::rank_memories(m, q);
    const double trig_plain = 0.3 * 1.0;  // cosine 1: strength (1 − 0.5) / 0.5
    const double trig_tilted = 0.3 * 2.0;
    expect(trig_tilted > anchor_tilted, "the keyword boost outweighs the anchor boost here");
    expect_eq(score_of(ranked, plain), (trig_plain + 1.0) * 1.0, "embedding trigger boost");
    expect_eq(score_of(ranked, tilted), (trig_tilted + 1.0) * cos(q, {0.6, 0.8, 0}), "keyword trigger boost wins");

    // Penalty: severity × the ramp above the threshold, applied as max(1 − P × 0.5, 0).
    ombrix::NegativeAttractor bad{{1, 0, 0}, "bad", "test", 0.5, 0.0};
    ombrix::memory_add_negative_attractor(m, bad);
    ranked = ombrix::rank_memories(m, q);
    const double p_tilted = (cos({0.6, 0.8, 0}, {1, 0, 0}) - 0.3) / (1.0 - 0.3) * 0.5;
    expect_eq(score_of(ranked, plain), (1.0 - 0.5 * 0.5) * ((trig_plain + 1.0) * 1.0), "penalty at full strength");
    expect_eq(score_of(ranked, tilted), (1.0 - p_tilted * 0.5) * ((trig_tilted + 1.0) * cos(q, {0.6, 0.8, 0})),
              "penalty ramps with similarity");
    expect_eq(score_of(ranked, away), (anchor_away + 1.0) * (cos(q, {-0.6, 0.8, 0}) * 0.95), "below threshold no penalty");

    // A penalty with P × weight ≥ 1 zeroes the score; on a negative score it moves it to 0.
    ombrix::memory_clear_triggers(m);
    ombrix::memory_clear_negative_attractors(m);
    m.anchors.clear();
    m.retrieval_weights.negative_attractor_penalty = 1.0;
    ombrix::memory_add_negative_attractor(m, {{-0.6, 0.8, 0}, "b", "s", 2.0, 0.0});
    ombrix::memory_add_negative_attractor(m, {{1, 0, 0}, "b", "s", 2.0, 0.0});
    ranked = ombrix::rank_memories(m, q);
    expect(score_of(ranked, plain) == 0.0 && score_of(ranked, away) == 0.0,
          "a penalty with P × weight ≥ 1 sets the score to 0, negative scores included");
    expect(score_of(ranked, tilted) > 0.0, "a partial penalty keeps a positive score");
}

// One unit object in the short and the medium tier is ranked once, with the higher of
// its two weighted scores.
void unit_in_two_tiers_keeps_its_higher_score() {
    const Vector q{1, 1, 0};
    const UnitPtr both = unit({1, 0, 0}, "both");
    MultiResolutionMemory m;
    m.short_term = {both};
    m.medium_term = {both};
    auto ranked = ombrix::rank_memories(m, q);
    expect(ranked.size() == 1 && ranked[0].score == cos(q, {1, 0, 0}) * 1.0, "the short-tier score wins by default");
    m.retrieval_weights.medium_term_weight = 1.5;
    ranked = ombrix::rank_memories(m, q);
    expect(ranked.size() == 1 && ranked[0].score == cos(q, {1, 0, 0}) * 1.5, "a heavier medium tier gives the higher score");
}

void retrieval_scores_match_safe_cosine_exactly() {
    // Many vectors of mixed lengths with a fixed pseudo-random content: the cached
    // norms and the interleaved dot products give the plain formula's bits.
    MultiResolutionMemory m;
    std::uint64_t s = 88172645463325252ULL;
    auto next = [&]() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<double>(s >> 11) * 0x1p-53 - 0.5;
    };
    Vector q(384);
    for (double& x : q) x = next();
    std::vector<Vector> embeddings;
    for (int i = 0; i < 37; ++i) {
        Vector e(i % 5 == 0 ? 383 : (i % 7 == 0 ? 390 : 384));
        for (double& x : e) x = next();
        embeddings.push_back(e);
        m.short_term.push_back(unit(e, numbered("t", i)));
    }
    Vector anchor(384);
    for (double& x : anchor) x = next();
    ombrix::memory_add_anchor(m, anchor);
    const auto ranked = ombrix::rank_memories(m, q);
    bool same = ranked.size() == embeddings.size();
    for (std::size_t i = 0; i < embeddings.size() && same; ++i) {
        double expected = ombrix::safe_cosine(q, embeddings[i]) * 1.0;
        const double a = 0.6 * std::max(0.0, ombrix::safe_cosine(embeddings[i], anchor));
        if (a > 0.0) expected = (a + 1.0) * expected;
        same = score_of(ranked, m.short_term[i]) == expected;
    }
    expect(same, "retrieval scores are bit-identical to safe cosine times weight");
}

void stale_cluster_index_positions_are_skipped() {
    // 24 long-tier units in two clusters; the index is built, then the tier changes.
    const Vector x_axis{1, 0, 0};
    MultiResolutionMemory m;
    std::vector<UnitPtr> left, right;
    for (int i = 0; i < 12; ++i) {
        left.push_back(unit({1, 0.01 * i, 0}, numbered("L", i)));
        right.push_back(unit({0, 1, 0.01 * i}, numbered("R", i)));
    }
    m.clusters[0].members = left;
    m.clusters[0].set_centroid(Vector{1, 0, 0});
    m.clusters[1].members = right;
    m.clusters[1].set_centroid(Vector{0, 1, 0});
    for (int i = 0; i < 12; ++i) {
        m.long_term.push_back(right[i]);
        m.long_term.push_back(left[i]);
    }
    ombrix::rebuild_cluster_index(m);
    expect(m.cluster_index.size() == 2 && m.cluster_index[0].size() == 12 && m.cluster_index[0][0] == 1,
          "every long position is indexed under its nearest centre");

    // A unit appended since the rebuild is outside the index: the cluster path
    // does not reach it, although it matches the query best.
    const UnitPtr late = unit({1, 0, 0}, "late");
    m.long_term.push_back(late);
    auto ranked = ombrix::rank_memories(m, x_axis);
    bool late_seen = false;
    for (const auto& r : ranked) late_seen |= r.unit == late;
    expect(!late_seen && ranked.size() == 24, "the cluster path reads only indexed positions");

    // The cluster path is taken from a best similarity equal to the threshold on.
    const Vector leaning{1, 0.5, 0};
    const double best = ombrix::safe_cosine(leaning, x_axis);
    m.retrieval_weights.cluster_fallback_threshold = best;
    ranked = ombrix::rank_memories(m, leaning);
    expect_eq(ranked.size(), 24, "a best similarity equal to the threshold takes the cluster path");
    m.retrieval_weights.cluster_fallback_threshold = std::nextafter(best, 2.0);
    ranked = ombrix::rank_memories(m, leaning);
    expect_eq(ranked.size(), 25, "just below the threshold the long tier is scanned in full");
    m.retrieval_weights.cluster_fallback_threshold = 0.85;

    // Removals leave positions past the end: they yield nothing.
    m.long_term.erase(m.long_term.begin(), m.long_term.begin() + 5);
    ranked = ombrix::rank_memories(m, x_axis);
    bool all_held = ranked.size() == 20;
    for (const auto& r : ranked)
        all_held &= std::find(m.long_term.begin(), m.long_term.end(), r.unit) != m.long_term.end();
    expect(all_held, "stale positions past the end of the long tier are skipped");

    // Below 20 long-tier units, the full scan reaches every unit.
    m.long_term.erase(m.long_term.begin());
    m.long_term.push_back(late);
    m.long_term.erase(m.long_term.begin());
    ranked = ombrix::rank_memories(m, x_axis);
    expect(!ranked.empty() && ranked[0].unit == late, "with 19 units the full scan finds every unit");

    // A dirty index is rebuilt by the next retrieval.
    m.cluster_index_dirty = true;
    m.long_term.push_back(unit({1, 0, 0}, "later"));
    ranked = ombrix::rank_memories(m, x_axis);
    expect(!m.cluster_index_dirty && m.cluster_index[0].size() + m.cluster_index[1].size() == m.long_term.size(),
          "a dirty index is rebuilt first");
}

void joining_moves_the_centre() {
    MultiResolutionMemory m;
    ombrix::add_memory_unit(m, unit({2, 0, 1}, "first"));
    expect(m.clusters.at(0).centroid().values() == Vector({2, 0, 1}), "a new cluster's centre is the raw embedding");
    ombrix::add_memory_unit(m, unit({1, 1}, "second"));  // cosine 0.632 with the centre: opens cluster 1
    ombrix::add_memory_unit(m, unit({4, 1}, "third"));   // cosine 0.87 (0.86 with cluster 1): joins 0
    Vector c{0.9 * 2.0 + 0.1 * 4.0, 0.9 * 0.0 + 0.1 * 1.0, 1.0};  // the unit is shorter: the last part stays
    const double len = ombrix::norm(c);
    for (double& x : c) x /= len;
    expect(m.clusters.size() == 2 && m.clusters.at(0).members.size() == 2 && m.clusters.at(0).centroid().values() == c,
          "joining moves the centre a tenth of the way and renormalises it");
    expect(m.cluster_similarity_history.size() == 2 && m.adaptive_threshold == 0.7,
          "the best similarity of each add with a candidate is recorded");
}

void forgetting_victims() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<UnitPtr> tier = {unit({1}, "a", 1, nan), unit({1}, "b", 2, 0.0), unit({1}, "c", 3, 0.0)};
    expect_eq(ombrix::select_forgetting_victim(tier).first, 0, "a NaN first score stays the victim");
    tier[0]->unit.importance = 1.0;
    tier[1]->unit.importance = nan;
    auto [pos, score] = ombrix::select_forgetting_victim(tier);
    expect_eq(pos, 2, "a NaN score never wins");
    expect_eq(score, 0.35, "recency counts in the victim's score");
    tier[2]->unit.timestamp = nan;  // ignored for min/max, and its own recency is NaN
    expect_eq(ombrix::select_forgetting_victim(tier).first, 0, "NaN timestamps are ignored for the range");
    const ombrix::MemoryUnit u = ombrix::new_memory_unit(
        {.embedding = ombrix::Vector{1}, .text = "x", .timestamp = 5, .importance = 2.0, .access_count = 7, .protection_score = -1.0});
    expect_eq(ombrix::memory_retention_score(u, 5, 5), ((0.4 + 0.35) + 0.25 * 0.7) + 0.0,
              "retention score clamps and weighs its terms");
}

}  // namespace

void memory_checks() {
    adds_log_every_change_in_order();
    sixteenth_add_forgets_one_unit();
    dissimilar_units_leave_the_history_alone();
    consolidation_logs_merges_and_keeps_unmergeable_units();
    consolidating_fewer_than_two_units_touches_nothing();
    consolidation_without_iterations_loses_nothing();
    memory_without_a_log_reader_keeps_no_log();
    retrieval_scores_with_boosts_and_penalty();
    unit_in_two_tiers_keeps_its_higher_score();
    retrieval_scores_match_safe_cosine_exactly();
    stale_cluster_index_positions_are_skipped();
    joining_moves_the_centre();
    forgetting_victims();
}
