// WeightedAverageAggregation and AttentionAggregation: value classes with no lock of
// their own; `aggregate` converts its arguments, computes natively and returns a
// new array.
#include "bindings/classes.hpp"
#include "bindings/cortex.hpp"
#include "engine/cortex/aggregation.hpp"

namespace ombrix::bind {
namespace {

constexpr std::uint64_t kDefaultDimension = 384;
// Default width of the attention projection when AttentionAggregation gets no attention_dim.
constexpr std::uint64_t kDefaultAttentionDim = 64;
constexpr const char* kAggregateSignature = "aggregate($self, local_states, weights=None)";
// Argument positions shared by both `aggregate` methods and their common signature text.
enum : std::size_t { kLocalStates, kWeights };

// ---- WeightedAverageAggregation ---------------------------------------------

using Average = py::Object<WeightedAverageStrategy>;
constexpr const char* kAverageSignature = "WeightedAverageAggregation(dimension=...)";

WeightedAverageStrategy make_average(const py::Args& a) {
    // The only argument is the dimension at position 0. It defaults to 384 and is passed to every
    // weighted_average call this object makes.
    return WeightedAverageStrategy{a.get_or<std::uint64_t>(0, kDefaultDimension)};
}

py::Ref average_aggregate(Average& self, const py::Args& a) {
    // The states list and the optional weights are converted before any native work. The result is
    // a new numpy array built from the vector weighted_average returns.
    const std::vector<Vector> states = a.get<std::vector<Vector>>(kLocalStates);
    const std::optional<Vector> weights = a.get_optional<Vector>(kWeights);
    return py::numpy_vector(weighted_average(states, weights, self.value.dimension));
}

py::ClassSpec describe_average() {
    return {
        .name = "WeightedAverageAggregation",
        .signature = kAverageSignature,
        .tp_new = py::constructor<WeightedAverageStrategy, &make_average>(kAverageSignature),
        .methods = {py::method<&average_aggregate>(kAggregateSignature)},
    };
}

// ---- AttentionAggregation ---------------------------------------------------

using Attention = py::Object<AttentionWeights>;
constexpr const char* kAttentionSignature = "AttentionAggregation(attention_dim=..., dimension=...)";

AttentionWeights make_attention(const py::Args& a) {
    enum : std::size_t { kAttentionDim, kDimension };
    const std::uint64_t attention_dim = a.get_or<std::uint64_t>(kAttentionDim, kDefaultAttentionDim);
    const std::uint64_t dimension = a.get_or<std::uint64_t>(kDimension, kDefaultDimension);
    // The attention weights are drawn once here, at construction. Every later `aggregate` on this
    // object reuses them, so two objects built with the same sizes can still give different
    // results.
    return draw_attention_weights(attention_dim, dimension);
}

py::Ref attention_aggregate_method(Attention& self, const py::Args& a) {
    const std::vector<Vector> states = a.get<std::vector<Vector>>(kLocalStates);
    a.get_optional<Vector>(kWeights);  // converted, then not used
    return py::numpy_vector(attention_aggregate(self.value, states));
}

py::ClassSpec describe_attention() {
    return {
        .name = "AttentionAggregation",
        .signature = kAttentionSignature,
        .tp_new = py::constructor<AttentionWeights, &make_attention>(kAttentionSignature),
        .methods = {py::method<&attention_aggregate_method>(kAggregateSignature)},
    };
}

// Whether `method` is the built-in method `Entry` bound to `self`.
template <auto Entry>
bool is_bound_method(PyObject* method, PyObject* self) {
    // The entry template's address goes through a generic function pointer so it can be compared
    // with the C function stored in a bound built-in method.
    const auto entry = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Entry));
    // All three must hold: the object is a built-in method, it is bound to this very strategy, and
    // its C function is this exact entry.
    return PyCFunction_Check(method) && PyCFunction_GetSelf(method) == self &&
           PyCFunction_GetFunction(method) == entry;
}

}  // namespace

// Lets a caller that holds a strategy and its `aggregate` method skip building Python lists. If
// the method is one of these two classes' aggregate entries bound to `strategy`, the result is
// computed natively on the given vectors. Otherwise nullopt tells the caller to call the method
// through Python.
std::optional<Vector> builtin_aggregate(PyObject* strategy, PyObject* method, std::span<const Vector> states,
                                        const Vector& weights) {
    // The method would read back exactly these doubles from the lists it is handed,
    // under the same shared borrow.
    if (is_bound_method<&py::detail::method_entry<&average_aggregate, py::Borrow::Shared>>(method, strategy)) {
        auto& self = py::self_of<WeightedAverageStrategy>(strategy);
        py::SharedBorrow borrow = py::shared(self);
        return weighted_average(states, weights, self.value.dimension);
    }
    if (is_bound_method<&py::detail::method_entry<&attention_aggregate_method, py::Borrow::Shared>>(method, strategy)) {
        auto& self = py::self_of<AttentionWeights>(strategy);
        py::SharedBorrow borrow = py::shared(self);
        // `weights` is not passed on here.
        return attention_aggregate(self.value, states);
    }
    return std::nullopt;
}

}  // namespace ombrix::bind

template <>
PyTypeObject* py::type_object<ombrix::WeightedAverageStrategy>() {
    static PyTypeObject* type = nullptr;
    return py::make_type_once<ombrix::WeightedAverageStrategy>(type, &ombrix::bind::describe_average);
}

template <>
PyTypeObject* py::type_object<ombrix::AttentionWeights>() {
    static PyTypeObject* type = nullptr;
    return py::make_type_once<ombrix::AttentionWeights>(type, &ombrix::bind::describe_attention);
}
