/*
 * Builds the hand-off Markdown from a cache it only reads. Sections come in a fixed order:
 * invariants, test status, known error patterns, architecture, then recent decisions. A Lines
 * object collects the text and counts bytes against the budget. The budget is tested before a
 * section or an item is added, never after, so the line that crosses it is kept and the text can
 * end past the budget. Lines are joined with line feeds, and each section header starts with its
 * own line feed, which leaves a blank line between sections.
 */
#include "engine/literal_cache/handoff.hpp"

#include "engine/common/numeric.hpp"
#include "engine/common/text.hpp"

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <string_view>
#include <vector>

namespace ombrix {

namespace {

// Caps on the items each section lists; the regression and failing-test headers still give the
// full count, as in "top 5 of 7".
constexpr std::size_t kRegressions = 5;
constexpr std::size_t kFailingTests = 5;
constexpr std::size_t kNewPasses = 3;
constexpr std::size_t kErrorPatterns = 3;
constexpr std::size_t kFunctionsPerFile = 8;
constexpr std::size_t kDecisions = 5;
// Counted in characters, not bytes, of a failure message.
constexpr std::size_t kMessageCharacters = 100;

// The text as a list of lines, and the budget gate: `used` is the sum of the lines'
// byte lengths (a line's own leading line feed counted, the joining ones not).
class Lines {
public:
    explicit Lines(std::uint64_t budget) : budget_(budget) {}

    void add(std::string line) {
        used_ += line.size();
        lines_.push_back(std::move(line));
    }
    // With a budget of 0 this is false from the start, so only the invariants get in. used_ leaves
    // out the joining line feeds: lines "a" and "b" count 2, though "a\nb" is 3 bytes.
    bool open() const { return used_ < budget_; }

    std::string join() const {
        std::string out;
        append_joined(out, lines_, "\n");
        return out;
    }

private:
    std::uint64_t budget_;
    std::uint64_t used_ = 0;
    std::vector<std::string> lines_;
};

// Checkpoint 7 gives "CP7", and -1 gives "CP-1".
std::string cp(std::int64_t checkpoint) { return "CP" + std::to_string(checkpoint); }

// Positions 0..n-1 ordered by `scores`, highest first, equal scores in their order,
// NaN last.
std::vector<std::size_t> ranked_positions(const std::vector<double>& scores) {
    std::vector<std::size_t> order(scores.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Stable, so scores {0.5, 0.9, 0.5} give {1, 0, 2}: the two 0.5s keep their order.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return descending_nan_last(scores[a], scores[b]); });
    return order;
}

// The retention score of the entity filed for test `name` of the summary at
// `checkpoint`, or 0.5 when none is stored under that key.
class TestScores {
public:
    TestScores(const LiteralCache& cache, std::int64_t checkpoint)
        : cache_(cache), score_(cache), prefix_("test_fail:" + std::to_string(checkpoint) + ":") {}

    double operator()(const std::string& name) const {
        const CodeEntity* e = cache_.entities.find(prefix_ + name);
        // Only a run's first five failures are filed. Later failures, and regressions not among
        // them, fall back to 0.5.
        return e ? score_(*e) : 0.5;
    }

private:
    const LiteralCache& cache_;
    RetentionScorer score_;
    std::string prefix_;
};

void add_test_status(Lines& lines, const LiteralCache& cache) {
    // The caller calls this only with a non-empty history; back() is the latest run, the one
    // reported.
    const TestSummary& s = cache.test_history.back();
    lines.add("\n### Test Status (" + cp(s.checkpoint) + ": " + format_percent(s.pass_rate) + "%, " +
              std::to_string(s.passed) + "/" + std::to_string(s.total) + ")");
    // The trend lists every run in the history, oldest first and uncapped, e.g. "CP1:80% →
    // CP2:90%".
    if (cache.test_history.size() >= 2) {
        std::string trend = "**Trend:** ";
        append_joined(trend, cache.test_history, " \u2192 ",
                      [](const TestSummary& t) { return cp(t.checkpoint) + ":" + format_percent(t.pass_rate) + "%"; });
        lines.add(std::move(trend));
    }

    const TestScores score(cache, s.checkpoint);
    // Each list is gated once, before its header; a list that starts adds all k of its items, even
    // past the budget.
    if (lines.open() && !s.regressions.empty()) {
        std::vector<double> scores;
        for (const std::string& name : s.regressions) scores.push_back(score(name));
        const auto order = ranked_positions(scores);
        const std::size_t k = std::min(order.size(), kRegressions);
        lines.add("**REGRESSIONS (top " + std::to_string(k) + " of " + std::to_string(order.size()) + "):**");
        for (std::size_t i = 0; i < k; ++i) lines.add("- " + s.regressions[order[i]]);
    }
    if (lines.open() && !s.failed_tests.empty()) {
        std::vector<double> scores;
        for (const TestResult& r : s.failed_tests) scores.push_back(score(r.name));
        const auto order = ranked_positions(scores);
        const std::size_t k = std::min(order.size(), kFailingTests);
        lines.add("**Failing tests (top " + std::to_string(k) + " of " + std::to_string(order.size()) + "):**");
        for (std::size_t i = 0; i < k; ++i) {
            const TestResult& r = s.failed_tests[order[i]];
            // An empty message shows as "no message"; a longer one is cut to its first 100
            // characters.
            const std::string_view message = r.error_message.empty()
                                                 ? std::string_view("no message")
                                                 : utf8_prefix(r.error_message, kMessageCharacters);
            lines.add("- `" + r.name + "`: " + std::string(message));
        }
    }
    // New passes are not ranked: the first three in recorded order, under a header with no count.
    if (lines.open() && !s.new_passes.empty()) {
        lines.add("**Newly passing:**");
        const std::size_t k = std::min(s.new_passes.size(), kNewPasses);
        for (std::size_t i = 0; i < k; ++i) lines.add("- " + s.new_passes[i]);
    }
}

void add_error_patterns(Lines& lines, const LiteralCache& cache) {
    std::vector<ErrorPattern> fixed;
    // Patterns without a fix are dropped before the cap is applied, so up to three fixed patterns
    // are listed, in the order sorted_error_patterns returns.
    for (ErrorPattern& p : sorted_error_patterns(cache))
        if (!p.fix.empty()) fixed.push_back(std::move(p));
    if (fixed.empty()) return;  // not even the header
    lines.add("\n### Known Error Patterns");
    // The budget is not checked inside this section: all k lines go in once the header does.
    const std::size_t k = std::min(fixed.size(), kErrorPatterns);
    for (std::size_t i = 0; i < k; ++i)
        lines.add("- `" + fixed[i].pattern + "` (x" + std::to_string(fixed[i].occurrences) + "): " + fixed[i].fix);
}

// "- {path}", then " | classes: ..." and " | functions: ..." when there are any.
std::string architecture_line(const FileStructure& s) {
    std::string line = "- " + s.path;
    if (!s.classes.empty()) {
        line += " | classes: ";
        append_joined(line, s.classes, ", ", [](const ClassInfo& c) -> const std::string& { return c.name; });
    }
    std::vector<std::string_view> functions;
    for (const FunctionInfo& f : s.functions)
        if (!f.is_method && functions.size() < kFunctionsPerFile) functions.push_back(f.name);
    if (!functions.empty()) {
        line += " | functions: ";
        append_joined(line, functions, ", ");
    }
    return line;
}

void add_architecture(Lines& lines, const LiteralCache& cache) {
    // The header goes in even when every file is skipped below.
    lines.add("\n### Architecture");
    std::vector<const FileStructure*> files;
    for (const auto& [path, s] : cache.code_structures) files.push_back(&s);
    // Sorted by path, so the output does not follow the map's insertion order.
    std::sort(files.begin(), files.end(),
              [](const FileStructure* a, const FileStructure* b) { return a->path < b->path; });
    for (const FileStructure* s : files) {
        if (!lines.open()) return;
        // functions counts methods too, so a file with no classes and three methods is listed with
        // only its path.
        if (s->classes.empty() && s->functions.size() <= 2) continue;
        lines.add(architecture_line(*s));
    }
}

void add_decisions(Lines& lines, const LiteralCache& cache) {
    lines.add("\n### Design Decisions");
    const auto& all = cache.decisions;
    // Starts at size - min(size, 5), which gives the last five, oldest first: with 8 decisions i
    // runs 3..7, and with 2 it runs 0..1.
    for (std::size_t i = all.size() - std::min(all.size(), kDecisions); i < all.size(); ++i) {
        if (!lines.open()) return;
        lines.add("- [" + cp(all[i].checkpoint) + "] " + all[i].text);
    }
}

}  // namespace

std::string format_percent(double rate) {
    // e.g. 0.125 gives 12.5, which is written "12".
    const double percent = rate * 100.0;
    char buf[400];  // a double's "%.0f" needs at most 310 characters
    const int n = std::snprintf(buf, sizeof buf, "%.0f", percent);
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string build_handoff_context(const LiteralCache& cache) {
    Lines lines(cache.context_budget);
    // The invariants always go in whole, whatever the budget.
    if (!cache.invariants.empty()) {
        lines.add("### INVARIANTS \u2014 Do NOT break these:");
        for (const std::string& invariant : cache.invariants) lines.add("- " + invariant);
    }
    // A section is skipped when its data is empty or the budget is already spent, so a long
    // earlier section crowds out the later ones.
    if (!cache.test_history.empty() && lines.open()) add_test_status(lines, cache);
    if (!cache.error_patterns.empty() && lines.open()) add_error_patterns(lines, cache);
    if (!cache.code_structures.empty() && lines.open()) add_architecture(lines, cache);
    if (!cache.decisions.empty() && lines.open()) add_decisions(lines, cache);
    return lines.join();
}

}  // namespace ombrix
