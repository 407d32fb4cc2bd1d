// The native checks' reporting helpers: every check counts as passed or failed, a
// failure prints its file and line (and, for expect_eq, the two values), and the
// runner prints the totals in the plain "N passed, N failed" form.
#pragma once

#include "engine/common/text.hpp"

#include <concepts>
#include <cstdio>
#include <ranges>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace native {

struct Tally {
    int passed = 0;
    int failed = 0;
};

inline Tally& tally() {
    static Tally t;
    return t;
}

inline bool record(bool ok, const char* what, const std::source_location& at) {
    if (ok) {
        ++tally().passed;
    } else {
        ++tally().failed;
        std::printf("FAILED %s:%u: %s\n", at.file_name(), static_cast<unsigned>(at.line()), what);
    }
    return ok;
}

inline void expect(bool ok, const char* what, std::source_location at = std::source_location::current()) {
    record(ok, what, at);
}

// A value as a failure message shows it: floats in shortest round-trip digits (two
// doubles that differ in the last bit print differently), texts quoted, ranges and
// optionals element by element.
template <class T>
std::string show(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        return v ? "true" : "false";
    } else if constexpr (std::is_enum_v<T>) {
        return show(static_cast<std::underlying_type_t<T>>(v));
    } else if constexpr (std::is_floating_point_v<T>) {
        return ombrix::format_float(static_cast<double>(v));
    } else if constexpr (std::is_integral_v<T>) {
        return std::to_string(v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return ombrix::quote(std::string_view(v));
    } else if constexpr (requires { v.has_value(); *v; }) {
        return v.has_value() ? show(*v) : "nullopt";
    } else if constexpr (std::ranges::range<const T>) {
        std::string out = "[";
        for (const auto& item : v) out += (out.size() > 1 ? ", " : "") + show(item);
        return out + "]";
    } else {
        static_assert(sizeof(T) == 0, "no way to show this type");
    }
}

// actual == expected; a failure prints both.
template <class A, class E>
void expect_eq(const A& actual, const E& expected, const char* what,
               std::source_location at = std::source_location::current()) {
    bool same;
    if constexpr (std::is_integral_v<A> && std::is_integral_v<E> && !std::is_same_v<A, bool> && !std::is_same_v<E, bool>)
        same = std::cmp_equal(actual, expected);
    else
        same = actual == expected;
    if (!record(same, what, at)) std::printf("    got      %s\n    expected %s\n", show(actual).c_str(), show(expected).c_str());
}

}  // namespace native
