// The snapshot dict loader behind OmbrixState.from_dict.
//
// Every value of the caller's dict is converted first, into a SnapshotLoad: the
// values' own Python code (their __index__, __float__, __iter__ and item access)
// runs here, with no lock of any state held. The loader keeps its own reference to
// every value it converts and collects each entry list whole before reading it, so
// code that changes or empties the caller's dict meanwhile cannot pull a value away
// mid-read. The state is then built natively, the literal cache read into it, and
// the checksum recomputed and compared.
//
// Keys come in three kinds: strict ones raise their conversion error; lenient ones
// (the context, realignment and projection values, and the values read alongside
// "clusters") fall back to a fixed value when they do not convert; and "checksum",
// which must be present and must match.
#include "bindings/literal_cache.hpp"
#include "bindings/meta.hpp"
#include "bindings/snapshot.hpp"
#include "engine/common/clock.hpp"
#include "engine/core/steering.hpp"
#include "engine/snapshot/load.hpp"

#include <unordered_map>

namespace ombrix::bind {
namespace {

// The result of `convert`, or nothing when it refuses the value. Only a failure of
// the conversion counts: MemoryError and exceptions outside Exception pass on.
template <class Convert>
auto lenient(Convert convert) -> std::optional<decltype(convert())> {
    try {
        return convert();
    } catch (const py::ErrorAlreadySet&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError)) throw;
        PyErr_Clear();
        return std::nullopt;
    }
}

// A strict key: converted when present (its error raises), untouched when absent.
template <class T, class Convert>
void read_strict(PyObject* dict, const char* key, T& field, Convert convert) {
    if (py::Ref v = py::dict_item(dict, key)) field = convert(v.get());
}

// A lenient key: converted when present, `fallback` when present but refused,
// untouched when absent.
template <class T, class Convert>
void read_lenient(PyObject* dict, const char* key, T& field, T fallback, Convert convert) {
    if (py::Ref v = py::dict_item(dict, key))
        field = lenient([&] { return convert(v.get()); }).value_or(std::move(fallback));
}

// Every item of an iterable, collected before the first is read.
std::vector<py::Ref> collect(PyObject* iterable) {
    std::vector<py::Ref> out;
    py::for_each_in(iterable, [&](PyObject* item) { out.push_back(py::Ref::borrow(item)); });
    return out;
}

// An entry list: every item a dict (or a dict subclass), checked before any is read.
std::vector<py::Ref> entries(PyObject* iterable) {
    std::vector<py::Ref> out = collect(iterable);
    for (const py::Ref& e : out) py::require_dict(e.get(), "");
    return out;
}

// A required key of a topic-switch or attractor entry.
py::Ref required(PyObject* entry, const char* list, const char* key) {
    py::Ref v = py::dict_item(entry, key);
    if (!v) throw Failure::value(std::string(list) + " entry missing '" + key + "'");
    return v;
}

// ---- configuration and the state vector ----------------------------------------

// The six settings a snapshot carries, over the class defaults. Only a dict counts;
// anything else under "config" leaves every default.
QORConfig read_config(PyObject* data, bool& dimension_given) {
    QORConfig config;
    dimension_given = false;
    const py::Ref cfg = py::dict_item(data, "config");
    if (!cfg || !PyDict_Check(cfg.get())) return config;
    if (py::Ref v = py::dict_item(cfg.get(), "dimension")) {
        config.dimension = py::to_u64(v.get());
        dimension_given = true;
    }
    read_strict(cfg.get(), "beta_basis", config.beta_basis, py::to_f64);
    read_strict(cfg.get(), "beta_max_default", config.beta_max_default, py::to_f64);
    read_strict(cfg.get(), "alpha_attention_scalar", config.alpha_attention_scalar, py::to_f64);
    read_strict(cfg.get(), "state_norm_setpoint", config.state_norm_setpoint, py::to_f64);
    read_strict(cfg.get(), "dedup_update_threshold", config.dedup_update_threshold, py::to_f64);
    return config;
}

// The configuration, and the state vector checked against its dimension before
// anything of that size is allocated. Without a dimension in "config" (a snapshot
// written without its adaptive parameters) the state vector's length is the
// dimension.
void read_config_and_state(PyObject* data, SnapshotLoad& load) {
    bool dimension_given = false;
    load.config = read_config(data, dimension_given);
    validate_config(load.config);
    read_strict(data, "semantic_state", load.semantic_state, py::to_vector);
    if (!load.semantic_state) return;
    if (!dimension_given) {
        load.config.dimension = load.semantic_state->size();
        validate_config(load.config);
    }
    check_dimension(*load.semantic_state, load.config.dimension, "semantic_state");
    check_finite_vector(*load.semantic_state, "semantic_state");
}

// ---- entry lists ----------------------------------------------------------------

TopicSwitchEvent topic_switch_from_entry(PyObject* e) {
    constexpr const char* list = "topic_switch_history";
    TopicSwitchEvent event;
    event.timestamp = py::to_i64(required(e, list, "timestamp").get());
    event.magnitude = py::to_f64(required(e, list, "magnitude").get());
    event.phase = py::to_text(required(e, list, "phase").get());
    event.auto_anchored = py::to_flag(required(e, list, "auto_anchored").get());
    return event;
}

NegativeAttractor attractor_from_entry(PyObject* e, double created_at) {
    NegativeAttractor a;
    a.error_vector = py::to_vector(required(e, "negative_attractors", "error_vector").get());
    read_strict(e, "description", a.description, py::to_text);
    read_strict(e, "source", a.source, py::to_text);
    read_strict(e, "severity", a.severity, py::to_f64);
    a.created_at = created_at;
    return a;
}

// The tier sizes of data["config"], read by item access; anything that goes wrong
// on the way means "not given".
std::array<std::optional<std::uint64_t>, 3> config_tier_sizes(PyObject* data) {
    std::array<std::optional<std::uint64_t>, 3> sizes;
    const py::Ref cfg = py::dict_item(data, "config");
    if (!cfg) return sizes;
    const char* keys[] = {"short_term_size", "medium_term_size", "long_term_size"};
    for (std::size_t t = 0; t < 3; ++t) {
        sizes[t] = lenient([&] {
            py::Ref v = py::Ref::steal(PyMapping_GetItemString(cfg.get(), keys[t]));
            return py::to_u64(v.get());
        });
    }
    return sizes;
}

MemoryUnit unit_from_entry(PyObject* e, MetaMap meta, const std::optional<std::string>& id) {
    py::Ref embedding = py::dict_item(e, "embedding");
    if (!embedding) throw Failure::key("embedding");
    NewUnit fields;
    fields.embedding = py::to_vector(embedding.get());
    read_strict(e, "text", fields.text, py::to_text);
    read_strict(e, "timestamp", fields.timestamp, py::to_f64);
    read_strict(e, "importance", fields.importance, py::to_f64);
    read_strict(e, "access_count", fields.access_count, py::to_u64);
    read_strict(e, "protection_score", fields.protection_score, py::to_f64);
    fields.meta = std::move(meta);
    MemoryUnit unit = new_memory_unit(std::move(fields));
    if (id && !id->empty()) unit.id = *id;
    return unit;
}

// One unit per distinct "id"; an entry without "id" is a unit of its own. Tiers are
// checked once every unit is built.
LoadedMemories read_memories(PyObject* data, PyObject* list) {
    LoadedMemories out;
    out.sizes = config_tier_sizes(data);
    std::unordered_map<std::string, std::size_t> by_id;
    std::vector<std::pair<std::size_t, std::string>> listed;  // (unit index, tier text)
    for (const py::Ref& entry : entries(list)) {
        PyObject* e = entry.get();
        std::string tier = "short";
        read_strict(e, "tier", tier, py::to_text);
        MetaMap meta;
        read_strict(e, "meta", meta, meta_from_dict);
        std::optional<std::string> id;
        read_strict(e, "id", id, py::to_text);
        if (id) {
            if (auto seen = by_id.find(*id); seen != by_id.end()) {
                listed.emplace_back(seen->second, std::move(tier));
                continue;
            }
        }
        const std::size_t index = out.units.size();
        out.units.push_back(unit_from_entry(e, std::move(meta), id));
        if (id) by_id.emplace(std::move(*id), index);
        listed.emplace_back(index, std::move(tier));
    }
    out.placements.reserve(listed.size());
    for (auto& [index, text] : listed) {
        const std::optional<MemoryTier> tier = snapshot_tier_from_label(text);
        if (!tier) throw Failure::value("tier must be short_term|medium_term|long_term, got " + text);
        out.placements.emplace_back(index, *tier);
    }
    return out;
}

// A cluster entry is read by item access, so any mapping serves; a missing key
// raises the mapping's own error.
py::Ref entry_item(PyObject* entry, const char* key) {
    return py::Ref::steal(PyMapping_GetItemString(entry, key));
}

LoadedClusters read_clusters(PyObject* data, PyObject* iterable) {
    LoadedClusters out;
    for (const py::Ref& entry : collect(iterable)) {
        LoadedCluster c;
        const py::Ref id = entry_item(entry.get(), "cluster_id");
        const std::optional<std::uint64_t> cluster_id = lenient([&] { return py::to_u64(id.get()); });
        if (!cluster_id) throw Failure::value("cluster_id must be an int");
        c.id = *cluster_id;
        const py::Ref centre = entry_item(entry.get(), "center");
        c.centre = lenient([&] { return py::to_vector(centre.get()); }).value_or(Vector{});
        const py::Ref members = entry_item(entry.get(), "member_ids");
        auto ids = lenient([&] { return py::to_texts(members.get()); });
        if (!ids) continue;
        c.member_ids = std::move(*ids);
        out.entries.push_back(std::move(c));
    }
    read_lenient(data, "next_cluster_id", out.next_cluster_id, std::uint64_t{0}, py::to_u64);
    read_lenient(data, "mrm_similarity_history", out.similarity_history, Vector{}, py::to_vector);
    if (py::Ref v = py::dict_item(data, "mrm_adaptive_threshold"))
        out.adaptive_threshold = lenient([&] { return py::to_f64(v.get()); });
    return out;
}

// ---- the keys in order -------------------------------------------------------------

void read_strict_keys(PyObject* data, SnapshotLoad& load) {
    read_strict(data, "interaction_count", load.interaction_count, py::to_u64);
    read_strict(data, "alpha_hit_count", load.alpha_hit_count, py::to_u64);
    read_strict(data, "timestamp", load.timestamp, py::to_i64);
    read_strict(data, "beta_history", load.beta_history, py::to_vector);
    read_strict(data, "similarity_history", load.similarity_history, py::to_vector);
    read_strict(data, "norm_history", load.norm_history, py::to_vector);
    read_strict(data, "fsm_history", load.fsm_history, py::to_vector);
    read_strict(data, "phase_history", load.phase_history, py::to_texts);
    read_strict(data, "phase", load.phase, py::to_text);
    if (py::Ref v = py::dict_item(data, "adaptive_params")) {
        PyObject* p = py::require_dict(v.get(), "");
        LoadedAdaptiveParameters& a = load.adaptive;
        read_strict(p, "beta_max", a.beta_max, py::to_f64);
        read_strict(p, "decay_rate", a.decay_rate, py::to_f64);
        read_strict(p, "reinforcement_threshold", a.reinforcement_threshold, py::to_f64);
        read_strict(p, "diversity_penalty", a.diversity_penalty, py::to_f64);
        read_strict(p, "learning_rate", a.learning_rate, py::to_f64);
    }
    read_strict(data, "operator_state_vector", load.operator_state_vector, py::to_vector);
    if (load.operator_state_vector)
        check_dimension(*load.operator_state_vector, load.config.dimension, "operator_state_vector");
    // Anchors steer the state vector through realignment: they must be finite.
    read_strict(data, "anchor_embeddings", load.anchor_embeddings, py::to_vectors);
    for (const Vector& anchor : load.anchor_embeddings) check_finite_vector(anchor, "anchor embedding");
    read_strict(data, "auto_anchor_count", load.auto_anchor_count, py::to_u64);
}

void read_lists(PyObject* data, SnapshotLoad& load) {
    if (py::Ref v = py::dict_item(data, "topic_switch_history"))
        for (const py::Ref& e : entries(v.get())) load.topic_switch_history.push_back(topic_switch_from_entry(e.get()));
    if (py::Ref v = py::dict_item(data, "negative_attractors")) {
        const double now = now_seconds();  // one creation time for every attractor of the load
        for (const py::Ref& e : entries(v.get()))
            load.negative_attractors.push_back(attractor_from_entry(e.get(), now));
    }
    if (py::Ref v = py::dict_item(data, "memories")) load.memories = read_memories(data, v.get());
    if (py::Ref v = py::dict_item(data, "clusters")) load.clusters = read_clusters(data, v.get());
}

void read_lenient_keys(PyObject* data, SnapshotLoad& load) {
    read_lenient(data, "context_embeddings", load.context_embeddings, {}, py::to_vectors);
    read_lenient(data, "last_context_entropy", load.last_context_entropy, 0.0, py::to_f64);
    read_lenient(data, "prev_input_embedding", load.prev_input_embedding, {}, py::to_vector);
    read_lenient(data, "topic_switch_magnitude", load.topic_switch_magnitude, 0.0, py::to_f64);
    read_lenient(data, "prev_similarity", load.prev_similarity, 0.0, py::to_f64);
    read_lenient(data, "consec_sim_history", load.consec_sim_history, {}, py::to_vector);
    read_lenient(data, "realignment_remaining", load.realignment_remaining, std::uint64_t{0}, py::to_u64);
    read_lenient(data, "realignment_step", load.realignment_step, {}, py::to_vector);
    read_lenient(data, "pending_trigger_reset", load.pending_trigger_reset, false, py::to_flag);
    read_lenient(data, "system_vector_history", load.system_vector_history, {}, py::to_vectors);
    read_lenient(data, "projection_frozen", load.projection_frozen, false, py::to_flag);
    read_lenient(data, "projection_w_down", load.projection_w_down, {}, py::to_vectors);
    read_lenient(data, "projection_w_up", load.projection_w_up, {}, py::to_vectors);
    read_lenient(data, "projection_grad", load.projection_grad, {}, py::to_vectors);
}

void load_literal_cache(PyObject* data, State& state) {
    const py::Ref v = py::dict_item(data, "literal_cache");
    if (!v) return;
    LiteralCache cache = literal_cache_from_dict(py::require_dict(v.get(), ""));
    state.literal_cache->change([&](LiteralCache& c) { c = std::move(cache); });
}

bool has_key(PyObject* dict, const char* key) {
    const int found = PyDict_Contains(dict, py::text(key).get());
    py::check(found);
    return found == 1;
}

// The stored checksum must be a non-empty str equal, byte for byte, to the one
// recomputed on the state built.
void verify_checksum(PyObject* data, State& state) {
    const py::Ref stored = py::dict_item(data, "checksum");
    if (!stored)
        throw Failure::value(
            "snapshot missing required `checksum` field \xe2\x80\x94 refusing to deserialize a state whose integrity "
            "cannot be verified");
    if (!PyUnicode_Check(stored.get())) throw Failure::value("checksum field must be a string");
    const std::string expected = py::to_text(stored.get());
    if (expected.empty())
        throw Failure::value("snapshot has empty `checksum` field \xe2\x80\x94 refusing to deserialize");
    // Only the presence of the two keys counts, not their values.
    const std::string computed = snapshot_checksum(state, has_key(data, "adaptive_params"), has_key(data, "clusters"));
    if (computed != expected)
        throw Failure::value("checksum mismatch on deserialization: expected " + expected + ", got " + computed);
}

}  // namespace

StatePtr state_from_dict(PyObject* dict) {
    const py::Ref data = py::Ref::borrow(dict);  // ours for the whole load
    SnapshotLoad load;
    read_config_and_state(data.get(), load);
    read_strict_keys(data.get(), load);
    read_lists(data.get(), load);
    read_lenient_keys(data.get(), load);
    StatePtr state = build_loaded_state(std::move(load));
    load_literal_cache(data.get(), *state);
    verify_checksum(data.get(), *state);
    return state;
}

}  // namespace ombrix::bind
