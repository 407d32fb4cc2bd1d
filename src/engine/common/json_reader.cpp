#include "engine/common/json_reader.hpp"

#include "engine/common/numeric.hpp"
#include "engine/common/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

namespace ombrix {

namespace {

constexpr std::array<const char*, 19> kMessages = {
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "EOF while parsing a value",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "invalid escape",
    "invalid number",
    "number out of range",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "key must be a string",
    "lone leading surrogate in hex escape",
    "trailing comma",
    "trailing characters",
    "unexpected end of hex escape",
    "recursion limit exceeded",
};
static_assert(kMessages.size() == static_cast<std::size_t>(JsonFault::RecursionLimitExceeded) + 1);

// Thrown inside the reader only: the fault and the number of bytes read before
// the place where reading stopped.
struct Stop {
    JsonFault fault;
    std::size_t at;
};

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes that end a plain run inside a string: the quotation mark, the backslash
// and the control characters.
constexpr std::array<bool, 256> kStringStops = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
    t['"'] = t['\\'] = true;
    return t;
}();

// What a reader makes of the values it reads.
struct ReadRules {
    std::size_t max_depth;
    // Integers stay integers only within the signed 64-bit range, as a meta map
    // keeps them ("-0" is 0); otherwise every integer that fits 64 bits does, and
    // "-0" is -0.0.
    bool signed_integers = false;
    // When set, the members of a top-level object land here in text order, repeats
    // included, and the value read is null.
    JsonValue::Object* top_members = nullptr;
};

class Reader {
public:
    Reader(std::string_view text, ReadRules rules) : s_(text.data()), n_(text.size()), rules_(rules) {
        rules_.max_depth = std::min(rules_.max_depth, kMaxJsonDepth);
    }

    JsonValue read();

private:
    struct Frame {
        bool object;
        JsonValue::Array items;
        JsonValue::Object members;
        std::string key;  // of the member being read
    };

    bool at_end() const { return i_ >= n_; }
    char peek() const { return s_[i_]; }
    void skip_whitespace() {
        while (i_ < n_ && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
    }

    // A fault at the character at offset i (placed just after it), at the end of the
    // text, or after the first `at` bytes.
    [[noreturn]] void fail_at_char(JsonFault f, std::size_t i) const { throw Stop{f, std::min(n_, i + 1)}; }
    [[noreturn]] void fail_at_end(JsonFault f) const { throw Stop{f, n_}; }
    [[noreturn]] static void fail_after(JsonFault f, std::size_t at) { throw Stop{f, at}; }

    void open(std::vector<Frame>& stack, bool object);
    JsonValue close(std::vector<Frame>& stack) const;
    void read_key(Frame& frame);
    void read_word(const char* word);
    std::string read_string();
    void read_unicode_escape(std::string& out);
    std::uint32_t read_hex4();
    JsonValue read_number();
    std::optional<JsonValue> integer_value(bool negative, std::size_t int_start, std::size_t int_end) const;
    double to_double(std::size_t start, std::size_t end, bool negative, std::size_t int_start, std::size_t int_end,
                     std::size_t exp_start) const;

    const char* s_;
    std::size_t n_;
    std::size_t i_ = 0;
    ReadRules rules_;
};

JsonValue Reader::read() {
    std::vector<Frame> stack;
    JsonValue done;
    for (;;) {
        // One value, or the opening of an array or object.
        skip_whitespace();
        if (at_end()) fail_at_end(JsonFault::EofWhileParsingValue);
        const char c = peek();
        if (c == '[' || c == '{') {
            open(stack, c == '{');
            Frame& frame = stack.back();
            skip_whitespace();
            if (at_end()) fail_at_end(frame.object ? JsonFault::EofWhileParsingObject : JsonFault::EofWhileParsingList);
            if (peek() != (frame.object ? '}' : ']')) {
                if (frame.object) read_key(frame);
                continue;  // the first element or member value
            }
            ++i_;
            done = close(stack);
        } else if (c == '"') {
            ++i_;
            done = JsonValue::string(read_string());
        } else if (c == 't') {
            read_word("true");
            done = JsonValue::boolean(true);
        } else if (c == 'f') {
            read_word("false");
            done = JsonValue::boolean(false);
        } else if (c == 'n') {
            read_word("null");
            done = JsonValue();
        } else if (c == '-' || is_digit(c)) {
            done = read_number();
        } else {
            fail_at_char(JsonFault::ExpectedValue, i_);
        }

        // `done` is complete: place it, closing the containers it completes, until
        // another value is due.
        for (;;) {
            if (stack.empty()) {
                skip_whitespace();
                if (!at_end()) fail_at_char(JsonFault::TrailingCharacters, i_);
                return done;
            }
            Frame& frame = stack.back();
            if (frame.object)
                frame.members.push_back({std::move(frame.key), std::move(done)});
            else
                frame.items.push_back(std::move(done));
            const char closing = frame.object ? '}' : ']';
            skip_whitespace();
            if (at_end()) fail_at_end(frame.object ? JsonFault::EofWhileParsingObject : JsonFault::EofWhileParsingList);
            if (peek() == closing) {
                ++i_;
                done = close(stack);
                continue;
            }
            if (peek() != ',')
                fail_at_char(frame.object ? JsonFault::ExpectedObjectCommaOrEnd : JsonFault::ExpectedListCommaOrEnd, i_);
            ++i_;
            skip_whitespace();
            if (at_end()) fail_at_end(JsonFault::EofWhileParsingValue);
            if (peek() == closing) fail_at_char(JsonFault::TrailingComma, i_);
            if (frame.object) read_key(frame);
            break;
        }
    }
}

void Reader::open(std::vector<Frame>& stack, bool object) {
    // Checked before the container is entered: the limit is never passed.
    if (stack.size() >= rules_.max_depth) fail_at_char(JsonFault::RecursionLimitExceeded, i_);
    ++i_;
    stack.push_back(Frame{object, {}, {}, {}});
}

// The value of the innermost container, whose closing bracket has been read.
JsonValue Reader::close(std::vector<Frame>& stack) const {
    Frame& frame = stack.back();
    JsonValue done;
    if (!frame.object) {
        frame.items.shrink_to_fit();
        done = JsonValue::array(std::move(frame.items));
    } else if (stack.size() == 1 && rules_.top_members) {
        frame.members.shrink_to_fit();
        *rules_.top_members = std::move(frame.members);
    } else {
        done = JsonValue::object(std::move(frame.members));
    }
    stack.pop_back();
    return done;
}

// A member's key and its colon; the reader stands on the key's first character.
void Reader::read_key(Frame& frame) {
    if (peek() != '"') fail_at_char(JsonFault::KeyMustBeAString, i_);
    ++i_;
    frame.key = read_string();
    skip_whitespace();
    if (at_end()) fail_at_end(JsonFault::EofWhileParsingObject);
    if (peek() != ':') fail_at_char(JsonFault::ExpectedColon, i_);
    ++i_;
}

// true, false or null; the reader stands on its first letter.
void Reader::read_word(const char* word) {
    ++i_;
    for (const char* w = word + 1; *w; ++w) {
        if (at_end()) fail_at_end(JsonFault::EofWhileParsingValue);
        if (peek() != *w) fail_at_char(JsonFault::ExpectedIdent, i_);
        ++i_;
    }
}

// The rest of a string after its opening quotation mark.
std::string Reader::read_string() {
    std::string out;
    std::size_t run = i_;
    for (;;) {
        while (i_ < n_ && !kStringStops[static_cast<unsigned char>(s_[i_])]) ++i_;
        if (at_end()) fail_at_end(JsonFault::EofWhileParsingString);
        const char c = peek();
        if (c == '"') {
            out.append(s_ + run, i_ - run);
            ++i_;
            out.shrink_to_fit();  // appending leaves room to grow
            return out;
        }
        if (c != '\\') fail_at_char(JsonFault::ControlCharacterInString, i_);
        out.append(s_ + run, i_ - run);
        ++i_;
        if (at_end()) fail_at_end(JsonFault::EofWhileParsingString);
        const char letter = s_[i_++];
        if (letter == 'u')
            read_unicode_escape(out);
        else if (const char c = json_escape_char(letter))
            out += c;
        else
            fail_after(JsonFault::InvalidEscape, i_);
        run = i_;
    }
}

// Four hex digits; all four are read before a bad one is reported.
std::uint32_t Reader::read_hex4() {
    if (n_ - i_ < 4) fail_at_end(JsonFault::EofWhileParsingString);
    std::uint32_t v = 0;
    bool ok = true;
    for (std::size_t k = 0; k < 4; ++k) {
        const int d = hex_digit_value(s_[i_ + k]);
        ok = ok && d >= 0;
        v = v * 16 + static_cast<std::uint32_t>(d < 0 ? 0 : d);
    }
    i_ += 4;
    if (!ok) fail_after(JsonFault::InvalidEscape, i_);
    return v;
}

// After "\u": one scalar value, a surrogate pair being two escapes.
void Reader::read_unicode_escape(std::string& out) {
    std::uint32_t cp = read_hex4();
    if (cp >= 0xDC00 && cp <= 0xDFFF) fail_after(JsonFault::LoneLeadingSurrogate, i_);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (at_end()) fail_at_end(JsonFault::EofWhileParsingString);
        if (peek() != '\\') fail_at_char(JsonFault::UnexpectedEndOfHexEscape, i_);
        ++i_;
        if (at_end()) fail_at_end(JsonFault::EofWhileParsingString);
        if (peek() != 'u') fail_at_char(JsonFault::UnexpectedEndOfHexEscape, i_);
        ++i_;
        const std::uint32_t low = read_hex4();
        if (low < 0xDC00 || low > 0xDFFF) fail_after(JsonFault::LoneLeadingSurrogate, i_);
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, static_cast<char32_t>(cp));
}

JsonValue Reader::read_number() {
    const std::size_t start = i_;
    const bool negative = peek() == '-';
    if (negative) {
        ++i_;
        if (at_end()) fail_at_end(JsonFault::EofWhileParsingValue);
    }
    const std::size_t int_start = i_;
    if (peek() == '0') {
        ++i_;
        if (!at_end() && is_digit(peek())) fail_at_char(JsonFault::InvalidNumber, i_);
    } else if (is_digit(peek())) {
        while (!at_end() && is_digit(peek())) ++i_;
    } else {
        fail_at_char(JsonFault::InvalidNumber, i_);
    }
    const std::size_t int_end = i_;
    bool integer = true;
    if (!at_end() && peek() == '.') {
        integer = false;
        ++i_;
        if (at_end()) fail_at_end(JsonFault::EofWhileParsingValue);
        if (!is_digit(peek())) fail_at_char(JsonFault::InvalidNumber, i_);
        while (!at_end() && is_digit(peek())) ++i_;
    }
    std::size_t exp_start = i_;  // the exponent's sign or first digit, if any
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
        integer = false;
        ++i_;
        exp_start = i_;
        if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
        if (at_end()) fail_at_end(JsonFault::EofWhileParsingValue);
        if (!is_digit(peek())) fail_at_char(JsonFault::InvalidNumber, i_);
        while (!at_end() && is_digit(peek())) ++i_;
    }
    if (integer) {
        if (std::optional<JsonValue> v = integer_value(negative, int_start, int_end)) return std::move(*v);
    }
    return JsonValue::from_double(to_double(start, i_, negative, int_start, int_end, exp_start));
}

// The integer whose digits are [int_start, int_end), or nothing when the rules make
// it a double.
std::optional<JsonValue> Reader::integer_value(bool negative, std::size_t int_start, std::size_t int_end) const {
    constexpr std::uint64_t kSignedLimit = std::uint64_t{1} << 63;
    std::uint64_t magnitude = 0;
    if (std::from_chars(s_ + int_start, s_ + int_end, magnitude).ec != std::errc{}) return std::nullopt;
    if (!negative) {
        if (rules_.signed_integers && magnitude >= kSignedLimit) return std::nullopt;
        return JsonValue::from_u64(magnitude);
    }
    if (magnitude > kSignedLimit) return std::nullopt;
    if (magnitude == 0 && !rules_.signed_integers) return JsonValue::from_double(-0.0);
    return JsonValue::from_i64(static_cast<std::int64_t>(0 - magnitude));
}

// The nearest double of the number text [start, end). A magnitude that rounds above
// the largest double is out of range; one that rounds below the smallest is zero.
double Reader::to_double(std::size_t start, std::size_t end, bool negative, std::size_t int_start, std::size_t int_end,
                         std::size_t exp_start) const {
    double v = 0.0;
    const auto res = std::from_chars(s_ + start, s_ + end, v);
    if (res.ec == std::errc{}) return v;
    // Out of range either way: the decimal exponent of the first non-zero digit
    // tells which. Integer digits other than a lone 0 begin with a non-zero digit.
    std::int64_t exponent = 0;
    if (exp_start < end) {
        const bool minus = s_[exp_start] == '-';
        for (std::size_t k = exp_start + (s_[exp_start] == '+' || minus ? 1 : 0); k < end; ++k)
            exponent = std::min<std::int64_t>(exponent * 10 + (s_[k] - '0'), std::int64_t{1} << 40);
        if (minus) exponent = -exponent;
    }
    std::int64_t lead = static_cast<std::int64_t>(int_end - int_start) - 1;
    if (s_[int_start] == '0') {
        lead = -1;
        for (std::size_t k = int_end + 1; k < end && s_[k] == '0'; ++k) --lead;
    }
    if (lead + exponent > 0) fail_after(JsonFault::NumberOutOfRange, end);
    return negative ? -0.0 : 0.0;
}

// The cost model of json_load_cost, in bytes.
constexpr std::uint64_t kSlotCost = 9;  // a pointer, and a share of a list's spare room
constexpr std::uint64_t kLiteralCost = 32;
constexpr std::uint64_t kArrayCost = 56;
constexpr std::uint64_t kObjectCost = 64;
constexpr std::uint64_t kMemberCost = 32;
constexpr std::uint64_t kObjectTableMembers = 4;  // what the smallest table holds
constexpr std::uint64_t kAsciiStringCost = 49;
constexpr std::uint64_t kWideStringCost = 80;
constexpr std::uint64_t kWideStringByteCost = 4;
constexpr std::uint64_t kNumberCost = 32;

constexpr bool is_number_byte(char c) { return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }
constexpr bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The end of the run of bytes from `i` on that `in_run` accepts.
template <class InRun>
std::size_t run_end(std::string_view text, std::size_t i, InRun in_run) {
    while (i < text.size() && in_run(text[i])) ++i;
    return i;
}

// A string's raw bytes: where they end (at its closing quote, or at the end of the
// text) and whether they are all ASCII with no \u escape among them.
struct RawString {
    std::size_t end;
    bool narrow;
};

// The raw bytes of the string whose opening quote is just before `i`.
RawString raw_string(std::string_view text, std::size_t i) {
    bool narrow = true;
    bool escaped = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"' && !escaped) break;
        narrow = narrow && static_cast<unsigned char>(c) < 0x80 && !(escaped && c == 'u');
        escaped = c == '\\' && !escaped;
    }
    return {i, narrow};
}

// The cost of the string, number or word that starts at `i`, and where it ends;
// any other byte costs nothing.
std::pair<std::uint64_t, std::size_t> scalar_cost(std::string_view text, std::size_t i) {
    const char c = text[i];
    if (c == '"') {
        const RawString raw = raw_string(text, i + 1);
        const std::uint64_t length = raw.end - i - 1;
        const std::uint64_t own = raw.narrow ? saturating_add(kAsciiStringCost, length)
                                             : saturating_add(kWideStringCost, saturating_mul(kWideStringByteCost, length));
        return {saturating_add(kSlotCost, own), std::min(raw.end + 1, text.size())};
    }
    if (c == '-' || is_digit(c)) {
        const std::size_t end = run_end(text, i, is_number_byte);
        return {saturating_add(kSlotCost + kNumberCost, end - i), end};
    }
    if (is_letter(c)) {
        const std::size_t end = run_end(text, i, is_letter);
        const std::string_view word = text.substr(i, end - i);
        const bool literal = word == "true" || word == "false" || word == "null";
        return {literal ? kSlotCost + kLiteralCost : saturating_add(kSlotCost + kNumberCost, word.size()), end};
    }
    return {0, i + 1};
}

// The containers open at the scan's place, on a fixed stack as deep as a reader
// goes: each object's members so far (up to what its smallest table holds), so that
// an object pays for that table when it opens and for each further member at its
// `:`. Deeper than the stack reaches, every `:` pays, which can only count more.
class OpenContainers {
public:
    void open_array() { push(kArray); }
    void open_object() { push(0); }
    void close() { depth_ -= depth_ > 0 ? 1 : 0; }

    // The cost of a `:`: nothing while the innermost object's table has room.
    std::uint64_t member() {
        if (depth_ == 0 || depth_ > open_.size()) return kMemberCost;
        std::uint8_t& members = open_[depth_ - 1];
        if (members == kArray || members >= kObjectTableMembers) return kMemberCost;
        ++members;
        return 0;
    }

private:
    static constexpr std::uint8_t kArray = 0xFF;

    void push(std::uint8_t entry) {
        if (depth_ < open_.size()) open_[depth_] = entry;
        ++depth_;  // at most one per byte of the text
    }

    std::array<std::uint8_t, kMaxJsonDepth> open_{};
    std::size_t depth_ = 0;
};

}  // namespace

const char* json_fault_message(JsonFault fault) { return kMessages[static_cast<std::size_t>(fault)]; }

std::string JsonReadError::describe() const {
    return std::string(json_fault_message(fault)) + " at line " + std::to_string(line) + " column " +
           std::to_string(column);
}

JsonDocument read_json(std::string_view text, std::size_t max_depth) {
    Reader reader(text, {max_depth});
    try {
        return {reader.read(), std::nullopt};
    } catch (const Stop& stop) {
        JsonReadError error{stop.fault};
        std::size_t line_start = 0;
        for (std::size_t k = 0; k < stop.at; ++k) {
            if (text[k] == '\n') {
                ++error.line;
                line_start = k + 1;
            }
        }
        error.column = stop.at - line_start;
        return {JsonValue(), error};
    }
}

std::uint64_t json_load_cost(std::string_view text) noexcept {
    std::uint64_t total = 0;
    OpenContainers open;
    for (std::size_t i = 0; i < text.size();) {
        std::uint64_t cost = 0;
        std::size_t end = i + 1;
        switch (text[i]) {
            case '[':
                open.open_array();
                cost = kSlotCost + kArrayCost;
                break;
            case '{':
                open.open_object();
                cost = kSlotCost + kObjectCost + kObjectTableMembers * kMemberCost;
                break;
            case ']':
            case '}':
                open.close();
                break;
            case ':':
                cost = open.member();
                break;
            default:
                std::tie(cost, end) = scalar_cost(text, i);
        }
        total = saturating_add(total, cost);
        i = end;
    }
    return total;
}

std::optional<MetaMap> read_meta_json(std::string_view text) {
    // Only an object reads as a map, so nothing else (a BOM neither) may come first;
    // and json.loads is only ever given UTF-8.
    const std::size_t first = text.find_first_not_of(" \t\n\r");
    if (first == std::string_view::npos || text[first] != '{' || find_utf8_fault(text)) return std::nullopt;
    JsonValue::Object members;
    Reader reader(text, {kMaxMetaDepth, true, &members});
    try {
        reader.read();
    } catch (const Stop&) {
        return std::nullopt;
    }
    return MetaMap(std::move(members));
}

}  // namespace ombrix
