/*
 * Produces deterministic random numbers from a ChaCha block function run for 12 rounds. The
 * constructor loads a 32-byte seed into a 16-word state. refill runs four blocks at a time into
 * the word buffer and advances the block counter, and next_u64 consumes two words per value.
 * next_unit and normal build on next_u64, the latter as a ziggurat over the included kZigX and
 * kZigF tables.
 */
#include "engine/common/chacha.hpp"

#include <bit>
#include <cmath>
#include <cstring>

namespace ombrix {

namespace {
#include "engine/common/ziggurat_tables.inc"

constexpr double kZigR = 3.654152885361009;

inline void quarter(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
    a += b; d ^= a; d = std::rotl(d, 16);
    c += d; b ^= c; b = std::rotl(b, 12);
    a += b; d ^= a; d = std::rotl(d, 8);
    c += d; b ^= c; b = std::rotl(b, 7);
}

// The double whose exponent is that of `exponent_of` and whose mantissa is `bits`.
inline double with_mantissa(std::uint64_t bits, double exponent_of) {
    const std::uint64_t e = std::bit_cast<std::uint64_t>(exponent_of) & 0xFFF0000000000000ULL;
    return std::bit_cast<double>(e | (bits & 0x000FFFFFFFFFFFFFULL));
}
}  // namespace

const Seed kFixedSeed = {'o', 'm', 'b', 'r', 'i', 'x', '/', 'd', 'e', 't', 'e', 'r', 'm', 'i', 'n', 'i',
                         's', 't', 'i', 'c', '-', 'g', 'e', 'n', 'e', 'r', 'a', 't', 'o', 'r', '/', '1'};

void chacha_block(const std::array<std::uint32_t, 16>& input, int rounds, std::array<std::uint32_t, 16>& out) {
    auto x = input;
    // Each pass is a column round followed by a diagonal round, so with rounds set to 12 the loop
    // runs six passes.
    for (int r = 0; r < rounds; r += 2) {
        quarter(x[0], x[4], x[8], x[12]);
        quarter(x[1], x[5], x[9], x[13]);
        quarter(x[2], x[6], x[10], x[14]);
        quarter(x[3], x[7], x[11], x[15]);
        quarter(x[0], x[5], x[10], x[15]);
        quarter(x[1], x[6], x[11], x[12]);
        quarter(x[2], x[7], x[8], x[13]);
        quarter(x[3], x[4], x[9], x[14]);
    }
    for (std::size_t i = 0; i < 16; ++i) out[i] = x[i] + input[i];
}

ChaCha12Rng::ChaCha12Rng(const Seed& seed) {
    state_ = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};  // "expand 32-byte k"
    for (std::size_t i = 0; i < 8; ++i) {
        // Seed bytes load little-endian, so bytes 01 02 03 04 give the word 0x04030201.
        state_[4 + i] = static_cast<std::uint32_t>(seed[4 * i]) | static_cast<std::uint32_t>(seed[4 * i + 1]) << 8 |
                        static_cast<std::uint32_t>(seed[4 * i + 2]) << 16 |
                        static_cast<std::uint32_t>(seed[4 * i + 3]) << 24;
    }
    // Words 12-13: the 64-bit block counter; 14-15: stream number 0.
}

void ChaCha12Rng::refill() {
    for (std::size_t b = 0; b < 4; ++b) {
        std::array<std::uint32_t, 16> out;
        chacha_block(state_, 12, out);
        std::memcpy(buffer_.data() + 16 * b, out.data(), sizeof out);
        // Words 12 and 13 form one 64-bit counter, and a wrap of word 12 carries into word 13.
        if (++state_[12] == 0) ++state_[13];
    }
    pos_ = 0;
}

std::uint64_t ChaCha12Rng::next_u64() {
    if (pos_ + 2 > buffer_.size()) refill();
    const std::uint64_t lo = buffer_[pos_];
    const std::uint64_t hi = buffer_[pos_ + 1];
    pos_ += 2;
    return lo | hi << 32;
}

// The top 53 bits scaled by 2^-53 give a value in [0, 1), at most 1 - 2^-53.
double ChaCha12Rng::next_unit() { return static_cast<double>(next_u64() >> 11) * 0x1p-53; }

double ChaCha12Rng::normal() {
    for (;;) {
        const std::uint64_t b = next_u64();
        const std::size_t i = b & 0xFF;
        // The low 8 bits pick layer i, and the 52 bits above bit 11 fill a mantissa in [2, 4), so
        // u is uniform in [-1, 1).
        const double u = with_mantissa(b >> 12, 2.0) - 3.0;
        const double x = u * kZigX[i];
        if (std::fabs(x) < kZigX[i + 1]) return x;
        if (i == 0) {
            double xt, yt;
            do {
                // Subtracting just under 1 from a value in [1, 2) keeps p and r above zero, so
                // neither log is infinite.
                const double p = with_mantissa(next_u64() >> 12, 1.0) - (1.0 - 0x1p-53);
                const double r = with_mantissa(next_u64() >> 12, 1.0) - (1.0 - 0x1p-53);
                xt = std::log(p) / kZigR;
                yt = std::log(r);
            } while (!(xt * xt <= -2.0 * yt));
            return u < 0 ? xt - kZigR : kZigR - xt;
        }
        const double g = static_cast<double>(next_u64() >> 11) * 0x1p-53;
        // Otherwise a uniform height between kZigF[i+1] and kZigF[i] is accepted when it lies
        // under exp(-x²/2), and a rejection restarts the loop.
        if (g * (kZigF[i] - kZigF[i + 1]) + kZigF[i + 1] < std::exp(x * x * -0.5)) return x;
    }
}

}  // namespace ombrix
