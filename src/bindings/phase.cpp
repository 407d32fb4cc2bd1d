// PhaseDetector and _internal_phase_prompt.
//
// Every entry point takes the shared borrow only (the setter of current_phase too):
// the record's lock guards each access, so calls never conflict with one another.
// Arguments are converted before the record is touched.
#include "bindings/classes.hpp"
#include "bindings/metrics.hpp"
#include "engine/common/text.hpp"
#include "engine/core/phase.hpp"

#include <optional>
#include <tuple>

namespace ombrix::bind {
namespace {

using Self = py::Object<py::Shared<PhaseDetector>>;

// These defaults are repeated in make; the two must be kept in step.
constexpr const char* kSignature = "PhaseDetector(window_size=50, switch_cost=0.08, min_dwell=3)";

// Constructor argument positions, matching the order in kSignature.
enum : std::size_t { kWindowSize, kSwitchCost, kMinDwell };

// `window_size` is read as unsigned and `min_dwell` as signed, so a negative window_size fails
// conversion while a negative min_dwell is accepted here.
py::Shared<PhaseDetector> make(const py::Args& a) {
    const std::uint64_t window_size = a.get_or<std::uint64_t>(kWindowSize, 50);
    const double switch_cost = a.get_or<double>(kSwitchCost, 0.08);
    const std::int64_t min_dwell = a.get_or<std::int64_t>(kMinDwell, 3);
    return {make_cell<PhaseDetector>(new_phase_detector(window_size, switch_cost, min_dwell))};
}

// An empty optional becomes Python None; otherwise the phase name becomes text.
py::Ref phase_or_none(const std::optional<std::string>& phase) { return phase ? py::text(*phase) : py::none(); }

// Holds kPhaseCount entries, keyed by PHASE_NAMES in index order, with score i under name i.
py::Ref scores_dict(const PhaseScores& scores) {
    py::Dict d;
    for (std::size_t i = 0; i < kPhaseCount; ++i) d.set(PHASE_NAMES[i], py::float_(scores[i]));
    return d.take();
}

// update(metrics, timestamp)
enum : std::size_t { kMetrics, kTimestamp };

// Metrics and timestamp are converted before the change lock is taken. The result is the phase
// name phase_detector_update returns, or None.
py::Ref update(Self& self, const py::Args& a) {
    const MetricsMap metrics = to_metrics_map(a, kMetrics);
    const std::int64_t timestamp = a.get<std::int64_t>(kTimestamp);
    return phase_or_none(
        self.value->change([&](PhaseDetector& d) { return phase_detector_update(d, metrics, timestamp); }));
}

// The engine function is namespace-qualified because this binding has the same unqualified name.
py::Ref signal_topic_switch(Self& self, const py::Args& a) {
    const double magnitude = a.get<double>(0);
    self.value->change([&](PhaseDetector& d) { ombrix::signal_topic_switch(d, magnitude); });
    return py::none();
}

// The probabilities depend only on the current phase, which is read under the read lock.
py::Ref get_markov_probabilities(Self& self, const py::Args&) {
    return scores_dict(self.value->read([](const PhaseDetector& d) { return markov_probabilities(d.current_phase); }));
}

// compute_rule_scores is passed as the reader itself and sees the detector under the read lock.
py::Ref get_rule_scores(Self& self, const py::Args&) { return scores_dict(self.value->read(compute_rule_scores)); }

// Uses the change lock because detect_phase_transition takes the detector as mutable.
py::Ref detect_transition(Self& self, const py::Args&) {
    return phase_or_none(self.value->change(detect_phase_transition));
}

// The metric name is converted first; the engine function is qualified to avoid resolving to this
// binding.
py::Ref calculate_trend(Self& self, const py::Args& a) {
    const std::string metric = a.get<std::string>(0);
    return py::float_(self.value->read([&](const PhaseDetector& d) { return ombrix::calculate_trend(d, metric); }));
}

// _inject_metric_history(key, values)
enum : std::size_t { kKey, kValues };

// Both arguments are converted before the lock. The values are moved into the detector, replacing
// or adding the history under `key` as the engine decides.
py::Ref inject_metric_history(Self& self, const py::Args& a) {
    std::string key = a.get<std::string>(kKey);
    Vector values = a.get<Vector>(kValues);
    self.value->change([&](PhaseDetector& d) { ombrix::inject_metric_history(d, key, std::move(values)); });
    return py::none();
}

// A copy of one field, read under the record's lock.
template <auto Field>
auto field(Self& self) {
    return self.value->read([](const PhaseDetector& d) { return d.*Field; });
}

// Each scalar getter copies one field under the read lock and converts it after the lock is
// released.
py::Ref get_window_size(Self& self) { return py::int_(field<&PhaseDetector::window_size>(self)); }
py::Ref get_switch_cost(Self& self) { return py::float_(field<&PhaseDetector::switch_cost>(self)); }
py::Ref get_min_dwell(Self& self) { return py::int_(field<&PhaseDetector::min_dwell>(self)); }
py::Ref get_topic_switch_boost(Self& self) { return py::float_(field<&PhaseDetector::topic_switch_boost>(self)); }

py::Ref get_current_phase(Self& self) { return py::text(field<&PhaseDetector::current_phase>(self)); }
// Replaces the current phase, unchecked; windows, transitions and the time of the
// last change stay as they are.
void set_current_phase(Self& self, std::string phase) {
    self.value->change([&](PhaseDetector& d) { d.current_phase = std::move(phase); });
}

// metric_history_copy makes the copy under the read lock. The dict of float lists is built after
// the lock is released.
py::Ref get_metric_history(Self& self) {
    const auto windows = self.value->read(metric_history_copy);
    py::Dict d;
    for (const auto& [name, values] : windows) d.set(std::string_view(name), py::float_list(values));
    return d.take();
}

// The whole transitions vector is copied under the lock. Each transition becomes a dict with keys
// from, to, timestamp and metrics.
py::Ref get_phase_transitions(Self& self) {
    const std::vector<PhaseTransition> transitions = field<&PhaseDetector::transitions>(self);
    py::List list;
    for (const PhaseTransition& t : transitions) {
        py::Dict d;
        d.set("from", py::text(t.from));
        d.set("to", py::text(t.to));
        d.set("timestamp", py::int_(t.timestamp));
        d.set("metrics", metrics_dict(t.metrics));
        list.append(d.take());
    }
    return list.take();
}

// Does not read the detector; it always returns a zero vector of kPhaseCount entries.
py::Ref get_phase_state_vector(Self&) { return py::numpy_vector(Vector(kPhaseCount, 0.0)); }

std::string repr(Self& self) {
    // All three values are taken in one read, so the repr shows a consistent snapshot even while
    // other calls update the detector.
    const auto [phase, history, transitions] = self.value->read([](const PhaseDetector& d) {
        return std::tuple{d.current_phase, d.metric_history.size(), d.transitions.size()};
    });
    return "PhaseDetector(current_phase=" + quote(phase) + ", history=" + std::to_string(history) +
           ", transitions=" + std::to_string(transitions) + ")";
}

py::ClassSpec describe() {
    return {
        .name = "PhaseDetector",
        .signature = kSignature,
        .tp_new = py::constructor<py::Shared<PhaseDetector>, &make>(kSignature),
        .methods =
            {
                py::method<&update>("update($self, metrics, timestamp)"),
                py::method<&signal_topic_switch>("signal_topic_switch($self, magnitude)"),
                py::method<&get_markov_probabilities>("_get_markov_probabilities($self)"),
                py::method<&get_rule_scores>("_get_rule_scores($self)"),
                py::method<&detect_transition>("_detect_transition($self)"),
                py::method<&calculate_trend>("_calculate_trend($self, metric)"),
                py::method<&inject_metric_history>("_inject_metric_history($self, key, values)"),
            },
        .properties =
            {
                py::property<&get_window_size>("window_size"),
                py::property<&get_switch_cost>("switch_cost"),
                py::property<&get_min_dwell>("min_dwell"),
                py::property<&get_current_phase, &set_current_phase, py::Borrow::Shared>("current_phase", "value"),
                py::property<&get_topic_switch_boost>("topic_switch_boost"),
                py::property<&get_metric_history>("metric_history"),
                py::property<&get_phase_transitions>("phase_transitions"),
                py::property<&get_phase_state_vector>("phase_state_vector"),
            },
        .repr = &py::repr_entry<py::Shared<PhaseDetector>, &repr>,
    };
}

// The phase name is converted first; phase_prompt's text is returned as a Python str.
py::Ref internal_phase_prompt(const py::Args& a) { return py::text(phase_prompt(a.get<std::string>(0))); }

}  // namespace

// Static, so the definition is built once and the pointer stays valid.
PyMethodDef* internal_phase_prompt_def() {
    static PyMethodDef def = py::function<&internal_phase_prompt>(
        "_internal_phase_prompt(phase)",
        "Return the prompt text that puts a conversation phase into words.\n\n"
        "Registered under an `_internal_` name so that the module's dir() does not\n"
        "list it; the package's Python layer is its only documented caller.");
    return &def;
}

}  // namespace ombrix::bind

// Created on the first call and cached in `type`.
template <>
PyTypeObject* py::type_object<py::Shared<ombrix::PhaseDetector>>() {
    static PyTypeObject* type = nullptr;
    return py::make_type_once<py::Shared<ombrix::PhaseDetector>>(type, &ombrix::bind::describe);
}
