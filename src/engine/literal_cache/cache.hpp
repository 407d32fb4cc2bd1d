// The literal cache: a bounded store of code entities keyed by entity key, with
// eviction by retention score, beside the side collections that the recording
// operations fill (test history, error patterns, decisions, invariants, code
// structures).
#pragma once

#include "engine/literal_cache/entity.hpp"
#include "engine/literal_cache/ordered_map.hpp"
#include "engine/literal_cache/records.hpp"
#include "engine/literal_cache/retention.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix {

// The settings never change after construction and are not validated: a capacity
// of 0, any budget and negative or NaN weights are all accepted.
struct LiteralCache {
    static constexpr const char* kLockName = "LiteralCache";

    std::uint64_t capacity = 200;          // most entities kept after a store
    std::uint64_t context_budget = 10000;  // UTF-8 bytes of a hand-off context
    double w_importance = 0.4;
    double w_recency = 0.35;
    double w_access = 0.25;

    OrderedMap<CodeEntity> entities;                                  // map key == the entity's own key
    std::vector<TestSummary> test_history;                            // oldest first
    std::map<std::string, ErrorPattern, std::less<>> error_patterns;  // by pattern text
    std::vector<DecisionRecord> decisions;                            // in recording order
    std::vector<std::string> invariants;                              // in order of addition
    OrderedMap<FileStructure> code_structures;                        // by file path
};

LiteralCache new_literal_cache(std::uint64_t capacity, std::uint64_t context_budget, double w_importance,
                               double w_recency, double w_access);
// An empty cache with capacity 200, budget 10000 and weights 0.4, 0.35, 0.25.
LiteralCache default_literal_cache();

// (w_importance * max(importance, 0) + w_recency * recency) + w_access * min(access / 10, 1),
// recency being the entity's timestamp normalised over the stored entities' range.
// The entity need not be stored. The caller holds the cache's lock.
double entity_retention_score(const LiteralCache& cache, const CodeEntity& entity);

// The same score for many entities, the timestamp range taken once from the cache
// as it is now. Valid while the cache's entities do not change.
class RetentionScorer {
public:
    explicit RetentionScorer(const LiteralCache& cache);
    double operator()(const CodeEntity& entity) const;

private:
    RetentionWeights weights_;
    TimeRange range_;
};

// Inserts `entity` or replaces the one under its key (which keeps its place), then,
// when the count exceeds the capacity, evicts the first entity with the lowest
// score, possibly the one just stored. The caller holds the cache's lock.
void store_entity(LiteralCache& cache, CodeEntity entity);

// Removes the entity under `key`; false when there is none. Touches nothing else.
bool remove_entity(LiteralCache& cache, std::string_view key);

// Empties the entities and the five side collections; the settings stay.
void clear_literal_cache(LiteralCache& cache);

// Copies of the error patterns, most occurrences first, then by pattern text in
// ascending byte order.
std::vector<ErrorPattern> sorted_error_patterns(const LiteralCache& cache);

}  // namespace ombrix
