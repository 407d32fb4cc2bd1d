// Native checks of the batch update's undo: a batch that fails at any one of its
// allocations leaves the state exactly as it was, frees all it made, and the same
// batch run again then gives the state that a clean run gives.
#include "check.hpp"
#include "fault_alloc.hpp"
#include "engine/common/chacha.hpp"
#include "engine/core/batch.hpp"
#include "engine/core/steering.hpp"
#include "engine/snapshot/binary.hpp"
#include "engine/snapshot/checksum.hpp"
#include "engine/snapshot/record.hpp"

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using native::expect;
using ombrix::Vector;

constexpr std::size_t kDim = 8;

// Inputs around three topic directions, changing topic every fourth input; input i
// is the (offset + i)-th of the sequence.
std::vector<Vector> inputs(std::size_t count, std::uint8_t seed, std::size_t offset) {
    ombrix::Seed key{};
    key[0] = seed;
    ombrix::ChaCha12Rng rng(key);
    std::vector<Vector> out;
    for (std::size_t i = 0; i < count; ++i) {
        Vector v(kDim);
        for (double& x : v) x = 0.3 * rng.normal();
        v[((offset + i) / 4) % 3] += 2.0;
        out.push_back(std::move(v));
    }
    return out;
}

// A state with small tiers, auto-anchoring and a quarantining isolation filter, after
// enough updates that a batch evicts, demotes, promotes, consolidates, drops clusters
// over the cap, rebuilds the cluster index, anchors, changes phase and quarantines.
ombrix::StatePtr sample_state() {
    ombrix::QORConfig config;
    config.dimension = kDim;
    config.short_term_size = 4;
    config.medium_term_size = 1;
    config.long_term_size = 4;
    config.auto_anchor_on_topic_switch = true;
    const ombrix::StatePtr state = ombrix::new_state(config);
    state->core.change([](ombrix::EngineState& core) {
        Vector excluded(kDim, 0.0);
        excluded[2] = 1.0;
        ombrix::install_isolation_filter(core, {.level = ombrix::IsolationLevel::Quarantine,
                                                .exclusion_threshold = 0.9,
                                                .exclusion_vectors = {excluded}});
    });
    int i = 0;
    for (Vector& v : inputs(24, 1, 0))
        ombrix::update_state(*state, {.input = std::move(v), .text = "turn " + std::to_string(i++)}, true);
    return state;
}

// Appends each word after a space, numbers as the checks show them.
void put(std::string&) {}
template <class W, class... More>
void put(std::string& out, const W& word, const More&... more) {
    out += ' ';
    if constexpr (std::is_arithmetic_v<W>)
        out += native::show(word);
    else
        out += word;
    put(out, more...);
}

// What the snapshot checksum leaves out but a batch may change, without unit ids
// (every run files units under fresh ids).
std::string parts_outside_the_checksum(ombrix::State& s) {
    std::string out;
    s.core.read([&](const ombrix::EngineState& c) {
        put(out, "anchors", c.anchor_embeddings.size(), "quarantine", c.isolation_filter->quarantine.size(),
            "topic switches", c.topic_switch_history.size());
        return 0;
    });
    s.detector->read([&](const ombrix::PhaseDetector& d) {
        put(out, "phase", d.current_phase, "transitions", d.transitions.size(), "last", d.last_transition, "boost",
            d.topic_switch_boost);
        for (const auto& [name, values] : d.metric_history) {
            put(out, name);
            for (double x : values) put(out, x);
        }
        return 0;
    });
    s.memory->read([&](const ombrix::MultiResolutionMemory& m) {
        put(out, "log", m.mutation_log.size(), "anchors", m.anchors.size());
        for (const auto* tier : {&m.short_term, &m.medium_term, &m.long_term}) {
            put(out, "tier");
            for (const ombrix::UnitPtr& u : *tier)
                put(out, u->unit.access_count, u->unit.protection_score, u->unit.importance);
        }
        for (const auto& [id, cluster] : m.clusters) put(out, "cluster", id, "of", cluster.members.size());
        put(out, m.cluster_index_dirty ? "index (dirty)" : "index");
        for (const auto& [id, positions] : m.cluster_index) {
            put(out, "cluster", id);
            for (std::uint64_t p : positions) put(out, p);
        }
        return 0;
    });
    return out;
}

std::string content(ombrix::State& s) {
    return ombrix::snapshot_checksum(s, true, true) + " " + parts_outside_the_checksum(s);
}

// Everything, the units' ids and texts included (also of cluster members that a
// snapshot leaves out, having left the tiers).
std::string fingerprint(ombrix::State& s) {
    std::string out = content(s) + ombrix::snapshot_blob(ombrix::capture_snapshot(s, {}), "{}", false);
    s.memory->read([&](const ombrix::MultiResolutionMemory& m) {
        for (const auto& [id, cluster] : m.clusters)
            for (const ombrix::UnitPtr& u : cluster.members) put(out, id, u->unit.id);
        return 0;
    });
    return out;
}

// What shows that a batch went through the paths an undo must put back.
struct Reach {
    std::uint64_t next_cluster_id = 0;
    std::set<std::string> merged;  // the ids of the long tier's merged units
    std::size_t anchors = 0, quarantined = 0, transitions = 0;
};

Reach reach(ombrix::State& s) {
    Reach r;
    s.memory->read([&](const ombrix::MultiResolutionMemory& m) {
        r.next_cluster_id = m.next_cluster_id;
        for (const ombrix::UnitPtr& u : m.long_term)
            if (u->unit.text.find(" | ") != std::string::npos) r.merged.insert(u->unit.id);
        return 0;
    });
    s.core.read([&](const ombrix::EngineState& c) {
        r.anchors = c.anchor_embeddings.size();
        r.quarantined = c.isolation_filter->quarantine.size();
        return 0;
    });
    r.transitions = s.detector->read([](const ombrix::PhaseDetector& d) { return d.transitions.size(); });
    return r;
}

void sweep(const char* what, bool fast_mode) {
    // Near the newest cluster's centre, which joins that cluster; four inputs on the state's
    // topic, which are promoted and consolidated; six far from every cluster; four on
    // the next topic.
    std::vector<Vector> batch = {sample_state()->memory->read(
        [](const ombrix::MultiResolutionMemory& m) { return m.clusters.rbegin()->second.centroid().values(); })};
    batch[0][kDim - 1] += 0.2;
    for (Vector& v : inputs(4, 2, 20)) batch.push_back(std::move(v));
    for (std::size_t k = 0; k < 6; ++k) {
        Vector v(kDim, 0.0);
        v[k] = k % 2 ? -1.0 : 1.0;
        v[k + 2] = 0.5;
        batch.push_back(std::move(v));
    }
    for (Vector& v : inputs(4, 3, 24)) batch.push_back(std::move(v));
    const std::vector<std::string> texts = {"t0", "t1", "t2"};
    const auto run = [&](ombrix::State& s) { ombrix::update_batch(s, batch, texts, fast_mode); };

    // A clean run, which must reach the parts an undo puts back.
    std::string expected;
    {
        const ombrix::StatePtr s = sample_state();
        const Reach before = reach(*s);
        run(*s);
        expected = content(*s);
        const Reach after = reach(*s);
        const bool consolidated =
            std::ranges::any_of(after.merged, [&](const std::string& id) { return !before.merged.contains(id); });
        expect(after.next_cluster_id > before.next_cluster_id && consolidated, what);
        if (!fast_mode)
            expect(after.anchors > before.anchors && after.quarantined > before.quarantined &&
                       after.transitions > before.transitions,
                   what);
    }

    native::FaultyAllocator& allocator = native::operator_new_faults();
    for (std::uint64_t k = 1;; ++k) {
        bool reached = false;
        for (bool persistent : {false, true}) {
            const ombrix::StatePtr s = sample_state();
            const std::string before = fingerprint(*s);
            const std::uint64_t live = allocator.live();
            bool bad_alloc = false, other = false;
            allocator.fail(k, persistent);
            try {
                run(*s);
            } catch (const std::bad_alloc&) {
                bad_alloc = true;
            } catch (...) {
                other = true;
            }
            reached = allocator.failed();
            allocator.fail(0);
            // An undone batch may hold fewer blocks than before (a restored copy of a
            // history packs its values tighter), never more.
            const bool freed = allocator.live() <= live;
            const bool kept = !bad_alloc || (freed && fingerprint(*s) == before);
            if (!bad_alloc && !other) {
                if (content(*s) == expected) continue;
            } else if (bad_alloc && reached && kept) {
                run(*s);  // the same batch again, with memory to spare
                if (content(*s) == expected) continue;
            }
            std::printf("    %s, allocation %llu failing%s: %s%s\n", what, static_cast<unsigned long long>(k),
                        persistent ? " and all after it" : "",
                        other ? "another exception" : bad_alloc ? "bad_alloc" : "no error",
                        kept ? ", then a state other than a clean run's" : ", the state changed or leaked");
            expect(false, what);
            return;
        }
        if (!reached) break;
    }
    expect(true, what);
}

}  // namespace

void batch_checks() {
    sweep("a fast batch failing at any allocation", true);
    sweep("a slow batch failing at any allocation", false);
}
