// Raising Python errors and the guard around every entry point.
#pragma once

#include "bindings/py/ref.hpp"
#include "engine/common/error.hpp"

#include <string>

namespace py {

// Sets `type` with `message` and throws ErrorAlreadySet.
[[noreturn]] void raise(PyObject* type, const std::string& message);

// The module's exception types, each created once per process.
PyObject* ombrix_error();
PyObject* configuration_error();
PyObject* embedding_error();
PyObject* state_corruption_error();
PyObject* token_error();
PyObject* token_expired_error();
// Raised for a broken internal invariant; derived from BaseException.
PyObject* internal_error();

// Sets the Python exception for an engine error: ConfigurationError,
// EmbeddingError, StateCorruptionError or ValueError with the error's message.
void error_to_pyerr(const ombrix::EngineError& error);

// Translates the exception in flight (inside a catch block) into a pending
// Python error. Never throws.
void set_error_from_current_exception() noexcept;

// Makes sure the C++ runtime's per-thread exception state and the module's
// thread-local values exist for the calling thread. The dynamic loader allocates
// them on a thread's first use, and ends the process when it cannot: were that use
// the first throw of a call that ran out of memory, MemoryError would never come.
void prepare_thread() noexcept;

// Runs `body` and turns anything it throws into a pending Python error, returning
// `failed` in that case. Nothing escapes: the process never aborts.
template <class F, class R>
R guard(F&& body, R failed) noexcept {
    prepare_thread();
    try {
        return body();
    } catch (...) {
        set_error_from_current_exception();
        return failed;
    }
}

// Rewrites a pending TypeError as "argument '<name>': <message>"; other errors pass.
void prefix_type_error(const char* name);

}  // namespace py
