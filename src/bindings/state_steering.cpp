// OmbrixState's steering methods: anchors, resonance triggers, negative attractors,
// the isolation filter and the retrieval projection's W_down.
//
// Each method works on the state record under the state's lock, takes what the
// memory needs along with the reference to the memory object, releases the state's
// lock, and only then borrows the memory and takes its lock: the two locks are never
// held together. Arguments are converted (and checked) before either lock.
#include "bindings/classes.hpp"
#include "bindings/state.hpp"
#include "engine/core/steering.hpp"
#include "engine/memory/memory.hpp"

#include <utility>

namespace ombrix::bind {
namespace {

using Self = py::Object<StateObject>;

// Runs `change` on the memory's record under a shared borrow of the memory object;
// the memory's functions take its lock themselves.
template <class F>
void on_memory(const py::Ref& memory, F&& change) {
    auto& m = py::self_of<MultiResolutionMemory>(memory.get());
    const auto borrow = py::shared(m);
    change(m.value);
}

py::Ref memory_of(StateObject& s) {
    auto guard = s.hold();
    return s.memory;
}

py::Ref add_anchor(Self& self, const py::Args& a) {
    Vector embedding = a.get<Vector>(0);
    Vector stored;
    py::Ref memory;
    {
        auto guard = self.value.hold();
        stored = state_add_anchor(self.value.state, std::move(embedding));
        memory = self.value.memory;
    }
    on_memory(memory, [&](MultiResolutionMemory& m) { memory_add_anchor(m, std::move(stored)); });
    return py::none();
}

py::Ref add_resonance_trigger(Self& self, const py::Args& a) {
    auto& given = py::cast<ResonanceTrigger>(a[0], "trigger");
    ResonanceTrigger trigger;
    {
        const auto borrow = py::shared(given);
        trigger = given.value;
    }
    ResonanceTrigger mirrored;
    py::Ref memory;
    {
        auto guard = self.value.hold();
        mirrored = state_add_trigger(self.value.state, trigger);
        memory = self.value.memory;
    }
    on_memory(memory, [&](MultiResolutionMemory& m) { memory_add_trigger(m, std::move(mirrored)); });
    return py::none();
}

py::Ref create_resonance_trigger(Self& self, const py::Args& a) {
    std::optional<std::string> keyword;
    if (a.has(0)) keyword = a.get<std::string>(0);
    std::optional<Vector> embedding;
    if (a.has(1)) embedding = a.get<Vector>(1);
    const double threshold = a.get_or<double>(2, 0.7);
    const double weight = a.get_or<double>(3, 1.0);
    ResonanceTrigger trigger;
    py::Ref memory;
    {
        auto guard = self.value.hold();
        trigger = state_create_trigger(self.value.state, std::move(keyword), std::move(embedding), threshold, weight);
        memory = self.value.memory;
    }
    on_memory(memory, [&](MultiResolutionMemory& m) { memory_add_trigger(m, trigger); });
    return py::wrap<ResonanceTrigger>(std::move(trigger));
}

py::Ref clear_resonance_triggers(Self& self, const py::Args&) {
    py::Ref memory;
    {
        auto guard = self.value.hold();
        self.value.state.resonance_triggers.clear();
        memory = self.value.memory;
    }
    on_memory(memory, [](MultiResolutionMemory& m) { memory_clear_triggers(m); });
    return py::none();
}

py::Ref add_negative_attractor(Self& self, const py::Args& a) {
    Vector error_vector = a.get<Vector>(0);
    std::string description = a.get_or<std::string>(1, "");
    std::string source = a.get_or<std::string>(2, "");
    const double severity = a.get_or<double>(3, 1.0);
    NegativeAttractor attractor =
        make_state_attractor(std::move(error_vector), std::move(description), std::move(source), severity);
    on_memory(memory_of(self.value),
              [&](MultiResolutionMemory& m) { memory_add_negative_attractor(m, std::move(attractor)); });
    return py::none();
}

py::Ref clear_negative_attractors(Self& self, const py::Args&) {
    on_memory(memory_of(self.value), [](MultiResolutionMemory& m) { memory_clear_negative_attractors(m); });
    return py::none();
}

py::Ref set_isolation_filter(Self& self, const py::Args& a) {
    auto& given = py::cast<Locked<InputIsolationFilter>>(a[0], "filter_");
    InputIsolationFilter copy;
    {
        const auto borrow = py::shared(given);
        copy = given.value.read([](const InputIsolationFilter& f) { return f; });
    }
    auto guard = self.value.hold();
    install_isolation_filter(self.value.state, std::move(copy));
    return py::none();
}

py::Ref release_quarantine_count(Self& self, const py::Args&) {
    std::size_t released;
    {
        auto guard = self.value.hold();
        released = release_quarantine(self.value.state);
    }
    return py::int_(static_cast<std::uint64_t>(released));
}

py::Ref set_retrieval_projection_weights(Self& self, const py::Args& a) {
    std::vector<Vector> rows;
    try {
        rows = py::to_vectors(a[0]);
    } catch (const py::ErrorAlreadySet&) {
        py::prefix_type_error("matrix");
        throw;
    }
    auto guard = self.value.hold();
    set_projection_weights(self.value.state, rows);
    return py::none();
}

}  // namespace

std::vector<PyMethodDef> state_steering_methods() {
    return {
        py::method<&add_anchor>("add_anchor($self, embedding)"),
        py::method<&add_resonance_trigger>("add_resonance_trigger($self, trigger)"),
        py::method<&create_resonance_trigger>(
            "create_resonance_trigger($self, keyword=None, embedding=None, threshold=0.7, weight=1.0)"),
        py::method<&clear_resonance_triggers>("clear_resonance_triggers($self)"),
        py::method<&add_negative_attractor>(
            "add_negative_attractor($self, error_vector, description=..., source=..., severity=1.0)"),
        py::method<&clear_negative_attractors>("clear_negative_attractors($self)"),
        py::method<&set_isolation_filter>("set_isolation_filter($self, filter_)"),
        py::method<&release_quarantine_count>("release_quarantine_count($self)"),
        py::method<&set_retrieval_projection_weights>(
            "set_retrieval_projection_weights($self, matrix)",
            "Replace the `RetrievalProjection` `W_down` matrix with weights supplied\n"
            "by the caller, so that a reference implementation's `W_down` can be\n"
            "imported for bit-exact agreement.\n"
            "`matrix` must be of shape (dim, rank=2)."),
    };
}

}  // namespace ombrix::bind
