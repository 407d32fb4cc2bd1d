// PolicyVector: a direction with a weight and a promote flag.
#include "bindings/classes.hpp"
#include "engine/core/policy.hpp"

namespace ombrix::bind {
namespace {

using Self = py::Object<PolicyVector>;

// The defaults shown here are the ones make applies.
constexpr const char* kSignature = "PolicyVector(embedding, weight=1.0, promote=True)";

enum : std::size_t { kEmbedding, kWeight, kPromote };

// An omitted weight gives 1.0 and an omitted promote gives True. The embedding is required and is
// converted first.
PolicyVector make(const py::Args& a) {
    PolicyVector p;
    p.embedding = a.get<Vector>(kEmbedding);
    p.weight = a.get_or<double>(kWeight, 1.0);
    p.promote = a.get_or<bool>(kPromote, true);
    return p;
}

// The array is made after the borrow is released (Borrow::None).
py::Ref get_embedding(Self& self) {
    return py::numpy_vector(py::read(self, [](const PolicyVector& p) { return p.embedding; }));
}
// The scalar accessors read and write `self.value` directly, without the read helper used for the
// embedding.
py::Ref get_weight(Self& self) { return py::float_(self.value.weight); }
void set_weight(Self& self, double v) { self.value.weight = v; }
py::Ref get_promote(Self& self) { return py::bool_(self.value.promote); }
void set_promote(Self& self, bool v) { self.value.promote = v; }

py::ClassSpec describe() {
    return {
        .name = "PolicyVector",
        .signature = kSignature,
        .tp_new = py::constructor<PolicyVector, &make>(kSignature),
        .properties =
            {
                py::property<&get_embedding, py::Borrow::None>("embedding"),
                py::property<&get_weight, &set_weight>("weight", "v"),
                py::property<&get_promote, &set_promote>("promote", "v"),
            },
    };
}

}  // namespace
}  // namespace ombrix::bind

// Created on the first call and cached in `type`.
template <>
PyTypeObject* py::type_object<ombrix::PolicyVector>() {
    static PyTypeObject* type = nullptr;
    return py::make_type_once<ombrix::PolicyVector>(type, &ombrix::bind::describe);
}
