// OmbrixState's Python side as other areas use it: the record behind the Python
// object, wrapping a native state with its three children, and the method tables
// that the state's areas contribute.
#pragma once

#include "bindings/py/object.hpp"
#include "engine/core/state.hpp"

#include <vector>

namespace ombrix {

struct DedupSignal;
struct UpdateOutcome;

// The record of an OmbrixState object: the native state (core record and children)
// and the Python objects of its three children, made once when the state was
// wrapped and handed out on every read. Each child object shares its cell with the
// native state.
struct StateObject {
    StatePtr state;
    py::Ref memory;
    py::Ref phase_detector;
    py::Ref literal_cache;

    State& operator*() const { return *state; }
    State* operator->() const { return state.get(); }
};

}  // namespace ombrix

namespace ombrix::bind {

// A validated copy of `config` (the default configuration when null) as a new
// state. ConfigurationError when invalid.
StateObject build_state(const QORConfig* config);

// The Python record of a native state: the child objects made around its cells.
StateObject wrap_state(StatePtr state);

// The result dict of an update: "similarity", "beta", "pattern_strength", "fsm",
// "phase", "norm", "topic_switch", "novelty_score", "filtered" when set,
// "dedup_signal", and "mutations" when `include_mutations` is true.
py::Ref update_result_dict(const UpdateOutcome& outcome, bool include_mutations);

// The dict form of a deduplication verdict: "is_update", "max_sim" (rounded to 4
// places), "matched_id" (None without a match).
py::Ref dedup_signal_dict(const DedupSignal& signal);  // update.cpp

// The dict form of a topic-switch event: "timestamp", "magnitude" (rounded to 4
// places unless `full_magnitude`, as snapshots write it), "phase", "auto_anchored".
py::Ref topic_switch_event_to_dict(const TopicSwitchEvent& event, bool full_magnitude = false);  // state_accessors.cpp

// Method and property tables contributed to the class by the state's areas.
std::vector<PyMethodDef> state_update_methods();      // update.cpp
std::vector<PyMethodDef> state_metric_methods();      // metrics.cpp
std::vector<PyMethodDef> state_steering_methods();    // state_steering.cpp
std::vector<PyMethodDef> state_batch_methods();       // state_batch.cpp
std::vector<PyMethodDef> state_memory_methods();      // injection.cpp
std::vector<PyMethodDef> state_accessor_methods();    // state_accessors.cpp
std::vector<PyMethodDef> state_bytes_methods();       // snapshot_bytes.cpp
std::vector<PyGetSetDef> state_accessor_properties(); // state_accessors.cpp

}  // namespace ombrix::bind
