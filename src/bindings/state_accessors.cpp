// OmbrixState's attributes beyond the children, counters and histories of the class
// file, with the settable `semantic_state`, and `get_phase`.
//
// Every getter copies what it reads under the state's lock and builds its Python
// result after releasing it; `negative_attractor_count` and `get_phase` read a child
// under its own lock alone.
#include "bindings/classes.hpp"
#include "bindings/state.hpp"
#include "engine/common/text.hpp"
#include "engine/core/phase.hpp"
#include "engine/core/steering.hpp"
#include "engine/core/update_kernels.hpp"
#include "engine/memory/memory.hpp"

#include <utility>

namespace ombrix::bind {

namespace {

using Self = py::Object<StateObject>;

// Copies what `get` reads of the core record under the state's lock.
template <class F>
auto read(Self& self, F&& get) {
    // Takes the core's shared use and lock only for the length of `get`; whatever `get` returns by
    // value is the copy the getter keeps after the lock is gone.
    return self.value->core.read(std::forward<F>(get));
}

// The lambda returns the vector by value, so the NumPy array is built from a private copy, not
// from the live state.
py::Ref get_semantic_state(Self& self) {
    return py::numpy_vector(read(self, [](const EngineState& s) { return s.semantic_state; }));
}

// `value` is already converted from Python before this runs, so the core lock covers only
// replace_semantic_state.
void set_semantic_state(Self& self, Vector value) {
    self.value->core.change([&](EngineState& s) { replace_semantic_state(s, std::move(value)); });
}

// The configuration is cloned under the lock, and the Python QORConfig wraps that clone, not the
// state's own configuration.
py::Ref get_config(Self& self) {
    return py::wrap<QORConfig>(read(self, [](const EngineState& s) { return clone_config(s.config); }));
}

py::Ref get_adaptive_params(Self& self) {
    return py::wrap<AdaptiveParameters>(read(self, [](const EngineState& s) { return s.adaptive_params; }));
}

py::Ref get_alpha_hit_count(Self& self) {
    return py::int_(read(self, [](const EngineState& s) { return s.alpha_hit_count; }));
}

py::Ref get_phase_history(Self& self) {
    return py::text_list(read(self, [](const EngineState& s) { return s.phase_history; }));
}

py::Ref get_operator_state_vector(Self& self) {
    return py::numpy_vector(read(self, [](const EngineState& s) { return s.operator_state_vector; }));
}

py::Ref get_topic_switch_history(Self& self) {
    // The history is copied into a plain vector under the lock. Each event becomes a dict only
    // afterwards, with magnitude rounded to 4 places because `full_magnitude` keeps its default.
    const auto events = read(self, [](const EngineState& s) {
        return std::vector<TopicSwitchEvent>(s.topic_switch_history.begin(), s.topic_switch_history.end());
    });
    py::List list;
    for (const TopicSwitchEvent& e : events) list.append(topic_switch_event_to_dict(e));
    return list.take();
}

py::Ref get_anchor_score(Self& self) {
    return py::float_(read(self, [](const EngineState& s) { return compute_anchor_score(s); }));
}

py::Ref get_anchor_count(Self& self) {
    // The container size is widened to std::uint64_t for the Python int.
    return py::int_(read(self, [](const EngineState& s) { return std::uint64_t{s.anchor_embeddings.size()}; }));
}

py::Ref get_drift_threshold(Self& self) {
    // drift_threshold is a static member of EngineState, yet it is read through the same lock as
    // every other getter here.
    return py::float_(read(self, [](const EngineState&) { return EngineState::drift_threshold; }));
}

py::Ref get_realignment_remaining(Self& self) {
    return py::int_(read(self, [](const EngineState& s) { return s.realignment_remaining; }));
}

py::Ref get_resonance_trigger_count(Self& self) {
    return py::int_(read(self, [](const EngineState& s) { return std::uint64_t{s.resonance_triggers.size()}; }));
}

py::Ref get_negative_attractor_count(Self& self) { return py::int_(negative_attractor_count(*self.value)); }

py::Ref get_phase(Self& self, const py::Args&) {
    // The current phase is copied out of the detector inside `read`, so py::text converts a copy
    // after the detector is released.
    return py::text(self.value->detector->read([](const PhaseDetector& d) { return d.current_phase; }));
}

}  // namespace

py::Ref topic_switch_event_to_dict(const TopicSwitchEvent& event, bool full_magnitude) {
    py::Dict d;
    d.set("timestamp", py::int_(event.timestamp));
    // With `full_magnitude` false, a magnitude of 0.123456 is stored as 0.1235. The other three
    // fields are copied unchanged.
    d.set("magnitude", py::float_(full_magnitude ? event.magnitude : round4(event.magnitude)));
    d.set("phase", py::text(event.phase));
    d.set("auto_anchored", py::bool_(event.auto_anchored));
    return d.take();
}

// get_phase is the only method this area adds; everything else here is a property.
std::vector<PyMethodDef> state_accessor_methods() { return {py::method<&get_phase>("get_phase($self)")}; }

std::vector<PyGetSetDef> state_accessor_properties() {
    // semantic_state is the only entry with a setter and the only one given an explicit borrow
    // mode, Borrow::Shared. `_internal_adaptive_params` exposes the adaptive parameters under an
    // internal name.
    return {
        py::property<&get_config>("config"),
        py::property<&get_semantic_state, &set_semantic_state, py::Borrow::Shared>("semantic_state", "value"),
        py::property<&get_alpha_hit_count>("alpha_hit_count"),
        py::property<&get_adaptive_params>("_internal_adaptive_params"),
        py::property<&get_phase_history>("phase_history"),
        py::property<&get_operator_state_vector>("operator_state_vector"),
        py::property<&get_topic_switch_history>(
            "topic_switch_history",
            "The detected topic switches, oldest first: empty when topic switching is\n"
            "disabled, and bounded at the 64 most recent entries."),
        py::property<&get_anchor_score>("anchor_score"),
        py::property<&get_anchor_count>("anchor_count"),
        py::property<&get_drift_threshold>("drift_threshold"),
        py::property<&get_realignment_remaining>("realignment_remaining"),
        py::property<&get_resonance_trigger_count>("resonance_trigger_count"),
        py::property<&get_negative_attractor_count>("negative_attractor_count"),
    };
}

}  // namespace ombrix::bind
