// Native checks of engine pieces that Python cannot reach directly.
#include "check.hpp"
#include "engine/common/alloc.hpp"
#include "engine/common/chacha.hpp"
#include "engine/common/crypto.hpp"
#include "engine/common/vector.hpp"
#include "engine/common/error.hpp"
#include "engine/common/history.hpp"
#include "engine/memory/attractors.hpp"
#include "engine/memory/triggers.hpp"

#include <cmath>
#include <limits>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

namespace {

using native::expect;
using native::expect_eq;

// Keystream bytes of a zero key, zero nonce block 0 with `rounds` rounds, as hex.
std::string zero_key_keystream_hex(int rounds, std::size_t bytes) {
    // Only the first four state words are given; list-initialization leaves the other twelve at
    // zero, so the key, block counter and nonce words are all zero.
    std::array<std::uint32_t, 16> in{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    std::array<std::uint32_t, 16> out;
    // The caller's `rounds` is passed through unchanged, which is how one helper serves both the
    // 20-round and the 12-round check.
    ombrix::chacha_block(in, rounds, out);
    std::string hex;
    char buf[3];
    for (std::size_t i = 0; i < bytes; ++i) {
        // Byte i comes from word i / 4, shifted right by 8 * (i % 4), so each word is read
        // little-endian. For example, i = 5 gives bits 8..15 of word 1. The three-byte buffer
        // holds two hex digits and the terminator.
        std::snprintf(buf, sizeof buf, "%02x", (out[i / 4] >> (8 * (i % 4))) & 0xFF);
        hex += buf;
    }
    return hex;
}

void test_chacha_vectors() {
    // Only a prefix of block 0 is compared: 8 bytes for 20 rounds and 16 bytes for 12 rounds.
    expect_eq(zero_key_keystream_hex(20, 8), "76b8e0ada0f13d90", "ChaCha20 zero-key keystream");
    // The 16 bytes checked here also back the generator test below. Its first draw is these bytes
    // 0..7 read back to front as a little-endian 64-bit value.
    expect_eq(zero_key_keystream_hex(12, 16), "9bf49a6a0755f953811fce125f2683d5", "ChaCha12 zero-key keystream");
}

void test_generator_draws_follow_keystream() {
    ombrix::Seed zero{};
    // The zero seed ties this generator to the 12-round keystream checked just above.
    ombrix::ChaCha12Rng rng(zero);
    // Draw 0 is keystream bytes 0..7 little-endian.
    expect_eq(rng.next_u64(), 0x53f955076a9af49bULL, "first 64-bit draw is keystream bytes 0..7");
    // Draws continue across the four-block buffer refill (32 draws per refill).
    ombrix::ChaCha12Rng a(zero), b(zero);
    bool same = true;
    // A hundred draws run past the refills at draws 32, 64 and 96, so both generators must agree
    // across buffer boundaries too.
    for (int i = 0; i < 100; ++i) same &= a.next_u64() == b.next_u64();
    expect(same, "generator is deterministic");
}

// Exact samples of the zero seed, from an independent model of the keystream and
// the ziggurat: the first three, the first tail sample (layer 0 beyond R) and the
// first draw after the four-block buffer is refilled.
void test_normal_sampler_exact_samples() {
    ombrix::ChaCha12Rng rng(ombrix::Seed{});
    double first[3];
    // Each call advances the shared generator, so the three samples are consecutive.
    for (double& z : first) z = rng.normal();
    expect_eq(first[0], -0x1.dcf9fe47b0becp-2, "first normal sample of the zero seed");
    expect_eq(first[1], 0x1.056c35e72c570p+0, "second normal sample of the zero seed");
    expect_eq(first[2], -0x1.5ac82cda07ac5p+1, "third normal sample of the zero seed");
    double z = 0.0;
    // The loop makes 483 more calls (indices 3 through 485 inclusive), so z holds the sample with
    // zero-based index 485, the 486th drawn.
    for (int i = 3; i <= 485; ++i) z = rng.normal();
    expect_eq(z, -0x1.0936609deb7dcp+2, "sample 485 of the zero seed comes from the tail");

    ombrix::ChaCha12Rng draws(ombrix::Seed{});
    // Discarding draws 0..31 empties the first four-block buffer, so the next draw forces a
    // refill.
    for (int i = 0; i < 32; ++i) draws.next_u64();
    expect_eq(draws.next_u64(), 0x9a413c4bdf2cb7f4ULL, "draw 32 is the keystream of block counter 4");
    expect_eq(draws.next_u64(), 0x4079ee1f4b704258ULL, "draw 33 continues block counter 4");
}

void test_normal_sampler_moments() {
    ombrix::ChaCha12Rng rng(ombrix::kFixedSeed);
    const int n = 200000;
    double sum = 0, sq = 0;
    // Sums of z and z squared are kept so the variance can be taken as E[z^2] - mean^2 in one
    // pass.
    for (int i = 0; i < n; ++i) {
        const double z = rng.normal();
        sum += z;
        sq += z * z;
    }
    const double mean = sum / n, var = sq / n - mean * mean;
    // With n = 200000 the mean's standard error is about 1 / sqrt(n), roughly 0.0022, so ±0.01
    // allows about 4.5 of them. The fixed seed makes the result the same on every run.
    expect(mean > -0.01 && mean < 0.01, "normal sampler mean near 0");
    // The variance's standard error is about sqrt(2 / n), roughly 0.0032, so ±0.02 is a wide
    // margin.
    expect(var > 0.98 && var < 1.02, "normal sampler variance near 1");
}

void test_trigger_rules() {
    using ombrix::ResonanceTrigger;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    expect(ombrix::trigger_weight_valid(0.0) && ombrix::trigger_weight_valid(10.0) && ombrix::trigger_weight_valid(-0.0),
           "trigger weight bounds are inclusive");
    // std::nextafter(10.0, 11.0) is the smallest double above 10, so this probes the exact upper
    // edge.
    expect(!ombrix::trigger_weight_valid(std::nextafter(10.0, 11.0)) && !ombrix::trigger_weight_valid(-0.1) &&
               !ombrix::trigger_weight_valid(nan),
           "trigger weight outside [0, 10] or NaN is refused");
    std::string message;
    try {
        // If nothing is thrown, message stays empty and the comparison below fails.
        ombrix::check_trigger_weight(std::nextafter(10.0, 11.0));
    } catch (const ombrix::Failure& f) {
        message = f.message;
    }
    expect_eq(message, "ResonanceTrigger weight must be a finite number in [0, 10], got 10.000000000000002",
              "trigger weight message");

    const ombrix::Vector x{1.0, 0.0};
    // Default-constructed, the trigger has neither a keyword nor an embedding.
    ResonanceTrigger none;
    expect(!ombrix::trigger_fires(none, "anything", x) && ombrix::trigger_retrieval_strength(none, "anything", x) == 0.0,
           "a trigger with neither half never matches");
    ResonanceTrigger empty_kw;
    empty_kw.keyword = "";
    expect(ombrix::trigger_fires(empty_kw, "", x), "an empty keyword fires on every text");
    expect(ombrix::trigger_retrieval_strength(empty_kw, "abc", x) == 0.0, "an empty keyword never boosts retrieval");
    ResonanceTrigger kw;
    kw.keyword = "Err";
    expect(ombrix::trigger_fires(kw, "an Error", x) && !ombrix::trigger_fires(kw, "an error", x),
           "keywords match case-sensitively");
    ResonanceTrigger emb;
    emb.trigger_embedding = ombrix::Vector{1.0, 1.0};
    emb.threshold = 0.5;
    // cos = 1/sqrt(2) ~ 0.7071: fires; strength (0.7071 - 0.5) / 0.5.
    expect(ombrix::trigger_fires(emb, "", x), "embedding at or above the threshold fires");
    // Taking the cosine from safe_cosine itself lets the next check compare bit for bit. Here s is
    // about 0.7071, so the expected strength is about 0.414.
    const double s = ombrix::safe_cosine(x, *emb.trigger_embedding);
    expect_eq(ombrix::trigger_retrieval_strength(emb, "", x), (s - 0.5) / 0.5, "retrieval strength ramps above threshold");
    // NaN compares false against any cosine, so the trigger must neither fire nor boost.
    emb.threshold = nan;
    expect(!ombrix::trigger_fires(emb, "", x) && ombrix::trigger_retrieval_strength(emb, "", x) == 0.0,
           "a NaN threshold never matches");
    emb.trigger_embedding = ombrix::Vector{1.0, 0.0};
    // The distance to 1 is 1e-7, below the 1e-6 floor, so the floor becomes the divisor.
    emb.threshold = 1.0 - 1e-7;
    // The query (2, 0) has cosine exactly 1 with (1, 0), since length does not count. The expected
    // strength is then 1e-7 / 1e-6, about 0.1.
    expect_eq(ombrix::trigger_retrieval_strength(emb, "", ombrix::Vector{2.0, 0.0}), (1.0 - emb.threshold) / 1e-6,
              "a threshold near 1 divides by the 1e-6 floor");
}

void test_engine_error_messages() {
    using ombrix::EngineError;
    expect_eq(EngineError::configuration("dimension must be positive, got 0").message(),
              "configuration error: dimension must be positive, got 0", "Configuration message");
    expect_eq(EngineError::embedding("x").message(), "embedding error: x", "Embedding message");
    expect_eq(EngineError::state_corruption("x").message(), "state corruption detected: x", "StateCorruption message");
    expect_eq(EngineError::dimension_mismatch("RetrievalProjection::accumulate_gradient", 384, 3).message(),
              "dimension mismatch in RetrievalProjection::accumulate_gradient: expected 384, got 3",
              "DimensionMismatch message");
    // UINT64_MAX must print as its full 20-digit decimal value, so no 32-bit truncation or
    // scientific form is allowed.
    expect_eq(EngineError::dimension_mismatch("ctx", UINT64_MAX, 0).message(),
              "dimension mismatch in ctx: expected 18446744073709551615, got 0",
              "DimensionMismatch prints 64-bit sizes in decimal");
    expect_eq(EngineError::invalid_input("x").message(), "invalid input: x", "InvalidInput message");
}

void test_normalize_vector() {
    // The norm of (3, 4) is 5, giving 0.6 and 0.8.
    expect_eq(ombrix::normalize_vector(ombrix::Vector{3.0, 4.0}), ombrix::Vector{0.6, 0.8}, "normalize [3, 4]");
    expect_eq(ombrix::normalize_vector(ombrix::Vector{1e-9, 0.0}), ombrix::Vector{1e-9, 0.0},
              "a norm below 1e-8 leaves the vector unchanged");
    expect(ombrix::normalize_vector(ombrix::Vector{}).empty(), "normalize [] is []");
    // One NaN component makes the norm NaN, and every divided component comes out NaN.
    const auto nan = ombrix::normalize_vector(ombrix::Vector{std::nan(""), 1.0});
    expect(nan.size() == 2 && std::isnan(nan[0]) && std::isnan(nan[1]), "a NaN norm divides into NaN");
}

void test_bounded_history() {
    ombrix::BoundedHistory<double> three, zero;
    for (double x : {1.0, 2.0, 3.0, 4.0}) {
        // The capacity is passed to each push, not stored in the history.
        three.push(3, x);
        zero.push(0, x);
    }
    const auto values = [](const ombrix::BoundedHistory<double>& h) { return ombrix::Vector(h.begin(), h.end()); };
    expect_eq(values(three), ombrix::Vector{2.0, 3.0, 4.0}, "capacity 3 keeps 2, 3, 4");
    // Even with capacity 0, the pushed value is kept, so one entry remains.
    expect_eq(values(zero), ombrix::Vector{4.0}, "capacity 0 keeps the last value");
    // A history filled past its bound (a loaded snapshot) drops one entry per push.
    ombrix::BoundedHistory<double> loaded;
    const double five[] = {1, 2, 3, 4, 5};
    // Five values are assigned directly, already more than the capacity of 2 used by the next
    // push.
    loaded.assign(std::begin(five), std::end(five));
    loaded.push(2, 6.0);
    // The push drops just one old entry, so five remain instead of being cut back to 2.
    expect_eq(values(loaded), ombrix::Vector{2, 3, 4, 5, 6}, "an overfull history drops one");
}

void test_new_negative_attractor() {
    const auto a = ombrix::new_negative_attractor({1.0}, "d", "s");
    // The 1.6e9 bound only checks that created_at is a present-day clock reading in seconds, not
    // zero or some other fixed value.
    expect(a.severity == 1.0 && a.created_at > 1.6e9 && a.description == "d" && a.source == "s",
           "new attractor has severity 1 and created_at now");
}

// dot_many must give every row exactly the sum `dot` gives, whichever kernel runs
// (sixteen, eight or four rows at a time, the last group padded) and whatever the
// rows' lengths.
void test_dot_many_is_bit_identical() {
    ombrix::ChaCha12Rng rng(ombrix::kFixedSeed);
    ombrix::Vector query(384);
    // Scaling the query by 1e3 and some rows by 1e-3 mixes magnitudes, so any change in summation
    // order would show up in the low bits.
    for (double& x : query) x = rng.normal() * 1e3;
    std::vector<ombrix::Vector> rows;
    for (std::size_t k = 0; k < 61; ++k) {
        // Lengths vary by k. When k % 7 == 3 the row is shorter (k = 3 gives 103). Otherwise, when
        // k % 11 == 5 the row is 400 long (k = 5). All other rows match the query's 384. The first
        // rule wins where both hold.
        const std::size_t len = k % 7 == 3 ? 100 + k : (k % 11 == 5 ? 400 : 384);
        ombrix::Vector r(len);
        for (double& x : r) x = rng.normal() * (k % 5 == 0 ? 1e-3 : 1.0);
        rows.push_back(std::move(r));
    }
    const std::vector<ombrix::VecView> views(rows.begin(), rows.end());
    bool same = true;
    // Every count up to 61, so each way of ending (a full group, a padded last group) runs.
    for (std::size_t count = 0; count <= rows.size(); ++count) {
        // The output is prefilled with -1.0 rather than zeros before each call.
        std::vector<double> dots(count, -1.0);
        // first(count) hands dot_many only the leading count rows, so each row count from 0 to 61
        // gets its own call.
        ombrix::dot_many(query, std::span(views).first(count), dots);
        for (std::size_t k = 0; k < count; ++k) same &= dots[k] == ombrix::dot(query, rows[k]);
    }
    expect(same, "dot_many matches dot bit for bit");
}

void test_allocation_guard() {
    bool small_ok = true, huge_refused = false, overflow_refused = false;
    try {
        // 1000 elements of 8 bytes must pass; a throw here marks the small request as failed.
        ombrix::require_allocatable(1000, 8);
    } catch (const std::bad_alloc&) {
        small_ok = false;
    }
    try {
        ombrix::require_allocatable(UINT64_MAX / 64, 8);  // ~18 EB: more than any machine has
    } catch (const std::bad_alloc&) {
        huge_refused = true;
    }
    try {
        // UINT64_MAX times 16 does not fit in 64 bits, so the guard must refuse it instead of
        // wrapping to a small size.
        ombrix::require_allocatable(UINT64_MAX, 16);  // the product overflows
    } catch (const std::bad_alloc&) {
        overflow_refused = true;
    }
    expect(small_ok && huge_refused && overflow_refused, "allocations beyond physical memory are refused");
}

}  // namespace

void memory_unit_checks();  // memory_unit.cpp
void memory_checks();       // memory.cpp
void projection_checks();   // projection.cpp
void update_kernel_checks();  // update_kernels.cpp
void update_checks();         // update.cpp
void batch_checks();          // batch.cpp
void literal_cache_checks();  // literal_cache.cpp
void json_checks();           // json.cpp
void snapshot_checks();       // snapshot.cpp
void snapshot_archive_checks();  // snapshot_archive.cpp
void fuzz_replay_checks();    // fuzz_replay.cpp
bool install_crypto_allocator();  // crypto.cpp
void crypto_checks();             // crypto.cpp

int main() {
    // The crypto library takes its allocation functions only before its first
    // allocation, and is set up as the module's import sets it up.
    if (!install_crypto_allocator()) {
        std::printf("the crypto library refused the test program's allocation functions\n");
        // Returning before any test runs keeps the tally from ever showing a pass count when the
        // crypto library was set up wrongly.
        return 1;
    }
    // Engine crypto setup runs after the allocator is in place and before every suite, any of
    // which may use it.
    ombrix::prepare_crypto();
    test_allocation_guard();
    test_dot_many_is_bit_identical();
    test_trigger_rules();
    test_new_negative_attractor();
    test_engine_error_messages();
    test_normalize_vector();
    test_bounded_history();
    test_chacha_vectors();
    test_generator_draws_follow_keystream();
    test_normal_sampler_exact_samples();
    test_normal_sampler_moments();
    memory_unit_checks();
    memory_checks();
    projection_checks();
    update_kernel_checks();
    update_checks();
    batch_checks();
    literal_cache_checks();
    json_checks();
    snapshot_checks();
    snapshot_archive_checks();
    fuzz_replay_checks();
    crypto_checks();
    // The tally is shared by every suite, including those in the other test sources called above.
    std::printf("%d passed, %d failed\n", native::tally().passed, native::tally().failed);
    // Any single failed check makes the process exit with status 1.
    return native::tally().failed == 0 ? 0 : 1;
}
