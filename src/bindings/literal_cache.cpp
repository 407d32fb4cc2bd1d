// CodeEntity and LiteralCache: the entity value class and the cache of exact texts.
//
// The cache's record sits behind its own lock. Methods convert their arguments
// first, then hold the lock for the native work only; getters copy what they need
// under the lock and build Python objects after releasing it, so Python code that
// runs meanwhile (a finalizer, a GC callback) can use the cache freely.
#include "bindings/literal_cache.hpp"

#include "bindings/classes.hpp"
#include "engine/common/clock.hpp"
#include "engine/common/error.hpp"
#include "engine/common/text.hpp"

#include <optional>
#include <type_traits>
#include <utility>

namespace ombrix::bind {
namespace {

// ---- CodeEntity -----------------------------------------------------------------

using EntitySelf = py::Object<CodeEntity>;

constexpr const char* kEntitySignature =
    "CodeEntity(key, kind, value, context=..., timestamp=None, access_count=0, importance=1.0)";

// Every argument is converted, in signature order, before the kind is parsed.
CodeEntity make_entity(const py::Args& a) {
    std::string key = a.get<std::string>(0);
    std::string kind_name = a.get<std::string>(1);
    std::string value = a.get<std::string>(2);
    std::string context = a.get_or<std::string>(3, "");
    std::optional<double> timestamp;
    if (a.has(4)) timestamp = a.get<double>(4);
    const std::uint64_t access_count = a.get_or<std::uint64_t>(5, 0);
    const double importance = a.get_or<double>(6, 1.0);
    const EntityKind kind = parse_entity_kind(kind_name);
    return CodeEntity{
        .key = std::move(key),
        .kind = kind,
        .value = std::move(value),
        .context = std::move(context),
        .timestamp = timestamp ? *timestamp : now_seconds(),
        .access_count = access_count,
        .importance = importance,
    };
}

template <auto Member>
using FieldType = std::remove_cvref_t<decltype(std::declval<CodeEntity&>().*Member)>;

template <auto Member>
py::Ref get_field(EntitySelf& self) {
    return py::to_python(self.value.*Member);
}

template <auto Member>
void set_field(EntitySelf& self, FieldType<Member> v) {
    self.value.*Member = std::move(v);
}

py::Ref get_kind(EntitySelf& self) { return py::text(entity_kind_name(self.value.kind)); }

// A name outside the seventeen raises and leaves the kind as it was.
void set_kind(EntitySelf& self, std::string v) { self.value.kind = parse_entity_kind(v); }

// The dict is built after the borrow is released (Borrow::None).
py::Ref entity_to_dict(EntitySelf& self, const py::Args&) {
    return code_entity_to_dict(py::read(self, [](const CodeEntity& e) { return e; }));
}

py::Ref entity_from_dict(const py::Args& a) {
    PyObject* data = a[0];
    if (!PyDict_Check(data))
        py::raise(PyExc_TypeError, "argument 'data': expected dict, got " + py::type_name(Py_TYPE(data)));
    return py::wrap<CodeEntity>(code_entity_from_dict(data));
}

std::string entity_repr(EntitySelf& self) {
    const CodeEntity& e = self.value;
    return "CodeEntity(key=" + quote(e.key) + ", kind=" + quote(entity_kind_name(e.kind)) +
           ", value=" + quote(e.value) + ")";
}

#define OMBRIX_ENTITY_FIELD(name) \
    py::property<&get_field<&CodeEntity::name>, &set_field<&CodeEntity::name>>(#name, "v")

py::ClassSpec describe_entity() {
    return {
        .name = "CodeEntity",
        .signature = kEntitySignature,
        .tp_new = py::constructor<CodeEntity, &make_entity>(kEntitySignature),
        .methods =
            {
                py::method<&entity_to_dict, py::Borrow::None>("to_dict($self)"),
                py::static_method<&entity_from_dict>("from_dict(data)"),
            },
        .properties =
            {
                OMBRIX_ENTITY_FIELD(key),
                py::property<&get_kind, &set_kind>("kind", "v"),
                OMBRIX_ENTITY_FIELD(value),
                OMBRIX_ENTITY_FIELD(context),
                OMBRIX_ENTITY_FIELD(timestamp),
                OMBRIX_ENTITY_FIELD(access_count),
                OMBRIX_ENTITY_FIELD(importance),
            },
        .repr = &py::repr_entry<CodeEntity, &entity_repr>,
    };
}

#undef OMBRIX_ENTITY_FIELD

// ---- LiteralCache ---------------------------------------------------------------

using CacheSelf = py::Object<py::Shared<LiteralCache>>;

constexpr const char* kCacheSignature =
    "LiteralCache(capacity=..., context_budget=..., w_importance=..., w_recency=..., w_access=...)";

py::Shared<LiteralCache> make_cache(const py::Args& a) {
    const std::uint64_t capacity = a.get_or<std::uint64_t>(0, 200);
    const std::uint64_t context_budget = a.get_or<std::uint64_t>(1, 10000);
    const double w_importance = a.get_or<double>(2, 0.4);
    const double w_recency = a.get_or<double>(3, 0.35);
    const double w_access = a.get_or<double>(4, 0.25);
    return {make_cell<LiteralCache>(new_literal_cache(capacity, context_budget, w_importance, w_recency, w_access))};
}

py::Ref store(CacheSelf& self, const py::Args& a) {
    auto& entity = py::cast<CodeEntity>(a[0], "entity");
    py::SharedBorrow borrow(entity.borrow);
    self.value->change([&](LiteralCache& c) { store_entity(c, entity.value); });
    return py::none();
}

py::Ref retention_score(CacheSelf& self, const py::Args& a) {
    auto& entity = py::cast<CodeEntity>(a[0], "entity");
    py::SharedBorrow borrow(entity.borrow);
    return py::float_(self.value->read([&](const LiteralCache& c) { return entity_retention_score(c, entity.value); }));
}

py::Ref remove(CacheSelf& self, const py::Args& a) {
    const std::string key = a.get<std::string>(0);
    return py::bool_(self.value->change([&](LiteralCache& c) { return remove_entity(c, key); }));
}

py::Ref clear(CacheSelf& self, const py::Args&) {
    self.value->change([](LiteralCache& c) { clear_literal_cache(c); });
    return py::none();
}

std::size_t cache_len(CacheSelf& self) {
    return self.value->read([](const LiteralCache& c) { return c.entities.size(); });
}

std::string cache_repr(CacheSelf& self) {
    const auto [size, capacity] = self.value->read(
        [](const LiteralCache& c) { return std::pair{c.entities.size(), c.capacity}; });
    return "LiteralCache(size=" + std::to_string(size) + ", capacity=" + std::to_string(capacity) + ")";
}

std::vector<CodeEntity> copy_entities(CacheSelf& self) {
    return self.value->read([](const LiteralCache& c) {
        std::vector<CodeEntity> out;
        out.reserve(c.entities.size());
        for (const auto& [key, entity] : c.entities) out.push_back(entity);
        return out;
    });
}

py::Ref get_size(CacheSelf& self) { return py::int_(static_cast<std::uint64_t>(cache_len(self))); }

py::Ref get_capacity(CacheSelf& self) {
    return py::int_(self.value->read([](const LiteralCache& c) { return c.capacity; }));
}

py::Ref get_all_entities(CacheSelf& self) {
    py::List list;
    for (CodeEntity& e : copy_entities(self)) list.append(py::wrap<CodeEntity>(std::move(e)));
    return list.take();
}

py::Ref get_entities(CacheSelf& self) {
    py::Dict dict;
    for (CodeEntity& e : copy_entities(self)) {
        const std::string key = e.key;
        dict.set(std::string_view(key), py::wrap<CodeEntity>(std::move(e)));
    }
    return dict.take();
}

py::Ref get_test_history(CacheSelf& self) {
    const auto history = self.value->read([](const LiteralCache& c) { return c.test_history; });
    py::List list;
    for (const TestSummary& s : history) list.append(test_summary_to_dict(s, false));
    return list.take();
}

py::Ref get_latest_test_summary(CacheSelf& self) {
    const auto latest = self.value->read([](const LiteralCache& c) -> std::optional<TestSummary> {
        if (c.test_history.empty()) return std::nullopt;
        return c.test_history.back();
    });
    return latest ? test_summary_to_dict(*latest, false) : py::none();
}

py::Ref get_error_patterns(CacheSelf& self) {
    const auto patterns = self.value->read([](const LiteralCache& c) { return sorted_error_patterns(c); });
    py::List list;
    for (const ErrorPattern& p : patterns) list.append(error_pattern_to_dict(p, false));
    return list.take();
}

py::Ref get_decisions(CacheSelf& self) {
    const auto decisions = self.value->read([](const LiteralCache& c) { return c.decisions; });
    py::List list;
    for (const DecisionRecord& d : decisions) list.append(decision_entry_dict(d, false));
    return list.take();
}

py::Ref get_invariants(CacheSelf& self) {
    return py::text_list(self.value->read([](const LiteralCache& c) { return c.invariants; }));
}

py::Ref get_code_structures(CacheSelf& self) {
    const auto structures = self.value->read([](const LiteralCache& c) {
        std::vector<FileStructure> out;
        out.reserve(c.code_structures.size());
        for (const auto& [path, structure] : c.code_structures) out.push_back(structure);
        return out;
    });
    py::Dict dict;
    for (const FileStructure& s : structures) dict.set(std::string_view(s.path), code_structure_to_dict(s));
    return dict.take();
}

py::ClassSpec describe_cache() {
    return {
        .name = "LiteralCache",
        .signature = kCacheSignature,
        .tp_new = py::constructor<py::Shared<LiteralCache>, &make_cache>(kCacheSignature),
        .methods =
            {
                py::method<&store>("store($self, entity)"),
                py::method<&retention_score>("retention_score($self, entity)"),
                py::method<&remove>("remove($self, key)"),
                py::method<&clear>("clear($self)"),
            },
        .properties =
            {
                py::property<&get_size>("size"),
                py::property<&get_capacity>("capacity"),
                py::property<&get_all_entities>("all_entities"),
                py::property<&get_entities>(
                    "_entities",
                    "Dict-like snapshot of the underlying entity storage; matches\n"
                    "`qor.literal_cache.LiteralCache._entities` access in tests."),
                py::property<&get_test_history>("test_history"),
                py::property<&get_latest_test_summary>("latest_test_summary"),
                py::property<&get_error_patterns>("error_patterns"),
                py::property<&get_decisions>("decisions"),
                py::property<&get_invariants>("invariants"),
                py::property<&get_code_structures>("code_structures"),
            },
        .repr = &py::repr_entry<py::Shared<LiteralCache>, &cache_repr>,
        .length = &py::len_entry<py::Shared<LiteralCache>, &cache_len>,
    };
}

// ---- dict forms -------------------------------------------------------------------

// The value under `key` (plain dict lookup), or an empty Ref when absent.
py::Ref dict_item(PyObject* dict, const char* key) {
    py::Ref k = py::text(key);
    PyObject* value = PyDict_GetItemWithError(dict, k.get());  // borrowed
    if (!value && PyErr_Occurred()) throw py::ErrorAlreadySet{};
    return py::Ref::borrow(value);
}

py::Ref required_item(PyObject* dict, const char* key) {
    py::Ref value = dict_item(dict, key);
    if (!value) throw Failure::key(key);
    return value;
}

py::Ref text_or_blank(const std::string& text, bool omit) { return py::text(omit ? std::string_view() : text); }

py::Ref test_result_to_dict(const TestResult& r, bool omit_texts) {
    py::Dict d;
    d.set("name", text_or_blank(r.name, omit_texts));
    d.set("passed", py::bool_(r.passed));
    d.set("error_message", text_or_blank(r.error_message, omit_texts));
    d.set("checkpoint", py::int_(r.checkpoint));
    d.set("group", text_or_blank(r.group, omit_texts));
    return d.take();
}

py::Ref function_structure_dict(const FunctionInfo& f) {
    py::Dict d;
    d.set("name", py::text(f.name));
    d.set("args", py::text_list(f.args));
    d.set("returns", f.returns ? py::text(*f.returns) : py::none());
    d.set("is_method", py::bool_(f.is_method));
    d.set("decorators", py::text_list(f.decorators));
    d.set("lineno", py::int_(static_cast<std::uint64_t>(f.lineno)));
    return d.take();
}

py::Ref class_structure_dict(const ClassInfo& c) {
    py::Dict d;
    d.set("name", py::text(c.name));
    d.set("bases", py::text_list(c.bases));
    d.set("methods", py::text_list(c.methods));
    d.set("decorators", py::text_list(c.decorators));
    d.set("lineno", py::int_(static_cast<std::uint64_t>(c.lineno)));
    return d.take();
}

}  // namespace

py::Ref code_entity_to_dict(const CodeEntity& e) {
    py::Dict d;
    d.set("key", py::text(e.key));
    d.set("kind", py::text(entity_kind_name(e.kind)));
    d.set("value", py::text(e.value));
    d.set("context", py::text(e.context));
    d.set("timestamp", py::float_(e.timestamp));
    d.set("access_count", py::int_(e.access_count));
    d.set("importance", py::float_(e.importance));
    return d.take();
}

// The kind and key are read before the kind is parsed, the kind before "value".
CodeEntity code_entity_from_dict(PyObject* data) {
    CodeEntity e;
    const std::string kind_name = py::to_text(required_item(data, "kind").get());
    e.key = py::to_text(required_item(data, "key").get());
    e.kind = parse_entity_kind(kind_name);
    e.value = py::to_text(required_item(data, "value").get());
    if (py::Ref v = dict_item(data, "context")) e.context = py::to_text(v.get());
    e.timestamp = 0.0;  // absent: 0.0; the clock is never read here
    if (py::Ref v = dict_item(data, "timestamp")) e.timestamp = py::to_f64(v.get());
    if (py::Ref v = dict_item(data, "access_count")) e.access_count = py::to_u64(v.get());
    if (py::Ref v = dict_item(data, "importance")) e.importance = py::to_f64(v.get());
    return e;
}

py::Ref test_summary_to_dict(const TestSummary& s, bool omit_texts) {
    py::List failed;
    for (const TestResult& r : s.failed_tests) failed.append(test_result_to_dict(r, omit_texts));
    py::Dict d;
    d.set("checkpoint", py::int_(s.checkpoint));
    d.set("total", py::int_(s.total));
    d.set("passed", py::int_(s.passed));
    d.set("failed", py::int_(s.failed));
    d.set("pass_rate", py::float_(s.pass_rate));
    d.set("failed_tests", failed.take());
    d.set("regressions", py::text_list(omit_texts ? std::vector<std::string>{} : s.regressions));
    d.set("new_passes", py::text_list(omit_texts ? std::vector<std::string>{} : s.new_passes));
    return d.take();
}

py::Ref error_pattern_to_dict(const ErrorPattern& p, bool omit_texts) {
    py::Dict d;
    d.set("pattern", text_or_blank(p.pattern, omit_texts));
    d.set("example", text_or_blank(p.example, omit_texts));
    d.set("fix", text_or_blank(p.fix, omit_texts));
    d.set("occurrences", py::int_(p.occurrences));
    d.set("last_seen_checkpoint", py::int_(p.last_seen_checkpoint));
    return d.take();
}

py::Ref decision_entry_dict(const DecisionRecord& r, bool omit_texts) {
    py::Dict d;
    d.set("checkpoint", py::int_(r.checkpoint));
    d.set("text", text_or_blank(r.text, omit_texts));
    d.set("timestamp", py::float_(r.timestamp));
    return d.take();
}

py::Ref code_structure_to_dict(const FileStructure& s) {
    py::List functions;
    for (const FunctionInfo& f : s.functions) functions.append(function_structure_dict(f));
    py::List classes;
    for (const ClassInfo& c : s.classes) classes.append(class_structure_dict(c));
    py::Dict d;
    d.set("path", py::text(s.path));
    d.set("imports", py::text_list(s.imports));
    d.set("globals", py::text_list(s.globals));
    d.set("functions", functions.take());
    d.set("classes", classes.take());
    return d.take();
}

}  // namespace ombrix::bind

template <>
PyTypeObject* py::type_object<ombrix::CodeEntity>() {
    static PyTypeObject* type = nullptr;
    return py::make_type_once<ombrix::CodeEntity>(type, &ombrix::bind::describe_entity);
}

template <>
PyTypeObject* py::type_object<py::Shared<ombrix::LiteralCache>>() {
    static PyTypeObject* type = nullptr;
    return py::make_type_once<py::Shared<ombrix::LiteralCache>>(type, &ombrix::bind::describe_cache);
}
