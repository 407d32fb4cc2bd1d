// Native checks of the update step where Python cannot yet steer a state: the
// isolation filter's no-ops, resonance triggers, the dedup verdict and the
// auto-anchor's copy in the memory.
#include "check.hpp"
#include "engine/core/update.hpp"
#include "engine/core/update_kernels.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

namespace {

using ombrix::EngineState;
using ombrix::QORConfig;
using ombrix::Vector;

using native::expect;
using native::expect_eq;

// Bundles an EngineState with the memory and detector cells that apply_update takes beside it, so
// each test runs real updates on its own state. With no argument the configuration is the default
// one at dimension 4.
struct Fixture {
    explicit Fixture(QORConfig c = config(4)) : state(c) {}
    // Changes only the dimension of a default configuration; tests that need other settings start
    // from this and adjust fields before building the fixture.
    static QORConfig config(std::uint64_t dim) {
        QORConfig c;
        c.dimension = dim;
        return c;
    }
    // Runs one full update, passing both cells and the input. The text defaults to "t", so keyword
    // triggers can be driven by the text alone.
    ombrix::UpdateOutcome update(const Vector& x, std::string text = "t") {
        return ombrix::apply_update(state, {memory_cell, detector_cell}, {.input = x, .text = std::move(text)});
    }
    EngineState state;
    ombrix::Cell<ombrix::MultiResolutionMemory> memory_cell;
    ombrix::Cell<ombrix::PhaseDetector> detector_cell;
    // The memory record, for reading between updates.
    const ombrix::MultiResolutionMemory& memory() {
        return *memory_cell.record.change([](ombrix::MultiResolutionMemory& m) { return &m; });
    }
};

// The first update is unfiltered and records the rate, FSM and norm that the rejected updates must
// repeat. Lockdown is installed only afterwards, so every later input is rejected.
void test_filtered_no_op() {
    Fixture f;
    const auto first = f.update({1.0, 0.0, 0.0, 0.0});
    ombrix::InputIsolationFilter lockdown;
    lockdown.level = ombrix::IsolationLevel::Lockdown;
    f.state.isolation_filter = lockdown;
    const Vector before = f.state.semantic_state;
    // The rejected outcome copies beta, fsm and norm from the last real update, reports zero
    // similarity and novelty and phase "initialization", and carries no dedup match.
    const auto r = f.update({0.0, 1.0, 0.0, 0.0});
    expect(r.filtered && r.beta == first.beta && r.fsm == first.fsm && r.similarity == 0.0 && r.novelty_score == 0.0 &&
               r.norm == first.norm && r.phase == "initialization" && !r.dedup_signal.matched_id,
           "a rejected input gives the filtered no-op with the last rate and FSM");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A NaN input is reported as filtered instead of failing the finiteness test, which shows that
    // the filter runs first.
    expect(f.update({nan, 0.0, 0.0, 0.0}).filtered, "the filter is consulted before the finiteness test");
    // After two rejected updates the count is still the 1 from the first update, the state vector
    // is unchanged and the memory holds one short-term unit.
    expect(f.state.interaction_count == 1 && f.state.semantic_state == before && f.memory().short_term.size() == 1,
           "a filtered input changes nothing");

    // The quarantine's single exclusion vector lies on the first axis. The "close" input points
    // almost along it, while the "far" input is orthogonal to it.
    Fixture q;
    ombrix::InputIsolationFilter quarantine;
    quarantine.level = ombrix::IsolationLevel::Quarantine;
    quarantine.exclusion_vectors.push_back({1.0, 0.0, 0.0, 0.0});
    q.state.isolation_filter = quarantine;
    expect(q.update({2.0, 0.1, 0.0, 0.0}, "close").filtered && !q.update({0.0, 1.0, 0.0, 0.0}, "far").filtered,
           "quarantine rejects close inputs only");
    // The copy of the filter held in the state records the rejected "close" text. Only the
    // accepted "far" input raises interaction_count.
    expect(q.state.isolation_filter->quarantine.size() == 1 &&
               q.state.isolation_filter->quarantine[0].text == "close" && q.state.interaction_count == 1,
           "the state's filter copy keeps the rejected input");
}

void test_triggers() {
    Fixture f;
    // The default-constructed trigger can never fire. Setting the keyword to the empty string
    // makes it match every text.
    ombrix::ResonanceTrigger never;  // neither keyword nor embedding
    ombrix::ResonanceTrigger always;
    always.keyword = "";
    f.state.resonance_triggers = {never, always};
    // A second input close to the state would otherwise give importance below 1.
    f.update({1.0, 0.0, 0.0, 0.0});
    const auto r = f.update({1.0, 0.1, 0.0, 0.0});
    expect(f.state.pending_trigger_reset, "an empty keyword fires on every update");
    // The rate is forced to beta_basis, and the history shows that its default is 0.05.
    expect(r.beta == f.state.config.beta_basis && f.state.beta_history.back() == 0.05, "a fired trigger sets beta_basis");
    expect_eq(f.memory().short_term.back()->unit.importance, 1.0, "a fired trigger forces importance 1");

    Fixture g;
    // This trigger lies on the third axis with threshold 0.9. An input on the second axis stays
    // below the threshold, while an input on the third axis meets it.
    ombrix::ResonanceTrigger near;
    near.trigger_embedding = Vector{0.0, 0.0, 1.0, 0.0};
    near.threshold = 0.9;
    g.state.resonance_triggers = {near};
    g.update({0.0, 1.0, 0.0, 0.0});
    // pending_trigger_reset reflects only the latest update. A later update that fires nothing
    // clears it again, which the keyword checks below rely on.
    expect(!g.state.pending_trigger_reset, "an embedding below the threshold does not fire");
    g.update({0.0, 0.0, 1.0, 0.0});
    expect(g.state.pending_trigger_reset, "an embedding at or above the threshold fires");
    ombrix::ResonanceTrigger keyword;
    keyword.keyword = "Err";
    g.state.resonance_triggers = {keyword};
    g.update({0.0, 1.0, 0.0, 0.0}, "an error");
    expect(!g.state.pending_trigger_reset, "keywords are case-sensitive");
    g.update({0.0, 1.0, 0.0, 0.0}, "an Error");
    expect(g.state.pending_trigger_reset, "a contained keyword fires");
}

void test_dedup_verdict() {
    using ombrix::make_unit_cell;
    using ombrix::new_memory_unit;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<ombrix::UnitPtr> units;
    // Four units with identical content, so the verdict depends only on the similarity list and on
    // the skipped id.
    for (int i = 0; i < 4; ++i) units.push_back(make_unit_cell(new_memory_unit({.embedding = Vector{1.0}, .text = "u"})));
    const double sims[] = {nan, 0.7, 0.9, 0.9};
    // NaN is skipped. Index 2 holds the first 0.9 and wins the tie with index 3, and 0.9 > 0.8
    // makes it an update.
    auto s = ombrix::compute_dedup_signal(sims, units, std::nullopt, 0.8);
    expect(s.is_update && s.max_sim == 0.9 && s.matched_id == units[2]->unit.id, "the first maximum wins, NaN skipped");
    // With units[2] skipped, the maximum moves to index 3. The threshold 0.9 is not exceeded by
    // 0.9, so the comparison is strict and the verdict is not an update.
    s = ombrix::compute_dedup_signal(sims, units, units[2]->unit.id, 0.9);
    expect(!s.is_update && s.max_sim == 0.9 && s.matched_id == units[3]->unit.id, "the skipped id never matches");
    s = ombrix::compute_dedup_signal(sims, units, std::nullopt, nan);
    expect(!s.is_update, "a NaN threshold is never exceeded");
    const double only_nan[] = {nan};
    // When the only candidate is NaN, the result is the empty signal: max_sim 0 and no id.
    s = ombrix::compute_dedup_signal(only_nan, std::span(units).first(1), std::nullopt, 0.0);
    expect(!s.is_update && s.max_sim == 0.0 && !s.matched_id, "no candidate gives the empty signal");
}

void test_auto_anchor_reaches_the_memory() {
    // Dimension 2 with auto-anchoring enabled. Four identical inputs build a steady similarity
    // history, and the orthogonal fifth input is the turn.
    QORConfig c = Fixture::config(2);
    c.auto_anchor_on_topic_switch = true;
    Fixture f(c);
    for (int i = 0; i < 4; ++i) f.update({1.0, 0.0});
    const auto r = f.update({0.0, 1.0});
    expect(r.topic_switch > 0.0 && f.state.topic_switch_history.size() == 1, "a turn is a topic switch");
    // The anchor must appear both in the state's list and, with the same values, in the memory
    // record, so the update mirrors it across.
    expect(f.state.anchor_embeddings.size() == 1 && f.memory().anchors.size() == 1 &&
               f.memory().anchors[0].values() == f.state.anchor_embeddings[0],
           "the auto-anchor is copied into the memory's anchor list");
    // The detector cell's boost equals the switch magnitude reported by the update.
    expect(f.detector_cell.read([](const ombrix::PhaseDetector& d) { return d.topic_switch_boost; }) == r.topic_switch,
           "the switch raises the detector's boost");
}

// A stored unit in use refuses the update before anything changes: retrieval could
// not raise its access count, and a half-applied update would leave its memory filed.
void test_unit_in_use_refuses_whole_update() {
    Fixture f;
    f.update({1.0, 0.0, 0.0, 0.0});
    const ombrix::UnitPtr stored = f.memory().short_term.front();
    const Vector before = f.state.semantic_state;
    bool refused = false;
    {
        // The shared borrow on the stored unit lasts only for this block. An update made inside it
        // must throw Failure.
        ombrix::SharedUse reading(stored->borrow);
        try {
            f.update({0.0, 1.0, 0.0, 0.0});
        } catch (const ombrix::Failure&) {
            refused = true;
        }
    }
    expect(refused, "an update meeting a unit in use is refused");
    // Every counter and list keeps the value the first update left, including the two mutation log
    // entries, so nothing of the refused update survived.
    expect(f.state.interaction_count == 1 && f.state.timestamp == 1 && f.state.semantic_state == before &&
               f.memory().short_term.size() == 1 && f.memory().mutation_log.size() == 2,
           "the refused update changed nothing");
    expect(f.update({0.0, 1.0, 0.0, 0.0}).similarity == 0.0 && f.state.interaction_count == 2,
           "the next update runs once the unit is free");
}

void test_counters_saturate() {
    Fixture f;
    // Both counters start at their maximum, so one update would wrap them unless the increments
    // saturate.
    f.state.interaction_count = UINT64_MAX;
    f.state.timestamp = INT64_MAX;
    f.update({1.0, 0.0, 0.0, 0.0});
    expect_eq(f.state.interaction_count, UINT64_MAX, "the interaction count saturates");
    expect_eq(f.state.timestamp, INT64_MAX, "the timestamp saturates");
    // dynamic_top_k of the largest count still gives 15.
    expect_eq(ombrix::dynamic_top_k(UINT64_MAX), 15, "top_k stays at 15");
}

}  // namespace

// Each test builds its own fixture, so the order of the calls does not matter.
void update_checks() {
    test_filtered_no_op();
    test_triggers();
    test_dedup_verdict();
    test_auto_anchor_reaches_the_memory();
    test_unit_in_use_refuses_whole_update();
    test_counters_saturate();
}
