// OrderedMap: a map from text keys to values that remembers insertion order.
//
// Iteration runs in insertion order. Storing under a key that is present replaces
// the value in place (the key keeps its position); a new key, or a key that was
// erased and is stored again, goes to the end. Lookups are logarithmic.
//
// The entries live in a list, whose nodes never move; the index maps a view of each
// entry's own key to its node, so every key is stored once.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace ombrix {

template <class V>
class OrderedMap {
public:
    using Entry = std::pair<const std::string, V>;
    using const_iterator = typename std::list<Entry>::const_iterator;

    OrderedMap() = default;
    OrderedMap(const OrderedMap& other) {
        for (const Entry& e : other.items_) append(e.first, e.second);
    }
    // Moving a list keeps its nodes, so the index's views and iterators stay valid.
    OrderedMap(OrderedMap&& other) noexcept { swap(other); }
    OrderedMap& operator=(OrderedMap other) noexcept {
        swap(other);
        return *this;
    }
    void swap(OrderedMap& other) noexcept {
        items_.swap(other.items_);
        index_.swap(other.index_);
    }

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }

    // Calls fn(V&) for every value in order: values can be changed in place, keys cannot.
    template <class F>
    void for_each_value(F&& fn) {
        for (Entry& e : items_) fn(e.second);
    }

    const V* find(std::string_view key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &it->second->second;
    }
    V* find(std::string_view key) {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &it->second->second;
    }
    bool contains(std::string_view key) const { return index_.find(key) != index_.end(); }

    // Stores `value` under `key`: replaced in place when present, appended otherwise.
    V& insert_or_assign(std::string_view key, V value) {
        if (V* present = find(key)) {
            *present = std::move(value);
            return *present;
        }
        return append(key, std::move(value));
    }

    // Removes the entry under `key`; false when there is none.
    bool erase(std::string_view key) {
        auto it = index_.find(key);
        if (it == index_.end()) return false;
        auto node = it->second;
        index_.erase(it);
        items_.erase(node);
        return true;
    }

    // Removes the entry at `pos`; returns the position after it.
    const_iterator erase(const_iterator pos) {
        index_.erase(std::string_view(pos->first));
        return items_.erase(pos);
    }

    void clear() {
        index_.clear();
        items_.clear();
    }

private:
    using Node = typename std::list<Entry>::iterator;

    V& append(std::string_view key, V value) {
        items_.emplace_back(std::string(key), std::move(value));
        Node node = std::prev(items_.end());
        try {
            index_.emplace(std::string_view(node->first), node);
        } catch (...) {
            items_.pop_back();
            throw;
        }
        return node->second;
    }

    std::list<Entry> items_;
    std::map<std::string_view, Node, std::less<>> index_;
};

}  // namespace ombrix
