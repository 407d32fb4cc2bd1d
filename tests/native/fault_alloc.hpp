// Allocation failure on demand: the native test program replaces the global
// operator new (every overload) with one that counts its calls and can be told to
// fail from a chosen one on, so that every error path of an allocation is walked.
#pragma once

#include "check.hpp"

#include <cstdint>
#include <cstdio>
#include <new>

namespace native {

// Makes the k-th allocation from now on fail (the throwing forms throw
// std::bad_alloc, the nothrow forms return null), and with `persistent` every one
// after it too, as when memory is exhausted; 0 lets every one through.
void fail_allocation(std::uint64_t k, bool persistent = false);
// Whether the allocation chosen by fail_allocation has failed.
bool allocation_failed();
// Blocks allocated by operator new and not yet freed.
std::uint64_t live_allocations();

// Runs `op` with its first allocation failing, then its second, and so on, until a
// run makes fewer allocations than the one chosen to fail; each k twice, with the
// failure alone and with every allocation after it failing too. A run that meets
// its failure must end in std::bad_alloc or succeed (a caller that recovers), leave
// as many blocks allocated as before it, and pass `unchanged`. One unhindered run
// first settles what `op` caches for good.
template <class Op, class Unchanged>
void fail_each_allocation(const char* what, Op&& op, Unchanged&& unchanged) {
    op();
    for (std::uint64_t k = 1;; ++k) {
        bool reached = false;
        for (bool persistent : {false, true}) {
            const std::uint64_t live = live_allocations();
            bool bad_alloc = false, other = false;
            fail_allocation(k, persistent);
            try {
                op();
            } catch (const std::bad_alloc&) {
                bad_alloc = true;
            } catch (...) {
                other = true;
            }
            reached = allocation_failed();
            fail_allocation(0);
            const std::uint64_t left = live_allocations() - live;
            if (other || (bad_alloc && !reached) || left != 0 || !unchanged()) {
                std::printf("    %s, allocation %llu failing%s: %s, %lld blocks left\n", what,
                            static_cast<unsigned long long>(k), persistent ? " and all after it" : "",
                            other ? "another exception" : bad_alloc ? "bad_alloc" : "no error", static_cast<long long>(left));
                expect(false, what);
                return;
            }
        }
        if (!reached) break;
    }
    expect(true, what);
}

}  // namespace native
