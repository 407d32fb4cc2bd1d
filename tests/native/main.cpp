// Native checks of engine pieces that Python cannot reach directly.
#include "engine/common/chacha.hpp"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int g_passed = 0;
int g_failed = 0;

void expect(bool ok, const char* what) {
    if (ok) {
        ++g_passed;
    } else {
        ++g_failed;
        std::printf("FAILED: %s\n", what);
    }
}

// Keystream bytes of a zero key, zero nonce block 0 with `rounds` rounds, as hex.
std::string zero_key_keystream_hex(int rounds, std::size_t bytes) {
    std::array<std::uint32_t, 16> in{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    std::array<std::uint32_t, 16> out;
    ombrix::chacha_block(in, rounds, out);
    std::string hex;
    char buf[3];
    for (std::size_t i = 0; i < bytes; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", (out[i / 4] >> (8 * (i % 4))) & 0xFF);
        hex += buf;
    }
    return hex;
}

void test_chacha_vectors() {
    expect(zero_key_keystream_hex(20, 8) == "76b8e0ada0f13d90", "ChaCha20 zero-key keystream");
    expect(zero_key_keystream_hex(12, 16) == "9bf49a6a0755f953811fce125f2683d5", "ChaCha12 zero-key keystream");
}

void test_generator_draws_follow_keystream() {
    ombrix::Seed zero{};
    ombrix::ChaCha12Rng rng(zero);
    // Draw 0 is keystream bytes 0..7 little-endian.
    expect(rng.next_u64() == 0x53f955076a9af49bULL, "first 64-bit draw is keystream bytes 0..7");
    // Draws continue across the four-block buffer refill (32 draws per refill).
    ombrix::ChaCha12Rng a(zero), b(zero);
    bool same = true;
    for (int i = 0; i < 100; ++i) same &= a.next_u64() == b.next_u64();
    expect(same, "generator is deterministic");
}

void test_normal_sampler_moments() {
    ombrix::ChaCha12Rng rng(ombrix::kFixedSeed);
    const int n = 200000;
    double sum = 0, sq = 0;
    for (int i = 0; i < n; ++i) {
        const double z = rng.normal();
        sum += z;
        sq += z * z;
    }
    const double mean = sum / n, var = sq / n - mean * mean;
    expect(mean > -0.01 && mean < 0.01, "normal sampler mean near 0");
    expect(var > 0.98 && var < 1.02, "normal sampler variance near 1");
}

}  // namespace

int main() {
    test_chacha_vectors();
    test_generator_draws_follow_keystream();
    test_normal_sampler_moments();
    std::printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
