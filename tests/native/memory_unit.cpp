// Native checks of the memory unit's building blocks: digests, UUIDv7 ids and the
// JSON value tree.
#include "check.hpp"
#include "engine/common/digest.hpp"
#include "engine/common/json_value.hpp"
#include "engine/common/uuid.hpp"
#include "engine/memory/unit.hpp"

#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

using native::expect;
using native::expect_eq;

// Gives a string's bytes as unsigned bytes without copying; the span borrows the string's storage,
// so the string must live as long as the span is in use, as every call below does by passing a
// literal or a local that lives through the hash call.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The semantic hash is tied to MD5 by the checks themselves: the empty vector's hash equals the
// first 8 hex characters of the MD5 of nothing checked above.
void digests() {
    expect_eq(ombrix::to_hex(ombrix::md5(bytes(""))), "d41d8cd98f00b204e9800998ecf8427e", "MD5 of nothing");
    expect_eq(ombrix::to_hex(ombrix::md5(bytes("abc"))), "900150983cd24fb0d6963f7d28e17f72", "MD5 of abc");
    expect_eq(ombrix::to_hex(ombrix::sha256(bytes("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "SHA-256 of abc");
    // Two doubles give 16 input bytes; the 0.0 and -0.0 check below shows the hash reads each
    // component's raw bits, since the two values compare equal but differ in the sign bit.
    expect_eq(ombrix::default_semantic_hash(ombrix::Vector{1.0, 2.0}), "a0e3efbd", "semantic hash of [1, 2]");
    expect_eq(ombrix::default_semantic_hash(ombrix::Vector{}), "d41d8cd9", "semantic hash of []");
    expect(ombrix::default_semantic_hash(ombrix::Vector{0.0}) != ombrix::default_semantic_hash(ombrix::Vector{-0.0}),
          "semantic hash tells 0.0 from -0.0");
    // Longer than one internal chunk: the hash covers every component in order.
    ombrix::Vector long_v(1000, 0.5);
    // The reference is built by hand: each double's 8 in-memory bytes are appended in index order,
    // MD5 is taken over the whole string and 8 hex characters are kept. A chunk boundary that
    // dropped or reordered components would break the match.
    std::string manual;
    for (double x : long_v) manual.append(reinterpret_cast<const char*>(&x), 8);
    expect_eq(ombrix::default_semantic_hash(long_v), ombrix::to_hex(ombrix::md5(bytes(manual))).substr(0, 8),
              "semantic hash of a long vector");
}

// Also true for an empty string, since nothing is found; only lowercase hex digits pass, so
// uppercase output fails the shape check.
bool is_hex(std::string_view s) { return s.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

void uuids() {
    std::string prev = ombrix::new_uuid_v7();
    bool shape = true, ordered = true;
    for (int i = 0; i < 20000; ++i) {
        const std::string id = ombrix::new_uuid_v7();
        // Hyphens sit at 8, 13, 18 and 23 for the 8-4-4-4-12 layout; position 14, the start of the
        // third group, must be the version digit 7, and position 19 one of 8, 9, a or b.
        shape &= id.size() == 36 && id[8] == '-' && id[13] == '-' && id[18] == '-' && id[23] == '-' && id[14] == '7' &&
                 std::string_view("89ab").find(id[19]) != std::string_view::npos;
        shape &= is_hex(id.substr(0, 8) + id.substr(9, 4) + id.substr(14, 4) + id.substr(19, 4) + id.substr(24));
        // Time field and counter together never go back within one process.
        const std::string key = id.substr(0, 8) + id.substr(9, 4) + id.substr(15, 3);
        const std::string prev_key = prev.substr(0, 8) + prev.substr(9, 4) + prev.substr(15, 3);
        ordered &= key >= prev_key;
        prev = id;
    }
    expect(shape, "UUIDv7 text shape, version and variant");
    expect(ordered, "UUIDv7 time and counter never decrease");
}

void json_tree() {
    using ombrix::JsonValue;
    // A very deep tree is built and destroyed without recursion.
    JsonValue deep;
    // Each pass moves the previous tree into a new one-element array, so only one tree is alive
    // and the nesting grows to a million levels.
    for (int i = 0; i < 1000000; ++i) {
        JsonValue::Array a;
        a.push_back(std::move(deep));
        deep = JsonValue::array(std::move(a));
    }
    expect(deep.kind() == JsonValue::Kind::Array, "deep array built");
    deep = JsonValue();  // tears the old tree down
    expect(deep.is_null(), "deep array released");

    // The keys arrive out of order with "z" twice. The checks expect a sort by raw bytes, so the
    // key starting with byte 0xc3, above every ASCII byte, comes last, and the later "z" (value 2)
    // replaces the earlier one.
    JsonValue::Object members;
    members.push_back({"z", JsonValue::from_u64(1)});
    members.push_back({"\xc3\xa9", JsonValue::boolean(true)});
    members.push_back({"a", JsonValue::from_i64(-3)});
    members.push_back({"z", JsonValue::from_u64(2)});
    const JsonValue obj = JsonValue::object(std::move(members));
    const auto& o = obj.as_object();
    expect(o.size() == 3 && o[0].key == "a" && o[1].key == "z" && o[2].key == "\xc3\xa9",
          "object members sorted by key bytes, unique");
    expect_eq(o[1].value.as_u64(), 2, "the last of repeated keys stays");
    // A non-negative value from from_i64 reports the Unsigned kind; only the negative -3 stays
    // Signed.
    expect(o[0].value.kind() == JsonValue::Kind::Signed && JsonValue::from_i64(4).kind() == JsonValue::Kind::Unsigned,
          "integers keep their sign kinds");
    std::string refused;
    // 1.0 / 0.0 is positive infinity in IEEE arithmetic; if nothing is thrown, refused stays empty
    // and the message check fails.
    try {
        (void)JsonValue::from_double(1.0 / 0.0);
    } catch (const ombrix::Failure& f) {
        refused = f.message;
    }
    expect_eq(refused, "meta values must be JSON-compatible numbers (no NaN/Inf)", "non-finite float refused");
}

void units() {
    const ombrix::MemoryUnit u = ombrix::new_memory_unit({.embedding = ombrix::Vector{1.0, 2.0}, .text = "x", .timestamp = 5.0});
    expect_eq(u.semantic_hash.text(u.embedding), "a0e3efbd", "the default hash is the embedding's");
    expect(u.id.size() == 36 && u.meta.empty(), "new unit defaults");
    const ombrix::MemoryUnit kept = ombrix::new_memory_unit(
        {.embedding = ombrix::Vector{1.0, 2.0}, .text = "x", .timestamp = 5.0, .semantic_hash = "mine"});
    expect_eq(kept.semantic_hash.text(kept.embedding), "mine", "a given hash is kept");
    expect(kept.id != u.id, "ids differ");

    // The default hash describes the embedding the unit was built with, even when it
    // is first read after the embedding changed.
    ombrix::MemoryUnit moved = u;
    // The copy keeps the hash of {1, 2}, not a hash of {3}.
    moved.replace_embedding({3.0});
    expect_eq(moved.semantic_hash.text(moved.embedding), "a0e3efbd", "the hash outlives a new embedding");

    ombrix::MemoryUnit w = u;
    // 1² + 2² = 5, so the norm is sqrt(5).
    expect_eq(w.embedding.norm(), std::sqrt(5.0), "embedding norm cached at creation");
    expect(w.embedding.finite(), "a finite embedding is marked finite");
    w.embedding = ombrix::Vector{3.0, 4.0};
    expect_eq(w.embedding.norm(), 5.0, "assigning an embedding recomputes its norm");
    w.embedding = ombrix::Vector{1.0, std::nan("")};
    expect(!w.embedding.finite(), "assigning an embedding recomputes its finiteness");
    w.embedding = ombrix::Vector{};
    // The sum over no components is 0, and no component is non-finite.
    expect(w.embedding.norm() == 0.0 && w.embedding.finite(), "an empty embedding has norm 0");
}

}  // namespace

void memory_unit_checks() {
    digests();
    uuids();
    json_tree();
    units();
}
