// Number and text formatting shared by messages, reprs and dict forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ombrix {

// The shortest decimal digits that read back as a finite double (the nearest such
// digits when there is a choice): value = d1.d2...dn x 10^exponent, no trailing
// zeros; zero is the one digit "0" with exponent 0. Messages and the JSON writer lay
// these digits out each in their own way.
struct ShortestDigits {
    char digits[17];
    int count = 0;
    int exponent = 0;
    bool negative = false;

    std::string_view view() const { return {digits, static_cast<std::size_t>(count)}; }
};
ShortestDigits shortest_digits(double finite);

// Appends the digits laid out without exponent, sign included ("-12.5", "100",
// "0.001"); returns whether a decimal point was written.
bool append_plain_digits(std::string& out, const ShortestDigits& d);

// The shortest round-trip digits laid out without exponent: "2", "0.5", "-0",
// "0.0000001", 1e23 as "1" and twenty-three zeros; "NaN", "inf", "-inf".
std::string format_float(double x);

// round(x * 10000) / 10000 with halves away from zero; non-finite values unchanged.
double round4(double x);

// The text with \" \\ \t \r \n \0 escaped, and every character that is a grapheme
// extender or not printable (Cc Cf Cs Co Cn Zl Zp, Zs but the space) written
// \u{hex}. Input is UTF-8; an invalid byte stands as U+FFFD. A message that ends
// with a caller's text writes it so: whole, and nothing in it cuts or garbles it.
std::string escape(std::string_view text);

// The escaped text between double quotes.
std::string quote(std::string_view text);

// The first fault of a byte string read as UTF-8: where its sequence starts and how
// many bytes of it are invalid (the maximal invalid prefix of that sequence), or
// length 0 when the bytes end inside a sequence that was valid so far.
struct Utf8Fault {
    std::size_t index = 0;
    std::size_t length = 0;

    // "invalid utf-8 sequence of {length} bytes from index {index}", or
    // "incomplete utf-8 byte sequence from index {index}".
    std::string describe() const;
};
std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes);

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t cp);

// The value of a hexadecimal digit of either case, or -1.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The position of `name` in `names` (exact, case-sensitive), or nothing.
std::optional<std::size_t> name_index(std::span<const char* const> names, std::string_view name);

// Count of Unicode scalar values in valid UTF-8.
std::size_t utf8_length(std::string_view text);

// The first `n` Unicode scalar values of valid UTF-8 (the whole text when shorter).
std::string_view utf8_prefix(std::string_view text, std::size_t n);

// Appends text_of(item) for each of `items`, with `separator` between them.
template <class Items, class TextOf = std::identity>
void append_joined(std::string& out, const Items& items, std::string_view separator, TextOf text_of = {}) {
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += separator;
        first = false;
        out += text_of(item);
    }
}

}  // namespace ombrix
