// OmbrixCortexObserver and blend_global_vector.
//
// A step reads its instances and runs the strategy with the observer's lock free:
// both are caller code, which may use the observer itself (a nested step completes
// first, and the outer fold starts from what it left). The instances are held as a
// tuple of strong references taken before anything else, so a callback that empties
// the caller's list pulls nothing away mid-step; a failure anywhere before the fold
// leaves the observer unchanged.
#include "bindings/classes.hpp"
#include "bindings/cortex.hpp"
#include "engine/cortex/aggregation.hpp"

#include <utility>

namespace ombrix::bind {

namespace {

using Observer = ObserverObject;

// The parser reads `aggregation_strategy=None` as a None default, so passing None is the same as
// leaving it out. `dimension=...` only marks the parameter as optional; the value used when it is
// left out is kDefaultDimension, applied in make.
constexpr const char* kObserverSignature = "OmbrixCortexObserver(aggregation_strategy=None, dimension=...)";
// Dimension used when the constructor gets no `dimension` argument. It sizes both the observer
// record and the default strategy.
constexpr std::uint64_t kDefaultDimension = 384;

// The single construction path, shared by the Python constructor and new_observer. A null strategy
// is replaced by a WeightedAverageStrategy of the same dimension as the record, so the default
// strategy always matches the state length.
Locked<ObserverSlot> build_observer(py::Ref strategy, std::uint64_t dimension) {
    ObserverRecord record = new_observer_record(dimension);
    if (!strategy) strategy = py::wrap(WeightedAverageStrategy{dimension});
    return Locked<ObserverSlot>(ObserverSlot{std::move(record), std::move(strategy)});
}

// An omitted strategy, or one given as None, reaches here as a null slot. Args::finish clears None
// for a None-default parameter, so `strategy` is empty and build_observer installs the default.
Locked<ObserverSlot> make(const py::Args& a) {
    enum : std::size_t { kStrategy, kDimension };
    py::Ref strategy = py::Ref::borrow(a[kStrategy]);
    const std::uint64_t dimension = a.get_or<std::uint64_t>(kDimension, kDefaultDimension);
    return build_observer(std::move(strategy), dimension);
}

// Runs `get` on the ObserverRecord part of the slot under the slot's read lock and returns
// whatever `get` returns. Callers return copies so that nothing refers into the record once the
// lock is released.
template <class F>
auto read(Observer& self, F&& get) {
    return self.value.read([&](const ObserverSlot& s) { return get(s.observer); });
}

// Reads one instance by the local-instance protocol into `reading`.
void read_instance(PyObject* instance, ObserverReading& reading) {
    // Every instance's coherence is recorded in `coherences`, including inactive ones. For an
    // inactive instance the return below skips reading `global_influence` and calling
    // `get_state_vector`.
    const double coherence = py::to_f64(py::attr(instance, "local_coherence").get());
    reading.coherences.push_back(coherence);
    if (!is_active_coherence(coherence)) return;
    const double influence = py::to_f64(py::attr(instance, "global_influence").get());
    const py::Ref method = py::attr(instance, "get_state_vector");
    const py::Ref vector = py::call(method.get(), {});
    Vector state = py::to_vector(vector.get());
    // The three pushes come only after all reads and the vector conversion have succeeded. A
    // callback that raises therefore leaves active_coherences, influences and states at equal
    // lengths.
    reading.active_coherences.push_back(coherence);
    reading.influences.push_back(influence);
    reading.states.push_back(std::move(state));
}

// strategy.aggregate(local_states, weights), read back as a vector.
Vector run_strategy(const py::Ref& strategy, const ObserverReading& reading) {
    // One weight per active state, derived from the influences, so `weights` and `reading.states`
    // have the same length.
    const Vector weights = observer_weights(reading.influences);
    const py::Ref method = py::attr(strategy.get(), "aggregate");
    // builtin_aggregate returns a vector when it handles the strategy natively. On nullopt, the
    // Python `aggregate` method is called with the states as float rows and the weights as a float
    // list.
    if (std::optional<Vector> direct = builtin_aggregate(strategy.get(), method.get(), reading.states, weights))
        return std::move(*direct);
    const py::Ref states = py::float_rows(reading.states);
    const py::Ref weight_list = py::float_list(weights);
    const py::Ref result = py::call(method.get(), {states.get(), weight_list.get()});
    return py::to_vector(result.get());
}

// Reading the instances and running the strategy happen with no lock held. Only
// apply_observer_step runs under the change lock, and it receives the reading and aggregate
// gathered here.
ObserverStep step(Observer& self, const std::vector<py::Ref>& instances) {
    ObserverReading reading;
    for (const py::Ref& instance : instances) read_instance(instance.get(), reading);
    Vector aggregate;
    if (!reading.states.empty()) {
        // The strategy reference is copied out under the read lock, so that lock is released
        // before the strategy's Python code runs.
        const py::Ref strategy = self.value.read([](const ObserverSlot& s) { return s.strategy; });
        aggregate = run_strategy(strategy, reading);
    } else {
        // With no active instance, the aggregate is a zero vector as long as the current global
        // state (for example, 384 zeros for the default dimension). It still goes through
        // apply_observer_step like any other aggregate.
        aggregate = Vector(read(self, [](const ObserverRecord& o) { return o.global_state.size(); }), 0.0);
    }
    return self.value.change([&](ObserverSlot& s) { return apply_observer_step(s.observer, reading, aggregate); });
}

py::Ref update_global_state(Observer& self, const py::Args& a) {
    const std::vector<py::Ref> instances = a.get<std::vector<py::Ref>>(0);
    const ObserverStep done = step(self, instances);
    // Built once. Key order must match the order of the values passed to make below.
    static const py::DictShape kResult{"global_state",     "global_coherence", "network_resonance", "update_count",
                                       "active_instances", "total_instances",  "beta_global"};
    // The active and total counts are cast to uint64 for py::int_.
    return kResult.make({py::float_list(done.global_state), py::float_(done.global_coherence),
                         py::float_(done.network_resonance), py::int_(done.update_count),
                         py::int_(static_cast<std::uint64_t>(done.active)),
                         py::int_(static_cast<std::uint64_t>(done.total)), py::float_(done.beta_global)});
}

// The global state is copied under the read lock, and the array is made from the copy after the
// lock is released.
py::Ref global_state_array(Observer& self) {
    return py::numpy_vector(read(self, [](const ObserverRecord& o) { return o.global_state; }));
}

py::Ref get_feedback_for_instance(Observer& self, const py::Args& a) {
    a.get<std::string>(0);  // must be a str; every instance gets the same feedback
    return global_state_array(self);
}

// `Field` is a pointer to an ObserverRecord member. The member is copied under the read lock and
// converted to Python afterwards, so one template serves every scalar getter.
template <auto Field>
py::Ref get_field(Observer& self) {
    return py::to_python(read(self, [](const ObserverRecord& o) { return o.*Field; }));
}

// Stored as given with no range check here; the new beta takes effect on the next step.
void set_beta_global(Observer& self, double v) {
    self.value.change([&](ObserverSlot& s) { s.observer.beta_global = v; });
}

py::ClassSpec describe() {
    return {
        .name = "OmbrixCortexObserver",
        .signature = kObserverSignature,
        .tp_new = py::constructor<Locked<ObserverSlot>, &make>(kObserverSignature),
        .methods =
            {
                py::method<&update_global_state>("update_global_state($self, local_instances)"),
                py::method<&get_feedback_for_instance>("get_feedback_for_instance($self, _instance_id)"),
            },
        .properties =
            {
                py::property<&global_state_array>("global_state"),
                py::property<&get_field<&ObserverRecord::beta_global>, &set_beta_global, py::Borrow::Shared>(
                    "beta_global", "v"),
                py::property<&get_field<&ObserverRecord::global_coherence>>("global_coherence"),
                py::property<&get_field<&ObserverRecord::network_resonance>>("network_resonance"),
                py::property<&get_field<&ObserverRecord::update_count>>("update_count"),
            },
    };
}

// Arguments are converted in order current, aggregated, beta. Example: current [1, 2], aggregated
// [3, 5, 7], beta 0.25 gives [0.75·3+0.25·1, 0.75·5+0.25·2, 0.75·7] = [2.5, 4.25, 5.25].
py::Ref blend(const py::Args& a) {
    enum : std::size_t { kCurrent, kAggregated, kBeta };
    const Vector current = a.get<Vector>(kCurrent);
    const Vector aggregated = a.get<Vector>(kAggregated);
    const double beta = a.get<double>(kBeta);
    return py::float_list(blend_global_vector(current, aggregated, beta));
}

}  // namespace

// Same path as the Python constructor, for native callers; the result is the wrapped Python
// object.
py::Ref new_observer(py::Ref strategy, std::uint64_t dimension) {
    return py::wrap(build_observer(std::move(strategy), dimension));
}

// The shared borrow on the Python object is held while the whole record is copied under the read
// lock. The caller gets a value and no reference into the observer.
ObserverRecord observer_record(PyObject* observer) {
    auto& self = py::self_of<Locked<ObserverSlot>>(observer);
    py::SharedBorrow borrow = py::shared(self);
    return read(self, [](const ObserverRecord& o) { return o; });
}

// Static, so the PyMethodDef is built once and the returned pointer stays valid for the process.
PyMethodDef* blend_global_vector_def() {
    static PyMethodDef def = py::function<&blend>(
        "blend_global_vector(current, aggregated, beta)",
        "Fold `aggregated` into `current` with the hierarchical-resonance beta.\n\n"
        "This is the observer's own fold, offered on its own so that the package's\n"
        "Python layer can blend a global vector it keeps itself exactly as an\n"
        "OmbrixCortexObserver would: (1 - beta) * aggregated + beta * current, with\n"
        "beta used as given.\n\n"
        "`current` may be shorter than `aggregated` (or empty on a cold start) \xe2\x80\x94 the missing "
        "positions count as `0.0`, so the first fold returns `(1 - beta) * aggregated`. The result has "
        "`aggregated`'s length.");
    return &def;
}

}  // namespace ombrix::bind

// The type object is created on the first call and cached in `type`. Later calls return the cached
// object.
template <>
PyTypeObject* py::type_object<ombrix::Locked<ombrix::bind::ObserverSlot>>() {
    static PyTypeObject* type = nullptr;
    return py::make_type_once<ombrix::Locked<ombrix::bind::ObserverSlot>>(type, &ombrix::bind::describe);
}
