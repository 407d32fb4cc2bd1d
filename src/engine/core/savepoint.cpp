#include "engine/core/savepoint.hpp"

#include "engine/memory/savepoint.hpp"

#include <type_traits>
#include <utility>

namespace ombrix {
namespace {

// Putting a record back is a move; one that could throw would leave it half restored.
static_assert(std::is_nothrow_move_assignable_v<EngineState>);
static_assert(std::is_nothrow_move_assignable_v<PhaseDetector>);

// Moves a list out of its record for the life of the guard, so that a copy of the
// record leaves it out, and back in at the end.
template <class List>
class Aside {
public:
    explicit Aside(List& list) : list_(list), held_(std::move(list)) { list.clear(); }
    ~Aside() { list_ = std::move(held_); }
    Aside(const Aside&) = delete;
    Aside& operator=(const Aside&) = delete;

private:
    List& list_;
    List held_;
};

using Quarantine = decltype(InputIsolationFilter::quarantine);

Quarantine* quarantine_of(EngineState& core) {
    return core.isolation_filter ? &core.isolation_filter->quarantine : nullptr;
}

EngineState copy_without_growing_lists(EngineState& core) {
    Aside phases(core.phase_history);
    Aside anchors(core.anchor_embeddings);
    std::optional<Aside<Quarantine>> quarantine;
    if (Quarantine* q = quarantine_of(core)) quarantine.emplace(*q);
    return core;
}

PhaseDetector copy_without_transitions(PhaseDetector& detector) {
    Aside transitions(detector.transitions);
    return detector;
}

// The live list, shortened to its saved length, goes into the saved copy.
template <class List>
void take_back(List& saved, List& live, std::size_t length) {
    live.resize(length);  // lists that only grow
    saved = std::move(live);
}

}  // namespace

StateSavepoint::StateSavepoint(EngineState& core, StateChildren children)
    : core_(copy_without_growing_lists(core)),
      phase_history_(core.phase_history.size()),
      anchors_(core.anchor_embeddings.size()),
      quarantine_(core.isolation_filter ? core.isolation_filter->quarantine.size() : 0),
      detector_(children.detector.change([](PhaseDetector& d) { return copy_without_transitions(d); })),
      transitions_(children.detector.read([](const PhaseDetector& d) { return d.transitions.size(); })) {
    children.memory.change([&](MultiResolutionMemory& m) {
        units_.reserve(m.short_term.size() + m.medium_term.size() + m.long_term.size());
        for (const auto* tier : {&m.short_term, &m.medium_term, &m.long_term})
            for (const UnitPtr& u : *tier) units_.push_back({u, u->unit.access_count, u->unit.protection_score});
        open_savepoint(m);
    });
}

void StateSavepoint::restore(EngineState& core, StateChildren children) {
    children.memory.change([](MultiResolutionMemory& m) { restore_savepoint(m); });
    for (const UnitFields& u : units_) {
        u.unit->unit.access_count = u.access_count;
        u.unit->unit.protection_score = u.protection_score;
    }
    children.detector.change([&](PhaseDetector& d) {
        take_back(detector_.transitions, d.transitions, transitions_);
        d = std::move(detector_);
    });
    take_back(core_.phase_history, core.phase_history, phase_history_);
    take_back(core_.anchor_embeddings, core.anchor_embeddings, anchors_);
    if (Quarantine* q = quarantine_of(core); q && core_.isolation_filter)
        take_back(core_.isolation_filter->quarantine, *q, quarantine_);
    core = std::move(core_);
}

void StateSavepoint::close(StateChildren children) {
    children.memory.change([](MultiResolutionMemory& m) { close_savepoint(m); });
}

}  // namespace ombrix
