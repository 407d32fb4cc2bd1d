// The module frame: the initialisation entry, the execution step that sets up the
// crypto library and then registers every exception type, class, alias and
// function in one fixed order, and the computed __all__ / __dir__.
#include "bindings/classes.hpp"
#include "engine/common/crypto.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace ombrix::bind {
namespace {

// Appends `name` to the module's running __all__ list, then binds it.
void add_name(PyObject* module, const char* name, PyObject* value) {
    // A failure returns null with an exception pending. Only AttributeError, checked below, means
    // __all__ has not been set yet.
    PyObject* existing = PyObject_GetAttrString(module, "__all__");
    py::Ref all;
    if (existing) {
        all = py::Ref::steal(existing);
        // A non-list __all__ is refused rather than replaced.
        if (!PyList_Check(all.get())) py::raise(PyExc_TypeError, "__all__ must be a list");
    } else {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::ErrorAlreadySet{};
        PyErr_Clear();
        all = py::Ref::steal(PyList_New(0));
        // The module and `all` share this one list object, so the append below also shows in
        // module.__all__.
        py::check(PyObject_SetAttrString(module, "__all__", all.get()));
    }
    py::Ref text = py::text(name);
    py::check(PyList_Append(all.get(), text.get()));
    py::check(PyObject_SetAttrString(module, name, value));
}

// The type is bound under its own type name. `alias`, if given, binds the same type object a
// second time under another name.
void add_type(PyObject* module, PyTypeObject* type, const char* alias = nullptr) {
    add_name(module, py::type_name(type).c_str(), reinterpret_cast<PyObject*>(type));
    if (alias) add_name(module, alias, reinterpret_cast<PyObject*>(type));
}

void add_function(PyObject* module, PyMethodDef* def) {
    py::Ref name = py::attr(module, "__name__");
    // The module is passed as the function's self, and its __name__ is recorded as the function's
    // __module__.
    py::Ref fn = py::Ref::steal(PyCFunction_NewEx(def, module, name.get()));
    add_name(module, def->ml_name, fn.get());
}

// __all__: every key of the namespace that is neither a dunder name nor an
// "_internal_" function, sorted by UTF-8 bytes; __dir__ returns a copy of that
// very list object, so in-place additions to it show in dir().
void install_all_and_dir(PyObject* module) {
    // The borrowed namespace dict stays valid while the module lives.
    PyObject* ns = PyModule_GetDict(module);  // borrowed
    if (!ns) throw py::ErrorAlreadySet{};
    std::vector<std::string> names;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(ns, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) py::raise(PyExc_TypeError, "module namespace keys must be str");
        std::string k = py::to_text(key);
        // Only the "_internal_" prefix and dunder names are left out. For example
        // "_internal_phase_prompt" and "__version__" are dropped, while an ordinary name such as
        // "_helper" would be kept.
        if (k.starts_with("_internal_")) continue;
        if (k.size() >= 2 && k.starts_with("__") && k.ends_with("__")) continue;
        names.push_back(std::move(k));
    }
    // std::string compares by char, which for UTF-8 matches code point order. Upper case therefore
    // sorts first: "QORConfig" comes before "calculate_fsm".
    std::sort(names.begin(), names.end());  // byte order of UTF-8
    py::Ref all = py::text_list(names);
    // This replaces the running list that add_name built, so a name it appended twice lists only
    // once here, as namespace keys are unique.
    py::check(PyObject_SetAttrString(module, "__all__", all.get()));

    py::Ref builtins = py::Ref::steal(PyImport_ImportModule("builtins"));
    py::Ref exec = py::attr(builtins.get(), "exec");
    py::Ref private_ns = py::Ref::steal(PyDict_New());
    py::check(PyDict_SetItemString(private_ns.get(), "_public", all.get()));
    // Run through exec, __dir__ takes private_ns as its globals. _public is then the very list
    // bound as __all__, and each dir(module) call returns a fresh copy of it.
    py::Ref source = py::text("def __dir__():\n    return list(_public)\n");
    py::call(exec.get(), {source.get(), private_ns.get()});
    PyObject* dir = PyDict_GetItemString(private_ns.get(), "__dir__");  // borrowed
    // PyDict_GetItemString sets no exception on a miss, so one is raised explicitly here.
    if (!dir) py::raise(PyExc_RuntimeError, "internal: __dir__ not bound");
    py::check(PyObject_SetAttrString(module, "__dir__", dir));
}

// The crypto library's one-time set-up, before anything is registered: running out
// of memory there is MemoryError (from the guard), any other failure ImportError.
void prepare_crypto_library() {
    // std::bad_alloc is rethrown untouched so that the guard turns it into MemoryError. Any other
    // std::exception becomes ImportError, and its what() text is added to the message.
    try {
        prepare_crypto();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        py::raise(PyExc_ImportError, std::string("ombrix._core cannot set up the crypto library: ") + e.what());
    }
}

int module_exec(PyObject* module) {
    // py::guard turns a thrown error into the pending Python exception and returns -1, which makes
    // the import fail. 0 reports success.
    return py::guard(
        [&]() -> int {
            if (!PyModule_Check(module)) py::raise(PyExc_TypeError, "expected a module object");
            // Type objects are process-wide, so only the main interpreter may load them.
            if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0)
                py::raise(PyExc_ImportError, "ombrix._core cannot be imported in a subinterpreter");
            // The crypto set-up and the NumPy load come before any registration, so a failure
            // there leaves the module with no names bound.
            prepare_crypto_library();
            py::load_numpy();

            add_name(module, "OmbrixError", py::ombrix_error());
            // QORError is the same exception object as OmbrixError, so either name catches the
            // other.
            add_name(module, "QORError", py::ombrix_error());
            add_name(module, "ConfigurationError", py::configuration_error());
            add_name(module, "EmbeddingError", py::embedding_error());
            add_name(module, "StateCorruptionError", py::state_corruption_error());
            add_name(module, "TokenError", py::token_error());
            add_name(module, "TokenExpiredError", py::token_expired_error());

            add_type(module, py::type_object<QORConfig>(), "QORConfig");
            add_type(module, py::type_object<AdaptiveParameters>());
            add_type(module, py::type_object<PolicyVector>());
            add_type(module, py::type_object<ResonanceTrigger>());
            add_type(module, py::type_object<Locked<InputIsolationFilter>>());

            add_type(module, py::type_object<StateObject>(), "QOR_State_V4");

            add_type(module, py::type_object<UnitHandle>());
            add_type(module, py::type_object<py::Shared<MultiResolutionMemory>>());

            add_type(module, py::type_object<py::Shared<PhaseDetector>>());
            add_function(module, safe_cosine_similarity_def());

            add_function(module, internal_phase_prompt_def());
            add_function(module, internal_tuning_defaults_def());
            add_function(module, internal_cortex_score_def());

            add_function(module, internal_hmac_canonical_def());
            add_function(module, internal_hmac_sign_def());
            add_function(module, internal_hmac_verify_def());
            add_function(module, internal_verify_user_rs256_jwt_def());
            add_function(module, dev_anonymous_enabled_def());

            add_function(module, calculate_fsm_def());
            add_function(module, calculate_metrics_def());
            add_function(module, calculate_advanced_metrics_def());

            add_function(module, blend_global_vector_def());
            add_type(module, py::type_object<Locked<AgentNetwork<py::Ref>>>(), "QORNetwork");
            add_type(module, py::type_object<WeightedAverageStrategy>());
            add_type(module, py::type_object<AttentionWeights>());
            add_type(module, py::type_object<Locked<StateVectorPacket>>());
            add_type(module, py::type_object<py::Shared<ProposalRecord>>());
            add_type(module, py::type_object<Locked<ConsensusEngine>>());
            add_type(module, py::type_object<Locked<AgentSlot>>(), "LocalQORInstance");
            add_type(module, py::type_object<Locked<ObserverSlot>>(), "MetaQORInstance");

            add_type(module, py::type_object<CompactionEngine>());
            add_type(module, py::type_object<NegativeAttractor>());
            add_type(module, py::type_object<CodeEntity>());
            add_type(module, py::type_object<py::Shared<LiteralCache>>());
            add_type(module, py::type_object<CodePointer>());
            add_type(module, py::type_object<Locked<CodePointerIndex>>());
            add_type(module, py::type_object<Locked<NegativeAttractorSet>>());
            add_type(module, py::type_object<PromptBuilder>());

            py::Ref version = py::text("0.8.8");
            add_name(module, "__version__", version.get());
            // This must be the last step. It snapshots the namespace keys, so any name bound after
            // it would appear in neither __all__ nor dir().
            install_all_and_dir(module);
            return 0;
        },
        -1);
}

// These are multi-phase init slots. The interpreter creates the module object and then calls
// module_exec, and the {0, nullptr} entry ends the array.
PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

// An m_size of 0 means the module keeps no per-module state, and its docstring is empty.
PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "_core", "", 0, nullptr, g_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace ombrix::bind

extern "C" PyMODINIT_FUNC PyInit__core() { return PyModuleDef_Init(&ombrix::bind::g_module); }
