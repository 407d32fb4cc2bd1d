// CodeEntity and LiteralCache: the entity value class and the cache of exact texts.
//
// The cache's record sits in a shared cell behind its own lock. Its methods and
// getters take no borrow at their entry (Borrow::None): they convert their arguments
// first, then take the cell's shared use and lock for the native work only
// (cell->change / cell->read), and build Python objects after releasing both, so
// Python code that runs meanwhile (a conversion, a finalizer, a gc callback) can use
// the cache freely.
#include "bindings/literal_cache.hpp"

#include "bindings/classes.hpp"
#include "engine/common/clock.hpp"
#include "engine/common/error.hpp"
#include "engine/common/text.hpp"
#include "engine/literal_cache/handoff.hpp"
#include "engine/literal_cache/query.hpp"
#include "engine/literal_cache/recording.hpp"

#include <optional>
#include <type_traits>
#include <utility>

namespace ombrix::bind {
namespace {

// ---- argument converters ------------------------------------------------------------

// (name, message): a tuple (or tuple subclass) of exactly two str.
FailedTest failed_test(PyObject* item) {
    // PyTuple_Check also accepts tuple subclasses. A non-tuple raises TypeError, and a tuple of
    // any other length raises ValueError.
    if (!PyTuple_Check(item)) py::raise(PyExc_TypeError, "expected tuple, got " + py::type_name(Py_TYPE(item)));
    const Py_ssize_t n = PyTuple_Size(item);
    if (n != 2)
        py::raise(PyExc_ValueError, "expected tuple of length 2, but got tuple of length " + std::to_string(n));
    // The first item is the test's name and the second its message. PyTuple_GetItem returns
    // borrowed references, and each is converted by to_text.
    return FailedTest{py::to_text(PyTuple_GetItem(item, 0)), py::to_text(PyTuple_GetItem(item, 1))};
}

// Each item of the sequence goes through failed_test. "tuple" is the item kind that read_sequence
// names in its errors.
std::vector<FailedTest> failed_tests(PyObject* o) { return py::read_sequence(o, "tuple", failed_test); }

// A dict of str to str.
TestGroups test_groups(PyObject* o) {
    // Each str key becomes a group name mapped to its str value. insert_or_assign keeps the last
    // value for a name.
    TestGroups groups;
    for (auto& [name, group] : py::to_text_dict(o)) groups.insert_or_assign(std::move(name), std::move(group));
    return groups;
}

// Each item of a sequence argument, converted by `convert`; the sequence's own
// TypeError names the argument.
template <class Convert>
auto sequence_argument(PyObject* o, const char* name, const char* what, Convert convert) {
    // The length is taken first. If that fails, the pending TypeError is prefixed with the
    // argument's name and rethrown, so the caller sees which argument was wrong.
    Py_ssize_t n = 0;
    try {
        n = py::sequence_length(o, what);
    } catch (const py::ErrorAlreadySet&) {
        py::prefix_type_error(name);
        throw;
    }
    // The element type is deduced from what convert returns. convert is not called on `o` here,
    // because decltype does not evaluate its operand.
    std::vector<decltype(convert(o))> out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // PySequence_GetItem returns a new reference. The Ref owns it while the item is converted
        // and releases it at the end of the iteration.
        py::Ref item = py::Ref::steal(PySequence_GetItem(o, i));
        out.push_back(convert(item.get()));
    }
    return out;
}

}  // namespace
}  // namespace ombrix::bind

// These specializations let a.get and a.get_or convert failed_tests and test_groups arguments
// through the converters above.
template <>
inline std::vector<ombrix::FailedTest> py::from_python<std::vector<ombrix::FailedTest>>(PyObject* o) {
    return ombrix::bind::failed_tests(o);
}
template <>
inline ombrix::TestGroups py::from_python<ombrix::TestGroups>(PyObject* o) {
    return ombrix::bind::test_groups(o);
}

namespace ombrix::bind {
namespace {

// ---- CodeEntity -----------------------------------------------------------------

using EntitySelf = py::Object<CodeEntity>;

constexpr const char* kEntitySignature =
    "CodeEntity(key, kind, value, context=..., timestamp=None, access_count=0, importance=1.0)";

enum : std::size_t { kKey, kKind, kValue, kContext, kTimestamp, kAccessCount, kImportance };

// Every argument is converted, in signature order, before the kind is parsed.
CodeEntity make_entity(const py::Args& a) {
    std::string key = a.get<std::string>(kKey);
    std::string kind_name = a.get<std::string>(kKind);
    std::string value = a.get<std::string>(kValue);
    std::string context = a.get_or<std::string>(kContext, "");
    std::optional<double> timestamp;
    // An omitted timestamp leaves the optional empty, and the entity then takes now_seconds() at
    // construction.
    if (a.has(kTimestamp)) timestamp = a.get<double>(kTimestamp);
    const std::uint64_t access_count = a.get_or<std::uint64_t>(kAccessCount, 0);
    const double importance = a.get_or<double>(kImportance, 1.0);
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

// This is the plain declared type of the member. The setter takes that type, so a property value
// is converted to the field's exact type before the setter runs.
template <auto Member>
using FieldType = std::remove_cvref_t<decltype(std::declval<CodeEntity&>().*Member)>;

template <auto Member>
py::Ref get_field(EntitySelf& self) {
    return py::to_python(self.value.*Member);
}

// The value has already been converted when the setter runs. A conversion failure therefore leaves
// the field untouched.
template <auto Member>
void set_field(EntitySelf& self, FieldType<Member> v) {
    self.value.*Member = std::move(v);
}

py::Ref get_kind(EntitySelf& self) { return py::text(entity_kind_name(self.value.kind)); }

// A name outside the seventeen raises and leaves the kind as it was.
void set_kind(EntitySelf& self, std::string v) { self.value.kind = parse_entity_kind(v); }

// The dict is built after the borrow is released (Borrow::None).
py::Ref entity_to_dict(EntitySelf& self, const py::Args&) {
    // py::read copies the entity under its borrow. code_entity_to_dict then works on that copy
    // with nothing held.
    return code_entity_to_dict(py::read(self, [](const CodeEntity& e) { return e; }), false);
}

// PyDict_Check also accepts dict subclasses. Anything else raises TypeError naming the argument
// 'data'. The result is a new CodeEntity object.
py::Ref entity_from_dict(const py::Args& a) {
    PyObject* data = a[0];
    if (!PyDict_Check(data))
        py::raise(PyExc_TypeError, "argument 'data': expected dict, got " + py::type_name(Py_TYPE(data)));
    return py::wrap<CodeEntity>(code_entity_from_dict(data));
}

// Only key, kind and value appear in the repr, each quoted. Context, timestamp, access_count and
// importance are left out.
std::string entity_repr(EntitySelf& self) {
    const CodeEntity& e = self.value;
    return "CodeEntity(key=" + quote(e.key) + ", kind=" + quote(entity_kind_name(e.kind)) +
           ", value=" + quote(e.value) + ")";
}

// This defines a read-write property over one plain CodeEntity field. kind is written out
// separately below, because it converts through its name.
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

// The defaults appear as "..."; make_cache supplies 200, 10000, 0.4, 0.35 and 0.25. The three
// weights sum to 1.0.
constexpr const char* kCacheSignature =
    "LiteralCache(capacity=..., context_budget=..., w_importance=..., w_recency=..., w_access=...)";

enum : std::size_t { kCapacity, kContextBudget, kWImportance, kWRecency, kWAccess };

// All five arguments are converted before the cell is built, so a failing argument creates no
// cache.
py::Shared<LiteralCache> make_cache(const py::Args& a) {
    const std::uint64_t capacity = a.get_or<std::uint64_t>(kCapacity, 200);
    const std::uint64_t context_budget = a.get_or<std::uint64_t>(kContextBudget, 10000);
    const double w_importance = a.get_or<double>(kWImportance, 0.4);
    const double w_recency = a.get_or<double>(kWRecency, 0.35);
    const double w_access = a.get_or<double>(kWAccess, 0.25);
    return {make_cell<LiteralCache>(new_literal_cache(capacity, context_budget, w_importance, w_recency, w_access))};
}

// The argument must be a CodeEntity. Its shared borrow is held across the cache's change, so the
// entity cannot be altered while store_entity reads it. The order is always the entity's borrow
// first, then the cache's lock.
py::Ref store(CacheSelf& self, const py::Args& a) {
    auto& entity = py::cast<CodeEntity>(a[0], "entity");
    py::SharedBorrow borrow(entity.borrow);
    self.value.cell->change([&](LiteralCache& c) { store_entity(c, entity.value); });
    return py::none();
}

// This is the same pattern as store, but under read, so scoring an entity does not alter the
// cache.
py::Ref retention_score(CacheSelf& self, const py::Args& a) {
    auto& entity = py::cast<CodeEntity>(a[0], "entity");
    py::SharedBorrow borrow(entity.borrow);
    return py::float_(
        self.value.cell->read([&](const LiteralCache& c) { return entity_retention_score(c, entity.value); }));
}

// The key is converted first. The returned bool is whatever remove_entity reports for that key.
py::Ref remove(CacheSelf& self, const py::Args& a) {
    const std::string key = a.get<std::string>(0);
    return py::bool_(self.value.cell->change([&](LiteralCache& c) { return remove_entity(c, key); }));
}

py::Ref clear(CacheSelf& self, const py::Args&) {
    self.value.cell->change([](LiteralCache& c) { clear_literal_cache(c); });
    return py::none();
}

// This backs len(): the entity count, read under the cell's lock.
std::size_t cache_len(CacheSelf& self) {
    return self.value->read([](const LiteralCache& c) { return c.entities.size(); });
}

// Size and capacity are taken in a single read, so both come from the same moment of the cache.
std::string cache_repr(CacheSelf& self) {
    const auto [size, capacity] = self.value->read(
        [](const LiteralCache& c) { return std::pair{c.entities.size(), c.capacity}; });
    return "LiteralCache(size=" + std::to_string(size) + ", capacity=" + std::to_string(capacity) + ")";
}

// The entities are copied under the lock, in the map's iteration order. Callers build Python
// objects from the copies after the lock is released.
std::vector<CodeEntity> copy_entities(CacheSelf& self) {
    return self.value.cell->read([](const LiteralCache& c) {
        std::vector<CodeEntity> out;
        out.reserve(c.entities.size());
        for (const auto& [key, entity] : c.entities) out.push_back(entity);
        return out;
    });
}

py::Ref get_size(CacheSelf& self) {
    return py::int_(self.value.cell->read([](const LiteralCache& c) { return std::uint64_t{c.entities.size()}; }));
}

py::Ref get_capacity(CacheSelf& self) {
    return py::int_(self.value.cell->read([](const LiteralCache& c) { return c.capacity; }));
}

// Each entity is wrapped as a new CodeEntity object from a copy, so setting its fields does not
// change the cache.
py::Ref get_all_entities(CacheSelf& self) {
    py::List list;
    for (CodeEntity& e : copy_entities(self)) list.append(py::wrap<CodeEntity>(std::move(e)));
    return list.take();
}

py::Ref get_entities(CacheSelf& self) {
    py::Dict dict;
    for (CodeEntity& e : copy_entities(self)) {
        // The key is copied before `e` is moved into its wrapper, because the move may leave e.key
        // empty.
        const std::string key = e.key;
        dict.set(std::string_view(key), py::wrap<CodeEntity>(std::move(e)));
    }
    return dict.take();
}

py::Ref get_test_history(CacheSelf& self) {
    // The whole history is copied under the lock. The dicts are built afterwards, so Python code
    // run by the conversion can use the cache.
    const auto history = self.value.cell->read([](const LiteralCache& c) { return c.test_history; });
    py::List list;
    for (const TestSummary& s : history) list.append(test_summary_to_dict(s, false));
    return list.take();
}

py::Ref get_latest_test_summary(CacheSelf& self) {
    // The last entry of test_history is the latest summary. An empty history yields None.
    const auto latest = self.value.cell->read([](const LiteralCache& c) -> std::optional<TestSummary> {
        if (c.test_history.empty()) return std::nullopt;
        return c.test_history.back();
    });
    return latest ? test_summary_to_dict(*latest, false) : py::none();
}

py::Ref get_error_patterns(CacheSelf& self) {
    // The error patterns are ordered by sorted_error_patterns under the lock, then turned into
    // dicts outside it.
    const auto patterns = self.value.cell->read([](const LiteralCache& c) { return sorted_error_patterns(c); });
    py::List list;
    for (const ErrorPattern& p : patterns) list.append(error_pattern_to_dict(p, false));
    return list.take();
}

py::Ref get_decisions(CacheSelf& self) {
    const auto decisions = self.value.cell->read([](const LiteralCache& c) { return c.decisions; });
    py::List list;
    for (const DecisionRecord& d : decisions) list.append(decision_entry_dict(d, false));
    return list.take();
}

py::Ref get_invariants(CacheSelf& self) {
    return py::text_list(self.value.cell->read([](const LiteralCache& c) { return c.invariants; }));
}

py::Ref get_code_structures(CacheSelf& self) {
    // The structures are copied out of the map under the lock. The dict is then keyed by each
    // structure's own path.
    const auto structures = self.value.cell->read([](const LiteralCache& c) {
        std::vector<FileStructure> out;
        out.reserve(c.code_structures.size());
        for (const auto& [path, structure] : c.code_structures) out.push_back(structure);
        return out;
    });
    py::Dict dict;
    for (const FileStructure& s : structures) dict.set(std::string_view(s.path), code_structure_to_dict(s));
    return dict.take();
}

py::Ref wrap_entities(std::vector<CodeEntity> entities) {
    return py::list_of(entities, [](CodeEntity& e) { return py::wrap<CodeEntity>(std::move(e)); });
}

// max_results defaults to 10. The query runs under change rather than read, so it may alter the
// cache's record while it searches.
py::Ref query(CacheSelf& self, const py::Args& a) {
    enum : std::size_t { kText, kMaxResults };
    const std::string text = a.get<std::string>(kText);
    const std::uint64_t max_results = a.get_or<std::uint64_t>(kMaxResults, 10);
    return wrap_entities(
        self.value.cell->change([&](LiteralCache& c) { return query_entities(c, text, max_results); }));
}

// The kind is parsed before the lock, so an unknown name raises without touching the cache.
// max_results defaults to 20, and this search only reads.
py::Ref query_by_kind(CacheSelf& self, const py::Args& a) {
    enum : std::size_t { kKind, kMaxResults };
    const std::string kind_name = a.get<std::string>(kKind);
    const std::uint64_t max_results = a.get_or<std::uint64_t>(kMaxResults, 20);
    const EntityKind kind = parse_entity_kind(kind_name);
    return wrap_entities(
        self.value.cell->read([&](const LiteralCache& c) { return query_entities_by_kind(c, kind, max_results); }));
}

// This is a static method. Each item must be a CodeEntity, copied under its own shared borrow,
// which is released before the next item. The text is built from the copies.
py::Ref to_context_block(const py::Args& a) {
    const auto entities = sequence_argument(a[0], "entities", "CodeEntity", [](PyObject* item) {
        auto& entity = py::cast<CodeEntity>(item, "entities");
        py::SharedBorrow borrow(entity.borrow);
        return entity.value;
    });
    return py::text(context_block(entities));
}

// All four arguments are converted before the lock is taken. test_groups defaults to an empty map.
// The summary is returned as a dict built after the lock is released.
py::Ref record_test_results(CacheSelf& self, const py::Args& a) {
    enum : std::size_t { kCheckpoint, kPassedTests, kFailedTests, kTestGroups };
    const std::int64_t checkpoint = a.get<std::int64_t>(kCheckpoint);
    const auto passed = a.get<std::vector<std::string>>(kPassedTests);
    const auto failed = a.get<std::vector<FailedTest>>(kFailedTests);
    const TestGroups groups = a.get_or<TestGroups>(kTestGroups, {});
    const TestSummary summary = self.value.cell->change(
        [&](LiteralCache& c) { return ombrix::record_test_results(c, checkpoint, passed, failed, groups); });
    return test_summary_to_dict(summary, false);
}

// The three texts and the checkpoint, which defaults to 0, are converted before the record is
// changed.
py::Ref record_error_pattern(CacheSelf& self, const py::Args& a) {
    enum : std::size_t { kPattern, kExample, kFix, kCheckpoint };
    const std::string pattern = a.get<std::string>(kPattern);
    const std::string example = a.get<std::string>(kExample);
    const std::string fix = a.get<std::string>(kFix);
    const std::int64_t checkpoint = a.get_or<std::int64_t>(kCheckpoint, 0);
    self.value.cell->change(
        [&](LiteralCache& c) { ombrix::record_error_pattern(c, pattern, example, fix, checkpoint); });
    return py::none();
}

py::Ref record_decision(CacheSelf& self, const py::Args& a) {
    enum : std::size_t { kText, kCheckpoint };
    const std::string text = a.get<std::string>(kText);
    const std::int64_t checkpoint = a.get_or<std::int64_t>(kCheckpoint, 0);
    // The text and the checkpoint, which defaults to 0, are converted first. The decision is
    // recorded under the lock.
    self.value.cell->change([&](LiteralCache& c) { ombrix::record_decision(c, text, checkpoint); });
    return py::none();
}

py::Ref add_invariant(CacheSelf& self, const py::Args& a) {
    const std::string description = a.get<std::string>(0);
    self.value.cell->change([&](LiteralCache& c) { ombrix::add_invariant(c, description); });
    return py::none();
}

py::Ref remove_invariant(CacheSelf& self, const py::Args& a) {
    const std::string description = a.get<std::string>(0);
    // The returned bool is whatever ombrix::remove_invariant reports for the description.
    return py::bool_(
        self.value.cell->change([&](LiteralCache& c) { return ombrix::remove_invariant(c, description); }));
}

py::Ref update_code_structures(CacheSelf& self, const py::Args& a) {
    // Every structure is read before anything changes; a reader's own errors pass
    // unprefixed.
    auto structures = sequence_argument(a[0], "structures", "dict", [](PyObject* item) {
        // A non-dict item raises with the argument's name as prefix. Errors from
        // code_structure_from_dict itself pass as they are.
        return code_structure_from_dict(py::require_dict(item, "argument 'structures': "));
    });
    // The structures are moved into apply_code_structures in one change, so a bad item earlier
    // leaves the cache unchanged.
    self.value.cell->change([&](LiteralCache& c) { apply_code_structures(c, std::move(structures), false); });
    return py::none();
}

py::Ref handoff_context(CacheSelf& self, const py::Args& a) {
    static_cast<void>(a.get<std::int64_t>(0));  // checked, but it does not enter the text
    return py::text(self.value.cell->read([](const LiteralCache& c) { return build_handoff_context(c); }));
}

py::Ref cache_to_dict(CacheSelf& self, const py::Args&) {
    // The whole cache is copied under the lock. The dict is built from that copy after the lock is
    // released.
    const LiteralCache copy = self.value.cell->read([](const LiteralCache& c) { return c; });
    return literal_cache_to_dict(copy, false);
}

py::Ref cache_from_dict(const py::Args& a) {
    // The result is a new cache in its own cell, sharing nothing with any existing LiteralCache.
    LiteralCache cache = literal_cache_from_dict(py::require_dict(a[0], "argument 'data': "));
    return py::wrap<py::Shared<LiteralCache>>({make_cell<LiteralCache>(std::move(cache))});
}

// Every instance method and getter uses Borrow::None. Each one locks the cell itself, and only
// around its native work.
py::ClassSpec describe_cache() {
    return {
        .name = "LiteralCache",
        .signature = kCacheSignature,
        .tp_new = py::constructor<py::Shared<LiteralCache>, &make_cache>(kCacheSignature),
        .methods =
            {
                py::method<&store, py::Borrow::None>("store($self, entity)"),
                py::method<&retention_score, py::Borrow::None>("retention_score($self, entity)"),
                py::method<&remove, py::Borrow::None>("remove($self, key)"),
                py::method<&clear, py::Borrow::None>("clear($self)"),
                py::method<&query, py::Borrow::None>("query($self, text, max_results=10)"),
                py::method<&query_by_kind, py::Borrow::None>("query_by_kind($self, kind, max_results=20)"),
                py::static_method<&to_context_block>("to_context_block(entities)"),
                py::method<&record_test_results, py::Borrow::None>(
                    "record_test_results($self, checkpoint, passed_tests, failed_tests, test_groups=None)"),
                py::method<&record_error_pattern, py::Borrow::None>(
                    "record_error_pattern($self, pattern, example, fix, checkpoint=0)"),
                py::method<&record_decision, py::Borrow::None>("record_decision($self, text, checkpoint=0)"),
                py::method<&add_invariant, py::Borrow::None>("add_invariant($self, description)"),
                py::method<&remove_invariant, py::Borrow::None>("remove_invariant($self, description)"),
                py::method<&update_code_structures, py::Borrow::None>(
                    "update_code_structures($self, structures)"),
                py::method<&handoff_context, py::Borrow::None>(
                    "build_handoff_context($self, next_checkpoint)"),
                py::method<&cache_to_dict, py::Borrow::None>("to_dict($self)"),
                py::static_method<&cache_from_dict>("from_dict(data)"),
            },
        .properties =
            {
                py::property<&get_size, py::Borrow::None>("size"),
                py::property<&get_capacity, py::Borrow::None>("capacity"),
                py::property<&get_all_entities, py::Borrow::None>("all_entities"),
                py::property<&get_entities, py::Borrow::None>(
                    "_entities",
                    "Dict-like snapshot of the underlying entity storage; matches\n"
                    "`qor.literal_cache.LiteralCache._entities` access in tests."),
                py::property<&get_test_history, py::Borrow::None>("test_history"),
                py::property<&get_latest_test_summary, py::Borrow::None>("latest_test_summary"),
                py::property<&get_error_patterns, py::Borrow::None>("error_patterns"),
                py::property<&get_decisions, py::Borrow::None>("decisions"),
                py::property<&get_invariants, py::Borrow::None>("invariants"),
                py::property<&get_code_structures, py::Borrow::None>("code_structures"),
            },
        .repr = &py::repr_entry<py::Shared<LiteralCache>, &cache_repr>,
        .length = &py::len_entry<py::Shared<LiteralCache>, &cache_len>,
    };
}

}  // namespace

}  // namespace ombrix::bind

// The type object is built once and cached, the same pattern as InputIsolationFilter.
template <>
PyTypeObject* py::type_object<ombrix::CodeEntity>() {
    static PyTypeObject* type = nullptr;
    return py::make_type_once<ombrix::CodeEntity>(type, &ombrix::bind::describe_entity);
}

// This is the same build-once pattern for LiteralCache's type.
template <>
PyTypeObject* py::type_object<py::Shared<ombrix::LiteralCache>>() {
    static PyTypeObject* type = nullptr;
    return py::make_type_once<py::Shared<ombrix::LiteralCache>>(type, &ombrix::bind::describe_cache);
}
