// NegativeAttractor and NegativeAttractorSet, with the attractor dict form that
// both share.
#include "bindings/classes.hpp"
#include "engine/common/clock.hpp"
#include "engine/core/attractor_set.hpp"

#include <utility>

namespace ombrix::bind {

// The three required keys are read in order, so the first missing one is the one reported.
// Severity and created_at are overwritten only when the dict has them; otherwise the values
// new_negative_attractor set stay.
NegativeAttractor negative_attractor_from_dict(PyObject* dict) {
    Vector error_vector = py::to_vector(py::dict_require(dict, "error_vector").get());
    std::string description = py::to_text(py::dict_require(dict, "description").get());
    std::string source = py::to_text(py::dict_require(dict, "source").get());
    NegativeAttractor a = new_negative_attractor(std::move(error_vector), std::move(description), std::move(source));
    if (py::Ref v = py::dict_item(dict, "severity")) a.severity = py::to_f64(v.get());
    if (py::Ref v = py::dict_item(dict, "created_at")) a.created_at = py::to_f64(v.get());
    return a;
}

py::Ref negative_attractor_to_dict(const NegativeAttractor& a) {
    py::Dict d;
    // Written as a plain list of floats, unlike the error_vector property, which returns a numpy
    // array.
    d.set("error_vector", py::float_list(a.error_vector));
    d.set("description", py::text(a.description));
    d.set("source", py::text(a.source));
    d.set("severity", py::float_(a.severity));
    d.set("created_at", py::float_(a.created_at));
    return d.take();
}

namespace {

// ---- NegativeAttractor ------------------------------------------------------

using Attractor = py::Object<NegativeAttractor>;

constexpr const char* kAttractorSignature =
    "NegativeAttractor(error_vector, description, source, severity=1.0, created_at=None)";

// The constructor's positions; NegativeAttractorSet.add takes the first four.
enum : std::size_t { kErrorVector, kDescription, kSource, kSeverity, kCreatedAt };

// Severity defaults to 1.0. Without a created_at, the clock is read, so two attractors built from
// the same arguments can differ in created_at.
NegativeAttractor make_attractor(const py::Args& a) {
    NegativeAttractor r;
    r.error_vector = a.get<Vector>(kErrorVector);
    r.description = a.get<std::string>(kDescription);
    r.source = a.get<std::string>(kSource);
    r.severity = a.get_or<double>(kSeverity, 1.0);
    r.created_at = a.has(kCreatedAt) ? a.get<double>(kCreatedAt) : now_seconds();
    return r;
}

py::Ref attractor_from_dict(const py::Args& a) {
    // A non-dict argument raises with the "argument 'data': " prefix. The result is a new,
    // independent NegativeAttractor object.
    PyObject* data = py::require_dict(a[0], "argument 'data': ");
    return py::wrap(negative_attractor_from_dict(data));
}

// to_dict and error_vector copy under the borrow and build after it (Borrow::None).
py::Ref attractor_to_dict(Attractor& self, const py::Args&) {
    return negative_attractor_to_dict(py::read(self, [](const NegativeAttractor& a) { return a; }));
}

py::Ref get_error_vector(Attractor& self) {
    // Returns a new numpy array copied from the vector, so changing the array never reaches the
    // attractor.
    return py::numpy_vector(py::read(self, [](const NegativeAttractor& a) { return a.error_vector; }));
}
// These getters read self.value directly under the property's default borrow. Severity is the only
// field with a setter.
py::Ref get_description(Attractor& self) { return py::text(self.value.description); }
py::Ref get_source(Attractor& self) { return py::text(self.value.source); }
py::Ref get_severity(Attractor& self) { return py::float_(self.value.severity); }
void set_severity(Attractor& self, double v) { self.value.severity = v; }
py::Ref get_created_at(Attractor& self) { return py::float_(self.value.created_at); }

py::ClassSpec describe_attractor() {
    return {
        .name = "NegativeAttractor",
        .signature = kAttractorSignature,
        .tp_new = py::constructor<NegativeAttractor, &make_attractor>(kAttractorSignature),
        .methods =
            {
                py::static_method<&attractor_from_dict>("from_dict(data)"),
                py::method<&attractor_to_dict, py::Borrow::None>("to_dict($self)"),
            },
        .properties =
            {
                py::property<&get_error_vector, py::Borrow::None>("error_vector"),
                py::property<&get_description>("description"),
                py::property<&get_source>("source"),
                py::property<&get_severity, &set_severity>("severity", "v"),
                py::property<&get_created_at>("created_at"),
            },
    };
}

// ---- NegativeAttractorSet ---------------------------------------------------

using Set = py::Object<Locked<NegativeAttractorSet>>;

constexpr const char* kSetSignature = "NegativeAttractorSet(capacity=..., min_severity=...)";
// Used when neither the constructor nor from_dict supplies a capacity.
constexpr std::uint64_t kDefaultCapacity = 30;
constexpr double kDefaultMinSeverity = 0.01;

enum : std::size_t { kCapacity, kMinSeverity };

// Both settings come from their positions or the defaults above, and the set starts with no
// attractors.
Locked<NegativeAttractorSet> make_set(const py::Args& a) {
    NegativeAttractorSet s;
    s.capacity = a.get_or<std::uint64_t>(kCapacity, kDefaultCapacity);
    s.min_severity = a.get_or<double>(kMinSeverity, kDefaultMinSeverity);
    return Locked<NegativeAttractorSet>(std::move(s));
}

// Each copy becomes its own Python object, so changing a returned attractor never reaches the set.
py::Ref wrap_all(std::vector<NegativeAttractor> attractors) {
    py::List out;
    for (NegativeAttractor& a : attractors) out.append(py::wrap(std::move(a)));
    return out.take();
}

py::Ref set_add(Set& self, const py::Args& a) {
    // All four arguments are converted before the lock is taken. A conversion error therefore
    // leaves the set unchanged.
    Vector error_vector = a.get<Vector>(kErrorVector);
    std::string description = a.get<std::string>(kDescription);
    std::string source = a.get<std::string>(kSource);
    const double severity = a.get_or<double>(kSeverity, 1.0);
    self.value.change([&](NegativeAttractorSet& s) {
        negative_attractor_set_add(s, std::move(error_vector), std::move(description), std::move(source), severity);
    });
    return py::none();
}

py::Ref set_decay(Set& self, const py::Args& a) {
    // The factor defaults to 0.95. Whatever negative_attractor_set_decay drops or lowers happens
    // inside one locked step.
    const double factor = a.get_or<double>(0, 0.95);
    self.value.change([&](NegativeAttractorSet& s) { negative_attractor_set_decay(s, factor); });
    return py::none();
}

// check(proposal_vector, threshold=0.7)
enum : std::size_t { kProposalVector, kThreshold };

py::Ref set_check(Set& self, const py::Args& a) {
    const Vector query = a.get<Vector>(kProposalVector);
    const double threshold = a.get_or<double>(kThreshold, 0.7);
    // The matches are copied out under the read lock and wrapped as Python objects only after it
    // is released.
    return wrap_all(self.value.read(
        [&](const NegativeAttractorSet& s) { return negative_attractor_set_check(s, query, threshold); }));
}

py::Ref set_to_dict(Set& self, const py::Args&) {
    // The whole set, stored attractors included, is copied under one read. Capacity, min_severity
    // and the list therefore all come from the same moment.
    const NegativeAttractorSet copy = self.value.read([](const NegativeAttractorSet& s) { return s; });
    py::List attractors;
    // Only the attractor part of each stored entry is written.
    for (const StoredAttractor& a : copy.attractors) attractors.append(negative_attractor_to_dict(a.attractor));
    py::Dict d;
    d.set("capacity", py::int_(copy.capacity));
    d.set("min_severity", py::float_(copy.min_severity));
    d.set("attractors", attractors.take());
    return d.take();
}

constexpr const char* kSetFromDictDoc =
    "Build a new set from a dict written by `to_dict`: \"capacity\" (default 30),\n"
    "\"min_severity\" (default 0.01) and \"attractors\", any iterable of attractor dicts,\n"
    "oldest first. Each entry is added as `add` adds it, so only the last `capacity`\n"
    "stay (a capacity of 0 keeps one) and none is dropped for its severity before the\n"
    "next `decay`. Every attractor gets the load time as its `created_at`: an entry's\n"
    "\"created_at\" is checked but not kept (`NegativeAttractor.from_dict` keeps it).\n"
    "\n"
    "Raises TypeError for a `data` that is not a dict, an entry that is not a dict or\n"
    "a value of the wrong kind, OverflowError for a capacity outside 0 to 2**64 - 1,\n"
    "and KeyError for an entry without \"error_vector\", \"description\" or \"source\".";

py::Ref set_from_dict(const py::Args& a) {
    PyObject* data = py::require_dict(a[0], "argument 'data': ");
    NegativeAttractorSet s;
    py::Ref capacity = py::dict_item(data, "capacity");
    // The settings are read before any entry, so every entry is added under the capacity the dict
    // gives.
    s.capacity = capacity ? py::to_u64(capacity.get()) : kDefaultCapacity;
    py::Ref min_severity = py::dict_item(data, "min_severity");
    s.min_severity = min_severity ? py::to_f64(min_severity.get()) : kDefaultMinSeverity;
    if (py::Ref entries = py::dict_item(data, "attractors")) {
        // Entries are added in iteration order, so a later entry counts as newer when the capacity
        // trims the oldest.
        py::for_each_in(entries.get(), [&](PyObject* item) {
            NegativeAttractor r = negative_attractor_from_dict(py::require_dict(item, "attractor entries: "));
            // The entry's created_at was checked but is not kept: the set stamps the load time.
            negative_attractor_set_add(s, std::move(r.error_vector), std::move(r.description), std::move(r.source),
                                       r.severity);
        });
    }
    // The set is fully loaded before it is wrapped, so nothing else can reach it while it fills.
    return py::wrap(Locked<NegativeAttractorSet>(std::move(s)));
}

py::Ref get_size(Set& self) {
    // Counts the attractors stored now, which can be fewer than the capacity.
    return py::int_(self.value.read([](const NegativeAttractorSet& s) { return std::uint64_t{s.attractors.size()}; }));
}

py::Ref get_capacity(Set& self) {
    return py::int_(self.value.read([](const NegativeAttractorSet& s) { return s.capacity; }));
}

py::Ref get_all_attractors(Set& self) {
    return wrap_all(self.value.read([](const NegativeAttractorSet& s) {
        std::vector<NegativeAttractor> out;
        out.reserve(s.attractors.size());
        // Copies only the NegativeAttractor part of each StoredAttractor.
        for (const StoredAttractor& a : s.attractors) out.push_back(a.attractor);
        return out;
    }));
}

py::ClassSpec describe_set() {
    return {
        .name = "NegativeAttractorSet",
        .signature = kSetSignature,
        .tp_new = py::constructor<Locked<NegativeAttractorSet>, &make_set>(kSetSignature),
        .methods =
            {
                py::method<&set_add>("add($self, error_vector, description, source, severity=1.0)"),
                py::method<&set_decay>("decay($self, factor=0.95)"),
                py::method<&set_check>("check($self, proposal_vector, threshold=0.7)"),
                py::method<&set_to_dict>("to_dict($self)"),
                py::static_method<&set_from_dict>("from_dict(data)", kSetFromDictDoc),
            },
        .properties =
            {
                py::property<&get_size>("size"),
                py::property<&get_capacity>("capacity"),
                py::property<&get_all_attractors>("all_attractors"),
            },
    };
}

}  // namespace
}  // namespace ombrix::bind

template <>
PyTypeObject* py::type_object<ombrix::NegativeAttractor>() {
    static PyTypeObject* type = nullptr;
    return py::make_type_once<ombrix::NegativeAttractor>(type, &ombrix::bind::describe_attractor);
}

template <>
PyTypeObject* py::type_object<ombrix::Locked<ombrix::NegativeAttractorSet>>() {
    static PyTypeObject* type = nullptr;
    return py::make_type_once<ombrix::Locked<ombrix::NegativeAttractorSet>>(type, &ombrix::bind::describe_set);
}
