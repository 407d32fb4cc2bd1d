#pragma once

#include <chrono>
#include <cstdint>

namespace ombrix {

inline std::int64_t nanoseconds_since_epoch() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Seconds since the Unix epoch (whole seconds plus nanoseconds / 1e9); 0.0 when the
// clock reads before the epoch.
inline double now_seconds() {
    const std::int64_t ns = nanoseconds_since_epoch();
    if (ns < 0) return 0.0;
    return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

// Whole microseconds since the Unix epoch; 0 when the clock reads before the epoch.
inline std::uint64_t now_microseconds() {
    const std::int64_t ns = nanoseconds_since_epoch();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns / 1000);
}

}  // namespace ombrix
