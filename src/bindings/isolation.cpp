// InputIsolationFilter: the filter class callers build and test inputs against;
// a state takes a copy of its record.
#include "bindings/classes.hpp"
#include "engine/core/isolation.hpp"

#include <utility>

namespace ombrix::bind {
namespace {

using Self = py::Object<Locked<InputIsolationFilter>>;

// The level's default appears as "..." in the signature; when the argument is omitted, make
// supplies "open".
constexpr const char* kSignature = "InputIsolationFilter(level=..., exclusion_threshold=0.8)";

enum : std::size_t { kLevel, kExclusionThreshold };

// Both arguments are converted before the level name is parsed, so a threshold of the wrong kind
// is reported ahead of any error the parsing raises. The new filter starts with no exclusion
// vectors.
Locked<InputIsolationFilter> make(const py::Args& a) {
    const std::string level = a.get_or<std::string>(kLevel, "open");
    const double threshold = a.get_or<double>(kExclusionThreshold, 0.8);
    InputIsolationFilter f;
    f.level = parse_isolation_level(level);
    f.exclusion_threshold = threshold;
    return Locked<InputIsolationFilter>(std::move(f));
}

// The vector is converted before the lock is taken. Each call appends one more vector, so the same
// vector added twice is kept twice.
py::Ref add_exclusion_criterion(Self& self, const py::Args& a) {
    Vector v = a.get<Vector>(0);
    self.value.change([&](InputIsolationFilter& f) { f.exclusion_vectors.push_back(std::move(v)); });
    return py::none();
}

// The allow list plays no part in any decision, so the vector is checked and dropped.
py::Ref add_allowlist(Self&, const py::Args& a) {
    (void)a.get<Vector>(0);
    return py::none();
}

// check(embedding, text)
enum : std::size_t { kEmbedding, kText };

// Both arguments are converted first. The check then runs under change rather than read, with
// write access to the record, so the check may alter the filter as well as answer.
py::Ref check(Self& self, const py::Args& a) {
    const Vector embedding = a.get<Vector>(kEmbedding);
    const std::string text = a.get<std::string>(kText);
    return py::bool_(
        self.value.change([&](InputIsolationFilter& f) { return isolation_filter_check(f, embedding, text); }));
}

// std::exchange swaps in an empty list under the lock, so the entries are taken out in one step. A
// second call returns an empty list until more entries are held.
py::Ref release_quarantine(Self& self, const py::Args&) {
    const std::vector<QuarantineEntry> entries =
        self.value.change([](InputIsolationFilter& f) { return std::exchange(f.quarantine, {}); });
    py::List out;
    for (const QuarantineEntry& e : entries) {
        py::Ref array = py::numpy_vector(e.embedding);
        py::Ref text = py::text(e.text);
        // Each entry becomes a pair (array, text). PyTuple_Pack takes its own references, and the
        // two Refs drop theirs when the iteration ends.
        out.append(py::Ref::steal(PyTuple_Pack(2, array.get(), text.get())));
    }
    return out.take();
}

py::Ref get_level(Self& self) {
    return py::text(isolation_level_name(self.value.read([](const InputIsolationFilter& f) { return f.level; })));
}
// The name is parsed before the lock is taken, so an unknown name raises and leaves the level as
// it was.
void set_level(Self& self, std::string v) {
    const IsolationLevel level = parse_isolation_level(v);
    self.value.change([&](InputIsolationFilter& f) { f.level = level; });
}

py::Ref get_threshold(Self& self) {
    return py::float_(self.value.read([](const InputIsolationFilter& f) { return f.exclusion_threshold; }));
}
void set_threshold(Self& self, double v) {
    self.value.change([&](InputIsolationFilter& f) { f.exclusion_threshold = v; });
}

py::ClassSpec describe() {
    return {
        .name = "InputIsolationFilter",
        .signature = kSignature,
        .tp_new = py::constructor<Locked<InputIsolationFilter>, &make>(kSignature),
        .methods =
            {
                py::method<&add_exclusion_criterion>("add_exclusion_criterion($self, embedding)"),
                py::method<&add_allowlist>("add_allowlist($self, embedding)"),
                py::method<&check>("check($self, embedding, text)"),
                py::method<&release_quarantine>("release_quarantine($self)"),
            },
        .properties =
            {
                py::property<&get_level, &set_level, py::Borrow::Shared>("level", "v"),
                py::property<&get_threshold, &set_threshold, py::Borrow::Shared>("exclusion_threshold", "v"),
            },
    };
}

}  // namespace
}  // namespace ombrix::bind

// The type is built by make_type_once on the first request and kept in the static pointer for
// later calls.
template <>
PyTypeObject* py::type_object<ombrix::Locked<ombrix::InputIsolationFilter>>() {
    static PyTypeObject* type = nullptr;
    return py::make_type_once<ombrix::Locked<ombrix::InputIsolationFilter>>(type, &ombrix::bind::describe);
}
