// STAND-IN, to be replaced by the literal cache's own dict form once it lands: the
// literal-cache entry of the snapshot dict, written and read with the record dicts
// that exist today. It writes the eleven keys (entities in store order, not sorted)
// and reads back the capacity, the budget and the entities only.
#include "bindings/literal_cache.hpp"
#include "bindings/snapshot.hpp"

namespace ombrix::bind {

py::Ref literal_cache_to_dict(const LiteralCache& cache, bool omit_texts) {
    py::List entities;
    for (const auto& [key, entity] : cache.entities) {
        CodeEntity e = entity;
        if (omit_texts) e.key = e.value = e.context = "";
        entities.append(code_entity_to_dict(e));
    }
    py::List tests, patterns, decisions;
    for (const TestSummary& s : cache.test_history) tests.append(test_summary_to_dict(s, omit_texts));
    for (const ErrorPattern& p : sorted_error_patterns(cache)) patterns.append(error_pattern_to_dict(p, omit_texts));
    for (const DecisionRecord& r : cache.decisions) decisions.append(decision_entry_dict(r, omit_texts));
    py::Dict structures;
    if (!omit_texts)
        for (const auto& [path, s] : cache.code_structures)
            structures.set(std::string_view(path), code_structure_to_dict(s));
    py::Dict d;
    d.set("capacity", py::int_(cache.capacity));
    d.set("context_budget", py::int_(cache.context_budget));
    d.set("w_importance", py::float_(0.4));
    d.set("w_recency", py::float_(0.35));
    d.set("w_access", py::float_(0.25));
    d.set("entities", entities.take());
    d.set("test_history", tests.take());
    d.set("error_patterns", patterns.take());
    d.set("decisions", decisions.take());
    d.set("invariants", py::text_list(omit_texts ? std::vector<std::string>{} : cache.invariants));
    d.set("code_structures", structures.take());
    return d.take();
}

LiteralCache literal_cache_from_dict(PyObject* data) {
    LiteralCache cache = default_literal_cache();
    auto item = [&](const char* key) { return py::dict_item(data, key); };
    if (py::Ref v = item("capacity")) cache.capacity = py::to_u64(v.get());
    if (py::Ref v = item("context_budget")) cache.context_budget = py::to_u64(v.get());
    if (py::Ref v = item("entities")) {
        py::Ref list = py::Ref::steal(PySequence_List(v.get()));
        for (Py_ssize_t i = 0; i < PyList_Size(list.get()); ++i) {
            py::Ref e = py::Ref::borrow(PyList_GetItem(list.get(), i));
            if (!PyDict_Check(e.get())) py::raise(PyExc_TypeError, "expected dict");
            store_entity(cache, code_entity_from_dict(e.get()));
        }
    }
    return cache;
}

}  // namespace ombrix::bind
