// Code pointers and the code-pointer index.
//
// A code pointer names one place in a code base (a file path and a signature) with
// the intent vector that embeds what the code there is for. The index keeps up to
// `capacity` pointers keyed by semantic hash, evicts by the retention rule of the
// literal cache when it overflows, and ranks its pointers by the safe cosine of
// their intent vectors to a query.
#pragma once

#include "engine/common/vector.hpp"
#include "engine/literal_cache/ordered_map.hpp"
#include "engine/literal_cache/retention.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace ombrix {

// One pointer. No field is validated.
struct CodePointer {
    Vector intent_vector;  // any length, may be empty
    std::string file_path;
    std::string signature;
    std::string semantic_hash;  // the key in an index
    double importance = 1.0;
    std::uint64_t access_count = 0;  // raised by retrieval, saturating
    double timestamp = 0.0;          // seconds since the Unix epoch
};

// A pointer whose semantic hash is `semantic_hash`, or, when that is empty, the
// default semantic hash of the intent vector (8 hex digits of MD5).
CodePointer new_code_pointer(Vector intent_vector, std::string file_path, std::string signature,
                             std::string semantic_hash, double importance, std::uint64_t access_count,
                             double timestamp);

// A stored pointer with the norm and finiteness of its intent vector, which every
// retrieval reads. Only the access count of a stored pointer ever changes.
struct StoredPointer {
    explicit StoredPointer(CodePointer p)
        : pointer(std::move(p)), norm(ombrix::norm(pointer.intent_vector)), finite(all_finite(pointer.intent_vector)) {}

    CodePointer pointer;
    double norm;
    bool finite;
};

// The index, keyed by semantic hash in insertion order (a new hash goes last; a
// hash registered again keeps its place). The hash is 32 bits of MD5, so two
// different intent vectors can share one: the later pointer then replaces the
// earlier under that key, as any registration under a present hash does. That is
// the stored format's rule, kept on purpose. Settings are not validated and never
// change after construction.
struct CodePointerIndex {
    static constexpr const char* kLockName = "CodePointerIndex";

    std::uint64_t capacity = 100;
    RetentionWeights weights;
    OrderedMap<StoredPointer> pointers;
};

CodePointerIndex new_code_pointer_index(std::uint64_t capacity, double w_importance, double w_recency,
                                        double w_access);

// The retention score of `pointer` against the stored pointers' timestamp range;
// the pointer need not be stored.
double code_pointer_retention_score(const CodePointerIndex& index, const CodePointer& pointer);

// Stores `entry` under its hash, replacing a present pointer in place; then, when
// the count exceeds the capacity, evicts the first pointer with the lowest score
// (possibly the one just stored).
void register_code_pointer(CodePointerIndex& index, StoredPointer entry);

// Ranks the stored pointers by the safe cosine (eps 1e-8) of `query` and each
// intent vector, highest first, equal scores in index order and NaN scores after
// every number; raises the access count of the first `top_k` and returns them in
// that order. The pointers point into the index: the caller copies what it needs
// before the index changes.
std::vector<const CodePointer*> retrieve_code_pointers(CodePointerIndex& index, VecView query, std::uint64_t top_k);

}  // namespace ombrix
