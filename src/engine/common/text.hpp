// Number and text formatting shared by messages, reprs and dict forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ombrix {

// Shortest round-trip digits in fixed notation: "2", "0.5", "-0", "NaN", "inf", "-inf".
std::string format_float(double x);

// round(x * 10000) / 10000 with halves away from zero; non-finite values unchanged.
double round4(double x);

// The text between double quotes: \" \\ \t \r \n \0 escaped, and every character that
// is a grapheme extender or not printable (Cc Cf Cs Co Cn Zl Zp, Zs but the space)
// written \u{hex}. Input is UTF-8; an invalid byte stands as U+FFFD.
std::string quote(std::string_view text);

// Count of Unicode scalar values in valid UTF-8.
std::size_t utf8_length(std::string_view text);

// The first `n` Unicode scalar values of valid UTF-8 (the whole text when shorter).
std::string_view utf8_prefix(std::string_view text, std::size_t n);

}  // namespace ombrix
