/*
 * Writes JSON values, meta maps and single numbers and strings as compact JSON text with no
 * whitespace, appending to a caller's string. append_json walks a tree recursively. It hands
 * strings to append_json_string and numbers to the append_json_number overloads. Object members
 * come out in the order the JsonValue stores them. A meta map is instead written with its keys
 * sorted by their bytes, not in the order they were set.
 */
#include "engine/common/json_writer.hpp"

#include "engine/common/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace ombrix {

namespace {

// Bytes that a string cannot hold as they are: the quotation mark, the backslash
// and the characters below U+0020.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

void append_escape(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\b': out += "\\b"; return;
        case '\t': out += "\\t"; return;
        case '\n': out += "\\n"; return;
        case '\f': out += "\\f"; return;
        case '\r': out += "\\r"; return;
        default: break;
    }
    const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    out.append(u, sizeof u);
}

template <class Int>
void append_integer(std::string& out, Int n) {
    // 24 bytes hold any 64-bit integer with its sign (at most 20 characters), so to_chars never
    // runs out of room here.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, res.ptr);
}

}  // namespace

void append_json_string(std::string& out, std::string_view utf8) {
    out += '"';
    // Unescaped bytes are copied in runs between escapes rather than one at a time. UTF-8
    // multibyte sequences pass through unchanged, because all their bytes are at least 0x80.
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (!needs_escape(c)) continue;
        out.append(utf8, run, i - run);
        append_escape(out, c);
        run = i + 1;
    }
    out.append(utf8, run, std::string_view::npos);
    out += '"';
}

void append_json_number(std::string& out, double x) {
    // NaN and the infinities have no JSON form, so they are written as null.
    if (!std::isfinite(x)) {
        out += "null";
        return;
    }
    const ShortestDigits d = shortest_digits(x);
    const int e = d.exponent;
    // Exponents from -5 to 15 are written in plain notation. When append_plain_digits returns
    // false, ".0" is appended so the text still carries a point.
    if (e >= -5 && e <= 15) {
        if (!append_plain_digits(out, d)) out += ".0";
        return;
    }
    // Otherwise the number takes scientific form: first digit, the rest after a point, then a
    // signed exponent. For example, digits 125 with exponent 20 give "1.25e+20", and a single
    // digit 5 with exponent -7 gives "5e-7".
    if (d.negative) out += '-';
    out += d.digits[0];
    if (d.count > 1) {
        out += '.';
        out += d.view().substr(1);
    }
    out += e > 0 ? "e+" : "e-";
    append_integer(out, e > 0 ? e : -e);
}

void append_json_number(std::string& out, std::uint64_t n) { append_integer(out, n); }

void append_json_number(std::string& out, std::int64_t n) { append_integer(out, n); }

void append_json(std::string& out, const JsonValue& value) {
    // Trees are at most kMaxJsonDepth deep, which bounds this recursion.
    switch (value.kind()) {
        case JsonValue::Kind::Null: out += "null"; return;
        case JsonValue::Kind::Bool: out += value.as_bool() ? "true" : "false"; return;
        case JsonValue::Kind::Unsigned: append_json_number(out, value.as_u64()); return;
        case JsonValue::Kind::Signed: append_json_number(out, value.as_i64()); return;
        case JsonValue::Kind::Float: append_json_number(out, value.as_double()); return;
        case JsonValue::Kind::String: append_json_string(out, value.as_string()); return;
        case JsonValue::Kind::Array: {
            out += '[';
            bool first = true;
            for (const JsonValue& item : value.as_array()) {
                if (!first) out += ',';
                first = false;
                append_json(out, item);
            }
            out += ']';
            return;
        }
        case JsonValue::Kind::Object: {
            out += '{';
            bool first = true;
            for (const JsonMember& m : value.as_object()) {
                if (!first) out += ',';
                first = false;
                append_json_string(out, m.key);
                out += ':';
                append_json(out, m.value);
            }
            out += '}';
            return;
        }
    }
}

std::string to_json_text(const JsonValue& value) {
    std::string out;
    append_json(out, value);
    return out;
}

std::string to_json_text(const MetaMap& meta) {
    // Only pointers to the members are sorted, so no keys or values are copied.
    std::vector<const JsonMember*> members;
    members.reserve(meta.size());
    for (const JsonMember& m : meta) members.push_back(&m);
    // Keys are unique, so the order is total.
    std::sort(members.begin(), members.end(), [](const JsonMember* a, const JsonMember* b) { return a->key < b->key; });
    std::string out = "{";
    for (const JsonMember* m : members) {
        // out holds just "{" until the first member is written, so a size above 1 means a comma
        // must come first.
        if (out.size() > 1) out += ',';
        append_json_string(out, m->key);
        out += ':';
        append_json(out, m->value);
    }
    out += '}';
    return out;
}

}  // namespace ombrix
