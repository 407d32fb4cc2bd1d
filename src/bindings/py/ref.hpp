// Owning references and the pending-error signal of the binding toolkit.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace py {

// Thrown by toolkit code when a Python exception is already set; the entry guard
// lets it through to the interpreter unchanged.
struct ErrorAlreadySet {};

// An owning PyObject*: the one place that counts references.
class Ref {
public:
    Ref() = default;
    // Takes ownership of a new reference; a null result means a Python error is set.
    static Ref steal(PyObject* p) {
        if (!p) throw ErrorAlreadySet{};
        return Ref(p);
    }
    static Ref borrow(PyObject* p) {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

// Throws ErrorAlreadySet when `status` signals a failed C-API call.
inline void check(int status) {
    if (status < 0) throw ErrorAlreadySet{};
}

}  // namespace py
