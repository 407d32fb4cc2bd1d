// AdaptiveParameters: the value class of the five tuning values and the adapt rule.
#include "bindings/classes.hpp"
#include "bindings/metrics.hpp"
#include "engine/core/adaptive.hpp"

namespace ombrix::bind {
namespace {

using Self = py::Object<AdaptiveParameters>;

// Passed both to the class spec and to the constructor. The order of its parameters is the order
// of the positions in the enum below, which `make` reads by index.
constexpr const char* kSignature =
    "AdaptiveParameters(beta_max=0.35, decay_rate=0.02, reinforcement_threshold=0.7, diversity_penalty=0.8, "
    "learning_rate=0.15)";

enum : std::size_t { kBetaMax, kDecayRate, kReinforcementThreshold, kDiversityPenalty, kLearningRate };

// Starts from a default-constructed AdaptiveParameters and overrides only the positions the caller
// supplied. An omitted argument therefore keeps the struct's own initializer, whatever the
// signature text shows.
AdaptiveParameters make(const py::Args& a) {
    AdaptiveParameters p;
    p.beta_max = a.get_or<double>(kBetaMax, p.beta_max);
    p.decay_rate = a.get_or<double>(kDecayRate, p.decay_rate);
    p.reinforcement_threshold = a.get_or<double>(kReinforcementThreshold, p.reinforcement_threshold);
    p.diversity_penalty = a.get_or<double>(kDiversityPenalty, p.diversity_penalty);
    p.learning_rate = a.get_or<double>(kLearningRate, p.learning_rate);
    return p;
}

// Runs the native adapt rule in place on the held value, under the exclusive borrow set in
// `describe`. The first argument is converted to a metrics map before the rule runs, so a bad
// argument raises and leaves the parameters untouched. Returns None.
py::Ref adapt(Self& self, const py::Args& a) {
    adapt_parameters(self.value, to_metrics_map(a, 0));
    return py::none();
}

// The dict is built after the borrow is released (Borrow::None).
py::Ref internal_dict(Self& self, const py::Args&) {
    // py::read copies the whole struct while the borrow is held, and the dict is then built from
    // that copy.
    return adaptive_parameters_dict(py::read(self, [](const AdaptiveParameters& p) { return p; }));
}

py::ClassSpec describe() {
    return {
        .name = "AdaptiveParameters",
        .signature = kSignature,
        .tp_new = py::constructor<AdaptiveParameters, &make>(kSignature),
        .methods =
            {
                py::method<&adapt, py::Borrow::Exclusive>("adapt($self, metrics)"),
                py::method<&internal_dict, py::Borrow::None>("_internal_dict($self)"),
            },
    };
}

}  // namespace

// Each field becomes a new Python float, set in declaration order.
py::Ref adaptive_parameters_dict(const AdaptiveParameters& p) {
    py::Dict d;
    d.set("beta_max", py::float_(p.beta_max));
    d.set("decay_rate", py::float_(p.decay_rate));
    d.set("reinforcement_threshold", py::float_(p.reinforcement_threshold));
    d.set("diversity_penalty", py::float_(p.diversity_penalty));
    d.set("learning_rate", py::float_(p.learning_rate));
    return d.take();
}

}  // namespace ombrix::bind

template <>
PyTypeObject* py::type_object<ombrix::AdaptiveParameters>() {
    // The type object is built on the first request, from the spec `describe` returns, and is kept
    // in this static for later calls.
    static PyTypeObject* type = nullptr;
    return py::make_type_once<ombrix::AdaptiveParameters>(type, &ombrix::bind::describe);
}
