/*
 * Turns finite doubles into their shortest round-trip digits and lays them out without an
 * exponent, escapes text for messages, and checks byte strings against the UTF-8 rules.
 * shortest_digits feeds append_plain_digits, which format_float wraps with the non-finite cases.
 * escape and quote share append_escaped, which decodes with decode_utf8, classifies each character
 * with ICU and re-encodes the printable ones with append_utf8. utf8_length and utf8_prefix only
 * count lead bytes.
 */
#include "engine/common/text.hpp"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace ombrix {

ShortestDigits shortest_digits(double finite) {
    // Scientific notation without a precision gives the shortest round-trip digits:
    // "[-]d[.ddd]e(+|-)XX".
    char buf[32];
    // Shortest round-trip output has at most 17 significant digits, so even
    // "-d.dddddddddddddddde-308" fits in 32 bytes.
    const auto res = std::to_chars(buf, buf + sizeof buf, finite, std::chars_format::scientific);
    ShortestDigits out;
    const char* p = buf;
    if (*p == '-') {
        out.negative = true;
        ++p;
    }
    // The mantissa digits are copied without the point, so "1.2345e+03" gives "12345". Trailing
    // zeros are then stripped down to one digit, which leaves zero as the single "0".
    for (; p < res.ptr && *p != 'e'; ++p)
        if (*p != '.') out.digits[out.count++] = *p;
    while (out.count > 1 && out.digits[out.count - 1] == '0') --out.count;
    int exponent = 0;
    // p rests on the 'e'. std::from_chars accepts a leading '-' but not a '+', so a '+' is skipped
    // and a '-' is handed over: "e+03" reads 3 and "e-07" reads -7.
    std::from_chars(p + (p[1] == '+' ? 2 : 1), res.ptr, exponent);
    out.exponent = exponent;
    return out;
}

bool append_plain_digits(std::string& out, const ShortestDigits& d) {
    const std::string_view digits = d.view();
    const int n = d.count;
    const int e = d.exponent;
    if (d.negative) out += '-';
    // Every digit lies left of the point: "15" with exponent 3 gets e + 1 - n = 2 zeros and
    // becomes "1500", with no point.
    if (e >= n - 1) {
        out += digits;
        out.append(static_cast<std::size_t>(e + 1 - n), '0');
        return false;
    }
    // The first e + 1 digits form the integer part: "12345" with exponent 3 becomes "1234.5".
    if (e >= 0) {
        out += digits.substr(0, static_cast<std::size_t>(e + 1));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(e + 1));
    } else {
        // -e - 1 zeros follow "0.": "5" with exponent -3 becomes "0.005".
        out += "0.";
        out.append(static_cast<std::size_t>(-e - 1), '0');
        out += digits;
    }
    return true;
}

std::string format_float(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    std::string out;
    append_plain_digits(out, shortest_digits(x));
    return out;
}

double round4(double x) {
    if (!std::isfinite(x)) return x;
    return std::round(x * 10000.0) / 10000.0;
}

namespace {

// Decodes one scalar value at `i`; returns -1 for an invalid sequence (one byte eaten).
char32_t decode_utf8(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // cont(k) yields the six payload bits of byte i + k. It yields -1 when that byte is past the
    // end or does not have the form 10xxxxxx.
    auto cont = [&](std::size_t k) -> int {
        if (i + k >= s.size()) return -1;
        const auto b = static_cast<unsigned char>(s[i + k]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    if (b0 < 0x80) { ++i; return b0; }
    int len = 0;
    char32_t cp = 0;
    if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; }
    else { ++i; return 0xFFFFFFFF; }
    for (int k = 1; k < len; ++k) {
        const int c = cont(static_cast<std::size_t>(k));
        // On failure only the lead byte is consumed, and decoding resumes at the next byte: C3
        // followed by 'A' gives U+FFFD, then 'A'.
        if (c < 0) { ++i; return 0xFFFFFFFF; }
        cp = (cp << 6) | static_cast<char32_t>(c);
    }
    i += static_cast<std::size_t>(len);
    return cp;
}

bool needs_unicode_escape(char32_t cp) {
    const auto c = static_cast<UChar32>(cp);
    // Grapheme extenders such as combining marks are tested first because their category is often
    // a printable mark. Written raw, they would join the character before them.
    if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return true;
        case U_SPACE_SEPARATOR:
            return cp != U' ';
        default:
            return false;
    }
}

void append_escaped(std::string& out, std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = decode_utf8(text, i);
        if (cp == 0xFFFFFFFF) cp = 0xFFFD;
        switch (cp) {
            case U'"': out += "\\\""; continue;
            case U'\\': out += "\\\\"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\0': out += "\\0"; continue;
            default: break;
        }
        if (needs_unicode_escape(cp)) {
            char hex[16];
            auto res = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(cp), 16);
            out += "\\u{";
            out.append(hex, res.ptr);
            out += '}';
        } else {
            append_utf8(out, cp);
        }
    }
}

}  // namespace

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text);
    return out;
}

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    append_escaped(out, text);
    out += '"';
    return out;
}

std::string Utf8Fault::describe() const {
    if (length == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(index);
    return "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " + std::to_string(index);
}

namespace {

// The allowed range of a sequence's second byte, which depends on its first byte
// (no overlong forms, no surrogates, nothing above U+10FFFF); later bytes are
// 0x80..0xBF. Returns the sequence length, or 0 for a byte that cannot start one.
int utf8_sequence(unsigned char b0, unsigned char& lo, unsigned char& hi) {
    lo = 0x80;
    hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) return 2;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        // E0 needs A0 or above, which rules out overlong three-byte forms. ED stops at 9F, so
        // D800..DFFF cannot be encoded.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        // F0 needs 90 or above, which rules out overlong four-byte forms. F4 stops at 8F, so
        // nothing above U+10FFFF passes.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
        return 4;
    }
    return 0;
}

}  // namespace

std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // ASCII runs eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t word;
            // memcpy reads the eight bytes without needing alignment. The mask tests each byte's
            // high bit, so any byte of 0x80 or above ends the run and is examined alone below.
            std::memcpy(&word, s + i, 8);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        unsigned char lo, hi;
        const int len = utf8_sequence(s[i], lo, hi);
        if (len == 0) return Utf8Fault{i, 1};
        for (int k = 1; k < len; ++k) {
            // If the input runs out first, the fault gets length 0. A byte outside its range gives
            // length k, the number of valid bytes before it, so E2 82 41 is a fault of length 2.
            // Because bytes are checked in order, a sequence is reported incomplete only when
            // every byte present was valid.
            if (i + static_cast<std::size_t>(k) >= n) return Utf8Fault{i, 0};
            const unsigned char b = s[i + static_cast<std::size_t>(k)];
            if (b < lo || b > hi) return Utf8Fault{i, static_cast<std::size_t>(k)};
            lo = 0x80;
            hi = 0xBF;
        }
        i += static_cast<std::size_t>(len);
    }
    return std::nullopt;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::optional<std::size_t> name_index(std::span<const char* const> names, std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (name == names[i]) return i;
    return std::nullopt;
}

std::size_t utf8_length(std::string_view text) {
    std::size_t n = 0;
    // Counts each byte that is not of the form 10xxxxxx: "aé" is 61 C3 A9, which is two scalar
    // values.
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

std::string_view utf8_prefix(std::string_view text, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // At each lead byte, count holds the number of scalar values before it, so the cut falls
        // before the (n+1)th. With "aéb" and n = 2, 'b' at index 3 gives "aé"; n = 0 gives an
        // empty view.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == n) return text.substr(0, i);
            ++count;
        }
    }
    return text;
}

}  // namespace ombrix
