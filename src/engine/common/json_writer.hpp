// The JSON writer for the texts the engine writes itself: state-vector packets and
// the meta maps inside binary snapshots.
//
// The output is compact (no whitespace), the members of every object come in the
// ascending order of their keys' UTF-8 bytes, and:
// - strings: `"` and `\` escaped with a backslash; U+0008, U+0009, U+000A, U+000C
//   and U+000D as \b \t \n \f \r; the other characters below U+0020 as \u00XX (lower
//   case); everything else, U+007F and non-ASCII included, as raw UTF-8;
// - integers in plain decimal;
// - a finite double with its shortest round-trip digits d1..dn and the exponent E
//   of d1: zero is "0.0"; for -5 <= E <= 15 no exponent ("1.0", "12.34",
//   "1000000000000000.0", "0.00001"), otherwise d1[.d2..dn]e+E / e-E ("1e+16",
//   "1.5e-7", "5e-324"); a negative value, -0.0 included, starts with "-";
// - NaN and the infinities as null.
// Strings are written as given: callers hand in valid UTF-8.
#pragma once

#include "engine/common/json_value.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace ombrix {

void append_json_string(std::string& out, std::string_view utf8);
void append_json_number(std::string& out, double x);
void append_json_number(std::string& out, std::uint64_t n);
void append_json_number(std::string& out, std::int64_t n);

// A value tree; its objects' members are already in key order (JsonValue keeps
// them so).
void append_json(std::string& out, const JsonValue& value);
std::string to_json_text(const JsonValue& value);

// A meta map as one object, members sorted by key (the map keeps insertion order).
std::string to_json_text(const MetaMap& meta);

// Writes one value element by element, placing the separators itself. The caller
// opens and closes containers in pairs and gives object keys in ascending order.
class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void key(std::string_view k) {
        separate();
        append_json_string(out_, k);
        out_ += ':';
        after_key_ = true;
    }

    void null() { scalar("null"); }
    void boolean(bool b) { scalar(b ? "true" : "false"); }
    void string(std::string_view s) {
        separate();
        append_json_string(out_, s);
    }
    template <class Number>
    void number(Number n) {
        separate();
        append_json_number(out_, n);
    }
    void value(const JsonValue& v) {
        separate();
        append_json(out_, v);
    }
    template <class Number>
    void number_array(const Number* items, std::size_t count) {
        begin_array();
        for (std::size_t i = 0; i < count; ++i) {
            if (i) out_ += ',';
            append_json_number(out_, items[i]);
        }
        end_array();
    }

private:
    // A comma before every element but the first of its container and a value
    // that follows its key.
    void separate() {
        if (!first_ && !after_key_) out_ += ',';
        first_ = false;
        after_key_ = false;
    }
    void open(char c) {
        separate();
        out_ += c;
        first_ = true;
    }
    void close(char c) {
        out_ += c;
        first_ = false;
    }
    void scalar(const char* word) {
        separate();
        out_ += word;
    }

    std::string& out_;
    bool first_ = true;
    bool after_key_ = false;
};

}  // namespace ombrix
