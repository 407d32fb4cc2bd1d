// OmbrixState's Python side as other areas use it: the record behind the Python
// object, building a state with its three children, the update entry shared with
// agents, and the method tables that the state's areas contribute.
#pragma once

#include "bindings/py/object.hpp"
#include "engine/common/json_value.hpp"
#include "engine/common/lock.hpp"
#include "engine/core/state.hpp"

#include <optional>
#include <vector>

namespace ombrix {

struct DedupSignal;

// The record of an OmbrixState object: the engine record behind the state's lock,
// and the three child objects the state made for itself (a MultiResolutionMemory, a
// PhaseDetector and a LiteralCache), which it hands out and keeps alive.
struct StateObject {
    RecordLock lock;
    EngineState state;
    py::Ref memory;
    py::Ref phase_detector;
    py::Ref literal_cache;

    [[nodiscard]] RecordLock::Guard hold() { return RecordLock::Guard(lock, "OmbrixState"); }
};

}  // namespace ombrix

namespace ombrix::bind {

// A validated copy of `config` (the default configuration when null) with a new
// memory, phase detector and literal cache. ConfigurationError when invalid.
StateObject build_state(const QORConfig* config);

// A new one-dimensional float64 array holding a copy of the state vector.
py::Ref semantic_state_to_numpy(StateObject& state);

// One update and the drain of the memory's mutation log: the result dict, with the
// drained entries under "mutations" when `include_mutations` is true.
py::Ref update_with_mutations(StateObject& state, const Vector& input, std::string text, MetaMap meta,
                              std::optional<double> threshold, bool include_mutations);

// The dict form of a deduplication verdict: "is_update", "max_sim" (rounded to 4
// places), "matched_id" (None without a match).
py::Ref dedup_signal_dict(const DedupSignal& signal);  // update.cpp

// The dict form of a topic-switch event: "timestamp", "magnitude" (rounded to 4
// places), "phase", "auto_anchored".
py::Ref topic_switch_event_to_dict(const TopicSwitchEvent& event);  // state_accessors.cpp

// Method and property tables contributed to the class by the state's areas.
std::vector<PyMethodDef> state_update_methods();      // update.cpp
std::vector<PyMethodDef> state_metric_methods();      // metrics.cpp
std::vector<PyMethodDef> state_steering_methods();    // state_steering.cpp
std::vector<PyMethodDef> state_batch_methods();       // state_batch.cpp
std::vector<PyMethodDef> state_memory_methods();      // injection.cpp
std::vector<PyMethodDef> state_accessor_methods();    // state_accessors.cpp
std::vector<PyGetSetDef> state_accessor_properties(); // state_accessors.cpp

}  // namespace ombrix::bind
