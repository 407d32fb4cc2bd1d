// Native checks of the literal cache's containers: the insertion-ordered map and
// the ranking of error patterns.
#include "check.hpp"
#include "engine/literal_cache/cache.hpp"
#include "engine/literal_cache/ordered_map.hpp"

#include <cstdio>
#include <string>
#include <utility>

namespace {

using native::expect;
using native::expect_eq;

std::string keys_of(const ombrix::OrderedMap<int>& m) {
    std::string out;
    for (const auto& [key, value] : m) out += key + "=" + std::to_string(value) + ";";
    return out;
}

void test_ordered_map() {
    ombrix::OrderedMap<int> m;
    m.insert_or_assign("b", 1);
    m.insert_or_assign("a", 2);
    m.insert_or_assign("c", 3);
    m.insert_or_assign("b", 4);  // present: replaced in place
    expect_eq(keys_of(m), "b=4;a=2;c=3;", "re-stored key keeps its place");
    expect(m.erase("b") && !m.erase("b"), "erase reports whether the key was present");
    m.insert_or_assign("b", 5);  // erased and stored again: last
    expect_eq(keys_of(m), "a=2;c=3;b=5;", "erased key stored again goes last");

    // A copy owns its own index: changing one side leaves the other intact.
    ombrix::OrderedMap<int> copy = m;
    m.erase("a");
    m.insert_or_assign("c", 9);
    expect(keys_of(copy) == "a=2;c=3;b=5;" && copy.find("a") && *copy.find("c") == 3, "copy is independent");
    copy.insert_or_assign("a", 7);
    expect(keys_of(copy) == "a=7;c=3;b=5;" && copy.size() == 3, "copy's index finds its own entries");

    ombrix::OrderedMap<int> moved = std::move(copy);
    moved.insert_or_assign("c", 8);
    expect(keys_of(moved) == "a=7;c=8;b=5;" && moved.erase("b") && moved.size() == 2, "moved map keeps its index");

    auto it = moved.begin();
    it = moved.erase(it);
    expect(it == moved.begin() && keys_of(moved) == "c=8;" && !moved.contains("a"), "erase by position");
}

void test_sorted_error_patterns() {
    ombrix::LiteralCache cache = ombrix::default_literal_cache();
    auto add = [&](const char* pattern, std::uint64_t occurrences) {
        ombrix::ErrorPattern p;
        p.pattern = pattern;
        p.occurrences = occurrences;
        cache.error_patterns[p.pattern] = p;
    };
    add("C", 2);
    add("B", 5);
    add("A", 2);
    add("\xc3\xa9", 2);  // a non-ASCII first byte sorts after every ASCII text
    add("AB", 2);          // a prefix sorts before the longer text
    std::string order;
    for (const auto& p : ombrix::sorted_error_patterns(cache)) order += p.pattern + ",";
    expect_eq(order, "B,A,AB,C,\xc3\xa9,", "error patterns ranked by occurrences, then bytes");
}

}  // namespace

void literal_cache_checks() {
    test_ordered_map();
    test_sorted_error_patterns();
}
