// Native checks of the JSON writer and reader, the load cost pre-scan, and the number
// and UTF-8 helpers beneath them. The packet tests reach the same code through
// Python; these pin what Python cannot see: value kinds, meta maps, nesting limits
// and tree shapes.
#include "check.hpp"
#include "fault_alloc.hpp"
#include "engine/common/json_reader.hpp"
#include "engine/common/json_writer.hpp"
#include "engine/common/text.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

using native::expect;
using ombrix::JsonValue;

// Renders x exactly as the JSON writer would, into a fresh string, so that cases can compare whole
// texts.
std::string number_text(double x) {
    std::string out;
    ombrix::append_json_number(out, x);
    return out;
}

void test_float_texts() {
    struct Case {
        double x;
        const char* json;
        const char* message;
    };
    // Each case pins two renderings of one double: the JSON text and the message text from
    // format_float. A null message skips the message check. For 1e16 the JSON form switches to an
    // exponent while the message form writes all 17 digits.
    const Case cases[] = {
        {0.0, "0.0", "0"},
        {-0.0, "-0.0", "-0"},
        {1.0, "1.0", "1"},
        {12.34, "12.34", "12.34"},
        {1e15, "1000000000000000.0", "1000000000000000"},
        {1e16, "1e+16", "10000000000000000"},
        {1.5e16, "1.5e+16", "15000000000000000"},
        {0.00001, "0.00001", "0.00001"},
        {1e-6, "1e-6", "0.000001"},
        {1.5e-7, "1.5e-7", "0.00000015"},
        {5e-324, "5e-324", nullptr},
        {-2.5e-5, "-0.000025", "-0.000025"},
        {1765612345.5, "1765612345.5", "1765612345.5"},
        {1e23, "1e+23", "100000000000000000000000"},
        {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308", nullptr},
    };
    bool json_ok = true, message_ok = true;
    // Every case is checked before either expect runs, and each mismatch is printed with %.17g, so
    // one failing run lists all the wrong texts at once.
    for (const Case& c : cases) {
        if (number_text(c.x) != c.json) {
            json_ok = false;
            std::printf("  json text of %.17g: %s\n", c.x, number_text(c.x).c_str());
        }
        if (c.message && ombrix::format_float(c.x) != c.message) {
            message_ok = false;
            std::printf("  message text of %.17g: %s\n", c.x, ombrix::format_float(c.x).c_str());
        }
    }
    expect(json_ok, "JSON float texts: shortest digits, exponent outside -5..15");
    expect(message_ok, "message float texts: shortest digits without exponent");
    expect(ombrix::format_float(1e300) == "1" + std::string(300, '0'), "1e300 in a message is a 1 and 300 zeros");
    expect(number_text(std::nan("")) == "null" && number_text(-INFINITY) == "null", "non-finite numbers are null");
}

void test_strings_and_trees() {
    std::string s;
    ombrix::append_json_string(s, std::string("q\"b\\\b\t\n\f\r\x01\x1f\x7f \xc3\xa9") + std::string(1, '\0'));
    expect(s == "\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f \xc3\xa9\\u0000\"", "minimal string escapes");

    ombrix::JsonValue::Object inner;
    // The members go in out of order. The written text shows them sorted by bytes: "B" before "z",
    // "a" before "b", and the key with a high first byte last.
    inner.push_back({"b", JsonValue::from_i64(-3)});
    inner.push_back({"a", JsonValue::from_u64(UINT64_MAX)});
    ombrix::JsonValue::Object outer;
    outer.push_back({"z", JsonValue::array({JsonValue::object(std::move(inner)), JsonValue(), JsonValue::boolean(false)})});
    outer.push_back({"\xc3\xa9", JsonValue::from_double(0.5)});
    outer.push_back({"B", JsonValue::string("x")});
    const JsonValue tree = JsonValue::object(std::move(outer));
    expect(ombrix::to_json_text(tree) ==
               "{\"B\":\"x\",\"z\":[{\"a\":18446744073709551615,\"b\":-3},null,false],\"\xc3\xa9\":0.5}",
           "a tree is written compactly with its keys in byte order");
    const std::string text = ombrix::to_json_text(tree);
    // Copying the tree must, at every failing allocation, throw std::bad_alloc and leave no block
    // behind. The source tree's text must still match afterwards.
    native::fail_each_allocation(
        "a tree's copy frees what it built when an allocation fails", [&] { JsonValue copy(tree); },
        [&] { return ombrix::to_json_text(tree) == text; });

    // The entries are given in the order k, a, K, and the byte order writes them as K, a, k.
    ombrix::MetaMap meta({{"k", JsonValue::from_i64(1)}, {"a", JsonValue::object({})}, {"K", JsonValue::array({})}});
    expect(ombrix::to_json_text(meta) == "{\"K\":[],\"a\":{},\"k\":1}", "a meta map is written with sorted keys");
    expect(ombrix::to_json_text(ombrix::MetaMap()) == "{}", "an empty meta map is {}");

    // Nested empty arrays, a number and a number array in one array check where the writer places
    // commas and colons. The NaN in number_array is written as null.
    std::string w;
    ombrix::JsonWriter writer(w);
    writer.begin_object();
    writer.key("a");
    writer.begin_array();
    writer.begin_array();
    writer.end_array();
    writer.number(std::uint64_t{1});
    const double xs[] = {1.0, NAN};
    writer.number_array(xs, 2);
    writer.end_array();
    writer.key("b");
    writer.null();
    writer.end_object();
    expect(w == "{\"a\":[[],1,[1.0,null]],\"b\":null}", "the streaming writer places every separator");
}

// The default depth of 127 is the limit that the depth tests below probe.
ombrix::JsonDocument read(const std::string& text, std::size_t depth = 127) { return ombrix::read_json(text, depth); }

void test_reader_values() {
    const auto doc = read(" {\"b\":[18446744073709551615,-9223372036854775808,-0,18446744073709551616,"
                          "-9223372036854775809,1E2,0.5e-1,1e-400,-1e-400],\"a\":1,\"a\":\"\\u00e9\\ud83d\\ude00\\/\"}\r\n");
    // Two members are expected although the text has three, because the repeated key "a" collapses
    // into one member.
    bool ok = !doc.error && doc.value.kind() == JsonValue::Kind::Object && doc.value.as_object().size() == 2;
    if (ok) {
        const auto& items = doc.value.member("b")->as_array();
        // The nine items cover these cases in order: UINT64_MAX stays unsigned, INT64_MIN stays
        // signed, and -0 becomes a negative-zero float. 2^64 and -2^63-1 overflow into doubles.
        // 1e2 and 0.5e-1 read as plain doubles. 1e-400 underflows to +0 and -1e-400 to -0.
        ok = items.size() == 9 && items[0].as_u64() == UINT64_MAX && items[1].as_i64() == INT64_MIN &&
             items[2].kind() == JsonValue::Kind::Float && std::signbit(items[2].as_double()) &&
             items[3].as_double() == 18446744073709551616.0 && items[4].as_double() == -9223372036854775808.0 &&
             items[5].as_double() == 100.0 && items[6].as_double() == 0.05 && items[7].as_double() == 0.0 &&
             !std::signbit(items[7].as_double()) && std::signbit(items[8].as_double());
        ok = ok && doc.value.member("a")->as_string() == "\xc3\xa9\xf0\x9f\x98\x80/";
    }
    expect(ok, "the reader's value kinds, escapes and repeated keys (the last one stays)");

    const double samples[] = {5e-324, 1.7976931348623157e308, 0.1, -123456.789e-30, 1e16, 2.5};
    bool round = true;
    for (double x : samples) {
        const auto back = read(number_text(x));
        // The comparison is by bit pattern, so even a last-bit difference from the writer's
        // shortest digits fails.
        round = round && !back.error && std::bit_cast<std::uint64_t>(back.value.as_double()) == std::bit_cast<std::uint64_t>(x);
    }
    expect(round, "every written float reads back bit for bit");
    // The single 1 sits 5001 places after the point, which is 10^-5001. Times 10^5000 that gives
    // exactly 0.1, so neither the long mantissa nor the huge exponent may be cut short.
    const std::string long_digits = "0." + std::string(5000, '0') + "1e5000";
    const auto long_doc = read(long_digits);
    expect(!long_doc.error && long_doc.value.as_double() == 0.1, "long mantissas and exponents read exactly");
}

void test_reader_depth_and_faults() {
    const auto at_limit = read(std::string(127, '[') + std::string(127, ']'));
    expect(!at_limit.error, "127 nested arrays are read");
    // The 128th bracket is at column 128, and the error points at it.
    const auto beyond = read(std::string(128, '[') + std::string(128, ']'));
    expect(beyond.error && beyond.error->describe() == "recursion limit exceeded at line 1 column 128",
           "the 128th nesting is refused at its bracket");
    // With a limit of 2, the third level is the inner array, whose bracket is at column 7: [ at 1,
    // { at 2, "a" at 3 to 5, : at 6.
    const auto small_limit = read("[{\"a\":[]}]", 2);
    expect(small_limit.error && small_limit.error->describe() == "recursion limit exceeded at line 1 column 7",
           "the limit is the caller's");
    std::string deep_objects;
    // Each piece is 5 bytes long. After 127 of them the 128th brace sits at column 127 * 5 + 1 =
    // 636. The unclosed text never matters, because the depth error comes first.
    for (int i = 0; i < 200000; ++i) deep_objects += "{\"a\":";
    const auto deep = read(deep_objects);
    expect(deep.error && deep.error->describe() == "recursion limit exceeded at line 1 column 636",
           "200,000 nested objects end at the 128th");
    const auto place = read("[\n  1,\n  x]");
    // The x is on the third line after two spaces, which gives column 3.
    expect(place.error && place.error->describe() == "expected value at line 3 column 3", "places count lines and bytes");
}

void test_load_cost() {
    struct Case {
        std::string text;
        std::uint64_t cost;
        const char* what;
    };
    // An object's base cost covers a table of four members. key is a one-byte key string, since
    // strings cost 9 + 49 plus their bytes. one is a one-digit number, since numbers cost 9 + 32
    // plus their token.
    constexpr std::uint64_t object = 9 + 64 + 4 * 32, key = 9 + 49 + 1, one = 9 + 32 + 1;
    const std::string deep(ombrix::kMaxJsonDepth, '[');
    // In the nested case there are three objects, and only the inner one has a fifth member, which
    // pays 32 once. The ten keys are b, c, d, e, f, h, a, g, i and j. The eight values of 1 are
    // the six 1s to 5s and h, plus i and j.
    const Case cases[] = {
        {"", 0, "nothing"},
        {" [ ] ", 9 + 56, "an array"},
        {"{}", object, "an object pays for a table of four members"},
        {R"({"a":1})", object + key + one, "a member within the table: its key and value"},
        {R"({"a":1,"b":2,"c":3,"d":4,"e":5})", object + 32 + 5 * (key + one), "a fifth member pays for itself"},
        {R"({"a":{"b":1,"c":2,"d":3,"e":4,"f":5},"g":[{"h":1}],"i":1,"j":1})",
         3 * object + 32 + 10 * key + (9 + 56) + 8 * one,
         "members count in their own object, and the outer one resumes after a nested one closes"},
        {"[true,false,null]", (9 + 56) + 3 * (9 + 32), "literals cost a slot and a value"},
        {R"(-1.5e+10)", 9 + 32 + 8, "a number costs its token"},
        {R"("a\"\\b")", 9 + 49 + 6, "escapes count as written and do not end the string"},
        {"\"\\u0041\"", 9 + 80 + 4 * 6, "a \\u escape makes a wide string"},
        {"\"\\\\u0041\"", 9 + 49 + 7, "an escaped backslash before u is no \\u escape"},
        {"\"x\xc3\xa9\"", 9 + 80 + 4 * 3, "raw non-ASCII bytes make a wide string"},
        {"[NaN,-Infinity]", (9 + 56) + (9 + 32 + 3) + (9 + 32 + 1) + (9 + 32 + 8),
         "NaN and Infinity cost as numbers"},
        {R"({"ab)", object + (9 + 49 + 2), "an unclosed string runs to the end"},
        {"\"a\\", 9 + 49 + 2, "a backslash at the end stays in the string"},
        {"@#) ,\xff\xfe]}", 0, "stray bytes cost nothing"},
        {"nul tru", 2 * (9 + 32 + 3), "a cut literal costs as a number"},
        {"::[[", 2 * 32 + 2 * (9 + 56), "garbage counts what it shows"},
        {"[1:2]", (9 + 56) + 2 * one + 32, "a colon in an array costs a member"},
        {deep.substr(1) + R"({"a":1})", (deep.size() - 1) * (9 + 56) + object + key + one,
         "an object as deep as a reader goes still counts its table"},
        {deep + R"({"a":1})", deep.size() * (9 + 56) + object + 32 + key + one,
         "deeper than that, every member pays for itself"},
    };
    // expect_eq prints the got and expected costs, so a wrong rule shows its exact difference.
    for (const Case& c : cases) native::expect_eq(ombrix::json_load_cost(c.text), c.cost, c.what);

    // This is the cost per byte of text, the ratio that the three size checks below bound.
    const auto per_byte = [](const std::string& text) {
        return static_cast<double>(ombrix::json_load_cost(text)) / static_cast<double>(text.size());
    };
    std::string lists = "[", zeros = "[";
    for (int i = 0; i < 1000; ++i) {
        lists += "[],";
        zeros += "0,";
    }
    lists += "[]]";
    zeros += "0]";
    // Each "[]," is an empty array costing 9 + 56 = 65 for 3 bytes, which is about 21.7 per byte.
    expect(per_byte(lists) > 21 && per_byte(lists) < 22, "empty lists cost about 21 times their text");
    // Each "0," costs 9 + 32 + 1 = 42 for 2 bytes, which is 21.0. The one outer array adds only
    // about 0.03 over roughly 2000 bytes, so the result stays under 21.1.
    expect(per_byte(zeros) > 21 && per_byte(zeros) < 21.1, "small integers cost about 21 times their text");

    // Snapshot-like memories: an embedding of 17-digit floats and ten short meta strings.
    std::string memories = "[";
    for (int m = 0; m < 20; ++m) {
        memories.append(R"({"id":"mem-)").append(std::to_string(m)).append(R"(","embedding":[)");
        // Each float here is about 18 characters plus a comma but costs 9 + 32 plus its length.
        // That keeps the embedding near three times its text, well under the bound.
        for (int k = 0; k < 384; ++k) memories.append(k ? "," : "").append(number_text(0.1234567890123456 * (k + m) - 20.0));
        memories.append(R"(],"importance":0.7342113856272015,"meta":{)");
        for (int k = 0; k < 10; ++k)
            memories.append(k ? "," : "").append(R"("key)").append(std::to_string(k)).append(R"(":"v)").append(std::to_string(m)).append("\"");
        memories.append(m < 19 ? "}}," : "}}]");
    }
    expect(per_byte(memories) < 5, "a snapshot-like text costs less than 5 times its length");
}

// A meta map shown in its order as a JSON object, nested values as the writer
// writes them (so 0, 0.0 and -0.0 differ), or "nothing".
std::string shown(const std::optional<ombrix::MetaMap>& meta) {
    // An absent map shows as the word nothing, so the case table can expect it by text alone.
    if (!meta) return "nothing";
    std::string out = "{";
    for (const auto& e : *meta) {
        if (out.size() > 1) out += ',';
        ombrix::append_json_string(out, e.key);
        out += ':';
        ombrix::append_json(out, e.value);
    }
    return out + "}";
}

void test_meta_json_values() {
    struct Case {
        std::string text;
        const char* meta;
    };
    const std::string nothing = "nothing";
    // This is 10^310, beyond the double range, and it must give nothing. The 1 followed by 308
    // zeros in the table still reads as 1e+308.
    const std::string big_integer = "1" + std::string(309, '0');
    const Case cases[] = {
        // Order: first occurrence at the top with the last value; nested objects sorted.
        {R"({"b":1,"a":2,"b":3})", R"({"b":3,"a":2})"},
        {R"({"o":{"b":1,"a":2,"b":3},"l":[{"k":1,"k":[]}]})", R"({"o":{"a":2,"b":3},"l":[{"k":[]}]})"},
        {"{}", "{}"},
        {" \t\n\r{ \"a\" : [ true , false , null ] ,\"b\":{ } } \r\n\t ", R"({"a":[true,false,null],"b":{}})"},
        // Integers: within the signed 64-bit range they stay integers, beyond it doubles.
        {R"({"z":-0,"m":9223372036854775807,"n":-9223372036854775808})",
         R"({"z":0,"m":9223372036854775807,"n":-9223372036854775808})"},
        {R"({"a":9223372036854775808,"b":18446744073709551615,"c":18446744073709551616,"d":-9223372036854775809})",
         R"({"a":9.223372036854776e+18,"b":1.8446744073709552e+19,"c":1.8446744073709552e+19,"d":-9.223372036854776e+18})"},
        {R"({"tie":9223372036854778880,"even":9223372036854776832})",
         R"({"tie":9.22337203685478e+18,"even":9.223372036854776e+18})"},
        {R"({"i":)" + std::string("1") + std::string(308, '0') + "}", R"({"i":1e+308})"},
        // Other numbers: the nearest double; underflow keeps the sign.
        {R"({"a":1.5,"b":-2.5E-3,"c":-0.0,"d":0e999999999999,"e":1e-400,"f":-1e-400})",
         R"({"a":1.5,"b":-0.0025,"c":-0.0,"d":0.0,"e":0.0,"f":-0.0})"},
        // Strings: every escape, a surrogate pair in either case, raw UTF-8.
        {R"({"s":"\"\\\/\b\f\n\r\t\u00e9\u0000","p":"\ud83d\ude00\uD83D\uDE00","\u00e9":"é"})",
         "{\"s\":\"\\\"\\\\/\\b\\f\\n\\r\\t\xc3\xa9\\u0000\",\"p\":\"\xf0\x9f\x98\x80\xf0\x9f\x98\x80\",\"\xc3\xa9\":\"\xc3\xa9\"}"},
        // Nothing: what json.loads refuses, what the meta conversion refuses, and
        // what the two would read differently.
        {R"({"x":1e400})", nullptr},
        {R"({"x":-1e400})", nullptr},
        {R"({"x":)" + big_integer + "}", nullptr},
        {R"({"x":NaN})", nullptr},
        {R"({"x":Infinity})", nullptr},
        {R"({"x":-Infinity})", nullptr},
        {R"({"s":"\ud83d"})", nullptr},
        {R"({"s":"\ud83dx"})", nullptr},
        {R"({"s":"\ud83d\u0041"})", nullptr},
        {R"({"s":"\ude00"})", nullptr},
        {R"({"\udfff":1})", nullptr},
        {"{\"s\":\"a\tb\"}", nullptr},
        {"{\"s\":\"\x01\"}", nullptr},
        {"{\"s\":\"\xff\"}", nullptr},
        {"\xef\xbb\xbf{}", nullptr},
        {"[]", nullptr},
        {"1", nullptr},
        {R"("{}")", nullptr},
        {"", nullptr},
        {" \n ", nullptr},
        {"\f{}", nullptr},
        {"{}\v", nullptr},
        {"{}{}", nullptr},
        {R"({"a":1,})", nullptr},
        {R"({"a":01})", nullptr},
        {R"({'a':1})", nullptr},
        {R"({"a":1)", nullptr},
    };
    for (const Case& c : cases) {
        const std::string got = shown(ombrix::read_meta_json(c.text));
        // The quoted input text serves as the check's name, so a failure names the case that
        // broke.
        native::expect_eq(got, c.meta ? std::string(c.meta) : nothing, ombrix::quote(c.text).c_str());
    }
}

// Whether every array and object of the tree holds no spare capacity.
bool tight(const JsonValue& v) {
    // The tree is tight only if each array and object holds exactly its size, checked down to
    // every nested value.
    if (v.kind() == JsonValue::Kind::Array) {
        const auto& items = v.as_array();
        if (items.capacity() != items.size()) return false;
        for (const auto& item : items)
            if (!tight(item)) return false;
    }
    if (v.kind() == JsonValue::Kind::Object) {
        const auto& members = v.as_object();
        if (members.capacity() != members.size()) return false;
        for (const auto& m : members)
            if (!tight(m.value)) return false;
    }
    return true;
}

void test_meta_json_shape() {
    // The map itself is the first level, so the limit's remaining levels go to the arrays.
    const std::size_t below = ombrix::kMaxMetaDepth - 1;  // the map is the first level
    const std::string nested = R"({"a":)" + std::string(below, '[') + std::string(below, ']') + "}";
    expect(ombrix::read_meta_json(nested).has_value(), "the limit's levels, the map's included, are read");
    const std::string deeper = R"({"a":)" + std::string(below + 1, '[') + std::string(below + 1, ']') + "}";
    expect(!ombrix::read_meta_json(deeper), "one level more gives nothing");

    // The first text repeats "a" and "k", so replaced entries must not leave slack behind. The
    // second adds a long string, whose own capacity is checked too.
    for (const char* text : {R"({"a":[1,2,3,4,5],"o":{"k":1,"k":2,"j":3,"i":{}},"a":0})",
                             R"({"a":[1,2,3,4,5],"b":{"k":1,"j":[[],[0,1,2]]},"c":"\u00e9 and a text too long to fit inline"})"}) {
        const auto meta = ombrix::read_meta_json(text);
        bool ok = meta && meta->entries().capacity() == meta->size();
        // When reading gives nothing, an empty entry list is walked and ok stays false.
        for (const auto& e : meta ? meta->entries() : ombrix::MetaMap::Entries{}) ok = ok && tight(e.value);
        if (ok && meta->find("c")) ok = meta->find("c")->as_string().capacity() == meta->find("c")->as_string().size();
        expect(ok, "a read map keeps no spare capacity");
    }
}

void test_utf8_faults() {
    struct Case {
        std::string bytes;
        const char* fault;  // null: valid
    };
    // A fault names the length of the invalid prefix and where it starts. In "a\xe2\x82\x41" the
    // last byte breaks the sequence begun at index 1, so the prefix is 2 bytes from index 1. A
    // sequence cut off by the end of the text is reported as incomplete instead.
    const Case cases[] = {
        {"plain ascii text, longer than a word", nullptr},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", nullptr},
        {"abcdefgh\xff", "invalid utf-8 sequence of 1 bytes from index 8"},
        {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"a\xe2\x82\x41", "invalid utf-8 sequence of 2 bytes from index 1"},
        {"\xf0\x9f\x98\x41", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"ok\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 2"},
        {"\xe0", "incomplete utf-8 byte sequence from index 0"},
    };
    bool ok = true;
    for (const Case& c : cases) {
        const auto fault = ombrix::find_utf8_fault(c.bytes);
        // A case passes when the fault text matches the expected one, or when a valid case finds
        // no fault.
        const bool good = c.fault ? fault && fault->describe() == c.fault : !fault;
        if (!good) std::printf("  utf-8 case %zu bytes: %s\n", c.bytes.size(), fault ? fault->describe().c_str() : "valid");
        ok = ok && good;
    }
    expect(ok, "UTF-8 faults: maximal invalid prefix, or incomplete at the end");
}

}  // namespace

// Each group records its own passes and failures in the shared tally, and none depends on state
// left by another.
void json_checks() {
    test_float_texts();
    test_strings_and_trees();
    test_reader_values();
    test_reader_depth_and_faults();
    test_load_cost();
    test_meta_json_values();
    test_meta_json_shape();
    test_utf8_faults();
}
