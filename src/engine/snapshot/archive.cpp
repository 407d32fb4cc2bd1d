#include "engine/snapshot/archive.hpp"

#include "engine/common/error.hpp"
#include "engine/common/text.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

namespace ombrix {
namespace {

static_assert(std::endian::native == std::endian::little, "the archive is read and written in place as little-endian");

// ---- layouts --------------------------------------------------------------------
//
// Each record's fields in order with their offsets, as one function that every pass
// (block writer, record writer, checker, reader) walks with its own visitor, so the
// passes cannot disagree on the layout. `R` is the record, const for the writers.
// Beside the plain kinds (scalar, flag, option, floats, text, texts, vectors,
// records) a visitor handles the record's own kinds: the parameters option, a
// memory's semantic hash and meta text, the literal cache's text and the reserved
// bytes.

template <class T>
struct Layout;

template <>
struct Layout<SnapshotMemory> {
    static constexpr std::size_t size = 80;
    template <class V, class R>
    static void fields(V& v, R& m) {
        v.text(0, present(m.id));
        v.floats(8, m.embedding);
        v.text(16, m.text);
        v.scalar(24, m.timestamp);
        v.scalar(32, m.importance);
        v.scalar(40, m.access_count);
        v.hash(48, m.semantic_hash, m.embedding);
        v.scalar(56, m.protection_score);
        v.meta(64);
        v.text(72, m.tier);
    }
};

template <>
struct Layout<SnapshotCluster> {
    static constexpr std::size_t size = 24;
    template <class V, class R>
    static void fields(V& v, R& c) {
        v.scalar(0, c.id);
        v.floats(8, c.centre);
        v.texts(16, c.member_ids);
    }
};

template <>
struct Layout<TopicSwitchEvent> {
    static constexpr std::size_t size = 32;
    template <class V, class R>
    static void fields(V& v, R& t) {
        v.scalar(0, t.timestamp);
        v.scalar(8, t.magnitude);
        v.text(16, t.phase);
        v.flag(24, t.auto_anchored);
    }
};

// The creation time is not written: a load gives every attractor the same one.
template <>
struct Layout<NegativeAttractor> {
    static constexpr std::size_t size = 32;
    template <class V, class R>
    static void fields(V& v, R& a) {
        v.floats(0, a.error_vector);
        v.text(8, a.description);
        v.text(16, a.source);
        v.scalar(24, a.severity);
    }
};

// The parameters block, offsets from the block's start: the five adaptive
// parameters, then the configuration values.
template <class V, class A, class S>
void params_fields(V& v, A& a, S& s) {
    v.scalar(0, a.beta_max);
    v.scalar(8, a.decay_rate);
    v.scalar(16, a.reinforcement_threshold);
    v.scalar(24, a.diversity_penalty);
    v.scalar(32, a.learning_rate);
    v.scalar(40, present(s.dimension));
    v.scalar(48, s.beta_basis);
    v.scalar(56, s.beta_max_default);
    v.scalar(64, s.alpha_attention_scalar);
    v.scalar(72, s.state_norm_setpoint);
    v.scalar(80, s.dedup_update_threshold);
}

template <class V, class R>
void common_fields(V& v, R& r) {
    v.floats(0, present(r.semantic_state));
    v.scalar(8, r.interaction_count);
    v.scalar(16, r.alpha_hit_count);
    v.scalar(24, r.timestamp);
    v.floats(32, r.beta_history);
    v.floats(40, r.similarity_history);
    v.floats(48, r.norm_history);
    v.floats(56, r.fsm_history);
    v.texts(64, r.phase_history);
    v.text(72, r.phase);
    v.params(80, r.adaptive_params, r.settings);
    v.records(176, present(r.memories));
    v.floats(184, present(r.operator_state_vector));
    v.vectors(192, r.anchor_embeddings);
    v.scalar(200, r.auto_anchor_count);
    v.records(208, r.topic_switch_history);
    v.records(216, r.negative_attractors);
    v.literal_cache(224);
}

struct RootLayout {
    static constexpr std::size_t size = kSnapshotRootSize;
    template <class V, class R>
    static void fields(V& v, R& r) {
        common_fields(v, r);
        v.reserved(232);
        auto& c = present(r.clusters);
        v.records(240, c.entries);
        v.scalar(248, c.next_cluster_id);
        v.floats(256, c.similarity_history);
        v.scalar(264, c.adaptive_threshold);
        v.vectors(272, r.context_embeddings);
        v.scalar(280, r.last_context_entropy);
        v.floats(288, r.prev_input_embedding);
        v.scalar(296, r.topic_switch_magnitude);
        v.scalar(304, r.prev_similarity);
        v.floats(312, r.consec_sim_history);
        v.scalar(320, r.realignment_remaining);
        v.floats(328, r.realignment_step);
        v.flag(336, r.pending_trigger_reset);
        v.vectors(340, r.system_vector_history);
        v.vectors(348, r.projection_w_down);
        v.vectors(356, r.projection_w_up);
        v.vectors(364, r.projection_grad);
        v.flag(372, r.projection_frozen);
        v.option(376, r.tier_sizes[0]);
        v.option(392, r.tier_sizes[1]);
        v.option(408, r.tier_sizes[2]);
        v.text(424, r.checksum);
    }
};

// The old layout: the shared fields and the checksum.
struct OldRootLayout {
    static constexpr std::size_t size = kSnapshotRootSizeV1;
    template <class V, class R>
    static void fields(V& v, R& r) {
        common_fields(v, r);
        v.text(232, r.checksum);
    }
};

constexpr std::size_t kInlineText = 8;
constexpr std::uint64_t kMaxTextLength = std::uint64_t{1} << 30;
// Every offset fits in 32 signed bits when no archive is longer than this.
constexpr std::uint64_t kMaxArchive = std::uint64_t{1} << 31;

bool is_out_of_line_tag(std::uint8_t first) { return first >= 0x80 && first <= 0xBF; }

// ---- writing ----------------------------------------------------------------------

[[noreturn]] void encode_failed() {
    throw Failure::value("snapshot archive encode failed: the record exceeds the archive's 32-bit offsets and counts");
}

template <class T>
void put(std::string& out, std::uint64_t at, T value) {
    std::memcpy(out.data() + at, &value, sizeof value);
}

void pad_to(std::string& out, std::size_t n) {
    while (out.size() % n) out += '\0';
}

std::uint64_t append_floats(std::string& out, VecView v) {
    pad_to(out, 8);
    const std::uint64_t at = out.size();
    out.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(double));
    return at;
}

// `target` relative to `at`, the position of the field that refers to it.
std::int32_t relative(std::uint64_t at, std::uint64_t target) {
    const std::int64_t offset = static_cast<std::int64_t>(target) - static_cast<std::int64_t>(at);
    if (offset < std::numeric_limits<std::int32_t>::min() || offset > std::numeric_limits<std::int32_t>::max())
        encode_failed();
    return static_cast<std::int32_t>(offset);
}

// A RelVec at `at` referring to `count` elements from `target`.
void put_relvec(std::string& out, std::uint64_t at, std::uint64_t target, std::uint64_t count) {
    if (count > std::numeric_limits<std::uint32_t>::max()) encode_failed();
    put(out, at, relative(at, target));
    put(out, at + 4, static_cast<std::uint32_t>(count));
}

// A RelString at `at`; `target` is where the bytes of a text longer than 8 lie.
void put_relstring(std::string& out, std::uint64_t at, const std::string& text, std::uint64_t target) {
    const std::uint64_t n = text.size();
    if (n <= kInlineText) {
        std::memset(out.data() + at, 0xFF, kInlineText);
        std::memcpy(out.data() + at, text.data(), n);
        return;
    }
    if (n >= kMaxTextLength) encode_failed();
    put(out, at, static_cast<std::uint32_t>((n & 0x3F) | 0x80 | ((n & ~std::uint64_t{0x3F}) << 2)));
    put(out, at + 4, relative(at, target));
}

// What the writers share: the output, and the JSON texts with the index of the next
// memory's meta text (memories are visited in order by both passes).
struct WriteContext {
    std::string& out;
    const ArchiveTexts& texts;
    std::size_t next_meta = 0;
};

// Writes each block of a record's fields (first pass) and notes where each starts,
// one position per field that has a block, in field order.
struct BlockWriter {
    WriteContext& w;
    std::vector<std::uint64_t>& positions;

    template <class T>
    void scalar(std::size_t, const T&) {}
    void flag(std::size_t, bool) {}
    void option(std::size_t, const std::optional<std::uint64_t>&) {}
    void params(std::size_t, const std::optional<AdaptiveParameters>&, const SnapshotSettings&) {}

    void floats(std::size_t, const Vector& v) { positions.push_back(append_floats(w.out, v)); }
    void reserved(std::size_t) { positions.push_back(w.out.size()); }  // an empty byte vector
    void text(std::size_t, const std::string& s) { text_block(s); }
    void hash(std::size_t, const SemanticHash& h, const Vector& embedding) { text_block(h.text(embedding)); }
    void meta(std::size_t) { text_block(w.texts.meta.at(w.next_meta++)); }
    void literal_cache(std::size_t) { text_block(w.texts.literal_cache); }
    void texts(std::size_t, const std::vector<std::string>& items) {
        std::vector<std::uint64_t> at;
        at.reserve(items.size());
        for (const std::string& s : items) at.push_back(text_bytes(s));
        const std::uint64_t array = open_array(4, items.size(), 8);
        for (std::size_t i = 0; i < items.size(); ++i) put_relstring(w.out, array + 8 * i, items[i], at[i]);
        positions.push_back(array);
    }
    void vectors(std::size_t, const std::vector<Vector>& items) {
        std::vector<std::uint64_t> at;
        at.reserve(items.size());
        for (const Vector& v : items) at.push_back(append_floats(w.out, v));
        const std::uint64_t array = open_array(4, items.size(), 8);
        for (std::size_t i = 0; i < items.size(); ++i) put_relvec(w.out, array + 8 * i, at[i], items[i].size());
        positions.push_back(array);
    }
    template <class T>
    void records(std::size_t, const std::vector<T>& items);

    // The bytes of a text longer than 8 at the current length; returns where.
    std::uint64_t text_bytes(const std::string& s) {
        const std::uint64_t at = w.out.size();
        if (s.size() > kInlineText) w.out += s;
        return at;
    }
    void text_block(const std::string& s) { positions.push_back(text_bytes(s)); }
    // Pads to `align` and appends `count` zeroed elements of `size` bytes.
    std::uint64_t open_array(std::size_t align, std::size_t count, std::size_t size) {
        pad_to(w.out, align);
        const std::uint64_t at = w.out.size();
        w.out.resize(w.out.size() + count * size);
        return at;
    }
};

// Fills one record's bytes at `base` (second pass), taking the positions its
// fields' blocks were written at, in the order BlockWriter noted them.
struct RecordWriter {
    WriteContext& w;
    std::uint64_t base;
    const std::uint64_t* next;  // the next field's block position

    template <class T>
    void scalar(std::size_t off, T value) {
        put(w.out, base + off, value);
    }
    void flag(std::size_t off, bool b) { w.out[base + off] = b ? 1 : 0; }
    void option(std::size_t off, const std::optional<std::uint64_t>& value) {
        if (!value) return;
        w.out[base + off] = 1;
        put(w.out, base + off + 8, *value);
    }
    void params(std::size_t off, const std::optional<AdaptiveParameters>& adaptive, const SnapshotSettings& settings) {
        if (!adaptive) return;
        w.out[base + off] = 1;
        RecordWriter block{w, base + off + 8, next};
        params_fields(block, *adaptive, settings);
    }
    void floats(std::size_t off, const Vector& v) { put_relvec(w.out, base + off, *next++, v.size()); }
    void reserved(std::size_t off) { put_relvec(w.out, base + off, *next++, 0); }
    void text(std::size_t off, const std::string& s) { put_relstring(w.out, base + off, s, *next++); }
    void hash(std::size_t off, const SemanticHash& h, const Vector& embedding) { text(off, h.text(embedding)); }
    void meta(std::size_t off) { text(off, w.texts.meta.at(w.next_meta++)); }
    void literal_cache(std::size_t off) { text(off, w.texts.literal_cache); }
    template <class L>
    void texts(std::size_t off, const L& items) {
        put_relvec(w.out, base + off, *next++, items.size());
    }
    template <class L>
    void vectors(std::size_t off, const L& items) {
        put_relvec(w.out, base + off, *next++, items.size());
    }
    template <class L>
    void records(std::size_t off, const L& items) {
        put_relvec(w.out, base + off, *next++, items.size());
    }
};

// Every record's blocks in order, then the records themselves side by side. The
// records' own pass runs over the memories' meta texts a second time.
template <class T>
void BlockWriter::records(std::size_t, const std::vector<T>& items) {
    std::vector<std::uint64_t> child_positions;
    std::vector<std::size_t> first;  // where each record's positions start
    first.reserve(items.size());
    const std::size_t first_meta = w.next_meta;
    for (const T& item : items) {
        first.push_back(child_positions.size());
        BlockWriter blocks{w, child_positions};
        Layout<T>::fields(blocks, item);
    }
    const std::uint64_t array = open_array(8, items.size(), Layout<T>::size);
    const std::size_t after_meta = w.next_meta;
    w.next_meta = first_meta;
    for (std::size_t i = 0; i < items.size(); ++i) {
        RecordWriter record{w, array + i * Layout<T>::size, child_positions.data() + first[i]};
        Layout<T>::fields(record, items[i]);
    }
    w.next_meta = after_meta;
    positions.push_back(array);
}

// ---- checking -----------------------------------------------------------------------

struct Invalid {};

// Walks the fields of a record at `base` with the window [lo, hi) of positions where
// the next block may lie; each block must fit in it and moves `lo` past itself. The
// blocks of a sequence's elements must lie between the previous block and the
// sequence's own array. Throws Invalid on the first failed check.
struct Checker {
    std::span<const std::uint8_t> payload;
    std::int64_t lo;
    std::int64_t hi;
    std::int64_t base = 0;

    std::uint8_t byte_at(std::int64_t at) const { return payload[static_cast<std::size_t>(at)]; }
    template <class T>
    T read(std::int64_t at) const {
        T value;
        std::memcpy(&value, payload.data() + at, sizeof value);
        return value;
    }
    void require(bool ok) const {
        if (!ok) throw Invalid{};
    }
    std::int64_t at(std::size_t off) const { return base + static_cast<std::int64_t>(off); }
    void require_bool(std::size_t off) const { require(byte_at(at(off)) <= 1); }

    template <class T>
    void scalar(std::size_t, T&) {}
    void flag(std::size_t off, bool&) { require_bool(off); }
    void option(std::size_t off, std::optional<std::uint64_t>&) { require_bool(off); }
    void params(std::size_t off, std::optional<AdaptiveParameters>&, SnapshotSettings&) { require_bool(off); }

    // The span [s, e) that the RelVec at `where` refers to, checked against the window.
    std::pair<std::int64_t, std::int64_t> span_of(std::int64_t where, std::int64_t size, std::int64_t align) const {
        const std::int64_t s = where + read<std::int32_t>(where);
        const std::int64_t e = s + static_cast<std::int64_t>(read<std::uint32_t>(where + 4)) * size;
        require(lo <= s && s % align == 0 && e <= hi);
        return {s, e};
    }
    void block(std::int64_t where, std::int64_t size, std::int64_t align) { lo = span_of(where, size, align).second; }
    void floats(std::size_t off, Vector&) { block(at(off), 8, 8); }
    void reserved(std::size_t off) { block(at(off), 1, 1); }

    void string_at(std::int64_t where) {
        if (!is_out_of_line_tag(byte_at(where))) {
            std::int64_t n = 0;
            while (n < static_cast<std::int64_t>(kInlineText) && byte_at(where + n) != 0xFF) ++n;
            require(!find_utf8_fault(view(where, n)));
            return;
        }
        const std::uint32_t word = read<std::uint32_t>(where);
        const std::int64_t n = (word & 0x3F) | ((word >> 2) & ~std::uint32_t{0x3F});
        const std::int64_t s = where + read<std::int32_t>(where + 4);
        require(n > static_cast<std::int64_t>(kInlineText) && lo <= s && s + n <= hi);
        require(!find_utf8_fault(view(s, n)));
        lo = s + n;
    }
    void text(std::size_t off, std::string&) { string_at(at(off)); }
    void hash(std::size_t off, SemanticHash&, Vector&) { string_at(at(off)); }
    void meta(std::size_t off) { string_at(at(off)); }
    void literal_cache(std::size_t off) { string_at(at(off)); }

    // A sequence whose elements have blocks: those blocks first, inside [lo, s).
    template <class Each>
    void sequence(std::size_t off, std::int64_t size, std::int64_t align, Each&& each) {
        const auto [s, e] = span_of(at(off), size, align);
        const std::int64_t outer_hi = hi;
        hi = s;
        for (std::int64_t where = s; where < e; where += size) each(where);
        lo = e;
        hi = outer_hi;
    }
    void texts(std::size_t off, std::vector<std::string>&) {
        sequence(off, 8, 4, [&](std::int64_t where) { string_at(where); });
    }
    void vectors(std::size_t off, std::vector<Vector>&) {
        sequence(off, 8, 4, [&](std::int64_t where) { block(where, 8, 8); });
    }
    template <class T>
    void records(std::size_t off, std::vector<T>&) {
        T scratch;  // the layout walk wants a record; the checker never touches it
        sequence(off, Layout<T>::size, 8, [&](std::int64_t where) {
            const std::int64_t outer_base = base;
            base = where;
            Layout<T>::fields(*this, scratch);
            base = outer_base;
        });
    }

    std::string_view view(std::int64_t where, std::int64_t n) const {
        return {reinterpret_cast<const char*>(payload.data() + where), static_cast<std::size_t>(n)};
    }
};

// ---- reading (after a successful check) -------------------------------------------

struct Reader {
    std::span<const std::uint8_t> payload;
    std::int64_t base;
    ArchiveTexts& json;  // the meta and literal-cache texts, handed back as read

    template <class T>
    T read(std::int64_t where) const {
        T value;
        std::memcpy(&value, payload.data() + where, sizeof value);
        return value;
    }
    std::int64_t at(std::size_t off) const { return base + static_cast<std::int64_t>(off); }
    bool tag(std::size_t off) const { return payload[static_cast<std::size_t>(at(off))] == 1; }
    // The first element and the count of the RelVec at `where`.
    std::pair<std::int64_t, std::size_t> relvec(std::int64_t where) const {
        return {where + read<std::int32_t>(where), read<std::uint32_t>(where + 4)};
    }

    template <class T>
    void scalar(std::size_t off, T& value) {
        value = read<T>(at(off));
    }
    void flag(std::size_t off, bool& b) { b = tag(off); }
    void option(std::size_t off, std::optional<std::uint64_t>& value) {
        if (tag(off)) value = read<std::uint64_t>(at(off) + 8);
    }
    void params(std::size_t off, std::optional<AdaptiveParameters>& adaptive, SnapshotSettings& settings) {
        if (!tag(off)) return;
        Reader block{payload, at(off) + 8, json};
        params_fields(block, adaptive.emplace(), settings);
    }
    Vector floats_at(std::int64_t where) const {
        const auto [s, n] = relvec(where);
        Vector v(n);
        if (n) std::memcpy(v.data(), payload.data() + s, n * sizeof(double));
        return v;
    }
    void floats(std::size_t off, Vector& v) { v = floats_at(at(off)); }
    void reserved(std::size_t) {}
    std::string string_at(std::int64_t where) const {
        const char* p = reinterpret_cast<const char*>(payload.data());
        if (!is_out_of_line_tag(payload[static_cast<std::size_t>(where)])) {
            std::size_t n = 0;
            while (n < kInlineText && payload[static_cast<std::size_t>(where) + n] != 0xFF) ++n;
            return std::string(p + where, n);
        }
        const std::uint32_t word = read<std::uint32_t>(where);
        const std::size_t n = (word & 0x3F) | ((word >> 2) & ~std::uint32_t{0x3F});
        return std::string(p + where + read<std::int32_t>(where + 4), n);
    }
    void text(std::size_t off, std::string& s) { s = string_at(at(off)); }
    void hash(std::size_t off, SemanticHash& h, Vector&) { h = string_at(at(off)); }
    void meta(std::size_t off) { json.meta.push_back(string_at(at(off))); }
    void literal_cache(std::size_t off) { json.literal_cache = string_at(at(off)); }
    void texts(std::size_t off, std::vector<std::string>& items) {
        const auto [s, n] = relvec(at(off));
        items.reserve(n);
        for (std::size_t i = 0; i < n; ++i) items.push_back(string_at(s + static_cast<std::int64_t>(8 * i)));
    }
    void vectors(std::size_t off, std::vector<Vector>& items) {
        const auto [s, n] = relvec(at(off));
        items.reserve(n);
        for (std::size_t i = 0; i < n; ++i) items.push_back(floats_at(s + static_cast<std::int64_t>(8 * i)));
    }
    template <class T>
    void records(std::size_t off, std::vector<T>& items) {
        const auto [s, n] = relvec(at(off));
        items.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            Reader element{payload, s + static_cast<std::int64_t>(i * Layout<T>::size), json};
            Layout<T>::fields(element, items[i]);
        }
    }
};

template <class Root>
std::optional<ArchivedSnapshot> check_and_read(std::span<const std::uint8_t> payload) {
    constexpr std::size_t size = Root::size;
    if (payload.size() < size || (payload.size() - size) % 8 != 0) return std::nullopt;
    const auto root = static_cast<std::int64_t>(payload.size() - size);
    ArchivedSnapshot out;
    try {
        SnapshotRecord scratch;
        Checker check{payload, 0, root, root};
        Root::fields(check, scratch);
    } catch (const Invalid&) {
        return std::nullopt;
    }
    Reader reader{payload, root, out.texts};
    Root::fields(reader, out.record);
    return out;
}

}  // namespace

std::string write_snapshot_archive(const SnapshotRecord& record, const ArchiveTexts& texts) {
    std::string out;
    WriteContext context{out, texts};
    std::vector<std::uint64_t> positions;
    BlockWriter blocks{context, positions};
    RootLayout::fields(blocks, record);
    pad_to(out, 8);
    const std::uint64_t root = out.size();
    out.resize(out.size() + kSnapshotRootSize);
    if (out.size() > kMaxArchive) encode_failed();
    context.next_meta = 0;
    RecordWriter writer{context, root, positions.data()};
    RootLayout::fields(writer, record);
    return out;
}

std::optional<ArchivedSnapshot> read_snapshot_archive(std::span<const std::uint8_t> payload, bool old_layout) {
    std::optional<ArchivedSnapshot> out =
        old_layout ? check_and_read<OldRootLayout>(payload) : check_and_read<RootLayout>(payload);
    if (!out) return out;
    // The snapshot dict carries the tier sizes in its configuration excerpt, which
    // exists with the adaptive parameters and has the sizes only when all three are known.
    SnapshotRecord& r = out->record;
    const bool sizes = r.adaptive_params && r.tier_sizes[0] && r.tier_sizes[1] && r.tier_sizes[2];
    if (!sizes) r.tier_sizes = {};
    return out;
}

}  // namespace ombrix
