// OmbrixState: construction, repr and the accessors this area exposes.
#include "bindings/state.hpp"

#include "bindings/classes.hpp"
#include "bindings/literal_cache.hpp"
#include "engine/core/config.hpp"
#include "engine/core/phase.hpp"
#include "engine/memory/memory.hpp"

namespace ombrix::bind {

namespace {

using Self = py::Object<StateObject>;

// Each PhaseDetector of a state starts with these.
constexpr double kDetectorSwitchCost = 0.08;
constexpr std::int64_t kDetectorMinDwell = 3;

}  // namespace

StateObject build_state(const QORConfig* given) {
    QORConfig config = given ? clone_config(*given) : QORConfig{};
    validate_config(config);

    MultiResolutionMemory memory_record;
    memory_record.short_term_size = config.short_term_size;
    memory_record.medium_term_size = config.medium_term_size;
    memory_record.long_term_size = config.long_term_size;
    memory_record.compression_ratio = config.compression_ratio;
    memory_record.use_selective_forgetting = config.use_selective_forgetting;
    py::Ref memory = py::wrap<MultiResolutionMemory>(std::move(memory_record));
    set_retrieval_weights(py::self_of<MultiResolutionMemory>(memory.get()).value, config);

    py::Ref detector =
        py::wrap<PhaseDetector>(PhaseDetector(config.phase_detection_window, kDetectorSwitchCost, kDetectorMinDwell));
    py::Ref cache = new_default_literal_cache();

    return StateObject{RecordLock{}, new_engine_state(config), std::move(memory), std::move(detector), std::move(cache)};
}

py::Ref semantic_state_to_numpy(StateObject& state) {
    Vector copy;
    {
        auto guard = state.hold();
        copy = state.state.semantic_state;
    }
    return py::numpy_vector(copy);
}

namespace {

StateObject make(const py::Args& a) {
    const QORConfig* config = a.has(0) ? &py::cast<QORConfig>(a[0], "config").value : nullptr;
    return build_state(config);
}

std::string repr(Self& self) {
    auto guard = self.value.hold();
    const EngineState& s = self.value.state;
    return "QOR_State_V4(dim=" + std::to_string(s.config.dimension) + ", interactions=" +
           std::to_string(s.interaction_count) + ", timestamp=" + std::to_string(s.timestamp) + ")";
}

// The children: the same objects on every read.
py::Ref get_memory(Self& self) {
    auto guard = self.value.hold();
    return self.value.memory;
}
py::Ref get_phase_detector(Self& self) {
    auto guard = self.value.hold();
    return self.value.phase_detector;
}
py::Ref get_literal_cache(Self& self) {
    auto guard = self.value.hold();
    return self.value.literal_cache;
}

py::Ref get_interaction_count(Self& self) {
    return py::int_(self.value.lock.read("OmbrixState", [&] { return self.value.state.interaction_count; }));
}
py::Ref get_timestamp(Self& self) {
    return py::int_(self.value.lock.read("OmbrixState", [&] { return self.value.state.timestamp; }));
}

// Histories are copied under the lock and built into lists after it.
template <BoundedHistory<double> EngineState::*History>
py::Ref get_history(Self& self) {
    Vector values;
    {
        auto guard = self.value.hold();
        const auto& h = self.value.state.*History;
        values.assign(h.begin(), h.end());
    }
    return py::float_list(values);
}

py::Ref get_retrieval_projection_weights(Self& self, const py::Args&) {
    std::vector<Vector> rows;
    {
        auto guard = self.value.hold();
        rows = self.value.state.projection.w_down_rows();
    }
    return py::float_rows(rows);
}

py::Ref get_retrieval_projection_w_up(Self& self, const py::Args&) {
    std::vector<Vector> rows;
    {
        auto guard = self.value.hold();
        rows = self.value.state.projection.w_up_rows();
    }
    return py::float_rows(rows);
}

py::ClassSpec describe() {
    std::vector<PyMethodDef> methods = state_update_methods();
    for (auto table : {&state_metric_methods, &state_batch_methods, &state_accessor_methods, &state_steering_methods,
                       &state_memory_methods})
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

template <>
PyTypeObject* py::type_object<ombrix::StateObject>() {
    static PyTypeObject* type = nullptr;
    return py::make_type_once<ombrix::StateObject>(type, &ombrix::bind::describe);
}
