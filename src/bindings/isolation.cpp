// InputIsolationFilter: the filter class callers build and test inputs against;
// a state takes a copy of its record.
#include "bindings/classes.hpp"
#include "engine/core/isolation.hpp"

#include <utility>

namespace ombrix::bind {
namespace {

using Self = py::Object<IsolationFilterObject>;

constexpr const char* kSignature = "InputIsolationFilter(level=..., exclusion_threshold=0.8)";
constexpr const char* kOwner = "InputIsolationFilter";

IsolationFilterObject make(const py::Args& a) {
    const std::string level = a.get_or<std::string>(0, "open");
    const double threshold = a.get_or<double>(1, 0.8);
    IsolationFilterObject f;
    f.filter.level = parse_isolation_level(level);
    f.filter.exclusion_threshold = threshold;
    return f;
}

py::Ref add_exclusion_criterion(Self& self, const py::Args& a) {
    Vector v = a.get<Vector>(0);
    RecordLock::Guard lock(self.value.lock, kOwner);
    self.value.filter.exclusion_vectors.push_back(std::move(v));
    return py::none();
}

// The allow list plays no part in any decision, so the vector is checked and dropped.
py::Ref add_allowlist(Self&, const py::Args& a) {
    (void)a.get<Vector>(0);
    return py::none();
}

py::Ref check(Self& self, const py::Args& a) {
    const Vector embedding = a.get<Vector>(0);
    const std::string text = a.get<std::string>(1);
    RecordLock::Guard lock(self.value.lock, kOwner);
    const bool passed = isolation_filter_check(self.value.filter, embedding, text);
    lock.release();
    return py::bool_(passed);
}

py::Ref release_quarantine(Self& self, const py::Args&) {
    RecordLock::Guard lock(self.value.lock, kOwner);
    std::vector<QuarantineEntry> entries = std::exchange(self.value.filter.quarantine, {});
    lock.release();
    py::List out;
    for (const QuarantineEntry& e : entries) {
        py::Ref array = py::numpy_vector(e.embedding);
        py::Ref text = py::text(e.text);
        out.append(py::Ref::steal(PyTuple_Pack(2, array.get(), text.get())));
    }
    return out.take();
}

py::Ref get_level(Self& self) {
    return py::text(isolation_level_name(self.value.lock.read(kOwner, [&] { return self.value.filter.level; })));
}
void set_level(Self& self, std::string v) {
    const IsolationLevel level = parse_isolation_level(v);
    RecordLock::Guard lock(self.value.lock, kOwner);
    self.value.filter.level = level;
}

py::Ref get_threshold(Self& self) {
    return py::float_(self.value.lock.read(kOwner, [&] { return self.value.filter.exclusion_threshold; }));
}
void set_threshold(Self& self, double v) {
    RecordLock::Guard lock(self.value.lock, kOwner);
    self.value.filter.exclusion_threshold = v;
}

py::ClassSpec describe() {
    return {
        .name = "InputIsolationFilter",
        .signature = kSignature,
        .tp_new = py::constructor<IsolationFilterObject, &make>(kSignature),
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

template <>
PyTypeObject* py::type_object<ombrix::IsolationFilterObject>() {
    static PyTypeObject* type = nullptr;
    return py::make_type_once<ombrix::IsolationFilterObject>(type, &ombrix::bind::describe);
}
