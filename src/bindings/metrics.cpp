// The metric functions: calculate_fsm, calculate_metrics, calculate_advanced_metrics.
#include "bindings/metrics.hpp"

#include "bindings/classes.hpp"
#include "bindings/state.hpp"
#include "engine/core/metrics.hpp"
#include "engine/core/update.hpp"

#include <optional>

namespace ombrix::bind {

namespace {

// len(o) as an unsigned count; errors of the caller's __len__ propagate.
std::uint64_t length_of(PyObject* o) {
    // PyObject_Size returns -1 with an exception set when __len__ fails or the object has no
    // length, so any negative count means a Python error is already pending and is rethrown as it
    // stands.
    const Py_ssize_t n = PyObject_Size(o);
    if (n < 0) throw py::ErrorAlreadySet{};
    // The cast cannot wrap, because only counts of zero or more get here.
    return static_cast<std::uint64_t>(n);
}

}  // namespace

// Reads argument `i` as (str, float) pairs and copies them into the map one at a time. A key that
// comes twice keeps the value assigned last.
MetricsMap to_metrics_map(const py::Args& a, std::size_t i) {
    MetricsMap m;
    for (auto& [key, value] : a.get<std::vector<std::pair<std::string, double>>>(i)) m[std::move(key)] = value;
    return m;
}

namespace {

// d.set on a key the dict already holds replaces the value and keeps the key's place, so callers
// can write into a dict that was partly filled before.
void set_metrics(py::Dict& d, const MetricsMap& metrics) {
    for (const auto& [name, value] : metrics) d.set(std::string_view(name), py::float_(value));
}

}  // namespace

py::Ref metrics_dict(const MetricsMap& metrics) {
    py::Dict d;
    set_metrics(d, metrics);
    return d.take();
}

// calculate_fsm(norm_history, history_length=20, beta_history=None, similarity_history=None);
// beta_history is accepted and ignored.
py::Ref calculate_fsm_call(const py::Args& a) {
    // The positions follow the Python signature. kBetaHistory is never read; it is named only so
    // that kSimilarityHistory gets index 3.
    enum : std::size_t { kNormHistory, kHistoryLength, kBetaHistory, kSimilarityHistory };
    const Vector norms = a.get<Vector>(kNormHistory);
    // An omitted history_length gives a window of 20.
    const std::uint64_t window = a.get_or<std::uint64_t>(kHistoryLength, 20);
    const std::optional<Vector> sims = a.get_optional<Vector>(kSimilarityHistory);
    // The view points into `sims`, which outlives the fsm_score call. With no similarity history,
    // nullopt is passed instead.
    return py::float_(fsm_score(norms, window, sims ? std::optional<VecView>(*sims) : std::nullopt));
}

// calculate_metrics(norm_history, similarity_history, beta_history, memory,
//                   semantic_clusters, history_length=20, short_term_size=15)
py::Ref calculate_metrics_call(const py::Args& a) {
    enum : std::size_t {
        kNormHistory, kSimilarityHistory, kBetaHistory, kMemory, kSemanticClusters, kHistoryLength, kShortTermSize,
    };
    const Vector norms = a.get<Vector>(kNormHistory);
    const Vector sims = a.get<Vector>(kSimilarityHistory);
    const Vector betas = a.get<Vector>(kBetaHistory);
    const std::uint64_t window = a.get_or<std::uint64_t>(kHistoryLength, 20);
    // An omitted short_term_size falls back to kDefaultShortTermSize.
    const std::uint64_t capacity = a.get_or<std::uint64_t>(kShortTermSize, kDefaultShortTermSize);
    // The caller's objects are asked only after every conversion succeeded.
    const py::Ref short_term = py::attr(a[kMemory], "short_term");
    // Only the lengths of memory.short_term and semantic_clusters reach the metric. Their contents
    // are never read.
    const std::uint64_t short_count = length_of(short_term.get());
    const std::uint64_t clusters = length_of(a[kSemanticClusters]);
    return metrics_dict(calculate_metrics_map(norms, sims, betas, short_count, capacity, clusters, window));
}

// calculate_advanced_metrics(state_metrics, semantic_clusters, phase_history, adaptive_params)
py::Ref calculate_advanced_metrics_call(const py::Args& a) {
    enum : std::size_t { kStateMetrics, kSemanticClusters, kPhaseHistory, kAdaptiveParams };
    MetricsMap metrics = to_metrics_map(a, kStateMetrics);
    const std::vector<std::string> phases = a.get<std::vector<std::string>>(kPhaseHistory);
    const MetricsMap params = to_metrics_map(a, kAdaptiveParams);

    std::vector<std::uint64_t> sizes;
    // semantic_clusters must offer values(). The len of each value is collected in that
    // iteration's order, and a failing __len__ stops the call.
    const py::Ref values = py::Ref::steal(PyObject_CallMethod(a[kSemanticClusters], "values", nullptr));
    py::for_each_in(values.get(), [&](PyObject* item) { sizes.push_back(length_of(item)); });

    // A key missing from adaptive_params counts as 0.0. For example {"beta_max": 2.0} gives the
    // health inputs (2.0, 0.0, 0.0).
    const auto param = [&](const char* key) {
        const auto it = params.find(key);
        return it == params.end() ? 0.0 : it->second;
    };
    const AdvancedMetricTerms terms = advanced_metric_terms(
        std::move(metrics), sizes, phases, {param("beta_max"), param("decay_rate"), param("learning_rate")});

    // Plain insertions: a caller's "OC", "phase_stability" or "adaptive_health" keeps
    // its place and takes the new value.
    py::Dict out;
    set_metrics(out, terms.metrics);
    // "OC" is written only when advanced_metric_terms produced an entropy. "phase_stability" below
    // follows the same rule.
    if (terms.entropy) out.set("OC", py::float_(*terms.entropy));
    if (terms.phase_stability) out.set("phase_stability", py::float_(*terms.phase_stability));
    py::Dict health;
    health.set("beta_max", py::float_(terms.health.beta_max));
    health.set("decay_rate", py::float_(terms.health.decay_rate));
    health.set("learning_rate", py::float_(terms.health.learning_rate));
    // adaptive_health always holds the same three keys, whatever adaptive_params contained.
    out.set("adaptive_health", health.take());
    return out.take();
}

namespace {

using StateSelf = py::Object<StateObject>;

// The state's methods of the same names compute exactly what the module functions
// do; they neither read nor change the state.
py::Ref state_calculate_fsm(StateSelf&, const py::Args& a) { return calculate_fsm_call(a); }
// The state object is unused. The arguments after self are handed on as they are.
py::Ref state_calculate_metrics(StateSelf&, const py::Args& a) { return calculate_metrics_call(a); }
py::Ref state_calculate_advanced_metrics(StateSelf&, const py::Args& a) { return calculate_advanced_metrics_call(a); }

// The metrics of the state's own histories and memory.
py::Ref get_metrics(StateSelf& self, const py::Args&) { return metrics_dict(current_metrics(*self.value)); }

}  // namespace

// The "..." defaults in these signature strings stand for the values taken from the engine
// constants.
std::vector<PyMethodDef> state_metric_methods() {
    return {
        py::method<&get_metrics>("get_metrics($self)"),
        py::method<&state_calculate_fsm>(
            "calculate_fsm($self, norm_history, history_length=..., beta_history=None, similarity_history=None)"),
        py::method<&state_calculate_metrics>(
            "calculate_metrics($self, norm_history, similarity_history, beta_history, memory, semantic_clusters, "
            "history_length=..., short_term_size=...)"),
        py::method<&state_calculate_advanced_metrics>(
            "calculate_advanced_metrics($self, state_metrics, semantic_clusters, phase_history, adaptive_params)"),
    };
}

// The function-local static is built on the first call, and its address stays valid for as long as
// the module function that points at it.
PyMethodDef* calculate_fsm_def() {
    static PyMethodDef def = py::function<&calculate_fsm_call>(
        "calculate_fsm(norm_history, history_length=..., beta_history=None, similarity_history=None)");
    return &def;
}

PyMethodDef* calculate_metrics_def() {
    static PyMethodDef def = py::function<&calculate_metrics_call>(
        "calculate_metrics(norm_history, similarity_history, beta_history, memory, semantic_clusters, "
        "history_length=..., short_term_size=...)");
    return &def;
}

PyMethodDef* calculate_advanced_metrics_def() {
    static PyMethodDef def = py::function<&calculate_advanced_metrics_call>(
        "calculate_advanced_metrics(state_metrics, semantic_clusters, phase_history, adaptive_params)");
    return &def;
}

}  // namespace ombrix::bind
