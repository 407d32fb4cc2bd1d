// Shared/exclusive borrow flags.
//
// A record reachable from Python carries one flag: a count of shared borrows, or
// -1 while one exclusive borrow is in force. Readers take a shared borrow, writers an
// exclusive one, each for the length of one call or one change. Every call holds the
// interpreter lock, so a conflicting borrow only ever comes from re-entry (a callback
// reaching an object that is being read or changed); it fails at once with
// RuntimeError "Already borrowed" (taking an exclusive borrow) or "Already mutably
// borrowed" (taking a shared one). The binding toolkit's guards use the same flag.
#pragma once

#include "engine/common/error.hpp"

#include <cstddef>

namespace ombrix {

struct BorrowFlag {
    std::ptrdiff_t state = 0;
};

class SharedUse {
public:
    explicit SharedUse(BorrowFlag& f) : f_(f) {
        if (f_.state < 0) throw Failure::runtime("Already mutably borrowed");
        ++f_.state;
    }
    ~SharedUse() { --f_.state; }
    SharedUse(const SharedUse&) = delete;
    SharedUse& operator=(const SharedUse&) = delete;

private:
    BorrowFlag& f_;
};

class ExclusiveUse {
public:
    explicit ExclusiveUse(BorrowFlag& f) : f_(f) {
        if (f_.state != 0) throw Failure::runtime("Already borrowed");
        f_.state = -1;
    }
    ~ExclusiveUse() { f_.state = 0; }
    ExclusiveUse(const ExclusiveUse&) = delete;
    ExclusiveUse& operator=(const ExclusiveUse&) = delete;

private:
    BorrowFlag& f_;
};

}  // namespace ombrix
