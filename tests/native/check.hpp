// The native checks' one reporting helper: every check counts as passed or failed,
// and the runner prints the totals in the plain "N passed, N failed" form.
#pragma once

#include <cstdio>

namespace native {

struct Tally {
    int passed = 0;
    int failed = 0;
};

inline Tally& tally() {
    static Tally t;
    return t;
}

inline void expect(bool ok, const char* what) {
    if (ok) {
        ++tally().passed;
    } else {
        ++tally().failed;
        std::printf("FAILED: %s\n", what);
    }
}

}  // namespace native
