#include "bindings/py/errors.hpp"

#include <cxxabi.h>

#include <new>
#include <stdexcept>
#include <string_view>

namespace py {

namespace {

// Every message leaves through here at its full length: PyErr_SetString would stop
// at a NUL. A byte that is not UTF-8 stands as U+FFFD rather than trade the error
// for a UnicodeDecodeError.
void set_message(PyObject* type, std::string_view message) noexcept {
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (!text) return;  // its error is pending
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

// Exception types are process-wide: created on first request and kept for the
// life of the interpreter, so a re-import binds the same objects. Creation runs
// no Python code and never releases the interpreter lock, so a plain pointer
// check under that lock is enough.
PyObject* make_exception(PyObject*& store, const char* qualified_name, PyObject* base) {
    if (!store) {
        store = PyErr_NewExceptionWithDoc(qualified_name, nullptr, base, nullptr);
        if (!store) throw ErrorAlreadySet{};
    }
    return store;
}

PyObject* g_ombrix = nullptr;
PyObject* g_configuration = nullptr;
PyObject* g_embedding = nullptr;
PyObject* g_state_corruption = nullptr;
PyObject* g_token = nullptr;
PyObject* g_token_expired = nullptr;
PyObject* g_internal = nullptr;

}  // namespace

void raise(PyObject* type, const std::string& message) {
    set_message(type, message);
    throw ErrorAlreadySet{};
}

PyObject* ombrix_error() { return make_exception(g_ombrix, "ombrix.OmbrixError", PyExc_Exception); }
PyObject* configuration_error() { return make_exception(g_configuration, "ombrix.ConfigurationError", ombrix_error()); }
PyObject* embedding_error() { return make_exception(g_embedding, "ombrix.EmbeddingError", ombrix_error()); }
PyObject* state_corruption_error() {
    return make_exception(g_state_corruption, "ombrix.StateCorruptionError", ombrix_error());
}
PyObject* token_error() { return make_exception(g_token, "ombrix.TokenError", ombrix_error()); }
PyObject* token_expired_error() { return make_exception(g_token_expired, "ombrix.TokenExpiredError", token_error()); }
PyObject* internal_error() { return make_exception(g_internal, "ombrix._core.InternalError", PyExc_BaseException); }

void prepare_thread() noexcept {
    // Reading the flag makes the loader allocate the module's thread-local block;
    // asking for the exception state makes it allocate the runtime's, once a thread.
    static thread_local bool prepared = false;
    if (prepared) [[likely]]
        return;
    prepared = abi::__cxa_get_globals() != nullptr;
}

void error_to_pyerr(const ombrix::EngineError& error) {
    using Kind = ombrix::EngineError::Kind;
    PyObject* type = PyExc_ValueError;
    try {
        switch (error.kind()) {
            case Kind::Configuration: type = configuration_error(); break;
            case Kind::Embedding: type = embedding_error(); break;
            case Kind::StateCorruption: type = state_corruption_error(); break;
            case Kind::DimensionMismatch:
            case Kind::InvalidInput: type = PyExc_ValueError; break;
        }
    } catch (const ErrorAlreadySet&) {
        return;  // the type could not be created; its error is pending
    }
    set_message(type, error.message());
}

void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const ErrorAlreadySet&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error signalled without an exception set");
    } catch (const ombrix::EngineError& e) {
        error_to_pyerr(e);
    } catch (const ombrix::Failure& f) {
        using K = ombrix::Failure::Kind;
        PyObject* type = PyExc_ValueError;
        switch (f.kind) {
            case K::Value: type = PyExc_ValueError; break;
            case K::Type: type = PyExc_TypeError; break;
            case K::Key: type = PyExc_KeyError; break;
            case K::Index: type = PyExc_IndexError; break;
            case K::Overflow: type = PyExc_OverflowError; break;
            case K::Runtime: type = PyExc_RuntimeError; break;
        }
        if (f.kind == K::Key) {
            // KeyError carries the key itself as its argument.
            PyObject* key = PyUnicode_FromStringAndSize(f.message.data(), static_cast<Py_ssize_t>(f.message.size()));
            if (key) {
                PyErr_SetObject(type, key);
                Py_DECREF(key);
            }
        } else {
            set_message(type, f.message);
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        try {
            set_message(internal_error(), e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            PyErr_SetString(internal_error(), "unknown internal failure");
        } catch (...) {
        }
    }
}

void prefix_type_error(const char* name) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    PyObject* text = value ? PyObject_Str(value) : nullptr;
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    if (!text) return;  // str() failed; its error is pending
    PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, text);
    Py_DECREF(text);
}

}  // namespace py
