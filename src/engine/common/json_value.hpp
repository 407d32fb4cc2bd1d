// The JSON value tree: null, booleans, numbers, strings, arrays and objects, exactly
// the values a JSON document can hold. Memory meta maps are made of these, and the
// JSON reader and writer of snapshots and packets produce and consume them.
//
// - A number is one of three kinds: a non-negative integer (unsigned 64-bit), a
//   negative integer (signed 64-bit) or a finite double. NaN and the infinities are
//   never stored.
// - An object's members are kept sorted by the bytes of their UTF-8 keys, keys unique.
// - Trees are torn down without recursion, so a deep tree cannot exhaust the stack
//   on destruction. Builders (the Python conversion, JSON readers) refuse trees
//   deeper than kMaxJsonDepth, which bounds the recursion of copies and writers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ombrix {

// Deepest nesting a builder accepts (the top-level value is depth 1). Every tree
// within it can be handed to Python and back on each supported interpreter: 3.12
// allows C code 1500 nested levels in all, whatever sys.setrecursionlimit says, and
// this leaves room below that for the caller's own stack.
inline constexpr std::size_t kMaxJsonDepth = 1000;

struct JsonMember;

class JsonValue {
public:
    enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
    using Array = std::vector<JsonValue>;
    using Object = std::vector<JsonMember>;

    JsonValue() noexcept = default;  // null
    JsonValue(const JsonValue& other);
    // Defined below JsonMember: the variant's members need it complete (clang
    // instantiates them where they are defined).
    JsonValue(JsonValue&& other) noexcept;
    JsonValue& operator=(const JsonValue& other);
    JsonValue& operator=(JsonValue&& other) noexcept;
    ~JsonValue();

    static JsonValue boolean(bool b) { return JsonValue(std::in_place_index<1>, b); }
    static JsonValue from_u64(std::uint64_t n) { return JsonValue(std::in_place_index<2>, n); }
    // A non-negative value is stored as the unsigned kind.
    static JsonValue from_i64(std::int64_t n) {
        if (n < 0) return JsonValue(std::in_place_index<3>, n);
        return JsonValue(std::in_place_index<2>, static_cast<std::uint64_t>(n));
    }
    // Throws Failure::value for NaN and the infinities.
    static JsonValue from_double(double x);
    static JsonValue string(std::string s) { return JsonValue(std::in_place_index<5>, std::move(s)); }
    static JsonValue array(Array items) { return JsonValue(std::in_place_index<6>, std::move(items)); }
    // Sorts the members by key; of repeated keys the last one stays.
    static JsonValue object(Object members);

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
    bool is_null() const noexcept { return kind() == Kind::Null; }
    bool as_bool() const { return std::get<bool>(v_); }
    std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
    std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
    double as_double() const { return std::get<double>(v_); }
    const std::string& as_string() const { return std::get<std::string>(v_); }
    const Array& as_array() const { return std::get<Array>(v_); }
    const Object& as_object() const { return std::get<Object>(v_); }
    // The value of an object's member `key`; null when absent or not an object.
    const JsonValue* member(std::string_view key) const noexcept;

    friend bool operator==(const JsonValue& a, const JsonValue& b);

private:
    // The alternatives' order is the order of Kind.
    using Storage = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;
    template <std::size_t I, class A>
    JsonValue(std::in_place_index_t<I> kind, A&& value) : v_(kind, std::forward<A>(value)) {}

    bool has_children() const noexcept;
    // Moves every child of this value onto `out`, leaving this value childless.
    void move_children_to(std::vector<JsonValue>& out);
    void drop_children() noexcept;

    Storage v_;
};

struct JsonMember {
    std::string key;
    JsonValue value;
    friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

inline JsonValue::JsonValue(JsonValue&& other) noexcept : v_(std::move(other.v_)) { other.v_ = std::monostate{}; }

inline JsonValue& JsonValue::operator=(const JsonValue& other) {
    JsonValue copy(other);
    return *this = std::move(copy);
}

inline JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
    // The old tree ends up in `old` and is torn down without recursion.
    JsonValue old(std::move(*this));
    v_ = std::move(other.v_);
    other.v_ = std::monostate{};
    return *this;
}

inline JsonValue::~JsonValue() {
    if (has_children()) drop_children();
}

// The value type of meta maps.
using MetaValue = JsonValue;

// Deepest nesting of a meta map, the map itself being level 1: the Python
// conversion refuses deeper maps, and the snapshot meta reader reads every map within
// it without recursion. Half the interpreter's default recursion limit, so that
// json.loads of a snapshot dict (which nests a meta three levels down) still reads a
// meta at the limit for a caller some hundreds of frames deep on 3.11, where its
// levels and the caller's frames share that limit; 3.12 on give C code a bound of
// their own, of 1500 levels or more.
inline constexpr std::size_t kMaxMetaDepth = 500;
static_assert(kMaxMetaDepth <= kMaxJsonDepth);

// A memory's meta map: text keys, unique, kept in the order they were first set.
class MetaMap {
public:
    using Entries = std::vector<JsonMember>;

    MetaMap() = default;
    // The entries in their order; of a repeated key the first position and the
    // last value stay.
    explicit MetaMap(Entries entries);

    bool empty() const noexcept { return entries_.empty(); }
    std::size_t size() const noexcept { return entries_.size(); }
    Entries::const_iterator begin() const noexcept { return entries_.begin(); }
    Entries::const_iterator end() const noexcept { return entries_.end(); }
    const Entries& entries() const noexcept { return entries_; }

    // The value under `key`, or null when absent.
    const MetaValue* find(std::string_view key) const noexcept;
    // Replaces the value under `key`, or appends the entry when the key is new.
    void set(std::string key, MetaValue value);

    friend bool operator==(const MetaMap&, const MetaMap&) = default;

private:
    Entries entries_;
};

}  // namespace ombrix
