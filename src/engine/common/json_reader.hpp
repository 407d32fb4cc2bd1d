// The JSON reader for texts that come from outside (state-vector packets, and the
// meta maps and literal caches that snapshots carry as JSON text), with the cost
// pre-scan that bounds what reading such a text may build.
//
// read_json reads one JSON value, optionally surrounded by whitespace (space, tab,
// line feed, carriage return), into a JsonValue tree, or reports the first fault
// with its message and the place where reading stopped. It never recurses: nesting
// is kept on an explicit stack whose depth is checked before each array or object
// is opened, so a hostile text meets a clear error, never a stack overflow. Its
// arrays, objects and strings keep no spare capacity.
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

// An upper estimate, in bytes, of the memory that reading `text` as JSON builds (the
// interpreter's objects from json.loads, or a JsonValue tree): the pre-scan that
// decides whether a text is small enough to be read at all. One pass, no
// allocation, and a cost for any bytes at all: invalid or truncated text counts what
// it shows. The sum is held at the largest value instead of wrapping.
//
//   every value, object keys included      9 (its slot, with a share of the spare
//                                          room of the list it is in), plus
//   true, false, null                      32 (a JsonValue)
//   an array                               56
//   an object of M members                 64 + 32 x max(M, 4) (the smallest
//                                          table of a dict holds four)
//   a string of L raw bytes between its    49 + L when those bytes are all ASCII and
//   quotes (escapes count as written)      hold no \u escape, 80 + 4L otherwise
//   a number token of L bytes              32 + L
//
// Outside strings, a number token is a run of digits, signs, points and exponent
// letters that begins with a digit or '-', and a word is a run of ASCII letters; a
// word other than true, false and null costs as a number token (json.loads reads
// NaN and Infinity as numbers). A string that is never closed runs to the end of the
// text. The members of an object are the `:` met while it is the innermost open
// array or object (any closing bracket closes the innermost); a `:` anywhere else,
// or in an object nested deeper than kMaxJsonDepth, costs 32 of its own. Other bytes
// cost nothing.
std::uint64_t json_load_cost(std::string_view text) noexcept;

// The meta map that json.loads(text) followed by the meta conversion of the dict it
// gives would make (on a stack deep enough for json.loads), or nothing whenever this
// reader cannot promise that very result; the caller then takes that road itself,
// which makes the map or raises its own error. It never recurses, so a map within
// the limit comes back whatever the depth of the caller's stack.
//
// A map comes back only when `text` is valid UTF-8 holding one JSON object, with
// optional whitespace around it, nested at most kMaxMetaDepth deep, whose every
// number is finite and whose \u escapes pair their surrogates. Its values:
// - the map's entries in the order their keys first occur, each with its key's last
//   value; a nested object sorted by key, the last of repeated keys staying;
// - an integer within the signed 64-bit range stays an integer ("-0" is 0); any
//   other number is the nearest double, a zero of its sign when it underflows.
// So there is nothing for: a BOM, a NaN or Infinity literal, a number that rounds
// to infinity (1e400, or an integer of 310 digits) and a lone surrogate escape,
// even in a value that a repeated key replaces later (which json.loads would
// drop); nesting beyond kMaxMetaDepth (which the conversion refuses, unless a
// repeated key drops the deep value); and every text json.loads refuses.
// Throws only std::bad_alloc.
std::optional<MetaMap> read_meta_json(std::string_view text);

}  // namespace ombrix
