// Conversions between Python objects and native values.
//
// Argument converters raise TypeError without naming the argument; `Args` and the
// property setters add the "argument '<name>': " prefix. Result builders return
// new references.
#pragma once

#include "bindings/py/ref.hpp"
#include "engine/common/vector.hpp"

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace py {

// A `str`, as UTF-8 (anything else: TypeError).
std::string to_text(PyObject* o);
// A `bytes` object or subclass (a bytearray, a str and anything else: TypeError),
// seen in place: the view is valid while the object lives.
std::span<const std::uint8_t> to_bytes(PyObject* o);
// An int or index-protocol object in [0, 2^64) (negative or too large: OverflowError).
std::uint64_t to_u64(PyObject* o);
std::int64_t to_i64(PyObject* o);
// Float protocol or index protocol; `str` and None refused.
double to_f64(PyObject* o);
// True, False or a NumPy bool only.
bool to_flag(PyObject* o);
// Imports NumPy and keeps what the converters use. The module calls it once when it
// is imported, so that no call ever imports NumPy (which runs Python code) while it
// holds a borrow or a lock.
void load_numpy();
// Whether `o` is a NumPy boolean scalar.
bool is_numpy_bool(PyObject* o);
// A sequence of numbers: a fast path for C-contiguous float64 buffers, the
// sequence protocol otherwise; `str` and arrays that are not one-dimensional refused.
ombrix::Vector to_vector(PyObject* o);
// A sequence of vectors (a two-dimensional array is read row by row).
std::vector<ombrix::Vector> to_vectors(PyObject* o);
// The items of a sequence as strong references, taken before any of them is used,
// so code that later changes the sequence takes nothing away (a `str` refused).
std::vector<Ref> to_objects(PyObject* o);
// A sequence of `str` (a single `str` refused).
std::vector<std::string> to_texts(PyObject* o);
// A dict (subclasses too) of `str` keys and float-protocol values, in dict order.
std::vector<std::pair<std::string, double>> to_float_dict(PyObject* o);
// A dict (subclasses too) of `str` keys and `str` values, in dict order.
std::vector<std::pair<std::string, std::string>> to_text_dict(PyObject* o);
// `bytes`, `bytearray` or another sequence of integers 0-255 (a larger one:
// OverflowError); `str` refused.
std::string to_byte_string(PyObject* o);

// The bytes of a `data` argument (to_byte_string).
struct Bytes {
    std::string data;
};

// The interned str of one of the module's fixed key texts (a literal or a name from a
// fixed table, never data), made on first use and kept for the life of the process,
// so dicts with fixed keys are filled and read without making their keys again.
// Borrowed.
PyObject* key(std::string_view text);

// A string literal as a template argument: key<"name">().
template <std::size_t N>
struct Literal {
    constexpr Literal(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
    char text[N];
};

// key(S) for a literal, looked up once per literal: readers of fixed dict forms ask
// for the same keys thousands of times. Borrowed.
template <Literal S>
PyObject* key() {
    static PyObject* const k = key(std::string_view(S.text, sizeof S.text - 1));
    return k;
}

// The length of a sequence about to be read item by item: a str, a dict or a
// non-sequence raises TypeError "expected a sequence of <what>, got <type>".
Py_ssize_t sequence_length(PyObject* o, const char* what);

// Reads a sequence item by item with `convert`. A plain list or tuple knows its true
// length; any other sequence's length (a subclass's __len__ included) is only a
// claim, so the result grows as items actually arrive.
template <class Convert>
auto read_sequence(PyObject* o, const char* what, Convert convert) {
    std::vector<decltype(convert(o))> out;
    const Py_ssize_t n = sequence_length(o, what);
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref item = Ref::steal(PySequence_GetItem(o, i));
        out.push_back(convert(item.get()));
    }
    return out;
}

// Calls fn(item) for each item of an iterable, in iteration order.
template <class F>
void for_each_in(PyObject* iterable, F&& fn) {
    Ref it = Ref::steal(PyObject_GetIter(iterable));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref item = Ref::steal(raw);
        fn(item.get());
    }
    if (PyErr_Occurred()) throw ErrorAlreadySet{};
}

// Readers of dict forms. `require_dict` returns `o` when it is a dict or a dict
// subclass, else raises TypeError "<what>expected dict, got <type>". `dict_item`
// looks `key` (a str) up directly in the dict (an overridden item access is not used)
// and returns an owned reference, empty when the key is absent: converting the value
// may run code that takes it out of the dict. `dict_require` raises KeyError(key)
// for an absent key. A fixed key text is looked up as key(name).
PyObject* require_dict(PyObject* o, const char* what = "");
Ref dict_item(PyObject* dict, PyObject* key);
Ref dict_require(PyObject* dict, PyObject* key);
inline Ref dict_item(PyObject* dict, const char* name) { return dict_item(dict, key(name)); }
inline Ref dict_require(PyObject* dict, const char* name) { return dict_require(dict, key(name)); }

// Typed dispatch, so templates can convert by the parameter type of a handler.
template <class T> T from_python(PyObject* o);
template <> inline std::string from_python<std::string>(PyObject* o) { return to_text(o); }
template <> inline std::span<const std::uint8_t> from_python<std::span<const std::uint8_t>>(PyObject* o) {
    return to_bytes(o);
}
template <> inline std::uint64_t from_python<std::uint64_t>(PyObject* o) { return to_u64(o); }
template <> inline std::int64_t from_python<std::int64_t>(PyObject* o) { return to_i64(o); }
template <> inline double from_python<double>(PyObject* o) { return to_f64(o); }
template <> inline bool from_python<bool>(PyObject* o) { return to_flag(o); }
template <> inline ombrix::Vector from_python<ombrix::Vector>(PyObject* o) { return to_vector(o); }
template <> inline PyObject* from_python<PyObject*>(PyObject* o) { return o; }
template <> inline std::vector<std::string> from_python<std::vector<std::string>>(PyObject* o) { return to_texts(o); }
template <> inline std::vector<ombrix::Vector> from_python<std::vector<ombrix::Vector>>(PyObject* o) {
    return to_vectors(o);
}
template <> inline std::vector<Ref> from_python<std::vector<Ref>>(PyObject* o) { return to_objects(o); }
template <>
inline std::vector<std::pair<std::string, double>> from_python<std::vector<std::pair<std::string, double>>>(PyObject* o) {
    return to_float_dict(o);
}
template <>
inline std::vector<std::pair<std::string, std::string>> from_python<std::vector<std::pair<std::string, std::string>>>(
    PyObject* o) {
    return to_text_dict(o);
}
template <> inline Bytes from_python<Bytes>(PyObject* o) { return {to_byte_string(o)}; }

Ref float_(double x);
Ref int_(std::uint64_t x);
Ref int_(std::int64_t x);
Ref int_(int x);
Ref bool_(bool x);
Ref text(std::string_view s);
Ref bytes(std::string_view s);
Ref none();
// A new tuple of the given objects (each gains a reference).
Ref tuple(std::initializer_list<PyObject*> items);
// A fresh one-dimensional NumPy float64 array.
Ref numpy_vector(ombrix::VecView v);
// Lists of Python floats; a matrix is a list of rows.
Ref float_list(ombrix::VecView v);
Ref float_rows(const std::vector<ombrix::Vector>& rows);
Ref text_list(const std::vector<std::string>& items);

// A new list of to_item(x) for each x of `items` (a sized range), in order.
template <class Items, class ToItem>
Ref list_of(Items&& items, ToItem to_item) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(std::size(items))));
    Py_ssize_t i = 0;
    for (auto&& x : items) check(PyList_SetItem(list.get(), i++, to_item(x).release()));
    return list;
}

// Overloads for templates that convert a field by its type.
inline Ref to_python(double x) { return float_(x); }
inline Ref to_python(std::uint64_t x) { return int_(x); }
inline Ref to_python(std::int64_t x) { return int_(x); }
inline Ref to_python(bool x) { return bool_(x); }
inline Ref to_python(const std::string& s) { return text(s); }
inline Ref to_python(const ombrix::Vector& v) { return numpy_vector(v); }

// A dict filled in the order its keys are set.
class Dict {
public:
    Dict();
    // `key` is a fixed key text (see key()).
    Dict& set(const char* key, Ref value);
    // Any key, data included.
    Dict& set(std::string_view key, Ref value);
    Ref take() { return std::move(dict_); }
    PyObject* get() const { return dict_.get(); }

private:
    Ref dict_;
};

// New dicts with one fixed list of keys in a fixed order. Each is a copy of a template
// made once (its keys shared, its table already at size) whose values are then set in
// place, which costs a fraction of inserting key after key.
class DictShape {
public:
    DictShape(std::initializer_list<const char*> keys) : names_(keys) {}
    DictShape(const DictShape&) = delete;
    DictShape& operator=(const DictShape&) = delete;

    // A new dict holding `values` under the keys, in order; one value per key.
    Ref make(std::initializer_list<Ref> values) const;

private:
    std::vector<const char*> names_;
    // Made on first use and kept for the life of the process, like key().
    mutable std::vector<PyObject*> keys_;
    mutable PyObject* template_ = nullptr;
};

// A list grown by appending.
class List {
public:
    List();
    List& append(Ref item);
    Ref take() { return std::move(list_); }

private:
    Ref list_;
};

// The bare name of a type ("int", "OmbrixState").
std::string type_name(PyTypeObject* type);

// Calls `callable(*args)`.
Ref call(PyObject* callable, std::initializer_list<PyObject*> args);
// getattr(o, name)
Ref attr(PyObject* o, const char* name);

}  // namespace py
