// The records of the literal cache's side collections: test summaries, error
// patterns, decisions and the code structure of source files. Their recording
// operations and dict forms build on these shapes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ombrix {

// One failed (or, read from a dict, possibly passed) test of a report.
struct TestResult {
    std::string name;
    std::string error_message;
    std::string group;
    std::int64_t checkpoint = 0;
    bool passed = false;
};

// One test report at a checkpoint, compared with the report before it.
struct TestSummary {
    std::vector<TestResult> failed_tests;
    std::vector<std::string> regressions;  // fail now, did not fail before
    std::vector<std::string> new_passes;   // pass now, failed before
    std::int64_t checkpoint = 0;
    std::uint64_t total = 0;
    std::uint64_t passed = 0;
    std::uint64_t failed = 0;
    double pass_rate = 0.0;
};

// A recurring error text, its first example, its known fix and how often it was seen.
struct ErrorPattern {
    std::string pattern;
    std::string example;
    std::string fix;
    std::uint64_t occurrences = 0;
    std::int64_t last_seen_checkpoint = 0;
};

// A design decision and when it was taken.
struct DecisionRecord {
    std::string text;
    std::int64_t checkpoint = 0;
    double timestamp = 0.0;
};

// One function of a source file's outline.
struct FunctionInfo {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> returns;
    bool is_method = false;
    std::vector<std::string> decorators;
    std::uint32_t lineno = 0;
};

// One class of a source file's outline.
struct ClassInfo {
    std::string name;
    std::vector<std::string> bases;
    std::vector<std::string> methods;
    std::vector<std::string> decorators;
    std::uint32_t lineno = 0;
};

// The outline of one source file.
struct FileStructure {
    std::string path;
    std::vector<std::string> imports;
    std::vector<std::string> globals;
    std::vector<FunctionInfo> functions;
    std::vector<ClassInfo> classes;
};

}  // namespace ombrix
