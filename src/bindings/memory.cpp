// MultiResolutionMemory: the Python face of the three-tier memory.
//
// Every entry point takes the shared borrow of the memory object only; the record's
// lock is taken for each native step. Lists of units
// are copied under that lock and turned into Python objects after it is released;
// the caller's `meta_filter` also runs with no lock held, so a filter that reads or
// changes the same memory neither blocks nor sees it half-changed.
#include "bindings/classes.hpp"
#include "bindings/memory_unit.hpp"
#include "engine/memory/memory.hpp"

#include <array>
#include <string>

namespace ombrix::bind {
namespace {

using Self = py::Object<py::Shared<MultiResolutionMemory>>;

constexpr const char* kSignature =
    "MultiResolutionMemory(short_term_size=..., medium_term_size=..., long_term_size=..., compression_ratio=..., "
    "use_selective_forgetting=True, consolidation_threshold=0.5, kmeans_max_iter=20)";

// Constructor argument positions, as the signature lists them.
enum : std::size_t {
    kShortTermSize,
    kMediumTermSize,
    kLongTermSize,
    kCompressionRatio,
    kUseSelectiveForgetting,
    kConsolidationThreshold,
    kKmeansMaxIter,
};

constexpr const char* kFilterNotCallable = "meta_filter must be callable: takes one MemoryUnit, returns bool";

py::Shared<MultiResolutionMemory> make(const py::Args& a) {
    MultiResolutionMemory m;
    m.keeps_mutation_log = false;  // nothing ever drains a stand-alone memory's log
    // The sizes and the iteration cap first, then the two floats, then the flag.
    m.short_term_size = a.get_or<std::uint64_t>(kShortTermSize, kDefaultShortTermSize);
    m.medium_term_size = a.get_or<std::uint64_t>(kMediumTermSize, kDefaultMediumTermSize);
    m.long_term_size = a.get_or<std::uint64_t>(kLongTermSize, kDefaultLongTermSize);
    m.kmeans_max_iter = a.get_or<std::uint64_t>(kKmeansMaxIter, kDefaultKmeansMaxIter);
    m.compression_ratio = a.get_or<double>(kCompressionRatio, kDefaultCompressionRatio);
    m.consolidation_threshold = a.get_or<double>(kConsolidationThreshold, kDefaultConsolidationThreshold);
    m.use_selective_forgetting = a.get_or<bool>(kUseSelectiveForgetting, true);
    return {make_cell<MultiResolutionMemory>(std::move(m))};
}

py::Ref unit_list(const std::vector<UnitPtr>& units) {
    py::List list;
    for (const UnitPtr& cell : units) list.append(unit_to_python(cell));
    return list.take();
}

py::Ref add(Self& self, const py::Args& a) {
    const UnitPtr unit = unit_from_python(a[0], "memory_unit");
    self.value->change([&](MultiResolutionMemory& m) { add_caller_unit(m, unit); });
    return py::none();
}

// get_relevant_memories(query_embedding, top_k=10, *, meta_filter=None)
enum : std::size_t { kQueryEmbedding, kTopK, kMetaFilter };

py::Ref get_relevant_memories(Self& self, const py::Args& a) {
    const Embedding query = a.get<Vector>(kQueryEmbedding);
    const std::uint64_t top_k = a.get_or<std::uint64_t>(kTopK, 10);
    PyObject* filter = a[kMetaFilter];
    if (!filter) {
        std::vector<UnitPtr> units;
        for (RetrievedUnit& r : retrieve_relevant_memories(self.value.cell->record, query, top_k))
            units.push_back(std::move(r.unit));
        return unit_list(units);
    }

    // With a filter: the whole ranking first, then the filter on every entry in
    // order, with the memory unlocked; only then the cut and the counts.
    std::vector<RankedMemory> ranked =
        self.value->change([&](MultiResolutionMemory& m) { return rank_memories(m, query); });
    if (!PyCallable_Check(filter)) py::raise(PyExc_TypeError, kFilterNotCallable);
    std::vector<UnitPtr> kept;
    kept.reserve(ranked.size());
    for (RankedMemory& r : ranked) {
        const py::Ref unit = unit_to_python(r.unit);
        const py::Ref verdict = py::call(filter, {unit.get()});
        const int keep = PyObject_IsTrue(verdict.get());
        if (keep < 0) throw py::ErrorAlreadySet{};
        if (keep) kept.push_back(std::move(r.unit));
    }
    return unit_list(finish_retrieval(std::move(kept), top_k));
}

py::Ref consolidate(Self& self, const py::Args&) {
    self.value->change(consolidate_long_term);
    return py::none();
}

template <MemoryTier Tier>
py::Ref get_tier(Self& self) {
    return unit_list(self.value->read([](const MultiResolutionMemory& m) { return tier_units(m, Tier); }));
}

template <std::uint64_t MultiResolutionMemory::*Field>
py::Ref get_size(Self& self) {
    return py::int_(self.value->read([](const MultiResolutionMemory& m) { return m.*Field; }));
}

py::Ref get_semantic_clusters(Self& self) {
    const auto clusters = self.value->read(cluster_members);
    py::Dict d;
    for (const auto& [id, members] : clusters) {
        const py::Ref key = py::int_(id);
        const py::Ref list = unit_list(members);
        py::check(PyDict_SetItem(d.get(), key.get(), list.get()));
    }
    return d.take();
}

std::string repr(Self& self) {
    const auto counts = self.value->read([](const MultiResolutionMemory& m) {
        return std::array{m.short_term.size(), m.medium_term.size(), m.long_term.size(), m.clusters.size()};
    });
    return "MultiResolutionMemory(short=" + std::to_string(counts[0]) + ", medium=" + std::to_string(counts[1]) +
           ", long=" + std::to_string(counts[2]) + ", clusters=" + std::to_string(counts[3]) + ")";
}

py::ClassSpec describe() {
    std::vector<PyMethodDef> methods = {
        py::method<&add>("add($self, memory_unit)"),
        py::method<&get_relevant_memories>("get_relevant_memories($self, query_embedding, top_k=10, *, meta_filter=None)"),
        py::method<&consolidate>("consolidate_long_term($self)"),
    };
    for (PyMethodDef& m : memory_injection_methods()) methods.push_back(m);
    return {
        .name = "MultiResolutionMemory",
        .signature = kSignature,
        .tp_new = py::constructor<py::Shared<MultiResolutionMemory>, &make>(kSignature),
        .methods = std::move(methods),
        .properties =
            {
                py::property<&get_tier<MemoryTier::Short>>("short_term"),
                py::property<&get_tier<MemoryTier::Medium>>("medium_term"),
                py::property<&get_tier<MemoryTier::Long>>("long_term"),
                py::property<&get_size<&MultiResolutionMemory::short_term_size>>("short_term_size"),
                py::property<&get_size<&MultiResolutionMemory::medium_term_size>>("medium_term_size"),
                py::property<&get_size<&MultiResolutionMemory::long_term_size>>("long_term_size"),
                py::property<&get_semantic_clusters>("semantic_clusters"),
            },
        .repr = &py::repr_entry<py::Shared<MultiResolutionMemory>, &repr>,
    };
}

}  // namespace
}  // namespace ombrix::bind

template <>
PyTypeObject* py::type_object<py::Shared<ombrix::MultiResolutionMemory>>() {
    static PyTypeObject* type = nullptr;
    return py::make_type_once<py::Shared<ombrix::MultiResolutionMemory>>(type, &ombrix::bind::describe);
}
