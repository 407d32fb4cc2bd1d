// Allocation failure on demand: the native test program replaces the global
// operator new (every overload) with one that counts its calls and can be told to
// fail from a chosen one on, and gives the crypto library allocation functions of
// the same kind (crypto.cpp), so that every error path of an allocation is walked.
#pragma once

#include "check.hpp"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>

namespace native {

// The failures asked of one allocator and the blocks it has handed out. The checks
// run on one thread.
class FaultyAllocator {
public:
    // Makes the k-th allocation from now on fail (operator new throws
    // std::bad_alloc, its nothrow forms and the crypto library's functions return
    // null), and with `persistent` every one after it too, as when memory is
    // exhausted; 0 lets every one through.
    void fail(std::uint64_t k, bool persistent = false) {
        countdown_ = k;
        persistent_ = persistent;
        failed_ = false;
    }
    // Whether the allocation chosen by `fail` has failed.
    bool failed() const { return failed_; }
    // Blocks allocated and not yet freed.
    std::uint64_t live() const { return live_; }

    // For the allocation functions: whether this allocation is one made to fail,
    // and the count of the blocks they hand out and take back.
    bool refuse() {
        if (failed_ && persistent_) return true;
        if (countdown_ != 0 && --countdown_ == 0) {
            failed_ = true;
            return true;
        }
        return false;
    }
    void allocated() { ++live_; }
    void freed() { --live_; }

private:
    std::uint64_t countdown_ = 0;  // allocations left before the one that fails; 0: none
    bool persistent_ = false;
    bool failed_ = false;
    std::uint64_t live_ = 0;
};

FaultyAllocator& operator_new_faults();  // fault_alloc.cpp

// Runs `op` with its first allocation from `allocator` failing, then its second, and
// so on, until a run makes fewer allocations than the one chosen to fail; each k
// twice, with the failure alone and with every allocation after it failing too. A
// run that meets its failure must end in std::bad_alloc or succeed (a caller that
// recovers), leave as many blocks allocated as before it, and pass `unchanged`. One
// unhindered run first settles what `op` caches for good.
template <class Op, class Unchanged>
void fail_each_allocation(const char* what, Op&& op, Unchanged&& unchanged,
                          FaultyAllocator& allocator = operator_new_faults()) {
    op();
    for (std::uint64_t k = 1;; ++k) {
        bool reached = false;
        for (bool persistent : {false, true}) {
            const std::uint64_t live = allocator.live();
            bool bad_alloc = false, other = false;
            allocator.fail(k, persistent);
            try {
                op();
            } catch (const std::bad_alloc&) {
                bad_alloc = true;
            } catch (const std::exception& e) {
                other = true;
                std::printf("    %s: %s\n", what, e.what());  // printf: no allocation
            } catch (...) {
                other = true;
            }
            reached = allocator.failed();
            allocator.fail(0);
            const std::uint64_t left = allocator.live() - live;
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
