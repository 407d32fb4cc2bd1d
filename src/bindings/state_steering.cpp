// OmbrixState's steering methods: anchors, resonance triggers, negative attractors,
// the isolation filter and the retrieval projection's W_down.
//
// Arguments are converted (and checked) before any lock; the engine's steering
// functions then take the state's lock and the memory's one after the other.
#include "bindings/classes.hpp"
#include "bindings/state.hpp"
#include "engine/core/steering.hpp"
#include "engine/memory/memory.hpp"

#include <utility>

namespace ombrix::bind {
namespace {

using Self = py::Object<StateObject>;

py::Ref add_anchor(Self& self, const py::Args& a) {
    // The embedding is converted inside the call expression, before ombrix::add_anchor takes any
    // lock.
    ombrix::add_anchor(*self.value, a.get<Vector>(0));
    return py::none();
}

py::Ref add_resonance_trigger(Self& self, const py::Args& a) {
    auto& given = py::cast<ResonanceTrigger>(a[0], "trigger");
    ResonanceTrigger trigger;
    {
        // The trigger is copied under a shared borrow of its Python object. The inner block ends
        // that borrow before the engine takes the state's locks, so the state is given its own
        // copy.
        const auto borrow = py::shared(given);
        trigger = given.value;
    }
    ombrix::add_resonance_trigger(*self.value, trigger);
    return py::none();
}

// create_resonance_trigger(keyword=None, embedding=None, threshold=0.7, weight=1.0)
py::Ref create_resonance_trigger(Self& self, const py::Args& a) {
    enum : std::size_t { kKeyword, kEmbedding, kThreshold, kWeight };
    // keyword and embedding may each be absent, while threshold and weight fall back to 0.7 and
    // 1.0. The engine's create_resonance_trigger builds the trigger from the state, and the result
    // is wrapped as a new Python ResonanceTrigger.
    std::optional<std::string> keyword = a.get_optional<std::string>(kKeyword);
    std::optional<Vector> embedding = a.get_optional<Vector>(kEmbedding);
    const double threshold = a.get_or<double>(kThreshold, 0.7);
    const double weight = a.get_or<double>(kWeight, 1.0);
    return py::wrap<ResonanceTrigger>(ombrix::create_resonance_trigger(*self.value, std::move(keyword),
                                                                       std::move(embedding), threshold, weight));
}

py::Ref clear_resonance_triggers(Self& self, const py::Args&) {
    ombrix::clear_resonance_triggers(*self.value);
    return py::none();
}

// add_negative_attractor(error_vector, description="", source="", severity=1.0)
py::Ref add_negative_attractor(Self& self, const py::Args& a) {
    enum : std::size_t { kErrorVector, kDescription, kSource, kSeverity };
    Vector error_vector = a.get<Vector>(kErrorVector);
    // description and source default to empty strings and severity to 1.0; the vector and both
    // strings are moved into the engine call.
    std::string description = a.get_or<std::string>(kDescription, "");
    std::string source = a.get_or<std::string>(kSource, "");
    const double severity = a.get_or<double>(kSeverity, 1.0);
    ombrix::add_negative_attractor(*self.value, std::move(error_vector), std::move(description), std::move(source),
                                   severity);
    return py::none();
}

py::Ref clear_negative_attractors(Self& self, const py::Args&) {
    ombrix::clear_negative_attractors(*self.value);
    return py::none();
}

py::Ref set_isolation_filter(Self& self, const py::Args& a) {
    auto& given = py::cast<Locked<InputIsolationFilter>>(a[0], "filter_");
    InputIsolationFilter copy;
    {
        // The filter is copied out under its own lock while a shared borrow of its Python object
        // is held. Both are released at the block's end, before the core lock is taken, so this
        // method never holds the two objects' locks together.
        const auto borrow = py::shared(given);
        copy = given.value.read([](const InputIsolationFilter& f) { return f; });
    }
    // The copy is moved into install_isolation_filter, so the state's filter is independent of the
    // Python object passed in.
    self.value->core.change([&](EngineState& s) { install_isolation_filter(s, std::move(copy)); });
    return py::none();
}

py::Ref release_quarantine_count(Self& self, const py::Args&) {
    // release_quarantine's result is returned out of change and handed back to Python as the
    // count.
    return py::int_(std::uint64_t{self.value->core.change([](EngineState& s) { return release_quarantine(s); })});
}

py::Ref set_retrieval_projection_weights(Self& self, const py::Args& a) {
    std::vector<Vector> rows;
    // The rows are converted before any lock is taken, and a conversion failure is rethrown with
    // "matrix" as the prefix, as update_batch does for "embeddings".
    try {
        rows = py::to_vectors(a[0]);
    } catch (const py::ErrorAlreadySet&) {
        py::prefix_type_error("matrix");
        throw;
    }
    // set_projection_weights receives the rows under the core lock, and any check of their shape
    // is left to it.
    self.value->core.change([&](EngineState& s) { set_projection_weights(s, rows); });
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
