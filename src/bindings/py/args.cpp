/*
 * Parses signature strings written in Python's syntax into parameter records, then binds the
 * arguments of a call to them, raising TypeError in the interpreter's wording. Signature records
 * each parameter's name, whether it is required, whether its default is None, and whether it is
 * keyword-only, plus the count of positional parameters. Args keeps one PyObject pointer slot per
 * parameter; it fills them from positionals first, then from keywords through bind, and finish
 * checks for missing arguments. A slot left null means the argument was not given, and finish also
 * resets an explicit None to null for None-default parameters.
 */
#include "bindings/py/args.hpp"

#include <string_view>

namespace py {

namespace {

// Only spaces are stripped; tabs or other whitespace stay part of the name.
std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// Examples: ["a"] gives 'a', ["a","b"] gives 'a' and 'b', and ["a","b","c"] gives 'a', 'b', and
// 'c'.
std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

}  // namespace

// Example: "PolicyVector(embedding, weight=1.0, promote=True)" gives the name PolicyVector and
// three parameters, one of them required, with positional_ equal to 3. Items starting with $ (such
// as $self) are skipped. A bare * or a *name makes every later parameter keyword-only.
Signature::Signature(const char* text) : text_(text) {
    std::string_view s(text);
    const auto open = s.find('(');
    const auto close = s.rfind(')');
    name_ = std::string(s.substr(0, open));
    std::string_view body = s.substr(open + 1, close - open - 1);
    bool keyword_only = false;
    while (!body.empty()) {
        const auto comma = body.find(',');
        std::string_view item = trim(body.substr(0, comma));
        body = comma == std::string_view::npos ? std::string_view{} : body.substr(comma + 1);
        if (item.empty() || item.front() == '$') continue;
        if (item == "*") {
            keyword_only = true;
            continue;
        }
        if (item.starts_with("**")) {
            var_kwargs_ = true;
            continue;
        }
        if (item.starts_with("*")) {
            var_args_ = true;
            keyword_only = true;
            continue;
        }
        Param p;
        const auto eq = item.find('=');
        p.name = std::string(trim(item.substr(0, eq)));
        p.required = eq == std::string_view::npos;
        // Only a default whose text is exactly None counts; any other default just makes the
        // parameter optional.
        p.none_default = !p.required && trim(item.substr(eq + 1)) == "None";
        p.keyword_only = keyword_only;
        if (!keyword_only) ++positional_;
        params_.push_back(std::move(p));
    }
}

// The text, then "\n--\n\n", then the extra doc is the layout CPython splits into
// __text_signature__ and __doc__. The string is allocated and never freed so that the pointer
// stays valid.
const char* Signature::doc(const char* extra) const {
    // Docs live as long as the type objects and functions that point at them.
    auto* d = new std::string(std::string(text_) + "\n--\n\n" + (extra ? extra : ""));
    return d->c_str();
}

// In the vectorcall form, the keyword values follow the nargs positionals in `args`, in kwnames
// order. Example: 3 positional parameters of which 1 is required, called with 5, gives "takes from
// 1 to 3 positional arguments but 5 were given".
Args::Args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
    : sig_(sig), values_(sig.params().size(), nullptr) {
    if (sig.accepts_anything()) return;
    const auto n = static_cast<std::size_t>(nargs);
    if (n > sig.positional()) {
        const std::size_t total = sig.positional();
        std::size_t required = 0;
        for (std::size_t i = 0; i < total; ++i) required += sig.params()[i].required;
        std::string takes = required == total ? std::to_string(total)
                                              : "from " + std::to_string(required) + " to " + std::to_string(total);
        raise(PyExc_TypeError, sig.name() + "() takes " + takes + " positional argument" + (total == 1 && required == total ? "" : "s") +
                                   " but " + std::to_string(n) + (n == 1 ? " was" : " were") + " given");
    }
    // Positionals fill the first slots in order; keywords may then fill only slots that are still
    // empty.
    for (std::size_t i = 0; i < n; ++i) values_[i] = args[i];
    if (kwnames) {
        const Py_ssize_t nk = PyTuple_Size(kwnames);
        for (Py_ssize_t k = 0; k < nk; ++k) bind(PyTuple_GetItem(kwnames, k), args[nargs + k]);
    }
    finish();
}

Args::Args(const Signature& sig, PyObject* args, PyObject* kwargs) : sig_(sig), values_(sig.params().size(), nullptr) {
    if (sig.accepts_anything()) return;
    const Py_ssize_t n = args ? PyTuple_Size(args) : 0;
    if (static_cast<std::size_t>(n) > sig.positional()) {
        std::vector<PyObject*> flat(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) flat[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);
        // Surplus positionals are flattened and passed to the vectorcall constructor only so that
        // it raises the same error message; this call never returns normally.
        Args(sig, flat.data(), n, nullptr);  // raises the surplus error
    }
    for (Py_ssize_t i = 0; i < n; ++i) values_[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);
    if (kwargs) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) bind(key, value);
    }
    finish();
}

// A linear search by name. A keyword naming a slot that is already filled, positionally or by an
// earlier keyword, raises "multiple values". A name matching no parameter raises "unexpected
// keyword argument".
void Args::bind(PyObject* name, PyObject* value) {
    const auto& params = sig_.params();
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (PyUnicode_CompareWithASCIIString(name, params[i].name.c_str()) != 0) continue;
        if (values_[i]) raise(PyExc_TypeError, sig_.name() + "() got multiple values for argument '" + params[i].name + "'");
        values_[i] = value;
        return;
    }
    // %U formats the key object itself, so the exact key text appears in the message.
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig_.name().c_str(), name);
    throw ErrorAlreadySet{};
}

// When both positional and keyword-only arguments are missing, only the positional ones are
// reported.
void Args::finish() {
    const auto& params = sig_.params();
    std::vector<std::string> missing_pos, missing_kw;
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (values_[i] == Py_None && params[i].none_default) values_[i] = nullptr;
        if (!values_[i] && params[i].required) (params[i].keyword_only ? missing_kw : missing_pos).push_back(params[i].name);
    }
    const auto& missing = missing_pos.empty() ? missing_kw : missing_pos;
    if (missing.empty()) return;
    raise(PyExc_TypeError, sig_.name() + "() missing " + std::to_string(missing.size()) + " required " +
                               (missing_pos.empty() ? "keyword-only" : "positional") + " argument" +
                               (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
}

}  // namespace py
