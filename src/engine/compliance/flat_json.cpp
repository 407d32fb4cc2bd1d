/*
 * Parses a JSON text in one forward pass over a string_view, with a single offset that every
 * reading step advances. document dispatches on the first character; object, array and items
 * recurse through value with a depth that grows by one per nesting level, and every failure throws
 * FlatJsonError naming the offset. Members are collected only for the top-level object, and list
 * texts only when the caller passes a destination. Nested containers are still fully parsed and
 * checked, keys included, but nothing from them is kept.
 */
#include "engine/compliance/flat_json.hpp"

#include "engine/common/json_reader.hpp"
#include "engine/common/text.hpp"

#include <charconv>
#include <set>

namespace ombrix {
namespace {

// i_ only moves forward over s_, so each Reader reads a single document.
class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    FlatJson document() {
        FlatJson out;
        skip_space();
        // Only a top-level object keeps its members; any other top-level value is read into a
        // local FlatValue and only its kind survives, so a top-level list's texts are dropped.
        if (peek() == '{') {
            out.kind = FlatValue::Kind::Object;
            object(1, &out.members);
        } else {
            FlatValue v;
            value(1, &v);
            out.kind = v.kind;
        }
        skip_space();
        // Trailing whitespace is allowed and anything else is refused; for `{} x` the object ends
        // at 2, whitespace is skipped to 3, and 3 differs from the size 4, so it fails at offset
        // 3.
        if (i_ != s_.size()) fail("unexpected characters after the value");
        return out;
    }

private:
    [[noreturn]] void fail(const char* what) const {
        throw FlatJsonError{std::string(what) + " at offset " + std::to_string(i_)};
    }

    // Returns '\0' past the end, so a caller that must tell a real NUL byte from the end also
    // tests at_end.
    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    bool at_end() const { return i_ >= s_.size(); }

    // Only the four JSON whitespace characters are skipped.
    void skip_space() {
        while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }

    void expect(char c, const char* what) {
        skip_space();
        if (peek() != c || at_end()) fail(what);
        ++i_;
    }

    // One value at `depth`; `out` (when given) receives its flattened form.
    void value(std::size_t depth, FlatValue* out) {
        skip_space();
        if (at_end()) fail("expected a value");
        FlatValue scratch;
        // Without a destination the value is still fully parsed and validated, into scratch.
        FlatValue& v = out ? *out : scratch;
        switch (s_[i_]) {
            // A nested object always gets a null member list, so its members are checked and
            // discarded.
            case '{': v.kind = FlatValue::Kind::Object; object(depth, nullptr); return;
            // A list keeps its texts only when the caller asked for the value.
            case '[': v.kind = FlatValue::Kind::Array; array(depth, out ? &v : nullptr); return;
            case '"': v.kind = FlatValue::Kind::String; v.text = string(); return;
            case 't': literal("true"); v.kind = FlatValue::Kind::Bool; return;
            case 'f': literal("false"); v.kind = FlatValue::Kind::Bool; return;
            case 'n': literal("null"); v.kind = FlatValue::Kind::Null; return;
            // Anything that begins no other value goes to number, which reports "expected a value"
            // when not even a digit or '-' starts it.
            default: number(v); return;
        }
    }

    void enter(std::size_t depth) {
        // Only containers call this, so depth counts containers: the top-level object is 1 and an
        // array opened at depth 33 fails, while a scalar at depth 33 is accepted.
        if (depth > kMaxFlatJsonDepth) fail("nesting deeper than 32 levels");
    }

    // The items of an object or list at `depth`, read by `item` one after another;
    // `close` is the closing bracket.
    template <class Item>
    void items(std::size_t depth, char close, const char* unterminated, const char* expected, Item item) {
        enter(depth);
        ++i_;  // the opening bracket
        skip_space();
        // An empty container closes at once; a ',' right before the close reaches item and fails
        // there ("expected a key" or "expected a value"), so trailing commas are refused.
        if (!at_end() && s_[i_] == close) {
            ++i_;
            return;
        }
        for (;;) {
            item();
            skip_space();
            if (at_end()) fail(unterminated);
            const char c = s_[i_++];
            if (c == close) return;
            if (c != ',') fail(expected);
        }
    }

    void object(std::size_t depth, std::vector<std::pair<std::string, FlatValue>>* members) {
        std::set<std::string> keys;
        items(depth, '}', "unterminated object", "expected ',' or '}'", [&] {
            skip_space();
            if (peek() != '"' || at_end()) fail("expected a key");
            std::string key = string();
            // The duplicate is caught before its value is read.
            if (!keys.insert(key).second) fail("duplicate key");
            expect(':', "expected ':'");
            if (!members) return value(depth + 1, nullptr);
            FlatValue v;
            value(depth + 1, &v);
            members->emplace_back(std::move(key), std::move(v));
        });
    }

    void array(std::size_t depth, FlatValue* out) {
        items(depth, ']', "unterminated list", "expected ',' or ']'", [&] {
            if (!out) return value(depth + 1, nullptr);
            FlatValue item;
            value(depth + 1, &item);
            // A non-text item clears strings_only, but texts seen before or after it still go into
            // strings; an empty list keeps strings_only true.
            if (item.kind == FlatValue::Kind::String)
                out->strings.push_back(std::move(item.text));
            else
                out->strings_only = false;
        });
    }

    void literal(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) fail("expected a value");
        i_ += word.size();
    }

    void digits() {
        const std::size_t start = i_;
        while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        if (i_ == start) fail("invalid number");
    }

    void number(FlatValue& v) {
        const std::size_t start = i_;
        if (peek() == '-') ++i_;
        // A leading zero takes no further digits, so in `01` the `1` is left to the caller, which
        // then fails on it.
        if (peek() == '0' && !at_end()) {
            ++i_;
        } else {
            // A '-' not followed by a digit reports an invalid number; with no sign, no value
            // began here.
            if (!(peek() >= '1' && peek() <= '9')) fail(start == i_ ? "expected a value" : "invalid number");
            digits();
        }
        bool integral = true;
        if (peek() == '.') {
            ++i_;
            digits();
            integral = false;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++i_;
            if (peek() == '+' || peek() == '-') ++i_;
            digits();
            integral = false;
        }
        v.kind = FlatValue::Kind::Number;
        // A fraction or exponent keeps Number, even for values like 1.0 or 1e2.
        if (!integral) return;
        std::int64_t n = 0;
        const auto res = std::from_chars(s_.data() + start, s_.data() + i_, n);
        // A whole number outside int64 makes from_chars fail and stays Number; `-0` becomes
        // Integer 0.
        if (res.ec == std::errc() && res.ptr == s_.data() + i_) {
            v.kind = FlatValue::Kind::Integer;
            v.integer = n;
        }
    }

    unsigned hex4() {
        // Makes sure four characters remain before reading them.
        if (s_.size() - i_ < 4) fail("invalid \\u escape");
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            const int d = hex_digit_value(s_[i_++]);
            if (d < 0) fail("invalid \\u escape");
            v = (v << 4) | static_cast<unsigned>(d);
        }
        return v;
    }

    std::string string() {
        ++i_;  // '"'
        std::string out;
        for (;;) {
            if (at_end()) fail("unterminated text");
            const char c = s_[i_];
            if (c == '"') {
                ++i_;
                return out;
            }
            // Bytes 0x80 and above are copied unchanged; the caller must have checked UTF-8.
            if (static_cast<unsigned char>(c) < 0x20) fail("control character in a text");
            if (c != '\\') {
                out += c;
                ++i_;
                continue;
            }
            ++i_;
            if (at_end()) fail("unterminated text");
            const char letter = s_[i_++];
            if (letter != 'u') {
                const char c = json_escape_char(letter);
                if (!c) fail("invalid escape");
                out += c;
                continue;
            }
            std::uint32_t cp = hex4();
            if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone surrogate in a \\u escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (s_.substr(i_, 2) != "\\u") fail("lone surrogate in a \\u escape");
                i_ += 2;
                const std::uint32_t low = hex4();
                if (low < 0xDC00 || low > 0xDFFF) fail("lone surrogate in a \\u escape");
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            append_utf8(out, cp);
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

// Linear scan returning the first match; a document from read_flat_json has at most one.
const FlatValue* FlatJson::find(std::string_view key) const {
    for (const auto& [k, v] : members)
        if (k == key) return &v;
    return nullptr;
}

bool valid_utf8(std::string_view text) { return !find_utf8_fault(text); }

FlatJson read_flat_json(std::string_view text) { return Reader(text).document(); }

const char* kind_name(FlatValue::Kind kind) {
    switch (kind) {
        case FlatValue::Kind::Null: return "null";
        case FlatValue::Kind::Bool: return "a boolean";
        case FlatValue::Kind::Integer: return "an integer";
        case FlatValue::Kind::Number: return "a number";
        case FlatValue::Kind::String: return "a text";
        case FlatValue::Kind::Array: return "a list";
        case FlatValue::Kind::Object: return "an object";
    }
    // Reached only for a value outside the enumerators.
    return "a value";
}

}  // namespace ombrix
