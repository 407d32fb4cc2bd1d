// What a coding agent records in the literal cache beside its entities: test runs,
// error patterns, decisions, invariants and the outline of source files. Each
// record also files code entities that mirror it, stored with the store rule (so
// eviction applies). The caller holds the cache's lock for every function here.
#pragma once

#include "engine/literal_cache/cache.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix {

// One failed test as reported: its name and its message.
struct FailedTest {
    std::string name;
    std::string message;
};

// Test name -> group; a name without an entry is in the group "core".
using TestGroups = std::map<std::string, std::string, std::less<>>;

// Appends a summary of this run, compared with the last summary in the history
// (regressions: names failing now that did not fail then; new passes: names passing
// now that failed then), and files the first five failures as "test_result"
// entities. Returns a copy of the new summary.
TestSummary record_test_results(LiteralCache& cache, std::int64_t checkpoint, const std::vector<std::string>& passed,
                                const std::vector<FailedTest>& failed, const TestGroups& groups);

// Counts a known pattern again (occurrences saturate at 2^64 - 1; a non-empty fix
// replaces the old one) or adds a new one with its example cut to 300 characters;
// either way files the entity "error_pattern:{pattern}".
void record_error_pattern(LiteralCache& cache, std::string_view pattern, std::string_view example,
                          std::string_view fix, std::int64_t checkpoint);

// Appends a decision and files the entity "decision:{checkpoint}:{count}".
void record_decision(LiteralCache& cache, std::string_view text, std::int64_t checkpoint);

// Appends an invariant that is not yet listed and files the entity
// "invariant:{count}"; an invariant already listed changes nothing.
void add_invariant(LiteralCache& cache, std::string_view description);

// Removes the first invariant equal to `description`; entities stay.
bool remove_invariant(LiteralCache& cache, std::string_view description);

// Replaces the code-structure map by `structures` (a later path replaces an earlier
// one in place) and stores a "class:" entity per class and a "func:" entity per
// function that is not a method. With `preserve`, an entity that replaces one under
// the same key keeps that one's timestamp and access count.
void apply_code_structures(LiteralCache& cache, std::vector<FileStructure> structures, bool preserve);

// Replaces the code-structure map by `structures` as apply_code_structures does, but
// stores no entity: for a cache whose entities were loaded as they were written.
void restore_code_structures(LiteralCache& cache, std::vector<FileStructure> structures);

}  // namespace ombrix
