// Direct injection and the state's memory queries: MultiResolutionMemory's
// inject_memory and _compress_memory, and OmbrixState's inject_memory,
// query_similarities_vectorized, get_all_memories_flat, get_total_stored and
// consolidate_long_term.
//
// Arguments, meta maps included, are converted before any lock is taken, so a
// caller's object whose number protocol reaches back into the same state or memory
// finds it unlocked. Units are turned into Python objects after the lock is
// released. The state's methods reach its memory's cell directly: the children
// never change, so the state's own lock is not needed on the way.
#include "bindings/classes.hpp"
#include "bindings/memory_unit.hpp"
#include "bindings/meta.hpp"
#include "bindings/state.hpp"
#include "engine/memory/injection.hpp"

#include <utility>

namespace ombrix::bind {
namespace {

using Memory = py::Object<py::Shared<MultiResolutionMemory>>;
using State = py::Object<StateObject>;

constexpr const char* kInjectSignature =
    "inject_memory($self, embedding, text, tier, importance=1.0, timestamp=0.0, access_count=0, meta=None, "
    "protection_score=0.0, id=None)";

// The arguments of inject_memory, converted in signature order. `meta` is only
// checked to be a dict in its turn; its values are converted once every argument
// has passed, so a later argument of the wrong kind is reported before a meta value
// that JSON cannot hold.
enum : std::size_t {
    kEmbedding, kText, kTier, kImportance, kTimestamp, kAccessCount, kMeta, kProtectionScore, kId,
};

std::pair<InjectedMemory, std::string> injection_arguments(const py::Args& a) {
    InjectedMemory m;
    NewUnit& f = m.fields;
    f.embedding = a.get<Vector>(kEmbedding);
    f.text = a.get<std::string>(kText);
    std::string tier = a.get<std::string>(kTier);
    f.importance = a.get_or<double>(kImportance, 1.0);
    f.timestamp = a.get_or<double>(kTimestamp, 0.0);
    f.access_count = a.get_or<std::uint64_t>(kAccessCount, 0);
    if (a.has(kMeta) && !PyDict_Check(a[kMeta])) (void)a.get<MetaMap>(kMeta);  // raises its TypeError
    f.protection_score = a.get_or<double>(kProtectionScore, 0.0);
    m.id = a.get_optional<std::string>(kId);
    if (a.has(kMeta)) f.meta = a.get<MetaMap>(kMeta);
    return {std::move(m), std::move(tier)};
}

py::Ref unit_list(const std::vector<UnitPtr>& units) {
    py::List list;
    for (const UnitPtr& cell : units) list.append(unit_to_python(cell));
    return list.take();
}

// ---- MultiResolutionMemory ------------------------------------------------------

py::Ref memory_inject(Memory& self, const py::Args& a) {
    auto [request, tier] = injection_arguments(a);
    self.value->change([&](MultiResolutionMemory& m) { inject_memory_unit(m, std::move(request), tier); });
    return py::none();
}

// _compress_memory(memory_unit, ratio)
enum : std::size_t { kMemoryUnit, kRatio };

// A field-by-field copy of any unit, as a new object; `ratio` is accepted and unused.
py::Ref compress_memory(Memory&, const py::Args& a) {
    const UnitPtr cell = unit_from_python(a[kMemoryUnit], "memory_unit");
    (void)a.get<double>(kRatio);
    MemoryUnit copy;
    {
        SharedUse use(cell->borrow);
        copy = cell->unit;
    }
    return unit_to_python(make_unit_cell(std::move(copy)));
}

// ---- OmbrixState ----------------------------------------------------------------

Cell<MultiResolutionMemory>& memory_of(State& self) { return *self.value->memory; }

py::Ref state_inject(State& self, const py::Args& a) {
    auto [request, tier] = injection_arguments(a);
    memory_of(self).change([&](MultiResolutionMemory& m) { inject_memory_unit(m, std::move(request), tier); });
    return py::none();
}

py::Ref query_similarities_vectorized(State& self, const py::Args& a) {
    const Vector query = a.get<Vector>(0);
    return py::numpy_vector(memory_of(self).read(
        [&](const MultiResolutionMemory& m) { return query_similarities(flat_units(m), query); }));
}

py::Ref get_all_memories_flat(State& self, const py::Args&) {
    return unit_list(memory_of(self).read(flat_units));
}

py::Ref get_total_stored(State& self, const py::Args&) {
    return py::int_(std::uint64_t{memory_of(self).read(total_stored)});
}

py::Ref state_consolidate(State& self, const py::Args&) {
    memory_of(self).change(consolidate_long_term);
    return py::none();
}

}  // namespace

std::vector<PyMethodDef> memory_injection_methods() {
    return {
        py::method<&memory_inject>(kInjectSignature),
        py::method<&compress_memory>("_compress_memory($self, memory_unit, ratio)"),
    };
}

std::vector<PyMethodDef> state_memory_methods() {
    return {
        py::method<&query_similarities_vectorized>("query_similarities_vectorized($self, query_embedding)"),
        py::method<&state_inject>(kInjectSignature),
        py::method<&get_all_memories_flat>("get_all_memories_flat($self)"),
        py::method<&get_total_stored>("get_total_stored($self)"),
        py::method<&state_consolidate>("consolidate_long_term($self)"),
    };
}

}  // namespace ombrix::bind
