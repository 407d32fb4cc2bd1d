// Fuzz targets: one function of the input bytes per target, registered under its
// name. A target returns normally for every input the code under test handles
// soundly (a refusal with its documented error included) and stops the process
// through `fault` when a property it checks fails; a sanitizer report or an
// exception that escapes is a fault too.
//
// The same target sources build two ways: with libfuzzer_main.cpp into one
// libFuzzer program per target (the fuzz build), and into the native checks, which
// replay every target's corpus and regression inputs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix_fuzz {

using Bytes = std::span<const std::uint8_t>;
using Entry = void (*)(Bytes);

struct Target {
    const char* name;
    Entry run;
};

inline std::vector<Target>& targets() {
    static std::vector<Target> all;
    return all;
}

struct Registration {
    Registration(const char* name, Entry run) { targets().push_back({name, run}); }
};

// The input being replayed, named in a fault's report (empty under libFuzzer,
// which saves the input itself).
inline std::string& current_input() {
    static std::string path;
    return path;
}

[[noreturn]] inline void fault(const char* what) {
    std::fprintf(stderr, "fuzz target fault: %s\n", what);
    if (!current_input().empty()) std::fprintf(stderr, "  input: %s\n", current_input().c_str());
    std::fflush(stderr);
    std::abort();
}

inline void require(bool ok, const char* what) {
    if (!ok) fault(what);
}

inline std::string_view text_of(Bytes data) {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// RFC 4648 base64: the URL alphabet without padding (token parts), or the
// standard alphabet with padding (PEM bodies).
inline std::string base64(std::string_view bytes, bool url) {
    const char* alphabet = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                               : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        acc = (acc << 8 | c) & 0xFFFF;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += alphabet[acc >> bits & 0x3F];
        }
    }
    if (bits) out += alphabet[acc << (6 - bits) & 0x3F];
    while (!url && out.size() % 4) out += '=';
    return out;
}

// Splits `text` at its first `count` NUL bytes: count + 1 parts, the missing ones
// empty. Targets use it to read several fields from one input.
inline std::vector<std::string_view> split_at_nul(std::string_view text, std::size_t count) {
    std::vector<std::string_view> parts;
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t at = text.find('\0');
        parts.push_back(text.substr(0, at));
        text = at == std::string_view::npos ? std::string_view() : text.substr(at + 1);
    }
    parts.push_back(text);
    return parts;
}

}  // namespace ombrix_fuzz

// Defines the target `name`: OMBRIX_FUZZ_TARGET("packet") { ... uses `data` ... }
#define OMBRIX_FUZZ_TARGET(name)                                                                           \
    static void ombrix_fuzz_target(::ombrix_fuzz::Bytes data);                                              \
    static const ::ombrix_fuzz::Registration ombrix_fuzz_registration(name, &ombrix_fuzz_target);          \
    static void ombrix_fuzz_target(::ombrix_fuzz::Bytes data)
