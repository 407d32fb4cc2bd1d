// Dict forms of the literal cache and of its records, in both directions.
#include "bindings/literal_cache.hpp"

#include "bindings/py/convert.hpp"
#include "bindings/py/errors.hpp"
#include "engine/literal_cache/recording.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace ombrix::bind {
namespace {

// ---- writing ------------------------------------------------------------------

const std::vector<std::string> kNoTexts;

// Blanking keeps the key and gives an empty str, so an omitted dict has the same keys, and the
// same order, as a full one.
py::Ref text_or_blank(const std::string& text, bool omit) { return py::text(omit ? std::string_view() : text); }

// Each shape names its keys in the order the matching `make` call passes its values, and the
// values are paired with the keys by position; reordering one without the other mislabels fields.
const py::DictShape kTestResult{"name", "passed", "error_message", "checkpoint", "group"};
const py::DictShape kFunction{"name", "args", "returns", "is_method", "decorators", "lineno"};
const py::DictShape kClass{"name", "bases", "methods", "decorators", "lineno"};
const py::DictShape kEntity{"key", "kind", "value", "context", "timestamp", "access_count", "importance"};
const py::DictShape kTestSummary{"checkpoint", "total",        "passed",     "failed",
                                 "pass_rate",  "failed_tests", "regressions", "new_passes"};
const py::DictShape kErrorPattern{"pattern", "example", "fix", "occurrences", "last_seen_checkpoint"};
const py::DictShape kDecision{"checkpoint", "text", "timestamp"};
const py::DictShape kFileStructure{"path", "imports", "globals", "functions", "classes"};
const py::DictShape kLiteralCache{"capacity",     "context_budget", "w_importance", "w_recency",
                                  "w_access",     "entities",       "test_history", "error_patterns",
                                  "decisions",    "invariants",     "code_structures"};

// Only the three texts are blanked; `passed` and `checkpoint` always keep their values.
py::Ref test_result_to_dict(const TestResult& r, bool omit_texts) {
    return kTestResult.make({
        text_or_blank(r.name, omit_texts),
        py::bool_(r.passed),
        text_or_blank(r.error_message, omit_texts),
        py::int_(r.checkpoint),
        text_or_blank(r.group, omit_texts),
    });
}

// There is no `omit_texts` here: when texts are left out, `literal_cache_to_dict` writes no
// structures at all. A missing return annotation becomes None, which `function_info_from_dict`
// reads back as none.
py::Ref function_structure_dict(const FunctionInfo& f) {
    return kFunction.make({
        py::text(f.name),
        py::text_list(f.args),
        f.returns ? py::text(*f.returns) : py::none(),
        py::bool_(f.is_method),
        py::text_list(f.decorators),
        py::int_(static_cast<std::uint64_t>(f.lineno)),
    });
}

// The line number is widened to an unsigned 64-bit value before it becomes a Python int, as in the
// function dict.
py::Ref class_structure_dict(const ClassInfo& c) {
    return kClass.make({
        py::text(c.name),
        py::text_list(c.bases),
        py::text_list(c.methods),
        py::text_list(c.decorators),
        py::int_(static_cast<std::uint64_t>(c.lineno)),
    });
}

// Pointers to the values of `map`, ordered by their keys' bytes (std::string compares
// its bytes as unsigned values, a prefix first).
template <class V>
std::vector<const std::pair<const std::string, V>*> by_key(const OrderedMap<V>& map) {
    // The pointers point into `map` itself, so they stay valid only while the map lives and is not
    // changed.
    std::vector<const std::pair<const std::string, V>*> out;
    out.reserve(map.size());
    for (const auto& entry : map) out.push_back(&entry);
    // Example: the keys "b", "ab" and "a" come out as "a", "ab", "b". The prefix sorts first, then
    // the order follows byte values.
    std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    return out;
}

// ---- reading ------------------------------------------------------------------

// The value under the key K (plain dict lookup), or an empty Ref when absent.
template <py::Literal K>
py::Ref item(PyObject* dict) {
    return py::dict_item(dict, py::key<K>());
}

// The same, KeyError naming K when absent.
template <py::Literal K>
py::Ref required(PyObject* dict) {
    return py::dict_require(dict, py::key<K>());
}

// Sets `field` from the value under K when the dict has it.
template <py::Literal K, class T, class Convert>
void read_optional(PyObject* dict, T& field, Convert convert) {
    // An absent key leaves `field` as it was, so whatever the caller set beforehand is the
    // default. A key that is present with None goes to `convert` and fails there.
    if (py::Ref v = item<K>(dict)) field = convert(v.get());
}

// The records read by `read` from the dicts that iterating `iterable` yields.
template <class Read>
auto read_dicts(PyObject* iterable, Read read) {
    // The element type is whatever `read` returns; `decltype` only names the call and does not
    // evaluate it. Each item must be a dict (`require_dict`). The first item that fails ends the
    // whole read, and nothing is returned.
    std::vector<decltype(read(iterable))> out;
    py::for_each_in(iterable, [&](PyObject* item) { out.push_back(read(py::require_dict(item))); });
    return out;
}

std::uint32_t to_lineno(PyObject* o) {
    // `PyNumber_Index` takes an int or any object with `__index__`. A float fails here with the
    // TypeError that `PyNumber_Index` raises.
    py::Ref index = py::Ref::steal(PyNumber_Index(o));
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    // -1 is also a real value. Only a set error means the conversion failed.
    if (v == -1 && PyErr_Occurred()) throw py::ErrorAlreadySet{};
    // Examples: -1 passes the error test (no error is set) and fails `v < 0`. 4294967296 fails the
    // upper bound. 2**70 sets `overflow`. All three raise the same OverflowError.
    if (overflow != 0 || v < 0 || v > 0xFFFFFFFFLL)
        py::raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    return static_cast<std::uint32_t>(v);
}

// Only "name" is required. The reads happen in this order, so the first bad or missing key in this
// order is the one reported.
TestResult test_result_from_dict(PyObject* d, std::int64_t summary_checkpoint) {
    TestResult r;
    r.name = py::to_text(required<"name">(d).get());
    read_optional<"passed">(d, r.passed, py::to_flag);
    read_optional<"error_message">(d, r.error_message, py::to_text);
    // This is preset before the optional read, so a result dict without "checkpoint" inherits the
    // checkpoint of its summary.
    r.checkpoint = summary_checkpoint;
    read_optional<"checkpoint">(d, r.checkpoint, py::to_i64);
    // An absent "group" gives "core".
    r.group = "core";
    read_optional<"group">(d, r.group, py::to_text);
    return r;
}

// Every key is optional, "name" included. An absent key leaves the `FunctionInfo` default.
FunctionInfo function_info_from_dict(PyObject* d) {
    FunctionInfo f;
    read_optional<"name">(d, f.name, py::to_text);
    read_optional<"args">(d, f.args, py::to_texts);
    // Only a str is a return annotation; anything else (None included) means none.
    if (py::Ref v = item<"returns">(d); v && PyUnicode_Check(v.get())) f.returns = py::to_text(v.get());
    read_optional<"is_method">(d, f.is_method, py::to_flag);
    read_optional<"decorators">(d, f.decorators, py::to_texts);
    // Line numbers must fit 0..4294967295 (see `to_lineno`).
    read_optional<"lineno">(d, f.lineno, to_lineno);
    return f;
}

ClassInfo class_info_from_dict(PyObject* d) {
    ClassInfo c;
    read_optional<"name">(d, c.name, py::to_text);
    read_optional<"bases">(d, c.bases, py::to_texts);
    read_optional<"methods">(d, c.methods, py::to_texts);
    read_optional<"decorators">(d, c.decorators, py::to_texts);
    read_optional<"lineno">(d, c.lineno, to_lineno);
    return c;
}

}  // namespace

// ---- records ------------------------------------------------------------------------

py::Ref code_entity_to_dict(const CodeEntity& e, bool omit_texts) {
    // The kind name is never blanked; only the key, value and context are.
    return kEntity.make({
        text_or_blank(e.key, omit_texts),
        py::Ref::borrow(py::key(entity_kind_name(e.kind))),
        text_or_blank(e.value, omit_texts),
        text_or_blank(e.context, omit_texts),
        py::float_(e.timestamp),
        py::int_(e.access_count),
        py::float_(e.importance),
    });
}

CodeEntity code_entity_from_dict(PyObject* data) {
    CodeEntity e;
    // The kind's text is read first but parsed only after the key is read. A dict with an unknown
    // kind and no "key" therefore raises KeyError for "key" and not the kind's own error.
    const std::string kind_name = py::to_text(required<"kind">(data).get());
    e.key = py::to_text(required<"key">(data).get());
    e.kind = parse_entity_kind(kind_name);
    // "value" is required but read only after the kind is parsed, so a bad kind is reported before
    // a missing value.
    e.value = py::to_text(required<"value">(data).get());
    read_optional<"context">(data, e.context, py::to_text);
    e.timestamp = 0.0;  // absent: 0.0; the clock is never read here
    read_optional<"timestamp">(data, e.timestamp, py::to_f64);
    read_optional<"access_count">(data, e.access_count, py::to_u64);
    read_optional<"importance">(data, e.importance, py::to_f64);
    return e;
}

// With `omit_texts`, the counts, the rate and the number of failed tests stay. The failed tests'
// texts are blanked, and both name lists become empty.
py::Ref test_summary_to_dict(const TestSummary& s, bool omit_texts) {
    return kTestSummary.make({
        py::int_(s.checkpoint),
        py::int_(s.total),
        py::int_(s.passed),
        py::int_(s.failed),
        py::float_(s.pass_rate),
        py::list_of(s.failed_tests, [&](const TestResult& r) { return test_result_to_dict(r, omit_texts); }),
        py::text_list(omit_texts ? kNoTexts : s.regressions),
        py::text_list(omit_texts ? kNoTexts : s.new_passes),
    });
}

TestSummary test_summary_from_dict(PyObject* data) {
    TestSummary s;
    // The checkpoint is read first because each failed test without its own checkpoint inherits
    // it.
    s.checkpoint = py::to_i64(required<"checkpoint">(data).get());
    // The failed tests are read before the counts, so an error inside one of them is reported
    // before a bad "total".
    if (py::Ref v = item<"failed_tests">(data))
        s.failed_tests = read_dicts(v.get(), [&](PyObject* d) { return test_result_from_dict(d, s.checkpoint); });
    read_optional<"total">(data, s.total, py::to_u64);
    read_optional<"passed">(data, s.passed, py::to_u64);
    read_optional<"failed">(data, s.failed, py::to_u64);
    read_optional<"pass_rate">(data, s.pass_rate, py::to_f64);
    read_optional<"regressions">(data, s.regressions, py::to_texts);
    read_optional<"new_passes">(data, s.new_passes, py::to_texts);
    return s;
}

py::Ref error_pattern_to_dict(const ErrorPattern& p, bool omit_texts) {
    return kErrorPattern.make({
        text_or_blank(p.pattern, omit_texts),
        text_or_blank(p.example, omit_texts),
        text_or_blank(p.fix, omit_texts),
        py::int_(p.occurrences),
        py::int_(p.last_seen_checkpoint),
    });
}

ErrorPattern error_pattern_from_dict(PyObject* data) {
    ErrorPattern p;
    p.pattern = py::to_text(required<"pattern">(data).get());
    read_optional<"example">(data, p.example, py::to_text);
    read_optional<"fix">(data, p.fix, py::to_text);
    // An absent "occurrences" gives 1, not 0.
    p.occurrences = 1;
    read_optional<"occurrences">(data, p.occurrences, py::to_u64);
    read_optional<"last_seen_checkpoint">(data, p.last_seen_checkpoint, py::to_i64);
    return p;
}

py::Ref decision_entry_dict(const DecisionRecord& r, bool omit_texts) {
    return kDecision.make({py::int_(r.checkpoint), text_or_blank(r.text, omit_texts), py::float_(r.timestamp)});
}

DecisionRecord decision_record_from_dict(PyObject* data) {
    DecisionRecord r;
    r.text = py::to_text(required<"text">(data).get());
    // Absent checkpoint and timestamp keep the `DecisionRecord` defaults; only "text" is required.
    read_optional<"checkpoint">(data, r.checkpoint, py::to_i64);
    read_optional<"timestamp">(data, r.timestamp, py::to_f64);
    return r;
}

py::Ref code_structure_to_dict(const FileStructure& s) {
    // The two lists of entry dicts are built before the structure's own values.
    py::Ref functions = py::list_of(s.functions, function_structure_dict);
    py::Ref classes = py::list_of(s.classes, class_structure_dict);
    return kFileStructure.make({
        py::text(s.path),
        py::text_list(s.imports),
        py::text_list(s.globals),
        std::move(functions),
        std::move(classes),
    });
}

FileStructure code_structure_from_dict(PyObject* data) {
    FileStructure s;
    // The entry lists are read before "path", so a bad function or class entry is reported before
    // a missing path.
    if (py::Ref v = item<"functions">(data)) s.functions = read_dicts(v.get(), function_info_from_dict);
    if (py::Ref v = item<"classes">(data)) s.classes = read_dicts(v.get(), class_info_from_dict);
    s.path = py::to_text(required<"path">(data).get());
    read_optional<"imports">(data, s.imports, py::to_texts);
    read_optional<"globals">(data, s.globals, py::to_texts);
    return s;
}

// ---- the whole cache ----------------------------------------------------------------

py::Ref literal_cache_to_dict(const LiteralCache& cache, bool omit_texts) {
    // Sorted by the real texts even when they are left out.
    py::Ref entities = py::list_of(by_key(cache.entities), [&](const auto* entry) {
        // The entities are listed in the byte order of their keys (`by_key`), not in the cache's
        // own order.
        return code_entity_to_dict(entry->second, omit_texts);
    });
    // The test history keeps its stored order.
    py::Ref history = py::list_of(cache.test_history, [&](const TestSummary& s) {
        return test_summary_to_dict(s, omit_texts);
    });
    // The error patterns come in the order `sorted_error_patterns` gives, not map order.
    py::Ref patterns = py::list_of(sorted_error_patterns(cache), [&](const ErrorPattern& p) {
        return error_pattern_to_dict(p, omit_texts);
    });
    py::Ref decisions = py::list_of(cache.decisions, [&](const DecisionRecord& r) {
        return decision_entry_dict(r, omit_texts);
    });
    // Both branches are const lvalues of the same type, so the conditional binds a reference and
    // copies neither list.
    py::Ref invariants = py::text_list(omit_texts ? kNoTexts : cache.invariants);
    // With `omit_texts` this stays an empty dict. Otherwise its keys are the paths, inserted in
    // byte order, so the Python dict keeps that order.
    py::Dict structures;
    if (!omit_texts)
        for (const auto* entry : by_key(cache.code_structures))
            structures.set(std::string_view(entry->first), code_structure_to_dict(entry->second));

    // The values follow the key order of `kLiteralCache`.
    return kLiteralCache.make({
        py::int_(cache.capacity),
        py::int_(cache.context_budget),
        // Fixed numbers, not the cache's own weights.
        py::float_(0.4),
        py::float_(0.35),
        py::float_(0.25),
        std::move(entities),
        std::move(history),
        std::move(patterns),
        std::move(decisions),
        std::move(invariants),
        structures.take(),
    });
}

LiteralCache literal_cache_from_dict(PyObject* data) {
    // Only the numbers of the defaults are used. The cache itself is built below with
    // `new_literal_cache`.
    const LiteralCache defaults = default_literal_cache();
    std::uint64_t capacity = defaults.capacity;
    std::uint64_t context_budget = defaults.context_budget;
    double w_importance = defaults.w_importance, w_recency = defaults.w_recency, w_access = defaults.w_access;
    read_optional<"capacity">(data, capacity, py::to_u64);
    read_optional<"context_budget">(data, context_budget, py::to_u64);
    // A dict written by `literal_cache_to_dict` and read back gives the weights 0.4, 0.35 and
    // 0.25, whatever weights the written cache had.
    read_optional<"w_importance">(data, w_importance, py::to_f64);
    read_optional<"w_recency">(data, w_recency, py::to_f64);
    read_optional<"w_access">(data, w_access, py::to_f64);
    LiteralCache cache = new_literal_cache(capacity, context_budget, w_importance, w_recency, w_access);

    bool listed_entities = false;
    // The entities are stored in list order, each through `store_entity`. The flag is set only
    // after the whole list has been read, and any failure leaves the function anyway.
    if (py::Ref v = item<"entities">(data)) {
        py::for_each_in(v.get(),
                        [&](PyObject* item) { store_entity(cache, code_entity_from_dict(py::require_dict(item))); });
        listed_entities = true;
    }
    // A present "decisions" replaces the whole list; it does not append.
    if (py::Ref v = item<"decisions">(data)) cache.decisions = read_dicts(v.get(), decision_record_from_dict);
    if (py::Ref v = item<"error_patterns">(data)) {
        // A later record with the same pattern text replaces the earlier one.
        for (ErrorPattern& p : read_dicts(v.get(), error_pattern_from_dict)) {
            // The key is copied out because `p` is moved into the map in the same call. Example:
            // the patterns "A", "B", "A" give two entries, and "A" holds the third record.
            const std::string pattern = p.pattern;
            cache.error_patterns.insert_or_assign(pattern, std::move(p));
        }
    }
    read_optional<"invariants">(data, cache.invariants, py::to_texts);
    // A present "test_history" replaces the whole history in list order; each summary needs its
    // own "checkpoint".
    if (py::Ref v = item<"test_history">(data)) cache.test_history = read_dicts(v.get(), test_summary_from_dict);
    if (py::Ref v = item<"code_structures">(data)) {
        // The values of a snapshot of the dict: each structure's own path counts, and
        // a conversion that changes the dict cannot pull a value away mid-walk.
        py::Ref values = py::Ref::steal(PyDict_Values(py::require_dict(v.get())));
        // The values are read in the dict's order. The dict keys themselves are never used; each
        // structure's "path" is what counts.
        std::vector<FileStructure> structures = read_dicts(values.get(), code_structure_from_dict);
        // Listed entities are the whole truth: a structure's entity that was removed,
        // changed or evicted before the dict was written stays so. Only a dict without
        // them has the structures make their entities.
        if (listed_entities)
            restore_code_structures(cache, std::move(structures));
        else
            apply_code_structures(cache, std::move(structures), true);
    }
    // Every value has been converted by this point. The record has not been shared yet, so no lock
    // was needed at any step.
    return cache;
}

}  // namespace ombrix::bind
