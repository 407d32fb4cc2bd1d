// A strict reader for the small JSON objects of a token's header and claims.
//
// It reads RFC 8259 JSON from valid UTF-8 and keeps only what a claims check needs:
// the top-level value's kind and, for an object, its members in order with their
// values flattened (a scalar, or a list whose texts are kept when every item is a
// text). Nested arrays and objects are checked and skipped. Duplicate keys at any
// depth, nesting deeper than kMaxFlatJsonDepth, lone surrogate escapes and
// anything after the value are refused, so no two readers can disagree on what a
// token says.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrix {

// The top-level value is depth 1.
inline constexpr std::size_t kMaxFlatJsonDepth = 32;

struct FlatValue {
    enum class Kind { Null, Bool, Integer, Number, String, Array, Object };
    Kind kind = Kind::Null;
    std::int64_t integer = 0;          // Integer: written without fraction or exponent, in range
    std::string text;                  // String
    std::vector<std::string> strings;  // Array: its items, when every item is a text
    bool strings_only = true;          // Array: whether every item is a text
};

struct FlatJson {
    FlatValue::Kind kind = FlatValue::Kind::Null;            // the top-level value's kind
    std::vector<std::pair<std::string, FlatValue>> members;  // Object only, in order

    const FlatValue* find(std::string_view key) const;
};

// A description of what is wrong with the text, without quoting it.
struct FlatJsonError {
    std::string description;
};

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool valid_utf8(std::string_view text);

// Reads `text`, which must be valid UTF-8; throws FlatJsonError.
FlatJson read_flat_json(std::string_view text);

// "null", "a boolean", "an integer", "a number", "a text", "a list", "an object".
const char* kind_name(FlatValue::Kind kind);

}  // namespace ombrix
