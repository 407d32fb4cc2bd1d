// CodePointer and CodePointerIndex.
//
// The index's record sits behind its own lock. Methods convert their arguments and
// copy the pointer they are given first, then hold the lock for the native work
// only; everything handed back is copied under the lock and built after it is
// released, so Python code that runs meanwhile (a finalizer, a GC callback) can use
// the index freely.
#include "bindings/classes.hpp"
#include "engine/common/clock.hpp"
#include "engine/literal_cache/code_pointer.hpp"

#include <optional>
#include <utility>

namespace ombrix::bind {
namespace {

// ---- CodePointer ----------------------------------------------------------------

using PointerSelf = py::Object<CodePointer>;

// Passed to both the class spec and the constructor. Its order matches the position enum that
// make_pointer reads.
constexpr const char* kPointerSignature =
    "CodePointer(intent_vector, file_path, signature, importance=1.0, access_count=0, timestamp=None, "
    "semantic_hash=...)";

constexpr double kDefaultImportance = 1.0;

enum : std::size_t { kIntentVector, kFilePath, kSignature, kImportance, kAccessCount, kTimestamp, kSemanticHash };

// Every argument is converted, in signature order, before the hash is computed.
CodePointer make_pointer(const py::Args& a) {
    Vector intent_vector = a.get<Vector>(kIntentVector);
    std::string file_path = a.get<std::string>(kFilePath);
    std::string signature = a.get<std::string>(kSignature);
    const double importance = a.get_or<double>(kImportance, kDefaultImportance);
    const std::uint64_t access_count = a.get_or<std::uint64_t>(kAccessCount, 0);
    // Kept as an optional so that an explicit timestamp of 0.0 is used as given. The clock is read
    // only when no timestamp is passed.
    std::optional<double> timestamp;
    if (a.has(kTimestamp)) timestamp = a.get<double>(kTimestamp);
    std::string semantic_hash = a.get_or<std::string>(kSemanticHash, std::string());
    return new_code_pointer(std::move(intent_vector), std::move(file_path), std::move(signature),
                            std::move(semantic_hash), importance, access_count,
                            timestamp ? *timestamp : now_seconds());
}

// The three required keys in order, then the optional ones; the clock is read only
// when there is no "timestamp", and the hash computed only when no "semantic_hash"
// gives one.
CodePointer code_pointer_from_dict(PyObject* data) {
    Vector intent_vector = py::to_vector(py::dict_require(data, "intent_vector").get());
    std::string file_path = py::to_text(py::dict_require(data, "file_path").get());
    std::string signature = py::to_text(py::dict_require(data, "signature").get());
    double importance = kDefaultImportance;
    if (py::Ref v = py::dict_item(data, "importance")) importance = py::to_f64(v.get());
    std::uint64_t access_count = 0;
    if (py::Ref v = py::dict_item(data, "access_count")) access_count = py::to_u64(v.get());
    std::optional<double> timestamp;
    if (py::Ref v = py::dict_item(data, "timestamp")) timestamp = py::to_f64(v.get());
    std::string semantic_hash;
    if (py::Ref v = py::dict_item(data, "semantic_hash")) semantic_hash = py::to_text(v.get());
    return new_code_pointer(std::move(intent_vector), std::move(file_path), std::move(signature),
                            std::move(semantic_hash), importance, access_count,
                            timestamp ? *timestamp : now_seconds());
}

// Writes the same seven keys code_pointer_from_dict reads. The intent vector becomes a plain list
// of floats and the access count a Python int.
py::Ref code_pointer_to_dict(const CodePointer& p) {
    py::Dict d;
    d.set("intent_vector", py::float_list(p.intent_vector));
    d.set("file_path", py::text(p.file_path));
    d.set("signature", py::text(p.signature));
    d.set("importance", py::float_(p.importance));
    d.set("access_count", py::int_(p.access_count));
    d.set("timestamp", py::float_(p.timestamp));
    d.set("semantic_hash", py::text(p.semantic_hash));
    return d.take();
}

// to_dict and intent_vector copy under the borrow and build after it (Borrow::None).
py::Ref pointer_to_dict(PointerSelf& self, const py::Args&) {
    return code_pointer_to_dict(py::read(self, [](const CodePointer& p) { return p; }));
}

py::Ref get_intent_vector(PointerSelf& self) {
    return py::numpy_vector(py::read(self, [](const CodePointer& p) { return p.intent_vector; }));
}

py::Ref pointer_from_dict(const py::Args& a) {
    // Static. A non-dict argument raises with the "argument 'data': " prefix before any key is
    // read.
    return py::wrap(code_pointer_from_dict(py::require_dict(a[0], "argument 'data': ")));
}

// cv and reference qualifiers are stripped, so the setter takes the member's own value type and
// converts the Python value to that type.
template <auto Member>
using FieldType = std::remove_cvref_t<decltype(std::declval<CodePointer&>().*Member)>;

template <auto Member>
py::Ref get_field(PointerSelf& self) {
    // Reads the member directly under the property's default borrow and converts it while that
    // borrow is held.
    return py::to_python(self.value.*Member);
}

template <auto Member>
void set_field(PointerSelf& self, FieldType<Member> v) {
    self.value.*Member = std::move(v);
}

// Read-only and settable property makers. intent_vector is listed separately because it copies the
// vector into a numpy array.
#define OMBRIX_POINTER_FIELD(name) py::property<&get_field<&CodePointer::name>>(#name)
#define OMBRIX_POINTER_SETTABLE(name) \
    py::property<&get_field<&CodePointer::name>, &set_field<&CodePointer::name>>(#name, "v")

py::ClassSpec describe_pointer() {
    return {
        .name = "CodePointer",
        .signature = kPointerSignature,
        .tp_new = py::constructor<CodePointer, &make_pointer>(kPointerSignature),
        .methods =
            {
                py::method<&pointer_to_dict, py::Borrow::None>("to_dict($self)"),
                py::static_method<&pointer_from_dict>("from_dict(data)"),
            },
        .properties =
            {
                py::property<&get_intent_vector, py::Borrow::None>("intent_vector"),
                OMBRIX_POINTER_FIELD(file_path),
                OMBRIX_POINTER_FIELD(signature),
                OMBRIX_POINTER_FIELD(semantic_hash),
                OMBRIX_POINTER_SETTABLE(importance),
                OMBRIX_POINTER_SETTABLE(access_count),
                OMBRIX_POINTER_SETTABLE(timestamp),
            },
    };
}

#undef OMBRIX_POINTER_FIELD
#undef OMBRIX_POINTER_SETTABLE

// ---- CodePointerIndex -----------------------------------------------------------

using Index = Locked<CodePointerIndex>;
using IndexSelf = py::Object<Index>;

constexpr const char* kIndexSignature = "CodePointerIndex(capacity=..., w_importance=..., w_recency=..., w_access=...)";

// Capacity used when neither the constructor nor from_dict's dict gives one.
constexpr std::uint64_t kDefaultCapacity = 100;
// The dict form writes these, not the index's own weights.
constexpr RetentionWeights kDefaultWeights;

enum : std::size_t { kCapacity, kWImportance, kWRecency, kWAccess };

// Each weight falls back to the matching field of kDefaultWeights. The capacity defaults to 100.
Index make_index(const py::Args& a) {
    const std::uint64_t capacity = a.get_or<std::uint64_t>(kCapacity, kDefaultCapacity);
    const double w_importance = a.get_or<double>(kWImportance, kDefaultWeights.importance);
    const double w_recency = a.get_or<double>(kWRecency, kDefaultWeights.recency);
    const double w_access = a.get_or<double>(kWAccess, kDefaultWeights.access);
    return Index(new_code_pointer_index(capacity, w_importance, w_recency, w_access));
}

// A copy of the given pointer, read under its shared borrow.
CodePointer copy_pointer(PyObject* o) {
    // Raises for an object that is not a CodePointer. The copy is taken under that pointer's
    // shared borrow before any index lock, so the two locks are never held together.
    return py::read(py::cast<CodePointer>(o, "pointer"), [](const CodePointer& p) { return p; });
}

// Each copy becomes its own CodePointer object, detached from the index.
py::Ref wrap_all(std::vector<CodePointer> pointers) {
    py::List list;
    for (CodePointer& p : pointers) list.append(py::wrap(std::move(p)));
    return list.take();
}

std::vector<CodePointer> copy_stored(const CodePointerIndex& index) {
    std::vector<CodePointer> out;
    out.reserve(index.pointers.size());
    // Keys are skipped; only the pointer inside each stored value is copied.
    for (const auto& [hash, stored] : index.pointers) out.push_back(stored.pointer);
    return out;
}

py::Ref index_register(IndexSelf& self, const py::Args& a) {
    // The pointer is copied before the lock is taken. Later changes to the Python CodePointer do
    // not reach the stored entry.
    StoredPointer entry(copy_pointer(a[0]));
    self.value.change([&](CodePointerIndex& index) { register_code_pointer(index, std::move(entry)); });
    return py::none();
}

py::Ref index_retention_score(IndexSelf& self, const py::Args& a) {
    // The score is computed against the index's current state under a read lock, with a copy of
    // the given pointer.
    const CodePointer pointer = copy_pointer(a[0]);
    return py::float_(
        self.value.read([&](const CodePointerIndex& index) { return code_pointer_retention_score(index, pointer); }));
}

// retrieve(query_vector, top_k=10)
enum : std::size_t { kQueryVector, kTopK };

py::Ref index_retrieve(IndexSelf& self, const py::Args& a) {
    const Vector query = a.get<Vector>(kQueryVector);
    const std::uint64_t top_k = a.get_or<std::uint64_t>(kTopK, 10);
    // Uses `change`, not `read`, because retrieve_code_pointers takes the index as mutable. The
    // pointers it returns point into the index, so they are copied inside the locked step, before
    // those addresses can go stale.
    return wrap_all(self.value.change([&](CodePointerIndex& index) {
        std::vector<CodePointer> out;
        for (const CodePointer* p : retrieve_code_pointers(index, query, top_k)) out.push_back(*p);
        return out;
    }));
}

py::Ref index_to_dict(IndexSelf& self, const py::Args&) {
    // Capacity and the copies of all pointers come from a single read, so they agree with each
    // other.
    auto [capacity, pointers] = self.value.read(
        [](const CodePointerIndex& index) { return std::pair{index.capacity, copy_stored(index)}; });
    py::List entries;
    for (const CodePointer& p : pointers) entries.append(code_pointer_to_dict(p));
    py::Dict d;
    d.set("capacity", py::int_(capacity));
    d.set("w_importance", py::float_(kDefaultWeights.importance));
    d.set("w_recency", py::float_(kDefaultWeights.recency));
    d.set("w_access", py::float_(kDefaultWeights.access));
    d.set("pointers", entries.take());
    return d.take();
}

// Used for the three weights. A missing key gives the fallback, and a present key must convert to
// a float or the load raises.
double weight_or_default(PyObject* data, const char* key, double fallback) {
    py::Ref v = py::dict_item(data, key);
    return v ? py::to_f64(v.get()) : fallback;
}

// The settings make an empty index that nobody else can reach yet; each entry is
// read whole and registered before the next is read, so a large "capacity" never
// sizes anything and memory follows what is kept.
py::Ref index_from_dict(const py::Args& a) {
    PyObject* data = py::require_dict(a[0], "argument 'data': ");
    py::Ref capacity = py::dict_item(data, "capacity");
    const std::uint64_t cap = capacity ? py::to_u64(capacity.get()) : kDefaultCapacity;
    const double w_importance = weight_or_default(data, "w_importance", kDefaultWeights.importance);
    const double w_recency = weight_or_default(data, "w_recency", kDefaultWeights.recency);
    const double w_access = weight_or_default(data, "w_access", kDefaultWeights.access);
    // The settings are applied to an empty index before any entry is read.
    CodePointerIndex index = new_code_pointer_index(cap, w_importance, w_recency, w_access);
    if (py::Ref entries = py::dict_item(data, "pointers")) {
        py::Ref it = py::Ref::steal(PyObject_GetIter(entries.get()));
        while (PyObject* raw = PyIter_Next(it.get())) {
            // The raw item is owned at once, so it is released even when its entry raises.
            py::Ref item = py::Ref::steal(raw);
            StoredPointer entry(code_pointer_from_dict(py::require_dict(item.get(), "pointer entries: ")));
            register_code_pointer(index, std::move(entry));
        }
        // PyIter_Next returns null both at the end and on an error. The error flag tells the two
        // apart, so a failing iterator raises instead of ending the load early.
        if (PyErr_Occurred()) throw py::ErrorAlreadySet{};
    }
    return py::wrap(Index(std::move(index)));
}

std::size_t index_len(IndexSelf& self) {
    // Backs both len() and the size property, read under the lock.
    return self.value.read([](const CodePointerIndex& index) { return index.pointers.size(); });
}

py::Ref get_size(IndexSelf& self) { return py::int_(static_cast<std::uint64_t>(index_len(self))); }

py::Ref get_capacity(IndexSelf& self) {
    return py::int_(self.value.read([](const CodePointerIndex& index) { return index.capacity; }));
}

// copy_stored runs under the read lock; the CodePointer objects are built after it is released.
py::Ref get_all_pointers(IndexSelf& self) { return wrap_all(self.value.read(copy_stored)); }

py::ClassSpec describe_index() {
    return {
        .name = "CodePointerIndex",
        .signature = kIndexSignature,
        .tp_new = py::constructor<Index, &make_index>(kIndexSignature),
        .methods =
            {
                py::method<&index_register>("register($self, pointer)"),
                py::method<&index_retention_score>("retention_score($self, pointer)"),
                py::method<&index_retrieve>("retrieve($self, query_vector, top_k=10)"),
                py::method<&index_to_dict>("to_dict($self)"),
                py::static_method<&index_from_dict>("from_dict(data)"),
            },
        .properties =
            {
                py::property<&get_size>("size"),
                py::property<&get_capacity>("capacity"),
                py::property<&get_all_pointers>("all_pointers"),
            },
        .length = &py::len_entry<Index, &index_len>,
    };
}

}  // namespace
}  // namespace ombrix::bind

template <>
PyTypeObject* py::type_object<ombrix::CodePointer>() {
    // Each of the two type objects is built once from its describe function and cached in its own
    // static.
    static PyTypeObject* type = nullptr;
    return py::make_type_once<ombrix::CodePointer>(type, &ombrix::bind::describe_pointer);
}

template <>
PyTypeObject* py::type_object<ombrix::Locked<ombrix::CodePointerIndex>>() {
    static PyTypeObject* type = nullptr;
    return py::make_type_once<ombrix::Locked<ombrix::CodePointerIndex>>(type, &ombrix::bind::describe_index);
}
