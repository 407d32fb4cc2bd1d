// The memory unit: one stored memory, and the cell that shares it.
#pragma once

#include "engine/common/borrow.hpp"
#include "engine/common/digest.hpp"
#include "engine/common/json_value.hpp"
#include "engine/common/vector.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace ombrix {

// A unit's embedding with its Euclidean norm and finiteness, which retrieval and
// clustering read for every stored vector on every query. Every assignment
// recomputes them (the norm in index order, as `norm` does), and the values cannot
// be changed in place, so the cached figures always describe the stored values.
class Embedding {
public:
    Embedding() = default;
    Embedding(Vector values) { assign(std::move(values)); }  // NOLINT: implicit on purpose
    Embedding& operator=(Vector values) {
        assign(std::move(values));
        return *this;
    }

    const Vector& values() const { return values_; }
    operator const Vector&() const { return values_; }
    operator VecView() const { return values_; }
    std::size_t size() const { return values_.size(); }
    bool empty() const { return values_.empty(); }
    const double* data() const { return values_.data(); }
    double operator[](std::size_t i) const { return values_[i]; }
    auto begin() const { return values_.begin(); }
    auto end() const { return values_.end(); }

    double norm() const { return norm_; }
    bool finite() const { return finite_; }

private:
    void assign(Vector values) {
        values_ = std::move(values);
        norm_ = ombrix::norm(values_);
        finite_ = all_finite(values_);
    }

    Vector values_;
    double norm_ = 0.0;
    bool finite_ = true;
};

// A unit's semantic hash: a text given by the caller, or the default, the digest of
// the unit's embedding. The empty text stands for the default wherever a hash is
// given, so no hash is ever empty. Most units' hashes are never read, so the default
// is computed when first needed and then kept: when it is first read, or before the
// embedding is replaced (so it describes the embedding the unit had when the default
// was set, at creation or by the caller's empty text). Keeping it is a cache behind a
// const read; only the thread that holds the interpreter lock touches units.
class SemanticHash {
public:
    // The default hash of the unit's embedding, still to be computed.
    SemanticHash() = default;
    SemanticHash& operator=(std::string text) {
        pending_ = text.empty();
        text_ = std::move(text);
        return *this;
    }
    // The hash of a unit whose embedding is `embedding`.
    const std::string& text(VecView embedding) const;
    // Computes a pending default from `embedding`, the unit's embedding now.
    void settle(VecView embedding) const { text(embedding); }
    // The length of the text, without computing a pending default.
    std::size_t size() const { return pending_ ? kDefaultSemanticHashLength : text_.size(); }

private:
    mutable std::string text_;
    mutable bool pending_ = true;
};

// One memory: an embedding with the text it came from, the caller's meta data and
// the numbers that forgetting, promotion and retrieval read and change. Nothing in
// it is validated, and no field depends on another after creation.
struct MemoryUnit {
    std::string id;             // UUIDv7 text; never changed once the unit is built
    Embedding embedding;        // as given: any length, not normalised
    std::string text;           // UTF-8
    SemanticHash semantic_hash;  // set at creation or by the caller, never recomputed
    MetaMap meta;
    double timestamp = 0.0;
    double importance = 1.0;
    std::uint64_t access_count = 0;
    double protection_score = 0.0;

    // Replaces the embedding; the hash keeps describing the one it was set for.
    void replace_embedding(Vector values) {
        semantic_hash.settle(embedding);
        embedding = std::move(values);
    }
};

// The fields of a new unit. An empty `semantic_hash` stands for the default
// semantic hash of the embedding.
struct NewUnit {
    Embedding embedding;
    std::string text;
    double timestamp = 0.0;
    double importance = 1.0;
    std::uint64_t access_count = 0;
    std::string semantic_hash;
    double protection_score = 0.0;
    MetaMap meta;
};

// A unit with a fresh identifier. Callers that carry an id of their own replace it
// afterwards.
MemoryUnit new_memory_unit(NewUnit fields);

// A unit as it is shared.
//
// One unit may sit in several tiers and clusters of a memory, in retrieval results
// and in the caller's variables at once, and a change made through any of them must
// show through all. So a unit lives in a cell held by std::shared_ptr, and every
// holder keeps a UnitPtr to the same cell:
//
// - `unit` is the record; `borrow` is its only guard. Readers take a shared borrow
//   (SharedUse), writers an exclusive one (ExclusiveUse), each for one read or one
//   change; the cell has no mutex of its own (the memory's mutex guards its tiers).
// - `wrapper` points at the cell's one live Python object, or is null. It is opaque
//   to the engine and does not own the object: the binding sets it when it makes a
//   wrapper, and the wrapper's deallocator clears it. Handing a cell to Python
//   returns the live wrapper when there is one and makes one otherwise, so the
//   caller always sees the same object for the same unit while any reference to
//   that object lives. The wrapper owns a UnitPtr, so a unit outlives every tier
//   while the caller holds it, and a tier keeps the unit alive after the caller has
//   dropped its wrapper.
// - Meta maps are native values, so a cell holds no Python reference and can be
//   released anywhere.
// Only the thread that holds the interpreter lock touches cells.
struct UnitCell {
    explicit UnitCell(MemoryUnit u) : unit(std::move(u)) {}
    UnitCell(const UnitCell&) = delete;
    UnitCell& operator=(const UnitCell&) = delete;

    MemoryUnit unit;
    BorrowFlag borrow;
    void* wrapper = nullptr;
};

using UnitPtr = std::shared_ptr<UnitCell>;

inline UnitPtr make_unit_cell(MemoryUnit unit) { return std::make_shared<UnitCell>(std::move(unit)); }

}  // namespace ombrix
