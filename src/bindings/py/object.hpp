// Python objects that own a native record, their borrow flags, and heap types.
//
// A class binding needs only: its record type T, a constructor `T make(Args&)`, and
// a table of methods and properties built with `method`, `property` and friends
// below. Every entry point these produce checks `self`, takes the borrow (unless
// the handler takes its own: Borrow::None), parses the arguments by the signature
// text and runs inside the guard.
#pragma once

#include "bindings/py/args.hpp"
#include "engine/common/borrow.hpp"
#include "engine/common/cell.hpp"

#include <concepts>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace py {

// Per-object borrow flag: a count of shared borrows, or -1 while exclusively borrowed.
using BorrowFlag = ombrix::BorrowFlag;

// The guards of a borrow flag, raising RuntimeError "Already mutably borrowed" /
// "Already borrowed" on a conflicting borrow (engine/common/borrow.hpp).
using SharedBorrow = ombrix::SharedUse;
using ExclusiveBorrow = ombrix::ExclusiveUse;

template <class T>
struct Object {
    PyObject_HEAD
    BorrowFlag borrow;
    T value;
};

// The flag that guards an object's record: the object's own, or the record's when
// the record brings one (`BorrowFlag& borrow_flag()`), as a record shared by
// several holders does.
template <class T>
BorrowFlag& flag_of(Object<T>& o) {
    if constexpr (requires(T& v) {
                      { v.borrow_flag() } -> std::same_as<BorrowFlag&>;
                  })
        return o.value.borrow_flag();
    else
        return o.borrow;
}

template <class T>
SharedBorrow shared(Object<T>& o) { return SharedBorrow(flag_of(o)); }

// The two verbs of a handler that takes its own borrow (Borrow::None below).
// `read` runs fn(const T&) under a shared borrow and returns its result by value: a
// copy that the handler builds Python objects from after the borrow is released.
template <class T, class F>
auto read(Object<T>& o, F&& fn) -> std::decay_t<std::invoke_result_t<F, const T&>> {
    SharedBorrow borrow(flag_of(o));
    return std::forward<F>(fn)(std::as_const(o.value));
}

// `change` runs fn(T&) under an exclusive borrow and returns what it returns.
template <class T, class F>
decltype(auto) change(Object<T>& o, F&& fn) {
    ExclusiveBorrow borrow(flag_of(o));
    return std::forward<F>(fn)(o.value);
}

// The record of a Python object whose native record is shared (engine/common/cell.hpp):
// the object's borrows go to the cell's flag, and `->` reaches the locked record.
template <class Record>
struct Shared {
    ombrix::CellPtr<Record> cell;

    BorrowFlag& borrow_flag() { return cell->borrow; }
    ombrix::Locked<Record>* operator->() const { return &cell->record; }
};

// The type object of class T, created once per process on first request.
// Each class binding defines its specialisation; bindings/classes.hpp declares them.
template <class T>
PyTypeObject* type_object();

template <class T>
bool is_instance(PyObject* o) {
    return PyObject_TypeCheck(o, type_object<T>());
}

// `o` as an Object<T>, or TypeError naming the argument.
template <class T>
Object<T>& cast(PyObject* o, const char* argument) {
    if (!is_instance<T>(o)) {
        raise(PyExc_TypeError, std::string("argument '") + argument + "': expected " + type_name(type_object<T>()) +
                                   ", got " + type_name(Py_TYPE(o)));
    }
    return *reinterpret_cast<Object<T>*>(o);
}

template <class T>
Object<T>& self_of(PyObject* self) {
    return *reinterpret_cast<Object<T>*>(self);
}

// A new object of `type` owning `value` (no borrow in force).
template <class T>
Ref wrap(PyTypeObject* type, T&& value) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* raw = alloc(type, 0);
    if (!raw) throw ErrorAlreadySet{};
    Ref obj = Ref::steal(raw);
    auto* o = reinterpret_cast<Object<T>*>(raw);
    new (&o->borrow) BorrowFlag{};
    try {
        new (&o->value) T(std::move(value));
    } catch (...) {
        // The record was never built: free the bare object without running dealloc.
        auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
        obj.release();
        free_fn(raw);
        Py_DECREF(type);
        throw;
    }
    return obj;
}

template <class T>
Ref wrap(T&& value) {
    return wrap<T>(type_object<T>(), std::move(value));
}

template <class T>
void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<Object<T>*>(self)->value.~T();
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

// ---- handler adapters ---------------------------------------------------------

// The borrow an entry point holds on `self` for the whole handler. Shared and
// Exclusive suit handlers that do native work and build results that run no Python
// code (numbers, texts). A handler that builds containers or arrays, or calls
// Python, uses None: the entry takes no borrow, and the handler takes its own with
// `read` / `change` around the native work only, building after releasing it.
// Building a container can run a collection, and so a finalizer or a gc callback
// that borrows the same object; importing or calling NumPy runs Python code.
enum class Borrow { Shared, Exclusive, None };

namespace detail {

template <class T>
struct record_of;
template <class T>
struct record_of<Object<T>&> {
    using type = T;
};

template <auto Fn>
struct MethodInfo;
// Ref fn(Object<T>& self, const Args& args)
template <class T, Ref (*Fn)(Object<T>&, const Args&)>
struct MethodInfo<Fn> {
    using Record = T;
};

template <auto Fn>
inline const Signature* g_signature = nullptr;

struct NoBorrow {};

template <Borrow B, class T>
auto take_borrow(Object<T>& o) {
    if constexpr (B == Borrow::Shared)
        return SharedBorrow(flag_of(o));
    else if constexpr (B == Borrow::Exclusive)
        return ExclusiveBorrow(flag_of(o));
    else
        return NoBorrow{};
}

template <auto Fn, Borrow B>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    using T = typename MethodInfo<Fn>::Record;
    return guard(
        [&]() -> PyObject* {
            auto& o = self_of<T>(self);
            [[maybe_unused]] auto borrow = take_borrow<B>(o);
            Args a(*g_signature<Fn>, args, nargs, kwnames);
            return Fn(o, a).release();
        },
        static_cast<PyObject*>(nullptr));
}

template <auto Fn>
PyObject* function_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard(
        [&]() -> PyObject* {
            Args a(*g_signature<Fn>, args, nargs, kwnames);
            return Fn(a).release();
        },
        static_cast<PyObject*>(nullptr));
}

template <auto Get>
struct GetterInfo;
template <class T, Ref (*Get)(Object<T>&)>
struct GetterInfo<Get> {
    using Record = T;
};

template <auto Get, Borrow B>
PyObject* getter_entry(PyObject* self, void*) {
    using T = typename GetterInfo<Get>::Record;
    return guard(
        [&]() -> PyObject* {
            auto& o = self_of<T>(self);
            [[maybe_unused]] auto borrow = take_borrow<B>(o);
            return Get(o).release();
        },
        static_cast<PyObject*>(nullptr));
}

template <auto Set>
struct SetterInfo;
template <class T, class V, void (*Set)(Object<T>&, V)>
struct SetterInfo<Set> {
    using Record = T;
    using Value = std::decay_t<V>;
};

template <auto Set, Borrow B>
int setter_entry(PyObject* self, PyObject* value, void* closure) {
    using Info = SetterInfo<Set>;
    return guard(
        [&]() -> int {
            if (!value) raise(PyExc_AttributeError, "property has no deleter");
            // Convert first, then borrow: a failing conversion never holds the object.
            typename Info::Value v = [&] {
                try {
                    return from_python<typename Info::Value>(value);
                } catch (const ErrorAlreadySet&) {
                    prefix_type_error(static_cast<const char*>(closure));
                    throw;
                }
            }();
            auto& o = self_of<typename Info::Record>(self);
            [[maybe_unused]] auto borrow = take_borrow<B>(o);
            Set(o, std::move(v));
            return 0;
        },
        -1);
}

template <class T, T (*Make)(const Args&)>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard(
        [&]() -> PyObject* {
            Args a(*g_signature<Make>, args, kwargs);
            return wrap<T>(type, Make(a)).release();
        },
        static_cast<PyObject*>(nullptr));
}

}  // namespace detail

// A method `Ref fn(Object<T>&, const Args&)`, declared by its signature text
// ("name($self, ...)"); B is the borrow it holds on self for the call.
template <auto Fn, Borrow B = Borrow::Shared>
PyMethodDef method(const char* signature, const char* doc = nullptr) {
    auto* sig = new Signature(signature);
    detail::g_signature<Fn> = sig;
    return {sig->name().c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::method_entry<Fn, B>)),
            METH_FASTCALL | METH_KEYWORDS, sig->doc(doc)};
}

// A static method `Ref fn(const Args&)`.
template <auto Fn>
PyMethodDef static_method(const char* signature, const char* doc = nullptr) {
    auto* sig = new Signature(signature);
    detail::g_signature<Fn> = sig;
    return {sig->name().c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::function_entry<Fn>)),
            METH_FASTCALL | METH_KEYWORDS | METH_STATIC, sig->doc(doc)};
}

// A module function `Ref fn(const Args&)`.
template <auto Fn>
PyMethodDef function(const char* signature, const char* doc = nullptr) {
    auto* sig = new Signature(signature);
    detail::g_signature<Fn> = sig;
    return {sig->name().c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::function_entry<Fn>)),
            METH_FASTCALL | METH_KEYWORDS, sig->doc(doc)};
}

// A read-only property `Ref get(Object<T>&)`, run under the borrow B (Shared or None).
template <auto Get, Borrow B = Borrow::Shared>
    requires(B != Borrow::Exclusive)
PyGetSetDef property(const char* name, const char* doc = nullptr) {
    return {name, &detail::getter_entry<Get, B>, nullptr, doc, nullptr};
}

// A settable property; `void set(Object<T>&, V)` receives the converted value
// under the borrow B (exclusive unless the class guards its record itself);
// conversion errors name `param`. The getter runs under a shared borrow, or under
// none when B is None (then both handlers take their own).
template <auto Get, auto Set, Borrow B = Borrow::Exclusive>
    requires(!std::same_as<decltype(Set), Borrow>)
PyGetSetDef property(const char* name, const char* param, const char* doc = nullptr) {
    constexpr Borrow get_borrow = B == Borrow::None ? Borrow::None : Borrow::Shared;
    return {name, &detail::getter_entry<Get, get_borrow>, &detail::setter_entry<Set, B>, doc, const_cast<char*>(param)};
}

// What a class binding declares.
struct ClassSpec {
    const char* name;       // bare Python name
    const char* signature;  // constructor signature text, e.g. "OmbrixConfig(...)"
    newfunc tp_new = nullptr;
    std::vector<PyMethodDef> methods{};
    std::vector<PyGetSetDef> properties{};
    reprfunc repr = nullptr;
    lenfunc length = nullptr;
};

// Builds a final heap type "ombrix._core.<name>" from the class description; its doc is the
// signature line, so inspect.signature reports the constructor's parameters.
PyTypeObject* make_type(ClassSpec cls, Py_ssize_t basicsize, destructor dealloc);

// Builds the type of Object<T> once; later calls return the same object.
template <class T>
PyTypeObject* make_type_once(PyTypeObject*& store, ClassSpec (*describe)()) {
    if (!store) store = make_type(describe(), sizeof(Object<T>), &dealloc<T>);
    return store;
}

// The tp_new of a class whose constructor is `T make(const Args&)`, declared by
// the constructor's signature text.
template <class T, T (*Make)(const Args&)>
newfunc constructor(const char* signature) {
    detail::g_signature<Make> = new Signature(signature);
    return &detail::new_entry<T, Make>;
}

// tp_repr / mp_length adapters: `std::string repr(Object<T>&)`, `std::size_t len(Object<T>&)`.
// The repr text is made under a shared borrow and turned into a str after it.
template <class T, std::string (*Repr)(Object<T>&)>
PyObject* repr_entry(PyObject* self) {
    return guard(
        [&]() -> PyObject* {
            auto& o = self_of<T>(self);
            std::string repr;
            {
                SharedBorrow borrow(flag_of(o));
                repr = Repr(o);
            }
            return text(repr).release();
        },
        static_cast<PyObject*>(nullptr));
}

template <class T, std::size_t (*Len)(Object<T>&)>
Py_ssize_t len_entry(PyObject* self) {
    return guard(
        [&]() -> Py_ssize_t {
            auto& o = self_of<T>(self);
            SharedBorrow borrow(flag_of(o));
            return static_cast<Py_ssize_t>(Len(o));
        },
        static_cast<Py_ssize_t>(-1));
}

}  // namespace py
