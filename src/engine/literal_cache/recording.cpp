/*
 * Records test runs, error patterns, decisions, invariants and file outlines in the cache's own
 * lists and maps, and files a mirror entity for each through store_entity. A test run is compared
 * with the last summary before the new one is appended. Code outlines are turned into entities
 * first, and only then moved into a rebuilt structure map.
 */
#include "engine/literal_cache/recording.hpp"

#include "engine/common/clock.hpp"
#include "engine/common/numeric.hpp"
#include "engine/common/text.hpp"

#include <algorithm>
#include <set>
#include <utility>

namespace ombrix {

namespace {

// A mirrored entity: empty context, no accesses, stamped now.
CodeEntity mirror(std::string key, EntityKind kind, std::string value, double importance) {
    // Every mirror is stamped with the current time, so a refiled entity gets a fresh timestamp
    // unless apply_code_structures copies the old one back.
    return CodeEntity{
        .key = std::move(key),
        .kind = kind,
        .value = std::move(value),
        .context = {},
        .timestamp = now_seconds(),
        .access_count = 0,
        .importance = importance,
    };
}

std::string prefix(std::string_view text, std::size_t characters) { return std::string(utf8_prefix(text, characters)); }

// ---- test runs ---------------------------------------------------------------------

constexpr std::size_t kFiledFailures = 5;

// Regressions and new passes of `summary` against the failures of `previous` (null
// for the first run). A name failed before when some earlier result carries it,
// whatever that result's passed flag says.
void compare_with(TestSummary& summary, const TestSummary* previous, const std::vector<std::string>& passed) {
    // Holds views into the previous summary's names, which stay in the history while this runs.
    std::set<std::string_view, std::less<>> failed_before;
    if (previous)
        for (const TestResult& r : previous->failed_tests) failed_before.insert(r.name);
    std::set<std::string_view, std::less<>> listed;
    // listed drops repeats: previous failures {a} and current failures {a, b, b} give regressions
    // {b}. With no previous run, every failing name is a regression.
    for (const TestResult& r : summary.failed_tests)
        if (!failed_before.contains(r.name) && listed.insert(r.name).second) summary.regressions.push_back(r.name);
    // New passes are not deduplicated, and with no previous run there are none.
    for (const std::string& name : passed)
        if (failed_before.contains(name)) summary.new_passes.push_back(name);
}

CodeEntity failure_entity(const TestResult& result, bool regression) {
    const std::string checkpoint = std::to_string(result.checkpoint);
    // Importance is 0.9 for a regression and 0.7 otherwise. The message, already cut to 300
    // characters, is cut again to 200. Two failures of one name in one run share a key.
    CodeEntity e = mirror("test_fail:" + checkpoint + ":" + result.name, EntityKind::TestResult,
                          prefix(result.error_message, 200), regression ? 0.9 : 0.7);
    e.context = "Failed in checkpoint " + checkpoint;
    return e;
}

// ---- code structures ---------------------------------------------------------------

CodeEntity class_entity(const std::string& path, const ClassInfo& c) {
    std::string value = "class " + c.name + "(";
    // Bases are written as given and method names through quote, as in "class Foo(A, B):
    // methods=[...]"; importance is 0.8.
    append_joined(value, c.bases, ", ");
    value += "): methods=[";
    append_joined(value, c.methods, ", ", [](const std::string& m) { return quote(m); });
    value += "]";
    CodeEntity e = mirror("class:" + path + ":" + c.name, EntityKind::Class, std::move(value), 0.8);
    e.context = path;
    return e;
}

CodeEntity function_entity(const std::string& path, const FunctionInfo& f) {
    std::string value = "def " + f.name + "(";
    append_joined(value, f.args, ", ");
    value += ")";
    // Gives e.g. "def f(x, y) -> int"; the arrow appears only when a return type is known.
    // Importance is 0.75.
    if (f.returns) value += " -> " + *f.returns;
    CodeEntity e = mirror("func:" + path + ":" + f.name, EntityKind::Function, std::move(value), 0.75);
    e.context = path;
    return e;
}

}  // namespace

TestSummary record_test_results(LiteralCache& cache, std::int64_t checkpoint, const std::vector<std::string>& passed,
                                const std::vector<FailedTest>& failed, const TestGroups& groups) {
    TestSummary summary;
    summary.checkpoint = checkpoint;
    summary.failed_tests.reserve(failed.size());
    for (const FailedTest& f : failed) {
        const auto group = groups.find(f.name);
        summary.failed_tests.push_back(TestResult{
            .name = f.name,
            .error_message = prefix(f.message, 300),
            .group = group != groups.end() ? group->second : "core",
            .checkpoint = checkpoint,
            .passed = false,
        });
    }
    // Compared before the push, so back() is still the previous run; the first run compares
    // against nothing.
    compare_with(summary, cache.test_history.empty() ? nullptr : &cache.test_history.back(), passed);
    summary.failed = failed.size();
    summary.passed = passed.size();
    summary.total = saturating_add(summary.failed, summary.passed);
    // An empty run rates 0.0 instead of dividing by zero; 3 passed and 1 failed give 0.75.
    summary.pass_rate =
        summary.total == 0 ? 0.0 : static_cast<double>(summary.passed) / static_cast<double>(summary.total);
    cache.test_history.push_back(summary);

    // The first five in reported order, not ranked; the rest stay only in the summary.
    const std::size_t filed = std::min(summary.failed_tests.size(), kFiledFailures);
    for (std::size_t i = 0; i < filed; ++i) {
        const TestResult& r = summary.failed_tests[i];
        const bool regression =
            std::find(summary.regressions.begin(), summary.regressions.end(), r.name) != summary.regressions.end();
        store_entity(cache, failure_entity(r, regression));
    }
    return summary;
}

void record_error_pattern(LiteralCache& cache, std::string_view pattern, std::string_view example,
                          std::string_view fix, std::int64_t checkpoint) {
    if (auto known = cache.error_patterns.find(pattern); known != cache.error_patterns.end()) {
        ErrorPattern& p = known->second;
        saturating_increment(p.occurrences);
        p.last_seen_checkpoint = checkpoint;
        // An empty fix keeps the stored one; a known pattern's stored example is never replaced.
        if (!fix.empty()) p.fix = fix;
    } else {
        ErrorPattern p{
            .pattern = std::string(pattern),
            .example = prefix(example, 300),
            .fix = std::string(fix),
            .occurrences = 1,
            .last_seen_checkpoint = checkpoint,
        };
        cache.error_patterns.emplace(p.pattern, std::move(p));
    }
    // The entity shows this call's example and fix, not the stored ones.
    std::string value = prefix(example, 150);
    value += " \u2192 FIX: ";
    // With an empty fix, the value ends in " → FIX: " with nothing after it.
    value += fix;
    store_entity(cache,
                 mirror("error_pattern:" + std::string(pattern), EntityKind::ErrorPattern, std::move(value), 0.85));
}

void record_decision(LiteralCache& cache, std::string_view text, std::int64_t checkpoint) {
    cache.decisions.push_back(
        DecisionRecord{.text = std::string(text), .checkpoint = checkpoint, .timestamp = now_seconds()});
    // The key counts decisions, so a list shortened by clear or a load reuses keys.
    const std::string key = "decision:" + std::to_string(checkpoint) + ":" + std::to_string(cache.decisions.size());
    // e.g. the first decision at checkpoint 4, added to an empty list, files "decision:4:1"; the
    // entity keeps only 300 characters of the text.
    store_entity(cache, mirror(key, EntityKind::Decision, prefix(text, 300), 0.8));
}

void add_invariant(LiteralCache& cache, std::string_view description) {
    // A duplicate returns before anything changes, so it files no entity either.
    if (std::find(cache.invariants.begin(), cache.invariants.end(), description) != cache.invariants.end()) return;
    cache.invariants.emplace_back(description);
    // The key counts invariants, so after a removal it can replace an earlier one's entity.
    const std::string key = "invariant:" + std::to_string(cache.invariants.size());
    // Importance 1.0, the highest any record in this file uses.
    store_entity(cache, mirror(key, EntityKind::Invariant, std::string(description), 1.0));
}

bool remove_invariant(LiteralCache& cache, std::string_view description) {
    const auto it = std::find(cache.invariants.begin(), cache.invariants.end(), description);
    if (it == cache.invariants.end()) return false;
    cache.invariants.erase(it);
    return true;
}

void apply_code_structures(LiteralCache& cache, std::vector<FileStructure> structures, bool preserve) {
    auto file = [&](CodeEntity e) {
        // Only timestamp and access count are carried over; value and importance always come from
        // the new outline.
        if (preserve) {
            if (const CodeEntity* old = cache.entities.find(e.key)) {
                e.timestamp = old->timestamp;
                e.access_count = old->access_count;
            }
        }
        store_entity(cache, std::move(e));
    };
    for (const FileStructure& s : structures) {
        for (const ClassInfo& c : s.classes) file(class_entity(s.path, c));
        for (const FunctionInfo& f : s.functions)
            if (!f.is_method) file(function_entity(s.path, f));
    }
    // Entities are built from structures before it is moved away, which this order requires.
    restore_code_structures(cache, std::move(structures));
}

void restore_code_structures(LiteralCache& cache, std::vector<FileStructure> structures) {
    OrderedMap<FileStructure> map;
    for (FileStructure& s : structures) {
        // The path is copied first because insert_or_assign takes a view of the key and the value
        // by move. Moving s into the value would leave a view of s.path pointing at moved-from
        // text before the lookup.
        const std::string path = s.path;
        map.insert_or_assign(path, std::move(s));
    }
    // The whole map is replaced: a path missing from structures leaves the map, and a repeated
    // path keeps the first one's position with the last one's outline.
    cache.code_structures = std::move(map);
}

}  // namespace ombrix
