// OmbrixState: construction, repr and the accessors this area exposes.
#include "bindings/state.hpp"

#include "bindings/classes.hpp"
#include "bindings/snapshot.hpp"
#include "engine/core/config.hpp"

#include <tuple>

namespace ombrix::bind {

namespace {

using Self = py::Object<StateObject>;

}  // namespace

// A given configuration passes through clone_config, and with none the default-constructed
// QORConfig is used. validate_config runs before new_state, so the state is only built from a
// configuration that has been validated.
StateObject build_state(const QORConfig* given) {
    QORConfig config = given ? clone_config(*given) : QORConfig{};
    validate_config(config);
    return wrap_state(new_state(config));
}

// The three child wrappers are created once here and stored in the StateObject. Each holds a
// shared handle to the state's own memory, detector or cache, so changes through a child show in
// the state.
StateObject wrap_state(StatePtr state) {
    py::Ref memory = py::wrap<py::Shared<MultiResolutionMemory>>({state->memory});
    py::Ref detector = py::wrap<py::Shared<PhaseDetector>>({state->detector});
    py::Ref cache = py::wrap<py::Shared<LiteralCache>>({state->literal_cache});
    return StateObject{std::move(state), std::move(memory), std::move(detector), std::move(cache)};
}

namespace {

// Argument 0 is optional. The cast names it "config" for its error message, and the pointer refers
// into that argument's value for the length of the build_state call.
StateObject make(const py::Args& a) {
    const QORConfig* config = a.has(0) ? &py::cast<QORConfig>(a[0], "config").value : nullptr;
    return build_state(config);
}

// All three values come from a single core.read, so they belong to the same moment. For example,
// dimension 384, 5 interactions and timestamp 12 give "QOR_State_V4(dim=384, interactions=5,
// timestamp=12)".
std::string repr(Self& self) {
    const auto [dimension, interactions, timestamp] = self.value->core.read([](const EngineState& s) {
        return std::tuple{s.config.dimension, s.interaction_count, s.timestamp};
    });
    return "QOR_State_V4(dim=" + std::to_string(dimension) + ", interactions=" + std::to_string(interactions) +
           ", timestamp=" + std::to_string(timestamp) + ")";
}

// The children: the same objects on every read.
py::Ref get_memory(Self& self) { return self.value.memory; }
py::Ref get_phase_detector(Self& self) { return self.value.phase_detector; }
py::Ref get_literal_cache(Self& self) { return self.value.literal_cache; }

// Each property takes its own read, so interaction_count and timestamp fetched one after the other
// may reflect different moments.
py::Ref get_interaction_count(Self& self) {
    return py::int_(self.value->core.read([](const EngineState& s) { return s.interaction_count; }));
}
py::Ref get_timestamp(Self& self) {
    return py::int_(self.value->core.read([](const EngineState& s) { return s.timestamp; }));
}

// Histories are copied under the lock and built into lists after it.
template <BoundedHistory<double> EngineState::*History>
py::Ref get_history(Self& self) {
    // The bounded history is copied into a Vector inside the read; the Python list is built after
    // the lock is released.
    return py::float_list(
        self.value->core.read([](const EngineState& s) { return Vector((s.*History).begin(), (s.*History).end()); }));
}

// The rows are copied under the read and converted to nested lists after it. Per the docstring,
// the result has dim rows of rank values each.
py::Ref get_retrieval_projection_weights(Self& self, const py::Args&) {
    return py::float_rows(self.value->core.read([](const EngineState& s) { return s.projection.w_down_rows(); }));
}

py::Ref get_retrieval_projection_w_up(Self& self, const py::Args&) {
    return py::float_rows(self.value->core.read([](const EngineState& s) { return s.projection.w_up_rows(); }));
}

// The update methods come first, then each other table in the order listed. The two projection
// getters are appended last.
py::ClassSpec describe() {
    std::vector<PyMethodDef> methods = state_update_methods();
    for (auto table : {&state_metric_methods, &state_batch_methods, &state_accessor_methods, &state_steering_methods,
                       &state_memory_methods, &state_snapshot_methods, &state_bytes_methods})
        for (PyMethodDef& m : table()) methods.push_back(m);
    std::vector<PyGetSetDef> properties = {
        py::property<&get_memory>("memory"),
        py::property<&get_phase_detector>("phase_detector"),
        py::property<&get_literal_cache>("literal_cache"),
        py::property<&get_interaction_count>("interaction_count"),
        py::property<&get_timestamp>("timestamp"),
        py::property<&get_history<&EngineState::beta_history>>("beta_history"),
        py::property<&get_history<&EngineState::similarity_history>>("similarity_history"),
        py::property<&get_history<&EngineState::norm_history>>("norm_history"),
        py::property<&get_history<&EngineState::fsm_history>>("fsm_history"),
    };
    // The accessor properties come after the built-in ones, so a repeated name would appear twice
    // in the table.
    for (PyGetSetDef& p : state_accessor_properties()) properties.push_back(p);
    methods.push_back(py::method<&get_retrieval_projection_weights>(
        "get_retrieval_projection_weights($self)",
        "Snapshot the current `W_down` matrix \xe2\x80\x94 nested list of shape (dim, rank)."));
    methods.push_back(py::method<&get_retrieval_projection_w_up>(
        "get_retrieval_projection_w_up($self)",
        "Snapshot the current `W_up` matrix \xe2\x80\x94 nested list of shape (rank, dim)."));
    return {
        .name = "OmbrixState",
        .signature = "OmbrixState(config=None)",
        .tp_new = py::constructor<StateObject, &make>("OmbrixState(config=None)"),
        .methods = std::move(methods),
        .properties = std::move(properties),
        .repr = &py::repr_entry<StateObject, &repr>,
    };
}

}  // namespace

}  // namespace ombrix::bind

// The static pointer starts null, and make_type_once fills it from describe. Later calls return
// that same type object.
template <>
PyTypeObject* py::type_object<ombrix::StateObject>() {
    static PyTypeObject* type = nullptr;
    return py::make_type_once<ombrix::StateObject>(type, &ombrix::bind::describe);
}
