// ResonanceTrigger: the value class of one resonance trigger.
#include "bindings/classes.hpp"
#include "engine/memory/triggers.hpp"

#include <optional>

namespace ombrix::bind {
namespace {

// Setter values where None makes the field absent.
struct OptionalText {
    // An empty value means the Python setter received None.
    std::optional<std::string> value;
};
struct OptionalVector {
    std::optional<Vector> value;
};

}  // namespace
}  // namespace ombrix::bind

namespace py {
template <>
inline ombrix::bind::OptionalText from_python<ombrix::bind::OptionalText>(PyObject* o) {
    // None maps to an empty optional, so setting keyword to None clears it; any other object goes
    // through to_text.
    if (o == Py_None) return {};
    return {to_text(o)};
}
template <>
inline ombrix::bind::OptionalVector from_python<ombrix::bind::OptionalVector>(PyObject* o) {
    if (o == Py_None) return {};
    return {to_vector(o)};
}
}  // namespace py

namespace ombrix::bind {
namespace {

using Self = py::Object<ResonanceTrigger>;

// The same string serves as the class's text signature and as the constructor's argument spec.
constexpr const char* kSignature = "ResonanceTrigger(keyword=None, trigger_embedding=None, threshold=0.7, weight=1.0)";

// Positions of the constructor arguments, in the order kSignature lists them.
enum : std::size_t { kKeyword, kTriggerEmbedding, kThreshold, kWeight };

ResonanceTrigger make(const py::Args& a) {
    ResonanceTrigger t;
    // keyword and trigger_embedding are set only when passed, so an omitted one stays absent.
    if (a.has(kKeyword)) t.keyword = a.get<std::string>(kKeyword);
    if (a.has(kTriggerEmbedding)) t.trigger_embedding = a.get<Vector>(kTriggerEmbedding);
    t.threshold = a.get_or<double>(kThreshold, 0.7);
    t.weight = a.get_or<double>(kWeight, 1.0);
    // The weight is checked after defaults are applied, so the default 1.0 goes through the same
    // check_trigger_weight call as a given value; set_weight repeats the call.
    check_trigger_weight(t.weight);
    return t;
}

py::Ref get_keyword(Self& self) {
    const auto& k = self.value.keyword;
    // An absent keyword reads back as None.
    return k ? py::text(*k) : py::none();
}
void set_keyword(Self& self, OptionalText v) { self.value.keyword = std::move(v.value); }

// The array is made after the borrow is released (Borrow::None).
py::Ref get_embedding(Self& self) {
    const auto e = py::read(self, [](const ResonanceTrigger& t) { return t.trigger_embedding; });
    return e ? py::numpy_vector(*e) : py::none();
}
void set_embedding(Self& self, OptionalVector v) {
    // The embedding is replaced inside py::change, which holds the object for the write.
    py::change(self, [&](ResonanceTrigger& t) { t.trigger_embedding = std::move(v.value); });
}

py::Ref get_threshold(Self& self) { return py::float_(self.value.threshold); }
void set_threshold(Self& self, double v) { self.value.threshold = v; }

py::Ref get_weight(Self& self) { return py::float_(self.value.weight); }
void set_weight(Self& self, double v) {
    check_trigger_weight(v);
    self.value.weight = v;
}

py::ClassSpec describe() {
    return {
        .name = "ResonanceTrigger",
        .signature = kSignature,
        .tp_new = py::constructor<ResonanceTrigger, &make>(kSignature),
        .properties =
            {
                py::property<&get_keyword, &set_keyword>("keyword", "v"),
                py::property<&get_embedding, &set_embedding, py::Borrow::None>("trigger_embedding", "v"),
                py::property<&get_threshold, &set_threshold>("threshold", "v"),
                py::property<&get_weight, &set_weight>("weight", "v"),
            },
    };
}

}  // namespace
}  // namespace ombrix::bind

template <>
PyTypeObject* py::type_object<ombrix::ResonanceTrigger>() {
    // The type object is created on the first call and cached in this static pointer, with
    // describe passed to make_type_once to build it.
    static PyTypeObject* type = nullptr;
    return py::make_type_once<ombrix::ResonanceTrigger>(type, &ombrix::bind::describe);
}
