/*
 * Converts Python arguments into native values and builds Python results from native ones.
 * Converters signal failure by setting a Python error, usually through raise, and throwing
 * ErrorAlreadySet. NumPy objects are looked up once by load_numpy; until it runs, numpy_vector
 * raises SystemError and is_numpy_bool matches nothing, because no type equals a null bool_type.
 * Vectors try a one-dimensional float buffer first and fall back to the sequence protocol. key()
 * interns fixed key texts once, and Dict and DictShape reuse them when filling dicts.
 */
#include "bindings/py/convert.hpp"

#include "bindings/py/errors.hpp"

#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <unordered_map>

namespace py {

namespace {

std::string name_of(PyObject* o) { return type_name(Py_TYPE(o)); }

// NumPy's objects the converters use, looked up once by load_numpy and kept for the
// life of the process (the module refuses subinterpreters).
struct NumPy {
    PyObject* empty = nullptr;
    PyObject* float64 = nullptr;
    PyObject* bool_type = nullptr;
};
NumPy g_numpy;

}  // namespace

void load_numpy() {
    // g_numpy.empty doubles as the "already loaded" marker, so repeated calls return at once.
    if (g_numpy.empty) return;
    Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
    Ref empty = attr(numpy.get(), "empty");
    Ref float64 = attr(numpy.get(), "float64");
    Ref bool_type = attr(numpy.get(), "bool_");
    // g_numpy is assigned in one step only after all three lookups have been made.
    g_numpy = {empty.release(), float64.release(), bool_type.release()};
}

// Compared by identity, so no caller code (a metaclass's attribute hooks) ever runs here.
bool is_numpy_bool(PyObject* o) { return reinterpret_cast<PyObject*>(Py_TYPE(o)) == g_numpy.bool_type; }

namespace {

// Accepts the bare code ("d") or one byte-order prefix followed by the code ("<d", "=d", "@d").
// ">d", "dd" and "<" alone are all false.
bool is_native_format(const char* fmt, char code) {
    return fmt[0] == code ? fmt[1] == 0 : (fmt[0] == '<' || fmt[0] == '=' || fmt[0] == '@') && fmt[1] == code && fmt[2] == 0;
}

// An array that is not one-dimensional is refused with its shape. One that holds a
// single vector in more dimensions (the (1, n) array a sentence encoder returns for
// one text) is told how many values are expected.
[[noreturn]] void refuse_shape(const Py_buffer& view) {
    // For shape (1, 384): longer_than_one is 1 and values is 384, so the message reads "expected a
    // one-dimensional vector of 384 values, got an array of shape (1, 384)". For (2, 3), two
    // dimensions exceed one, so no count is given.
    std::string shape = "(";
    Py_ssize_t longer_than_one = 0, values = 1;
    for (int i = 0; i < view.ndim; ++i) {
        shape += (i ? ", " : "") + std::to_string(view.shape[i]);
        longer_than_one += view.shape[i] > 1;
        values *= view.shape[i];
    }
    shape += ")";
    std::string expected = "a one-dimensional vector";
    // A zero-dimensional view prints "()" and never gets a count.
    if (view.ndim > 1 && longer_than_one <= 1)
        expected += " of " + std::to_string(values) + (values == 1 ? " value" : " values");
    raise(PyExc_TypeError, "expected " + expected + ", got an array of shape " + shape);
}

// A one-dimensional C-contiguous float64 buffer copied directly, or a float32 one
// (what sentence embedders return) widened exactly; false for anything else that
// the sequence protocol may read. An array of another dimension raises.
bool try_float_buffer(PyObject* o, ombrix::Vector& out) {
    // Objects without the buffer protocol (lists, tuples) go straight to the sequence path.
    if (!PyObject_CheckBuffer(o)) return false;
    Py_buffer view;
    // RECORDS_RO asks for format, shape and strides without requiring writability. The error is
    // cleared so the fallback runs with nothing pending.
    if (PyObject_GetBuffer(o, &view, PyBUF_RECORDS_RO) < 0) {
        PyErr_Clear();
        return false;
    }
    // Released on every way out, an allocation failure of the copy included.
    struct Release {
        Py_buffer* v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    // A scalar that exports a buffer (a NumPy float64) is no sequence: the sequence
    // path names its type.
    if (view.ndim != 1 && PySequence_Check(o)) refuse_shape(view);
    // A strided one-dimensional view, such as a[::2], is not C-contiguous and is read item by item
    // instead.
    if (view.ndim != 1 || !PyBuffer_IsContiguous(&view, 'C')) return false;
    // A null format means unsigned bytes under the buffer protocol, so it matches neither 'd' nor
    // 'f'.
    const char* fmt = view.format ? view.format : "B";
    const bool doubles = view.itemsize == 8 && is_native_format(fmt, 'd');
    const bool floats = view.itemsize == 4 && is_native_format(fmt, 'f');
    if (doubles) {
        // Byte length over item size: a 3072-byte float64 buffer gives 384 values.
        const auto n = static_cast<std::size_t>(view.len / 8);
        out.resize(n);
        // The copy is skipped for an empty buffer, whose data pointer need not be valid.
        if (n) std::memcpy(out.data(), view.buf, n * sizeof(double));
    } else if (floats) {
        const auto n = static_cast<std::size_t>(view.len / 4);
        const auto* src = static_cast<const float*>(view.buf);
        // assign widens each float to double one by one.
        out.assign(src, src + n);
    }
    // Integer or other formats return false, so each item then goes through to_f64 on the sequence
    // path.
    return doubles || floats;
}

}  // namespace

std::string to_text(PyObject* o) {
    // PyUnicode_Check accepts str subclasses too.
    if (!PyUnicode_Check(o)) raise(PyExc_TypeError, "expected str, got " + name_of(o));
    Py_ssize_t size = 0;
    // Fails, with the error pending, for text that cannot be encoded as UTF-8, such as lone
    // surrogates. The explicit size keeps embedded NULs.
    const char* data = PyUnicode_AsUTF8AndSize(o, &size);
    if (!data) throw ErrorAlreadySet{};
    return std::string(data, static_cast<std::size_t>(size));
}

std::span<const std::uint8_t> to_bytes(PyObject* o) {
    if (!PyBytes_Check(o)) raise(PyExc_TypeError, "expected bytes, got " + name_of(o));
    char* data = nullptr;
    Py_ssize_t size = 0;
    check(PyBytes_AsStringAndSize(o, &data, &size));
    return {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)};
}

std::uint64_t to_u64(PyObject* o) {
    // PyNumber_Index accepts ints and objects with __index__; a float such as 2.0 fails here
    // rather than being truncated.
    Ref index = Ref::steal(PyNumber_Index(o));
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // -1 cast to unsigned is 2^64-1, a valid result, so only a pending error marks failure.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw ErrorAlreadySet{};
    return v;
}

std::int64_t to_i64(PyObject* o) {
    Ref index = Ref::steal(PyNumber_Index(o));
    const long long v = PyLong_AsLongLong(index.get());
    // -1 is a legitimate value, so PyErr_Occurred tells it apart from failure.
    if (v == -1 && PyErr_Occurred()) throw ErrorAlreadySet{};
    return v;
}

double to_f64(PyObject* o) {
    if (PyUnicode_Check(o)) raise(PyExc_TypeError, "must be real number, not str");
    // Anything with __float__ or __index__ converts, so ints and NumPy scalars are accepted.
    const double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) throw ErrorAlreadySet{};
    return v;
}

bool to_flag(PyObject* o) {
    if (o == Py_True) return true;
    if (o == Py_False) return false;
    // A NumPy bool is neither Py_True nor Py_False, so its truth is asked for. Plain ints such as
    // 0 and 1 are still refused.
    if (is_numpy_bool(o)) {
        const int t = PyObject_IsTrue(o);
        check(t);
        return t == 1;
    }
    raise(PyExc_TypeError, "expected bool, got " + name_of(o));
}

Py_ssize_t sequence_length(PyObject* o, const char* what) {
    // str is excluded although it is a sequence, so "abc" is never read as three items.
    if (PyUnicode_Check(o) || !PySequence_Check(o) || PyDict_Check(o))
        raise(PyExc_TypeError, std::string("expected a sequence of ") + what + ", got " + name_of(o));
    const Py_ssize_t n = PySequence_Size(o);
    if (n < 0) throw ErrorAlreadySet{};
    return n;
}

namespace {

// A text is refused where a vector is expected, with a word on why.
void refuse_text_as_vector(PyObject* o, const char* what) {
    if (PyUnicode_Check(o))
        raise(PyExc_TypeError, std::string("expected a sequence of ") + what + ", got str (a text cannot be read as a vector)");
}

}  // namespace

ombrix::Vector to_vector(PyObject* o) {
    ombrix::Vector out;
    // Runs before the buffer check so that a str gets the explanatory message.
    refuse_text_as_vector(o, "numbers");
    if (try_float_buffer(o, out)) return out;
    return read_sequence(o, "numbers", to_f64);
}

std::vector<ombrix::Vector> to_vectors(PyObject* o) {
    refuse_text_as_vector(o, "vectors");
    // Each row goes through to_vector, so rows of a two-dimensional C-contiguous float64 array,
    // which are one-dimensional views, take the buffer fast path.
    return read_sequence(o, "vectors", to_vector);
}

std::vector<Ref> to_objects(PyObject* o) {
    // Ref::borrow takes its own reference, which outlives the temporary that read_sequence drops
    // after each item.
    return read_sequence(o, "objects", [](PyObject* item) { return Ref::borrow(item); });
}

std::vector<std::string> to_texts(PyObject* o) { return read_sequence(o, "str", to_text); }

namespace {

// The items of a dict (subclasses too) with `str` keys, each value converted by
// `convert`, in dict order. A snapshot of the items owns its keys and values, so a
// value's conversion that changes the dict cannot pull them away mid-walk.
template <class T, class Convert>
std::vector<std::pair<std::string, T>> read_dict(PyObject* o, Convert convert) {
    if (!PyDict_Check(o)) raise(PyExc_TypeError, "expected dict, got " + name_of(o));
    Ref items = Ref::steal(PyDict_Items(o));
    const Py_ssize_t n = PyList_Size(items.get());
    std::vector<std::pair<std::string, T>> out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* pair = PyList_GetItem(items.get(), i);  // borrowed from the snapshot
        // A key that is not a str raises TypeError from to_text and abandons the whole dict.
        std::string key = to_text(PyTuple_GetItem(pair, 0));
        out.emplace_back(std::move(key), convert(PyTuple_GetItem(pair, 1)));
    }
    return out;
}

char to_byte(PyObject* o) {
    const std::uint64_t v = to_u64(o);
    // Negative values already fail in to_u64 with OverflowError; 256 fails here.
    if (v > 255) raise(PyExc_OverflowError, "byte must be in range(0, 256), got " + std::to_string(v));
    return static_cast<char>(v);
}

}  // namespace

std::vector<std::pair<std::string, double>> to_float_dict(PyObject* o) { return read_dict<double>(o, to_f64); }

std::vector<std::pair<std::string, std::string>> to_text_dict(PyObject* o) {
    return read_dict<std::string>(o, to_text);
}

std::string to_byte_string(PyObject* o) {
    if (PyBytes_Check(o)) {
        const std::span<const std::uint8_t> view = to_bytes(o);
        return std::string(view.begin(), view.end());
    }
    // The bytearray is copied now, so later changes to it do not reach the result.
    if (PyByteArray_Check(o)) return std::string(PyByteArray_AsString(o), static_cast<std::size_t>(PyByteArray_Size(o)));
    if (PyUnicode_Check(o)) raise(PyExc_TypeError, "expected bytes or a sequence of integers 0-255, got str");
    // Each item must be an index-protocol integer: [1, 2, 255] gives three bytes, and [256] raises
    // OverflowError.
    const std::vector<char> out = read_sequence(o, "integers 0-255", to_byte);
    return std::string(out.begin(), out.end());
}

PyObject* require_dict(PyObject* o, const char* what) {
    // `what` is prepended with no separator, so callers pass it with its own trailing punctuation
    // and space.
    if (!PyDict_Check(o)) raise(PyExc_TypeError, std::string(what) + "expected dict, got " + name_of(o));
    return o;
}

Ref dict_item(PyObject* dict, PyObject* key) {
    // A null result with no error pending means the key is absent, not a failure.
    PyObject* value = PyDict_GetItemWithError(dict, key);  // borrowed
    if (!value && PyErr_Occurred()) throw ErrorAlreadySet{};
    // Borrowing turns the dict's borrowed value into a reference this caller owns.
    return Ref::borrow(value);
}

Ref dict_require(PyObject* dict, PyObject* key) {
    Ref value = dict_item(dict, key);
    if (!value) {
        // KeyError carries the key object itself, as Python's own lookup does.
        PyErr_SetObject(PyExc_KeyError, key);
        throw ErrorAlreadySet{};
    }
    return value;
}

Ref float_(double x) { return Ref::steal(PyFloat_FromDouble(x)); }
Ref int_(std::uint64_t x) { return Ref::steal(PyLong_FromUnsignedLongLong(x)); }
Ref int_(std::int64_t x) { return Ref::steal(PyLong_FromLongLong(x)); }
Ref int_(int x) { return Ref::steal(PyLong_FromLong(x)); }
// The singletons are borrowed rather than created, so a new reference is taken to the existing
// object.
Ref bool_(bool x) { return Ref::borrow(x ? Py_True : Py_False); }
Ref none() { return Ref::borrow(Py_None); }

Ref tuple(std::initializer_list<PyObject*> items) {
    // PyTuple_SetItem steals a reference, so each item is incremented first to keep the caller's
    // reference intact.
    Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (PyObject* item : items) {
        Py_INCREF(item);
        PyTuple_SetItem(t.get(), i++, item);
    }
    return t;
}

Ref text(std::string_view s) {
    return Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

Ref bytes(std::string_view s) {
    return Ref::steal(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

Ref numpy_vector(ombrix::VecView v) {
    if (!g_numpy.empty) raise(PyExc_SystemError, "NumPy was not loaded with the module");
    Ref size = Ref::steal(PyLong_FromSize_t(v.size()));
    // Equivalent to numpy.empty(n, numpy.float64); the values are filled in below.
    Ref array = call(g_numpy.empty, {size.get(), g_numpy.float64});
    // An empty array needs no buffer or copy.
    if (!v.empty()) {
        Py_buffer view;
        // A freshly created array is writable and C-contiguous, so the request matches it.
        check(PyObject_GetBuffer(array.get(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS));
        std::memcpy(view.buf, v.data(), v.size() * sizeof(double));
        PyBuffer_Release(&view);
    }
    return array;
}

Ref float_list(ombrix::VecView v) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
    for (std::size_t i = 0; i < v.size(); ++i)
        check(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), float_(v[i]).release()));
    return list;
}

Ref float_rows(const std::vector<ombrix::Vector>& rows) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    for (std::size_t i = 0; i < rows.size(); ++i)
        check(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), float_list(rows[i]).release()));
    return list;
}

Ref text_list(const std::vector<std::string>& items) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i)
        check(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), text(items[i]).release()));
    return list;
}

namespace {

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

PyObject* key(std::string_view name) {
    // Its objects live as long as the process (the module refuses subinterpreters);
    // the set of texts is fixed by the code.
    static std::unordered_map<std::string, PyObject*, TextHash, std::equal_to<>> keys;
    // The transparent hash and equal_to<> let a string_view be looked up without building a
    // std::string.
    if (auto it = keys.find(name); it != keys.end()) return it->second;
    PyObject* k = text(name).release();
    // Interning makes equal texts share one object, so dict lookups with these keys can match by
    // identity.
    PyUnicode_InternInPlace(&k);
    try {
        keys.emplace(std::string(name), k);
    } catch (...) {
        Py_DECREF(k);
        throw;
    }
    return k;
}

Dict::Dict() : dict_(Ref::steal(PyDict_New())) {}

Dict& Dict::set(const char* k, Ref value) {
    // This overload reuses the cached interned key; the string_view overload builds a fresh str on
    // every call.
    check(PyDict_SetItem(dict_.get(), key(k), value.get()));
    return *this;
}

Dict& Dict::set(std::string_view key, Ref value) {
    Ref k = text(key);
    check(PyDict_SetItem(dict_.get(), k.get(), value.get()));
    return *this;
}

Ref DictShape::make(std::initializer_list<Ref> values) const {
    // A wrong count is a programming error, so it is reported as a C++ logic_error rather than a
    // Python error.
    if (values.size() != names_.size()) throw std::logic_error("DictShape: one value per key");
    if (!template_) {
        std::vector<PyObject*> keys;
        Dict shape;
        for (const char* name : names_) {
            keys.push_back(key(name));
            // None placeholders give the template every key in order, so each copy already has its
            // table at full size.
            shape.set(name, none());
        }
        keys_ = std::move(keys);
        // The template is released from its Ref and never freed, like the objects held by key().
        template_ = shape.take().release();
    }
    Ref dict = Ref::steal(PyDict_Copy(template_));
    std::size_t i = 0;
    // Setting an existing key replaces its value and keeps its position, so key order matches
    // names_.
    for (const Ref& value : values) check(PyDict_SetItem(dict.get(), keys_[i++], value.get()));
    return dict;
}

List::List() : list_(Ref::steal(PyList_New(0))) {}

List& List::append(Ref item) {
    check(PyList_Append(list_.get(), item.get()));
    return *this;
}

Ref call(PyObject* callable, std::initializer_list<PyObject*> args) {
    Ref t = tuple(args);
    return Ref::steal(PyObject_CallObject(callable, t.get()));
}

std::string type_name(PyTypeObject* type) {
    // Any failure to get or encode the name yields "object", so building an error message never
    // fails on the type name.
    PyObject* name = PyType_GetName(type);
    if (!name) {
        PyErr_Clear();
        return "object";
    }
    Ref owned = Ref::steal(name);
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(name, &size);
    if (!data) {
        PyErr_Clear();
        return "object";
    }
    return std::string(data, static_cast<std::size_t>(size));
}

Ref attr(PyObject* o, const char* name) { return Ref::steal(PyObject_GetAttrString(o, name)); }

}  // namespace py
