// The engine's error values. Engine code throws these; the binding layer's entry
// guard turns each into its Python exception, so no engine file knows Python.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace ombrix {

// The engine's one error type, with the five kinds the module maps to Python.
class EngineError {
public:
    enum class Kind { Configuration, Embedding, StateCorruption, DimensionMismatch, InvalidInput };

    static EngineError configuration(std::string text) { return {Kind::Configuration, std::move(text)}; }
    static EngineError embedding(std::string text) { return {Kind::Embedding, std::move(text)}; }
    static EngineError state_corruption(std::string text) { return {Kind::StateCorruption, std::move(text)}; }
    static EngineError invalid_input(std::string text) { return {Kind::InvalidInput, std::move(text)}; }
    static EngineError dimension_mismatch(const char* context, std::uint64_t expected, std::uint64_t got) {
        EngineError e{Kind::DimensionMismatch, context};
        e.expected_ = expected;
        e.got_ = got;
        return e;
    }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }  // the context for DimensionMismatch
    std::uint64_t expected() const { return expected_; }
    std::uint64_t got() const { return got_; }
    // The Python-level message of this error.
    std::string message() const;

private:
    EngineError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
    std::uint64_t expected_ = 0;
    std::uint64_t got_ = 0;
};

// A plain argument or range failure that maps to a built-in Python exception with
// exactly this message (no engine prefix).
struct Failure {
    enum class Kind { Value, Type, Key, Index, Overflow, Runtime };
    Kind kind;
    std::string message;

    static Failure value(std::string m) { return {Kind::Value, std::move(m)}; }
    static Failure type(std::string m) { return {Kind::Type, std::move(m)}; }
    static Failure key(std::string m) { return {Kind::Key, std::move(m)}; }
    static Failure index(std::string m) { return {Kind::Index, std::move(m)}; }
    static Failure overflow(std::string m) { return {Kind::Overflow, std::move(m)}; }
    static Failure runtime(std::string m) { return {Kind::Runtime, std::move(m)}; }
};

}  // namespace ombrix
