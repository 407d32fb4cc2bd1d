// MemoryUnit: one stored memory as a Python object.
//
// A unit is shared with the tiers of a memory, and an update's retrieval borrows it
// exclusively. So every getter and `to_dict` copy what they read under the unit's
// borrow and build Python objects after releasing it (py::read, Borrow::None):
// building can run Python code (a finalizer, a gc callback) that updates the state
// holding this unit, and that update must not meet the unit borrowed.
#include "bindings/memory_unit.hpp"

#include "bindings/classes.hpp"
#include "bindings/meta.hpp"
#include "engine/common/text.hpp"

namespace ombrix::bind {
namespace {

using Self = py::Object<UnitHandle>;

// This string drives argument parsing (`py::Signature` in `unit_new`) and is also the class's
// published signature.
constexpr const char* kSignature =
    "MemoryUnit(embedding, text, timestamp, importance=1.0, access_count=0, semantic_hash=..., protection_score=0.0)";

// Parameter positions in kSignature.
enum : std::size_t { kEmbedding, kText, kTimestamp, kImportance, kAccessCount, kSemanticHash, kProtectionScore };

// The requested type is ignored: the result is the wrapper that `unit_to_python` makes for the new
// cell.
PyObject* unit_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    // The signature is parsed once, on the first construction.
    static const py::Signature signature(kSignature);
    // The lambda's result is returned as is. The `nullptr` given here is what the guard returns
    // when the body fails.
    return py::guard(
        [&]() -> PyObject* {
            py::Args a(signature, args, kwargs);
            // Every argument is converted, in parameter order (a braced list is evaluated
            // left to right), before anything is built.
            MemoryUnit unit = new_memory_unit({
                .embedding = a.get<Vector>(kEmbedding),
                .text = a.get<std::string>(kText),
                .timestamp = a.get<double>(kTimestamp),
                .importance = a.get_or<double>(kImportance, 1.0),
                .access_count = a.get_or<std::uint64_t>(kAccessCount, 0),
                .semantic_hash = a.get_or<std::string>(kSemanticHash, std::string()),
                .protection_score = a.get_or<double>(kProtectionScore, 0.0),
            });
            // `release` hands the wrapper's reference to the caller, as `tp_new` requires.
            return unit_to_python(make_unit_cell(std::move(unit))).release();
        },
        static_cast<PyObject*>(nullptr));
}

// ---- from_dict / to_dict ------------------------------------------------------------

template <class T>
T convert(const py::Ref& v) {
    return py::from_python<T>(v.get());
}

py::Ref from_dict(const py::Args& a) {
    // The message prefix names the argument when `data` is not a dict.
    PyObject* data = py::require_dict(a[0], "argument 'data': ");

    // Keys are read in this order; the first failure raises with its own error.
    MetaMap meta;
    // "meta" is read before the required keys, so a bad meta fails before a missing "embedding" is
    // reported.
    if (py::Ref m = py::dict_item(data, "meta")) meta = meta_from_dict(m.get());
    Vector embedding = convert<Vector>(py::dict_require(data, "embedding"));
    std::string text = convert<std::string>(py::dict_require(data, "text"));
    const double timestamp = convert<double>(py::dict_require(data, "timestamp"));
    // Unlike the constructor, `from_dict` requires "importance" and "access_count".
    const double importance = convert<double>(py::dict_require(data, "importance"));
    const std::uint64_t access_count = convert<std::uint64_t>(py::dict_require(data, "access_count"));
    std::string semantic_hash;
    // An absent "semantic_hash" gives an empty text, and an absent "protection_score" gives 0.0,
    // as in the constructor.
    if (py::Ref h = py::dict_item(data, "semantic_hash")) semantic_hash = convert<std::string>(h);
    double protection_score = 0.0;
    if (py::Ref p = py::dict_item(data, "protection_score")) protection_score = convert<double>(p);

    MemoryUnit unit = new_memory_unit({
        .embedding = std::move(embedding),
        .text = std::move(text),
        .timestamp = timestamp,
        .importance = importance,
        .access_count = access_count,
        .semantic_hash = std::move(semantic_hash),
        .protection_score = protection_score,
        .meta = std::move(meta),
    });
    // A non-empty "id" replaces the id that `new_memory_unit` gave. An empty id, or no key at all,
    // keeps the new one.
    if (py::Ref id = py::dict_item(data, "id")) {
        std::string given = convert<std::string>(id);
        if (!given.empty()) unit.id = std::move(given);
    }
    return unit_to_python(make_unit_cell(std::move(unit)));
}

py::Ref to_dict(Self& self, const py::Args&) {
    // The whole unit is copied under the borrow. Every Python object below is built from the copy,
    // after the borrow is released.
    const MemoryUnit u = py::read(self, [](const UnitHandle& h) { return h.unit(); });
    return py::Dict()
        .set("id", py::text(u.id))
        .set("embedding", py::float_list(u.embedding))
        .set("text", py::text(u.text))
        .set("timestamp", py::float_(u.timestamp))
        .set("importance", py::float_(u.importance))
        .set("access_count", py::int_(u.access_count))
        .set("semantic_hash", py::text(u.semantic_hash.text(u.embedding)))
        .set("protection_score", py::float_(u.protection_score))
        .set("meta", meta_to_dict(u.meta))
        .take();
}

std::string repr(Self& self) {
    // The repr quotes the text and formats both floats with `format_float`; access_count is
    // printed as a plain integer.
    const MemoryUnit& u = self.value.unit();
    return "MemoryUnit(text=" + quote(u.text) + ", timestamp=" + format_float(u.timestamp) +
           ", importance=" + format_float(u.importance) + ", access_count=" + std::to_string(u.access_count) + ")";
}

// ---- attributes ---------------------------------------------------------------------

// A copy of the unit's field `Member`.
template <auto Member>
auto copy(Self& self) {
    // Returns the field by value, so the caller holds a copy once the borrow ends.
    return py::read(self, [](const UnitHandle& h) { return h.unit().*Member; });
}

template <auto Member>
py::Ref get(Self& self) {
    return py::to_python(copy<Member>(self));
}

// This is the field's type with const and references stripped. It is the value type `set` takes by
// default.
template <auto Member>
using FieldType = std::remove_cvref_t<decltype(std::declval<MemoryUnit&>().*Member)>;

// The value arrives converted (py::property converts before any borrow is taken).
template <auto Member, class V = FieldType<Member>>
void set(Self& self, V value) {
    // Plain assignment of the converted value, under the unit's exclusive borrow.
    py::change(self, [&](UnitHandle& h) { h.unit().*Member = std::move(value); });
}

py::Ref get_embedding(Self& self) { return py::numpy_vector(copy<&MemoryUnit::embedding>(self)); }
void set_embedding(Self& self, Vector value) {
    // The embedding goes through `replace_embedding` rather than the generic `set`, which would
    // assign the field directly.
    py::change(self, [&](UnitHandle& h) { h.unit().replace_embedding(std::move(value)); });
}

py::Ref get_semantic_hash(Self& self) {
    // The hash text is derived from the unit's current embedding, and it is computed under the
    // borrow, so the hash and the embedding are read together.
    return py::text(py::read(self, [](const UnitHandle& h) { return h.unit().semantic_hash.text(h.unit().embedding); }));
}
py::Ref get_meta(Self& self) { return meta_to_dict(copy<&MemoryUnit::meta>(self)); }

// This gives a getter and a setter for the same field, with no borrow taken by the property itself
// (`py::Borrow::None`); each accessor takes its own borrow.
#define OMBRIX_FIELD(name) \
    py::property<&get<&MemoryUnit::name>, &set<&MemoryUnit::name>, py::Borrow::None>(#name, "value")

py::ClassSpec describe() {
    return {
        .name = "MemoryUnit",
        .signature = kSignature,
        .tp_new = &unit_new,
        .methods =
            {
                py::method<&to_dict, py::Borrow::None>("to_dict($self)"),
                py::static_method<&from_dict>("from_dict(data)"),
            },
        .properties =
            {
                py::property<&get<&MemoryUnit::id>, py::Borrow::None>(
                    "id",
                    "Stable per-memory identifier (`UUIDv7`). Read-only \xe2\x80\x94 auto-generated\n"
                    "at construction. Used by `dedup_signal.matched_id` so callers can\n"
                    "correlate a high-similarity insert with the existing memory."),
                py::property<&get_embedding, &set_embedding, py::Borrow::None>("embedding", "value"),
                OMBRIX_FIELD(text),
                OMBRIX_FIELD(timestamp),
                OMBRIX_FIELD(importance),
                OMBRIX_FIELD(access_count),
                py::property<&get_semantic_hash, &set<&MemoryUnit::semantic_hash, std::string>, py::Borrow::None>(
                    "semantic_hash", "value"),
                OMBRIX_FIELD(protection_score),
                py::property<&get_meta, &set<&MemoryUnit::meta>, py::Borrow::None>("meta", "value"),
            },
        .repr = &py::repr_entry<UnitHandle, &repr>,
    };
}

#undef OMBRIX_FIELD

}  // namespace

py::Ref unit_to_python(UnitPtr cell) {
    // A null cell raises SystemError instead of making a wrapper.
    if (!cell) py::raise(PyExc_SystemError, "no memory unit to hand out");
    // A cell that already has a Python object gets that same object back as a new reference, so
    // one unit reached through several tiers is one Python object.
    if (cell->wrapper) return py::Ref::borrow(static_cast<PyObject*>(cell->wrapper));
    py::Ref obj = py::wrap<UnitHandle>(UnitHandle(cell));
    // The new object records itself in its handle, and the cell records the object, before it is
    // returned; the next call then finds `cell->wrapper` set.
    py::self_of<UnitHandle>(obj.get()).value.self = obj.get();
    cell->wrapper = obj.get();
    return obj;
}

// `cast` fails, naming `argument`, when `o` is not a MemoryUnit. The result shares the cell; it
// does not copy the unit.
UnitPtr unit_from_python(PyObject* o, const char* argument) { return py::cast<UnitHandle>(o, argument).value.cell; }

}  // namespace ombrix::bind

template <>
PyTypeObject* py::type_object<ombrix::bind::UnitHandle>() {
    // The type is built on the first call and kept in this static for every later call.
    static PyTypeObject* type = nullptr;
    return py::make_type_once<ombrix::bind::UnitHandle>(type, &ombrix::bind::describe);
}
