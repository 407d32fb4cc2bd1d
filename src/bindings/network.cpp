// OmbrixAgentNetwork: agents under their ids and one observer for them.
//
// The network's lock covers its map and settings only: it is released before any
// agent or the observer is read or driven, and before any Python object is built.
// A new agent (with its engine state and their Python objects) is built with the
// lock free, and the place it takes is checked again when it is put in.
#include "bindings/classes.hpp"
#include "bindings/cortex.hpp"
#include "engine/common/text.hpp"
#include "engine/cortex/network.hpp"

#include <tuple>
#include <utility>

namespace ombrix::bind {

namespace {

using NetworkRecord = AgentNetwork<py::Ref>;
using Network = py::Object<Locked<NetworkRecord>>;

// The same text serves as the class signature and as the constructor's argument description.
constexpr const char* kNetworkSignature =
    "OmbrixAgentNetwork(aggregation_strategy=None, enable_feedback=True, feedback_strength=0.3, max_instances=100, "
    "dimension=...)";

// Each argument that is omitted keeps the default that a fresh NetworkRecord already holds. The
// observer is built from the strategy and the final dimension, before the record is locked.
Locked<NetworkRecord> make(const py::Args& a) {
    enum : std::size_t { kStrategy, kEnableFeedback, kFeedbackStrength, kMaxInstances, kDimension };
    py::Ref strategy = py::Ref::borrow(a[kStrategy]);
    NetworkRecord n;
    n.enable_feedback = a.get_or<bool>(kEnableFeedback, n.enable_feedback);
    n.feedback_strength = a.get_or<double>(kFeedbackStrength, n.feedback_strength);
    n.max_instances = a.get_or<std::uint64_t>(kMaxInstances, n.max_instances);
    n.dimension = a.get_or<std::uint64_t>(kDimension, n.dimension);
    n.observer = new_observer(std::move(strategy), n.dimension);
    return Locked<NetworkRecord>(std::move(n));
}

template <class F>
auto read(Network& self, F&& get) {
    return self.value.read(std::forward<F>(get));
}

// add_instance(instance_id) and add_local_instance(instance_id)
py::Ref add_instance(Network& self, const py::Args& a) {
    const std::string id = a.get<std::string>(0);
    // The lock is held only long enough to ask can_add and to copy the dimension.
    const auto [open, dimension] =
        read(self, [&](const NetworkRecord& n) { return std::pair{n.can_add(id), n.dimension}; });
    // The call returns False without building anything when can_add refuses the id.
    if (!open) return py::bool_(false);
    // The agent is built with the lock free, using the dimension read above.
    const py::Ref agent = new_agent(id, dimension);
    // Code that ran while the agent was built (a finalizer) may have filled the place.
    const bool added = self.value.change([&](NetworkRecord& n) {
        // can_add is asked again under the lock. If it now refuses, the new agent is dropped and
        // the call returns False.
        if (!n.can_add(id)) return false;
        n.agents.emplace(id, agent);
        return true;
    });
    return py::bool_(added);
}

py::Ref add_local_instance(Network& self, const py::Args& a) { return add_instance(self, a); }

py::Ref remove_local_instance(Network& self, const py::Args& a) {
    const std::string id = a.get<std::string>(0);
    py::Ref removed;
    self.value.change([&](NetworkRecord& n) {
        const auto it = n.agents.find(id);
        if (it == n.agents.end()) return;
        // Only the reference is moved out while the lock is held. `removed` is released when the
        // function returns.
        removed = std::move(it->second);
        n.agents.erase(it);
    });
    // The network's reference goes with `removed`, after the lock is released.
    return py::bool_(static_cast<bool>(removed));
}

py::Ref process_input(Network& self, const py::Args& a) {
    enum : std::size_t { kInstanceId, kText };
    const std::string id = a.get<std::string>(kInstanceId);
    const std::string text = a.get<std::string>(kText);
    // The agent and observer references are copied under the lock, so they stay alive even if the
    // agent is removed while it is being driven.
    const auto [agent, observer, feedback_on] = read(self, [&](const NetworkRecord& n) {
        const auto it = n.agents.find(id);
        return std::tuple{it == n.agents.end() ? py::Ref() : it->second, n.observer, n.enable_feedback};
    });
    if (!agent) throw Failure::value("Instance " + escape(id) + " not found in network");
    std::optional<Vector> feedback;
    // Feedback is sent only when it is enabled and the observer has updated at least once.
    // Otherwise nullopt reaches the agent.
    if (feedback_on) {
        ObserverRecord o = observer_record(observer.get());
        if (o.update_count != 0) feedback = std::move(o.global_state);
    }
    // The network builds its agents without an embedder and nothing gives them one,
    // so the agent's text input ends in its no-embedder RuntimeError, with nothing
    // changed.
    return agent_process_text(agent.get(), text, feedback);
}

py::Ref get_network_state(Network& self, const py::Args&) {
    // One snapshot of the listing is taken, so the counts and the per-id entries describe the same
    // set of agents.
    const auto [agents, observer, feedback_on] = read(self, [](const NetworkRecord& n) {
        return std::tuple{n.listing(), n.observer, n.enable_feedback};
    });
    std::vector<AgentRecord> records;
    std::uint64_t active = 0;
    for (const auto& [id, agent] : agents) {
        records.push_back(agent_record(agent.get()));
        // active counts only the agents whose local coherence passes counts_as_active_in_network.
        active += counts_as_active_in_network(records.back().local_coherence);
    }
    const ObserverRecord o = observer_record(observer.get());

    // The shapes fix the key order, and make() takes its values in that same order.
    static const py::DictShape kEntry{"local_coherence", "global_influence", "interaction_count", "last_update"};
    static const py::DictShape kState{"total_instances",     "active_instances",    "global_coherence",
                                      "network_resonance",   "network_stability",   "coupling_efficiency",
                                      "global_update_count", "instance_states",     "feedback_enabled"};
    py::Dict states;
    for (std::size_t i = 0; i < agents.size(); ++i) {
        // records[i] matches agents[i] because both were filled by walking the same snapshot in
        // order.
        const AgentRecord& r = records[i];
        states.set(agents[i].first, kEntry.make({py::float_(r.local_coherence), py::float_(r.global_influence),
                                                 py::int_(r.interaction_count), py::float_(r.last_update_time)}));
    }
    // network_stability and coupling_efficiency are always 0.0 here.
    return kState.make({py::int_(static_cast<std::uint64_t>(agents.size())), py::int_(active),
                        py::float_(o.global_coherence), py::float_(o.network_resonance), py::float_(0.0),
                        py::float_(0.0), py::int_(o.update_count), states.take(), py::bool_(feedback_on)});
}

py::Ref get_meta_qor(Network& self) {
    // The observer object itself is returned, not a copy.
    return read(self, [](const NetworkRecord& n) { return n.observer; });
}

py::Ref get_local_instances(Network& self) {
    const auto agents = read(self, [](const NetworkRecord& n) { return n.listing(); });
    py::Dict d;
    for (const auto& [id, agent] : agents) d.set(id, agent);
    return d.take();
}

template <auto Field>
py::Ref get_field(Network& self) {
    // The field is copied under the lock and converted to Python only after the lock is released.
    return py::to_python(read(self, [](const NetworkRecord& n) { return n.*Field; }));
}

py::ClassSpec describe() {
    return {
        .name = "OmbrixAgentNetwork",
        .signature = kNetworkSignature,
        .tp_new = py::constructor<Locked<NetworkRecord>, &make>(kNetworkSignature),
        .methods =
            {
                py::method<&add_instance>("add_instance($self, instance_id)"),
                py::method<&add_local_instance>("add_local_instance($self, instance_id)"),
                py::method<&remove_local_instance>("remove_local_instance($self, instance_id)"),
                py::method<&process_input>("process_input($self, instance_id, text)"),
                py::method<&get_network_state>("get_network_state($self)"),
            },
        .properties =
            {
                py::property<&get_meta_qor>("meta_qor"),
                py::property<&get_local_instances>("local_instances"),
                py::property<&get_field<&NetworkRecord::max_instances>>("max_instances"),
                py::property<&get_field<&NetworkRecord::enable_feedback>>("enable_feedback"),
                py::property<&get_field<&NetworkRecord::feedback_strength>>("feedback_strength"),
            },
    };
}

}  // namespace

}  // namespace ombrix::bind

template <>
PyTypeObject* py::type_object<ombrix::Locked<ombrix::AgentNetwork<py::Ref>>>() {
    static PyTypeObject* type = nullptr;
    // make_type_once builds the type from describe() on the first call, stores it in `type`, and
    // hands back that stored type on every later call.
    return py::make_type_once<ombrix::Locked<ombrix::AgentNetwork<py::Ref>>>(type, &ombrix::bind::describe);
}
