// Code entities: exact texts a coding agent keeps word for word, with the kind of
// each text and the numbers the literal cache ranks and evicts them by.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ombrix {

// The seventeen kinds of entity. The code is the position; only the name crosses
// into Python.
enum class EntityKind : std::uint8_t {
    Variable,
    Function,
    Class,
    Path,
    Error,
    Signature,
    Constant,
    Type,
    Import,
    TestResult,
    ErrorPattern,
    Decision,
    Invariant,
    Numeric,
    Date,
    Identifier,
    Other,
};

inline constexpr std::array<std::string_view, 17> kEntityKindNames = {
    "variable", "function", "class", "path", "error", "signature", "constant", "type", "import",
    "test_result", "error_pattern", "decision", "invariant", "numeric", "date", "identifier", "other",
};

std::string_view entity_kind_name(EntityKind kind);

// The kind whose name equals `name` byte for byte; any other text fails with
// ValueError "unknown EntityKind: " and the text in quoted form.
EntityKind parse_entity_kind(std::string_view name);

// One entity. No field is validated: any key, a NaN or negative importance or
// timestamp are kept as given.
struct CodeEntity {
    std::string key;
    EntityKind kind = EntityKind::Other;
    std::string value;
    std::string context;
    double timestamp = 0.0;  // seconds since the Unix epoch
    std::uint64_t access_count = 0;
    double importance = 1.0;
};

}  // namespace ombrix
