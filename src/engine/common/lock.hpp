// Records behind a lock.
//
// Every call into the module holds the interpreter lock, which the module never
// releases, so two threads can never be inside one record at once. A record lock
// therefore only ever meets re-entry: a Python callback or finalizer that reaches the
// same object while it is being worked on, or another thread that the interpreter
// switched to while Python code ran inside a call. Such a lock never blocks (blocking
// would deadlock the thread against itself); taking a held lock throws
// `Failure::runtime` naming the record, which reaches Python as RuntimeError.
//
// One policy for every record that has a lock:
// - The record lives inside `Locked<Record>`, which owns the lock privately and
//   offers two verbs: `change(fn)` runs `fn(Record&)` with the lock held, `read(fn)`
//   runs `fn(const Record&)` with the lock held and returns its result by value, a
//   copy that the caller builds from after the lock is released. Nothing else touches
//   the lock.
// - Order: a state, then one of its children (memory, phase detector, literal
//   cache), never two children at once and never a child before its state; the
//   network before an agent; the consensus engine before a proposal; the code-pointer
//   index before the negative-attractor set. A record that calls out to another
//   record or to Python releases its own lock first.
// - No lock is held while Python code runs or Python objects are built.
#pragma once

#include "engine/common/error.hpp"

#include <string>
#include <type_traits>
#include <utility>

namespace ombrix {

namespace detail {

// The held flag and its guard. Private to Locked.
class RecordLock {
public:
    class Guard {
    public:
        Guard(RecordLock& lock, const char* owner) : lock_(lock) {
            if (lock.held_) throw Failure::runtime(std::string(owner) + " is in use by a call in progress");
            lock.held_ = true;
        }
        ~Guard() { lock_.held_ = false; }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        RecordLock& lock_;
    };

    bool held() const { return held_; }

private:
    bool held_ = false;
};

}  // namespace detail

// A record behind its lock. `Record::kLockName` names it in the re-entry error.
template <class Record>
class Locked {
public:
    Locked() = default;
    explicit Locked(Record record) : record_(std::move(record)) {}
    template <class... A>
        requires(sizeof...(A) > 1)
    explicit Locked(A&&... args) : record_(std::forward<A>(args)...) {}

    // A copy starts unlocked.
    Locked(const Locked& other) : record_(other.read([](const Record& r) { return r; })) {}
    Locked& operator=(const Locked&) = delete;

    // Runs fn(Record&) with the lock held and returns what it returns.
    template <class F>
    decltype(auto) change(F&& fn) {
        detail::RecordLock::Guard guard(lock_, Record::kLockName);
        return std::forward<F>(fn)(record_);
    }

    // Runs fn(const Record&) with the lock held and returns its result by value.
    template <class F>
    auto read(F&& fn) const -> std::decay_t<std::invoke_result_t<F, const Record&>> {
        detail::RecordLock::Guard guard(lock_, Record::kLockName);
        return std::forward<F>(fn)(record_);
    }

    // Whether a call is working on the record now (for checks that refuse early).
    bool in_use() const { return lock_.held(); }

private:
    mutable detail::RecordLock lock_;
    Record record_;
};

}  // namespace ombrix
