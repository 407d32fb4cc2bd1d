#include "engine/common/json_value.hpp"

#include "engine/common/error.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <unordered_map>

namespace ombrix {

// Built alternative by alternative rather than by the variant's own copy: libstdc++
// counts this variant as never valueless, so when copying an alternative throws
// (std::bad_alloc) the half-built variant's cleanup would destroy an alternative
// that was never built. Emplacing copies into a temporary first and leaves the
// value null when that throws.
JsonValue::JsonValue(const JsonValue& other) {
    std::visit([this](const auto& alternative) { v_.emplace<std::decay_t<decltype(alternative)>>(alternative); },
               other.v_);
}

JsonValue JsonValue::from_double(double x) {
    if (!std::isfinite(x)) throw Failure::value("meta values must be JSON-compatible numbers (no NaN/Inf)");
    return JsonValue(std::in_place_index<4>, x);
}

JsonValue JsonValue::object(Object members) {
    std::stable_sort(members.begin(), members.end(),
                     [](const JsonMember& a, const JsonMember& b) { return a.key < b.key; });
    // Keep the last of each run of equal keys.
    Object unique;
    unique.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
        unique.push_back(std::move(members[i]));
    }
    unique.shrink_to_fit();  // repeated keys leave room unused
    return JsonValue(std::in_place_index<7>, std::move(unique));
}

const JsonValue* JsonValue::member(std::string_view key) const noexcept {
    const auto* members = std::get_if<Object>(&v_);
    if (!members) return nullptr;
    const auto at = std::lower_bound(members->begin(), members->end(), key,
                                     [](const JsonMember& m, std::string_view k) { return m.key < k; });
    return at != members->end() && at->key == key ? &at->value : nullptr;
}

bool operator==(const JsonValue& a, const JsonValue& b) { return a.v_ == b.v_; }

bool JsonValue::has_children() const noexcept {
    if (const auto* a = std::get_if<Array>(&v_)) return !a->empty();
    if (const auto* o = std::get_if<Object>(&v_)) return !o->empty();
    return false;
}

void JsonValue::move_children_to(std::vector<JsonValue>& out) {
    if (auto* a = std::get_if<Array>(&v_)) {
        for (auto& item : *a)
            if (item.has_children()) out.push_back(std::move(item));
        a->clear();
    } else if (auto* o = std::get_if<Object>(&v_)) {
        for (auto& m : *o)
            if (m.value.has_children()) out.push_back(std::move(m.value));
        o->clear();
    }
}

void JsonValue::drop_children() noexcept {
    // Depth-first with an explicit stack: every value is emptied of its children
    // before it is destroyed, so no destructor ever recurses.
    try {
        std::vector<JsonValue> pending;
        move_children_to(pending);
        while (!pending.empty()) {
            JsonValue v = std::move(pending.back());
            pending.pop_back();
            v.move_children_to(pending);
        }
    } catch (...) {
        // Out of memory for the stack: what is left is destroyed the ordinary way.
    }
}

MetaMap::MetaMap(Entries entries) {
    // One pass: a repeated key overwrites the value at its first position.
    std::unordered_map<std::string_view, std::size_t> first;
    first.reserve(entries.size());
    std::vector<bool> dropped(entries.size(), false);
    bool repeated = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto [at, fresh] = first.emplace(entries[i].key, i);
        if (fresh) continue;
        entries[at->second].value = std::move(entries[i].value);
        dropped[i] = repeated = true;
    }
    if (!repeated) {
        entries_ = std::move(entries);
        return;
    }
    entries_.reserve(first.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (!dropped[i]) entries_.push_back(std::move(entries[i]));
}

const MetaValue* MetaMap::find(std::string_view key) const noexcept {
    for (const auto& e : entries_)
        if (e.key == key) return &e.value;
    return nullptr;
}

void MetaMap::set(std::string key, MetaValue value) {
    for (auto& e : entries_) {
        if (e.key == key) {
            e.value = std::move(value);
            return;
        }
    }
    entries_.push_back({std::move(key), std::move(value)});
}

}  // namespace ombrix
