// The deterministic generator: ChaCha with 12 rounds as a random-number generator,
// and a 256-layer ziggurat standard-normal sampler on its 64-bit draws. The retrieval
// projection, consolidation's k-means seeding and the attention weights all start a
// fresh generator from `kFixedSeed`, so they come out the same on every run.
#pragma once

#include <array>
#include <cstdint>

namespace ombrix {

using Seed = std::array<std::uint8_t, 32>;

// The one fixed seed of the module ("ombrix/deterministic-generator/1").
extern const Seed kFixedSeed;

// One ChaCha block: the sixteen input words after `rounds` rounds (rounds even), with
// the input added word by word.
void chacha_block(const std::array<std::uint32_t, 16>& input, int rounds, std::array<std::uint32_t, 16>& out);

class ChaCha12Rng {
public:
    explicit ChaCha12Rng(const Seed& seed);

    // Draw t is bytes 8t..8t+7 of the keystream for block counters 0, 1, 2, ...,
    // read little-endian.
    std::uint64_t next_u64();
    // Uniform in [0, 1): the top 53 bits of one draw times 2^-53.
    double next_unit();
    // One standard-normal sample (ziggurat).
    double normal();

private:
    void refill();

    std::array<std::uint32_t, 16> state_;
    std::array<std::uint32_t, 64> buffer_;
    std::size_t pos_ = 64;  // empty
};

}  // namespace ombrix
