// BoundedHistory: first-in-first-out buffer of the last N entries.
#pragma once

#include <cstddef>
#include <deque>
#include <utility>

namespace ombrix {

// The owner passes the capacity N at every push; a capacity of 0 acts as 1. A push
// onto a full history drops exactly one oldest entry, so a history that a snapshot
// loader filled past its bound shrinks by at most one per push. The capacity is a
// bound, never a reservation. Entries are read oldest first.
template <class T>
class BoundedHistory {
public:
    void push(std::size_t capacity, T value) {
        const std::size_t m = capacity == 0 ? 1 : capacity;
        if (items_.size() >= m) items_.pop_front();
        items_.push_back(std::move(value));
    }
    void clear() { items_.clear(); }
    // Replaces the whole content without applying any bound (snapshot loading).
    template <class It>
    void assign(It first, It last) { items_.assign(first, last); }

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    const T& back() const { return items_.back(); }
    const T& front() const { return items_.front(); }
    const T& operator[](std::size_t i) const { return items_[i]; }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

private:
    std::deque<T> items_;
};

}  // namespace ombrix
