// BoundedHistory: first-in-first-out buffer of the last N entries.
#pragma once

#include "engine/common/numeric.hpp"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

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

// A BoundedHistory of numbers that also keeps its values sorted (ascending, NaN
// last), so a quantile costs no sort. The sorted copy is exactly what a stable sort
// of the history would give: a new value goes after the values it ties with, and the
// oldest value leaves from the front of its ties.
class SortedHistory {
public:
    void push(std::size_t capacity, double value) {
        const std::size_t m = capacity == 0 ? 1 : capacity;
        if (items_.size() >= m) {
            const double oldest = items_.front();
            sorted_.erase(std::lower_bound(sorted_.begin(), sorted_.end(), oldest, ascending_nan_last));
        }
        items_.push(capacity, value);
        sorted_.insert(std::upper_bound(sorted_.begin(), sorted_.end(), value, ascending_nan_last), value);
    }
    // Replaces the whole content without applying any bound (snapshot loading).
    template <class It>
    void assign(It first, It last) {
        items_.assign(first, last);
        sorted_.assign(items_.begin(), items_.end());
        std::stable_sort(sorted_.begin(), sorted_.end(), ascending_nan_last);
    }

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }
    // The values in ascending order, NaN last.
    const std::vector<double>& sorted() const { return sorted_; }

private:
    BoundedHistory<double> items_;
    std::vector<double> sorted_;
};

}  // namespace ombrix
