// Signature-driven argument parsing.
//
// Every function, method and constructor is declared once by its signature text,
// e.g. "update($self, input_embedding, text, *, meta=None, include_mutations=False)".
// The same text becomes the doc ("<text>\n--\n\n", so inspect.signature works) and
// the parser: parameter names, which are required, which are keyword-only (after
// "*"), and which take None as "not given" (default "=None"). Defaults themselves
// live with the code that applies them ("..." in a text hides a default).
#pragma once

#include "bindings/py/convert.hpp"
#include "bindings/py/errors.hpp"

#include <optional>
#include <string>
#include <vector>

namespace py {

class Signature {
public:
    struct Param {
        std::string name;
        bool required = false;
        bool keyword_only = false;
        bool none_default = false;
    };

    // `text` is "name(params)"; a leading "$self" or "$type" parameter is skipped.
    explicit Signature(const char* text);

    const std::string& name() const { return name_; }
    const std::vector<Param>& params() const { return params_; }
    std::size_t positional() const { return positional_; }
    bool accepts_anything() const { return var_args_ && var_kwargs_; }
    // "<text>\n--\n\n" followed by `extra` (kept alive for the process).
    const char* doc(const char* extra = nullptr) const;
    const char* text() const { return text_; }

private:
    const char* text_;
    std::string name_;
    std::vector<Param> params_;
    std::size_t positional_ = 0;
    bool var_args_ = false;
    bool var_kwargs_ = false;
};

// The arguments of one call, matched to a signature. Values are borrowed for the
// call; absent ones (and None for a parameter whose default is None) are null.
class Args {
public:
    // Vectorcall form (METH_FASTCALL | METH_KEYWORDS).
    Args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
    // Tuple-and-dict form (tp_new).
    Args(const Signature& sig, PyObject* args, PyObject* kwargs);

    PyObject* operator[](std::size_t i) const { return values_[i]; }
    bool has(std::size_t i) const { return values_[i] != nullptr; }

    // Converts argument `i` with the TypeError prefixed by the parameter's name.
    template <class T>
    T get(std::size_t i) const {
        try {
            return from_python<T>(values_[i]);
        } catch (const ErrorAlreadySet&) {
            prefix_type_error(sig_.params()[i].name.c_str());
            throw;
        }
    }
    // The converted argument, or `fallback` when absent.
    template <class T>
    T get_or(std::size_t i, T fallback) const {
        return has(i) ? get<T>(i) : std::move(fallback);
    }
    // The converted argument, or nothing when absent.
    template <class T>
    std::optional<T> get_optional(std::size_t i) const {
        if (!has(i)) return std::nullopt;
        return get<T>(i);
    }

private:
    void bind(PyObject* name, PyObject* value);
    void finish();

    const Signature& sig_;
    std::vector<PyObject*> values_;
};

}  // namespace py
