// Record locks.
//
// Every call into the module holds the interpreter lock, which the module never
// releases, so two threads can never be inside one record at once. A record lock
// therefore only ever meets re-entry: a Python callback or finalizer that reaches the
// same object while it is being worked on. Such a lock never blocks (blocking would
// deadlock the thread against itself); taking a held lock throws `Failure::runtime`
// naming the object, which reaches Python as RuntimeError.
#pragma once

#include "engine/common/error.hpp"

namespace ombrix {

class RecordLock {
public:
    class Guard {
    public:
        explicit Guard(RecordLock& lock, const char* owner) : lock_(&lock) {
            if (lock.held_) throw Failure::runtime(std::string(owner) + " is in use by a call in progress");
            lock.held_ = true;
        }
        Guard(Guard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() { release(); }
        // Releases early, before the guard goes out of scope (idempotent).
        void release() {
            if (lock_) lock_->held_ = false;
            lock_ = nullptr;
        }

    private:
        RecordLock* lock_;
    };

    RecordLock() = default;
    // A copied record starts unlocked.
    RecordLock(const RecordLock&) {}
    RecordLock& operator=(const RecordLock&) { return *this; }

    bool held() const { return held_; }

    // Runs `read` with the lock held and returns its result, a copy, after the lock
    // is released: what is built from it is built with the record free.
    template <class F>
    auto read(const char* owner, F&& read) {
        Guard g(*this, owner);
        return read();
    }

private:
    bool held_ = false;
};

}  // namespace ombrix
