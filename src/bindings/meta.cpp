#include "bindings/meta.hpp"

#include "bindings/py/errors.hpp"

#include <cmath>
#include <optional>
#include <string>

namespace ombrix::bind {
namespace {

constexpr const char* kFromPython = " while converting a meta value";
constexpr const char* kToPython = " while building a meta value";

// One level of nesting, counted against the interpreter's recursion limit.
class Nesting {
public:
    explicit Nesting(const char* where) {
        if (Py_EnterRecursiveCall(where)) throw py::ErrorAlreadySet{};
    }
    ~Nesting() { Py_LeaveRecursiveCall(); }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
};

// A list or dict met at `depth` (a meta map is level 1, so its values sit at depth
// 2). Checked before the interpreter's own bound, so that the meta limit, not the
// caller's stack, decides wherever the stack allows.
void check_depth(std::size_t depth) {
    if (depth > kMaxMetaDepth)
        py::raise(PyExc_ValueError, "meta values must be nested at most " + std::to_string(kMaxMetaDepth) +
                                        " levels deep (the meta dict is level 1)");
}

// Clears a pending error of one of the two "cannot convert" kinds; others stay.
bool clear_if(PyObject* a, PyObject* b) {
    if (!PyErr_ExceptionMatches(a) && !PyErr_ExceptionMatches(b)) return false;
    PyErr_Clear();
    return true;
}

// The signed 64-bit value of an index-protocol object, or nothing.
std::optional<std::int64_t> as_i64(PyObject* o) {
    if (!PyIndex_Check(o)) return std::nullopt;
    PyObject* index = PyNumber_Index(o);
    if (!index) {
        if (clear_if(PyExc_TypeError, PyExc_OverflowError)) return std::nullopt;
        throw py::ErrorAlreadySet{};
    }
    py::Ref owned = py::Ref::steal(index);
    const long long v = PyLong_AsLongLong(index);
    if (v == -1 && PyErr_Occurred()) {
        if (clear_if(PyExc_OverflowError, PyExc_OverflowError)) return std::nullopt;
        throw py::ErrorAlreadySet{};
    }
    return v;
}

// The value of a float-protocol object (an int too large for a double excluded), or nothing.
std::optional<double> as_f64(PyObject* o) {
    const double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) {
        if (clear_if(PyExc_TypeError, PyExc_OverflowError)) return std::nullopt;
        throw py::ErrorAlreadySet{};
    }
    return v;
}

MetaValue finite(double x) {
    if (!std::isfinite(x)) py::raise(PyExc_ValueError, "meta values must be JSON-compatible numbers (no NaN/Inf)");
    return MetaValue::from_double(x);
}

[[noreturn]] void refuse(PyObject* o) {
    py::raise(PyExc_ValueError, "meta values must be JSON-compatible (str, int, float, bool, None, list, dict); got " +
                                    py::type_name(Py_TYPE(o)));
}

MetaValue from_py(PyObject* o, std::size_t depth);

MetaValue array_from_py(PyObject* list, std::size_t depth) {
    check_depth(depth);
    Nesting nesting(kFromPython);
    MetaValue::Array items;
    // The size is read again on every step: a conversion may run code that changes the list.
    for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
        py::Ref item = py::Ref::borrow(PyList_GetItem(list, i));
        if (!item) throw py::ErrorAlreadySet{};
        items.push_back(from_py(item.get(), depth + 1));
    }
    return MetaValue::array(std::move(items));
}

// The dict's items as a list of (key, value) pairs that own their objects, so code
// run by a conversion cannot pull them away mid-walk.
py::Ref items_of(PyObject* dict) { return py::Ref::steal(PyDict_Items(dict)); }

// The dict's members in its order, each value converted at `value_depth`.
std::vector<JsonMember> members_from_py(PyObject* dict, std::size_t value_depth) {
    py::Ref items = items_of(dict);
    std::vector<JsonMember> members;
    const Py_ssize_t n = PyList_Size(items.get());
    members.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* pair = PyList_GetItem(items.get(), i);
        std::string key = py::to_text(PyTuple_GetItem(pair, 0));
        members.push_back({std::move(key), from_py(PyTuple_GetItem(pair, 1), value_depth)});
    }
    return members;
}

MetaValue object_from_py(PyObject* dict, std::size_t depth) {
    check_depth(depth);
    Nesting nesting(kFromPython);
    return MetaValue::object(members_from_py(dict, depth + 1));
}

MetaValue from_py(PyObject* o, std::size_t depth) {
    if (o == Py_None) return MetaValue();
    if (PyBool_Check(o)) return MetaValue::boolean(o == Py_True);
    // The exact built-in types go straight to their rule; the order below decides
    // only for other types.
    if (PyLong_CheckExact(o)) {
        if (auto n = as_i64(o)) return MetaValue::from_i64(*n);
        if (auto x = as_f64(o)) return finite(*x);
        refuse(o);
    }
    if (PyFloat_CheckExact(o)) return finite(PyFloat_AsDouble(o));
    if (PyUnicode_CheckExact(o)) return MetaValue::string(py::to_text(o));
    if (PyList_CheckExact(o)) return array_from_py(o, depth);
    if (PyDict_CheckExact(o)) return object_from_py(o, depth);

    if (py::is_numpy_bool(o)) {
        const int t = PyObject_IsTrue(o);
        py::check(t);
        return MetaValue::boolean(t == 1);
    }
    if (auto n = as_i64(o)) return MetaValue::from_i64(*n);
    if (auto x = as_f64(o)) return finite(*x);
    if (PyUnicode_Check(o)) return MetaValue::string(py::to_text(o));
    if (PyList_Check(o)) return array_from_py(o, depth);
    if (PyDict_Check(o)) return object_from_py(o, depth);
    refuse(o);
}

py::Ref to_py(const MetaValue& v) {
    using Kind = MetaValue::Kind;
    switch (v.kind()) {
        case Kind::Null: return py::none();
        case Kind::Bool: return py::bool_(v.as_bool());
        case Kind::Unsigned: {
            const std::uint64_t n = v.as_u64();
            if (n >= (std::uint64_t{1} << 63)) return py::float_(static_cast<double>(n));
            return py::int_(n);
        }
        case Kind::Signed: return py::int_(v.as_i64());
        case Kind::Float: return py::float_(v.as_double());
        case Kind::String: return py::text(v.as_string());
        case Kind::Array: {
            Nesting nesting(kToPython);
            const auto& items = v.as_array();
            py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
            for (std::size_t i = 0; i < items.size(); ++i)
                py::check(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), to_py(items[i]).release()));
            return list;
        }
        case Kind::Object: {
            Nesting nesting(kToPython);
            py::Dict dict;
            for (const auto& m : v.as_object()) dict.set(std::string_view(m.key), to_py(m.value));
            return dict.take();
        }
    }
    py::raise(PyExc_SystemError, "unknown meta value kind");
}

}  // namespace

MetaMap meta_from_dict(PyObject* dict) {
    if (!PyDict_Check(dict)) py::raise(PyExc_TypeError, "expected dict, got " + py::type_name(Py_TYPE(dict)));
    return MetaMap(members_from_py(dict, 2));
}

MetaValue meta_value_from_py(PyObject* o) { return from_py(o, 1); }

py::Ref meta_to_dict(const MetaMap& map) {
    py::Dict dict;
    for (const auto& e : map) dict.set(std::string_view(e.key), to_py(e.value));
    return dict.take();
}

py::Ref meta_value_to_py(const MetaValue& v) { return to_py(v); }

}  // namespace ombrix::bind
