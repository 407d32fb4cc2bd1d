// The JSON reader for texts that come from outside (state-vector packets).
//
// It reads one JSON value, optionally surrounded by whitespace (space, tab, line
// feed, carriage return), into a JsonValue tree, or reports the first fault with
// its message and the place where reading stopped. It never recurses: nesting is
// kept on an explicit stack whose depth is checked before each array or object is
// opened, so a hostile text meets a clear error, never a stack overflow.
//
// Values as they are read:
// - an object keeps the last of repeated keys (JsonValue sorts its members);
// - an integer becomes the unsigned kind when it is non-negative and fits 64 bits,
//   the signed kind when it is negative and fits; "-0" becomes the double -0.0
//   (an integer cannot carry the sign), and an integer beyond 64 bits becomes the
//   nearest double;
// - any other number becomes the nearest double; one whose magnitude rounds above
//   the largest finite double fails with "number out of range", one that rounds
//   below the smallest becomes a zero of its sign.
//
// Places are "line L column C": L counts from 1, C is the number of bytes of that
// line before the place. A fault found at a character places it just after that
// character (a text "x" fails at column 1); a fault at the end of the text places
// it at the end.
#pragma once

#include "engine/common/json_value.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix {

enum class JsonFault : std::uint8_t {
    EofWhileParsingList,
    EofWhileParsingObject,
    EofWhileParsingString,
    EofWhileParsingValue,
    ExpectedColon,
    ExpectedListCommaOrEnd,
    ExpectedObjectCommaOrEnd,
    ExpectedIdent,
    ExpectedValue,
    InvalidEscape,
    InvalidNumber,
    NumberOutOfRange,
    ControlCharacterInString,
    KeyMustBeAString,
    LoneLeadingSurrogate,
    TrailingComma,
    TrailingCharacters,
    UnexpectedEndOfHexEscape,
    RecursionLimitExceeded,
};

// The fault's message, e.g. "expected `,` or `]`".
const char* json_fault_message(JsonFault fault);

struct JsonReadError {
    JsonFault fault;
    std::size_t line = 1;
    std::size_t column = 0;

    // "<message> at line L column C"
    std::string describe() const;
};

struct JsonDocument {
    JsonValue value;                     // null when reading failed
    std::optional<JsonReadError> error;  // the first fault, if any
};

// The character that a one-letter string escape stands for (\" \\ \/ \b \f \n \r
// \t), or 0 for any other letter (\u takes digits and is not one of these).
constexpr char json_escape_char(char letter) {
    switch (letter) {
        case '"': return '"';
        case '\\': return '\\';
        case '/': return '/';
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return 0;
    }
}

// Reads `text`, which must be valid UTF-8 (check it with find_utf8_fault first).
// At most `max_depth` arrays and objects may be open at once (capped at
// kMaxJsonDepth); opening one more fails with "recursion limit exceeded".
JsonDocument read_json(std::string_view text, std::size_t max_depth);

}  // namespace ombrix
