// The agent layer's Python side as its classes use one another: the records behind
// agents and observers (the engine records plus the Python objects they hold), and
// the operations the network and the observer reach through them.
#pragma once

#include "bindings/py/object.hpp"
#include "engine/common/lock.hpp"
#include "engine/cortex/agent.hpp"
#include "engine/cortex/observer.hpp"

#include <optional>
#include <string>

namespace ombrix::bind {

// The record of an OmbrixAgent: the engine record and the Python objects it holds,
// behind the agent's lock.
struct AgentSlot {
    static constexpr const char* kLockName = "OmbrixAgent";
    AgentRecord agent;
    py::Ref state;     // an OmbrixState; replaceable
    py::Ref embedder;  // null without one; fixed
};

// The record of an OmbrixCortexObserver.
struct ObserverSlot {
    static constexpr const char* kLockName = "OmbrixCortexObserver";
    ObserverRecord observer;
    py::Ref strategy;  // any object with aggregate(local_states, weights); fixed
};

using AgentObject = py::Object<Locked<AgentSlot>>;
using ObserverObject = py::Object<Locked<ObserverSlot>>;

// A new OmbrixAgent without an embedder, as the constructor builds one.
py::Ref new_agent(std::string instance_id, std::uint64_t dimension);  // agent.cpp

// The agent's text input (OmbrixAgent.process_input) on an OmbrixAgent object, with
// the shared borrow a method call takes.
py::Ref agent_process_text(PyObject* agent, const std::string& text, const std::optional<Vector>& feedback);

// A copy of the agent's record, read under its lock.
AgentRecord agent_record(PyObject* agent);

// A new OmbrixCortexObserver; a null strategy means a new WeightedAverageAggregation.
py::Ref new_observer(py::Ref strategy, std::uint64_t dimension);  // observer.cpp

// A copy of the observer's record, read under its lock.
ObserverRecord observer_record(PyObject* observer);

// The aggregate of a built-in strategy computed directly, when `method` is the
// `aggregate` of a WeightedAverageAggregation or AttentionAggregation bound to
// `strategy`; nothing otherwise (the caller then calls it).
std::optional<Vector> builtin_aggregate(PyObject* strategy, PyObject* method, std::span<const Vector> states,
                                        const Vector& weights);  // aggregation.cpp

}  // namespace ombrix::bind
