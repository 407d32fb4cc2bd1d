#include "engine/literal_cache/tokens.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <array>
#include <climits>
#include <cstdint>
#include <new>

namespace ombrix {

namespace {

// The ASCII separators: White_Space (tab to carriage return, space) and the 13 marks.
constexpr std::array<bool, 128> kAsciiSeparator = [] {
    std::array<bool, 128> t{};
    for (char c : std::string_view("\t\n\v\f\r .,:;()[]{}_/\\")) t[static_cast<unsigned char>(c)] = true;
    return t;
}();

bool is_ascii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

void append_ascii_lower(std::string& out, std::string_view text) {
    const std::size_t base = out.size();
    out.resize(base + text.size());
    char* dst = out.data() + base;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        dst[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
}

// The code point at `i` of valid UTF-8, advancing `i` past it.
UChar32 next_code_point(std::string_view text, std::size_t& i) {
    UChar32 c;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int64_t>(text.size());
    std::int64_t at = static_cast<std::int64_t>(i);
    U8_NEXT_OR_FFFD(s, at, length, c);
    i = static_cast<std::size_t>(at);
    return c;
}

bool is_white_space(UChar32 c) {
    return c < 0x80 ? c == ' ' || (c >= '\t' && c <= '\r') : u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0;
}

bool is_separator(UChar32 c) {
    return c < 0x80 ? kAsciiSeparator[static_cast<std::size_t>(c)] : u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0;
}

// The case map of the root locale, opened once (it is only read afterwards).
const UCaseMap* root_case_map() {
    static const UCaseMap* map = [] {
        UErrorCode status = U_ZERO_ERROR;
        UCaseMap* m = ucasemap_open("", 0, &status);
        if (U_FAILURE(status)) throw std::bad_alloc();
        return m;
    }();
    return map;
}

// ICU takes 32-bit lengths: longer runs are lowered in pieces cut at character
// boundaries (a capital sigma right at a cut then sees only its own piece).
constexpr std::size_t kMaxPiece = std::size_t{1} << 28;

void append_unicode_lower(std::string& out, std::string_view text) {
    while (!text.empty()) {
        std::size_t cut = text.size();
        if (cut > kMaxPiece) {
            cut = kMaxPiece;
            while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        }
        const std::string_view piece = text.substr(0, cut);
        const std::size_t base = out.size();
        // Lower-casing rarely grows a text; a second try gets the exact length.
        std::size_t room = piece.size() + 16;
        for (;;) {
            out.resize(base + room);
            UErrorCode status = U_ZERO_ERROR;
            const int32_t n = ucasemap_utf8ToLower(root_case_map(), out.data() + base, static_cast<int32_t>(room),
                                                   piece.data(), static_cast<int32_t>(piece.size()), &status);
            if (status == U_BUFFER_OVERFLOW_ERROR && static_cast<std::size_t>(n) > room) {
                room = static_cast<std::size_t>(n);
                continue;
            }
            if (U_FAILURE(status)) throw std::bad_alloc();
            out.resize(base + static_cast<std::size_t>(n));
            break;
        }
        text.remove_prefix(cut);
    }
}

// The full lower-case form of `text` in `out`. White_Space is neither cased nor
// case-ignorable, so no case context reaches across it: each run between white
// space is lowered on its own, and runs of ASCII need no tables at all.
void lower(std::string_view text, std::string& out) {
    out.clear();
    if (is_ascii(text)) {
        append_ascii_lower(out, text);
        return;
    }
    std::size_t i = 0, run = 0;
    auto flush = [&](std::size_t end) {
        const std::string_view part = text.substr(run, end - run);
        if (is_ascii(part))
            append_ascii_lower(out, part);
        else
            append_unicode_lower(out, part);
    };
    while (i < text.size()) {
        const std::size_t at = i;
        const UChar32 c = next_code_point(text, i);
        if (!is_white_space(c)) continue;
        flush(at);
        out.append(text.substr(at, i - at));
        run = i;
    }
    flush(text.size());
}

// Calls fn(token) for every non-empty piece of `s` (lower-cased) until fn returns true.
template <class F>
bool any_piece(std::string_view s, F& fn) {
    std::size_t start = 0, i = 0;
    while (i < s.size()) {
        const std::size_t at = i;
        const auto byte = static_cast<unsigned char>(s[i]);
        const bool separator = byte < 0x80 ? (++i, kAsciiSeparator[byte]) : is_separator(next_code_point(s, i));
        if (!separator) continue;
        if (at > start && fn(s.substr(start, at - start))) return true;
        start = i;
    }
    return s.size() > start && fn(s.substr(start));
}

// Calls fn(token) for every token of `text` until fn returns true. The lower-cased
// text goes to a buffer kept between calls, unless it grew large.
template <class F>
bool any_token(std::string_view text, F&& fn) {
    thread_local std::string lowered;
    lower(text, lowered);
    const bool found = any_piece(lowered, fn);
    if (lowered.capacity() > (std::size_t{1} << 16)) std::string().swap(lowered);
    return found;
}

}  // namespace

TokenSet tokenize_query(std::string_view text) {
    TokenSet tokens;
    any_token(text, [&](std::string_view token) {
        tokens.emplace(token);
        return false;
    });
    return tokens;
}

bool shares_token(const TokenSet& tokens, std::string_view text) {
    if (tokens.empty()) return false;
    return any_token(text, [&](std::string_view token) { return tokens.find(token) != tokens.end(); });
}

}  // namespace ombrix
