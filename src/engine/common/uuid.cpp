/*
 * Builds version-7 UUID strings from the wall clock in milliseconds, a process-wide counter and
 * bytes from getrandom(2). new_uuid_v7 draws its random bytes first and then updates the shared
 * last millisecond and counter under g_mutex. It then packs time, version, counter, variant and
 * random bits into sixteen bytes and prints them as hex.
 */
#include "engine/common/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>

namespace ombrix {
namespace {

// A fresh counter starts from at most 41 random bits within a 42-bit range. Each millisecond
// therefore allows at least 2^41 increments before the time is moved on.
constexpr std::uint64_t kCounterMax = (std::uint64_t{1} << 42) - 1;
constexpr std::uint64_t kSeedMask = (std::uint64_t{1} << 41) - 1;
constexpr std::uint64_t kTimeMask = (std::uint64_t{1} << 48) - 1;

// The process-wide counter and the last millisecond used.
std::mutex g_mutex;
std::uint64_t g_last_ms = 0;
std::uint64_t g_counter = 0;

void secure_random(std::uint8_t* out, std::size_t size) {
    while (size > 0) {
        // getrandom may return fewer bytes than asked or fail with EINTR. The loop asks again for
        // the rest until all the bytes are filled.
        const ssize_t got = getrandom(out, size, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("the secure random source failed");
        }
        out += got;
        size -= static_cast<std::size_t>(got);
    }
}

std::uint64_t read_le64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

std::uint64_t now_millis() {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    if (ns < 0) throw std::runtime_error("the wall clock reads before the Unix epoch");
    // Splitting at whole seconds gives the same floor as ns / 1000000: 5123456789 ns is 5 s and
    // 123456789 ns, so 5123 ms.
    const auto secs = static_cast<std::uint64_t>(ns / 1000000000);
    const auto nanos = static_cast<std::uint64_t>(ns % 1000000000);
    return secs * 1000 + nanos / 1000000;
}

}  // namespace

std::string new_uuid_v7() {
    const std::uint64_t ms = now_millis();
    std::uint8_t random[16];
    secure_random(random, sizeof random);
    const std::uint64_t seed = read_le64(random) & kSeedMask;
    const auto tail = static_cast<std::uint32_t>(read_le64(random + 8));

    std::uint64_t time_used, counter;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // After counter 5 at 1000 ms, a call at 1000 ms or at 998 ms gets counter 6 and time 1000.
        // A call at 1001 ms starts over from a new seed.
        if (ms > g_last_ms) {
            g_last_ms = ms;
            g_counter = seed;
        } else if (g_counter >= kCounterMax) {
            g_last_ms += 1;
            g_counter = seed;
        } else {
            g_counter += 1;
        }
        time_used = g_last_ms;
        counter = g_counter;
    }

    std::uint8_t b[16];
    const std::uint64_t t = time_used & kTimeMask;
    for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(t >> (8 * (5 - i)));
    // 12 high counter bits after the version nibble.
    const std::uint64_t hi = counter >> 30;
    b[6] = static_cast<std::uint8_t>(0x70 | ((hi >> 8) & 0x0F));
    b[7] = static_cast<std::uint8_t>(hi & 0xFF);
    // 30 low counter bits after the variant bits, then 32 random bits.
    const std::uint64_t lo = counter & ((std::uint64_t{1} << 30) - 1);
    const std::uint64_t rest = (std::uint64_t{0b10} << 62) | (lo << 32) | tail;
    for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<std::uint8_t>(rest >> (8 * (7 - i)));

    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping of the 32 hex digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kDigits[b[i] >> 4]);
        out.push_back(kDigits[b[i] & 0x0F]);
    }
    return out;
}

}  // namespace ombrix
