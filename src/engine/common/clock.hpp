#pragma once

#include <chrono>
#include <cstdint>

namespace ombrix {

// Seconds since the Unix epoch (whole seconds plus nanoseconds / 1e9); 0.0 when the
// clock reads before the epoch.
inline double now_seconds() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    if (ns < 0) return 0.0;
    return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

}  // namespace ombrix
