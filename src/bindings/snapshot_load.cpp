// The snapshot dict reader behind OmbrixState.from_dict (and behind from_bytes for
// the snapshots that carry a dict as JSON text).
//
// Every value of the caller's dict is converted into a SnapshotRecord: the values'
// own Python code (their __index__, __float__, __iter__ and item access) runs here,
// with no lock of any state held. The reader keeps its own reference to every value
// it converts and collects each entry list whole before reading it, so code that
// changes or empties the caller's dict meanwhile cannot pull a value away mid-read.
// The checks of the loader run at their keys' places, so errors come in the order
// of the keys; the record then goes to load_snapshot, which compares the checksum
// before it builds anything.
//
// Keys come in three kinds: strict ones raise their conversion error; lenient ones
// (the context, realignment and projection values, the values read alongside
// "clusters", and a memory's "semantic_hash") fall back to a fixed value when they
// do not convert; and "checksum", which must be present and must match.
#include "bindings/literal_cache.hpp"
#include "bindings/meta.hpp"
#include "bindings/snapshot.hpp"
#include "engine/snapshot/load.hpp"

#include <unordered_set>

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
void read_settings(PyObject* data, SnapshotSettings& settings) {
    const py::Ref cfg = py::dict_item(data, "config");
    if (!cfg || !PyDict_Check(cfg.get())) return;
    read_strict(cfg.get(), "dimension", settings.dimension, py::to_u64);
    read_strict(cfg.get(), "beta_basis", settings.beta_basis, py::to_f64);
    read_strict(cfg.get(), "beta_max_default", settings.beta_max_default, py::to_f64);
    read_strict(cfg.get(), "alpha_attention_scalar", settings.alpha_attention_scalar, py::to_f64);
    read_strict(cfg.get(), "state_norm_setpoint", settings.state_norm_setpoint, py::to_f64);
    read_strict(cfg.get(), "dedup_update_threshold", settings.dedup_update_threshold, py::to_f64);
}

// The configuration, and the state vector checked against its dimension. Without a
// dimension in "config" (a snapshot written without its adaptive parameters) the
// state vector's length is the dimension. Returns the configuration.
QORConfig read_config_and_state(PyObject* data, SnapshotRecord& r) {
    read_settings(data, r.settings);
    snapshot_config(r);  // an invalid configuration is refused before the state vector is read
    read_strict(data, "semantic_state", r.semantic_state, py::to_vector);
    const QORConfig config = snapshot_config(r);
    check_state_vector(r, config);
    return config;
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

NegativeAttractor attractor_from_entry(PyObject* e) {
    NegativeAttractor a;
    a.error_vector = py::to_vector(required(e, "negative_attractors", "error_vector").get());
    read_strict(e, "description", a.description, py::to_text);
    read_strict(e, "source", a.source, py::to_text);
    read_strict(e, "severity", a.severity, py::to_f64);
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

// "tier", "meta" and "id", read for every entry.
SnapshotMemory memory_head(PyObject* e) {
    SnapshotMemory m;
    read_strict(e, "tier", m.tier, py::to_text);
    read_strict(e, "meta", m.meta, meta_from_dict);
    read_strict(e, "id", m.id, py::to_text);
    return m;
}

// The rest, read only for the first entry of an id: the loader builds one unit per
// id from it.
void read_memory_body(PyObject* e, SnapshotMemory& m) {
    py::Ref embedding = py::dict_item(e, "embedding");
    if (!embedding) throw Failure::key("embedding");
    m.embedding = py::to_vector(embedding.get());
    read_strict(e, "text", m.text, py::to_text);
    read_strict(e, "timestamp", m.timestamp, py::to_f64);
    read_strict(e, "importance", m.importance, py::to_f64);
    read_strict(e, "access_count", m.access_count, py::to_u64);
    // Anything but a non-empty str (older snapshots, hand-made dicts) leaves the
    // default hash of the embedding.
    if (py::Ref h = py::dict_item(e, "semantic_hash"))
        m.semantic_hash = lenient([&] { return py::to_text(h.get()); }).value_or(std::string());
    read_strict(e, "protection_score", m.protection_score, py::to_f64);
}

// The values of a later entry's "embedding", which is not read: a dict written by
// to_dict carries them all the same, and the load's budget counts them as input.
// Only what the dict really holds counts: the items of a list or tuple (whose size
// no __len__ can misstate), each list or tuple once however many later entries name
// it.
std::uint64_t unread_embedding_size(PyObject* e, std::unordered_set<PyObject*>& counted) {
    const py::Ref embedding = py::dict_item(e, "embedding");
    if (!embedding || !counted.insert(embedding.get()).second) return 0;
    if (PyList_Check(embedding.get())) return static_cast<std::uint64_t>(PyList_Size(embedding.get()));
    if (PyTuple_Check(embedding.get())) return static_cast<std::uint64_t>(PyTuple_Size(embedding.get()));
    return 0;
}

// Entries are told apart by "id"; an entry without one is a unit of its own. The
// input counts the values of the embeddings read and of those that later entries of
// an id carry unread.
std::vector<SnapshotMemory> read_memories(PyObject* list, SnapshotInput& input) {
    std::vector<SnapshotMemory> out;
    std::unordered_set<std::string> seen;
    std::unordered_set<PyObject*> unread;
    std::uint64_t values = 0;
    for (const py::Ref& entry : entries(list)) {
        SnapshotMemory m = memory_head(entry.get());
        if (!m.id || seen.insert(*m.id).second) {
            read_memory_body(entry.get(), m);
            values = saturating_add(values, std::uint64_t{m.embedding.size()});
        } else {
            values = saturating_add(values, unread_embedding_size(entry.get(), unread));
        }
        out.push_back(std::move(m));
    }
    input.bytes = saturating_mul(values, std::uint64_t{sizeof(double)});
    return out;
}

// A cluster entry is read by item access, so any mapping serves; a missing key
// raises the mapping's own error.
py::Ref entry_item(PyObject* entry, const char* key) {
    return py::Ref::steal(PyMapping_GetItemString(entry, key));
}

SnapshotClusters read_clusters(PyObject* data, PyObject* iterable) {
    SnapshotClusters out;
    for (const py::Ref& entry : collect(iterable)) {
        SnapshotCluster c;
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
    read_lenient(data, "mrm_adaptive_threshold", out.adaptive_threshold, kDefaultAdaptiveThreshold, py::to_f64);
    return out;
}

// ---- the keys in order -------------------------------------------------------------

// Present parameters replace the fresh ones; absent ones stay fresh.
AdaptiveParameters read_adaptive_params(PyObject* p, const QORConfig& config) {
    AdaptiveParameters a;
    a.beta_max = config.beta_max_default;
    read_strict(p, "beta_max", a.beta_max, py::to_f64);
    read_strict(p, "decay_rate", a.decay_rate, py::to_f64);
    read_strict(p, "reinforcement_threshold", a.reinforcement_threshold, py::to_f64);
    read_strict(p, "diversity_penalty", a.diversity_penalty, py::to_f64);
    read_strict(p, "learning_rate", a.learning_rate, py::to_f64);
    return a;
}

void read_strict_keys(PyObject* data, const QORConfig& config, SnapshotRecord& r) {
    read_strict(data, "interaction_count", r.interaction_count, py::to_u64);
    read_strict(data, "alpha_hit_count", r.alpha_hit_count, py::to_u64);
    read_strict(data, "timestamp", r.timestamp, py::to_i64);
    read_strict(data, "beta_history", r.beta_history, py::to_vector);
    read_strict(data, "similarity_history", r.similarity_history, py::to_vector);
    read_strict(data, "norm_history", r.norm_history, py::to_vector);
    read_strict(data, "fsm_history", r.fsm_history, py::to_vector);
    read_strict(data, "phase_history", r.phase_history, py::to_texts);
    read_strict(data, "phase", r.phase, py::to_text);
    if (py::Ref v = py::dict_item(data, "adaptive_params"))
        r.adaptive_params = read_adaptive_params(py::require_dict(v.get(), ""), config);
    read_strict(data, "operator_state_vector", r.operator_state_vector, py::to_vector);
    check_operator_state_vector(r, config);
    read_strict(data, "anchor_embeddings", r.anchor_embeddings, py::to_vectors);
    check_anchor_embeddings(r);
    read_strict(data, "auto_anchor_count", r.auto_anchor_count, py::to_u64);
}

void read_lists(PyObject* data, SnapshotRecord& r) {
    if (py::Ref v = py::dict_item(data, "topic_switch_history"))
        for (const py::Ref& e : entries(v.get())) r.topic_switch_history.push_back(topic_switch_from_entry(e.get()));
    if (py::Ref v = py::dict_item(data, "negative_attractors"))
        for (const py::Ref& e : entries(v.get())) r.negative_attractors.push_back(attractor_from_entry(e.get()));
    if (py::Ref v = py::dict_item(data, "memories")) {
        r.tier_sizes = config_tier_sizes(data);
        r.memories = read_memories(v.get(), r.input.emplace(SnapshotInput{0, "dict"}));
        check_memory_tiers(r);
    }
    if (py::Ref v = py::dict_item(data, "clusters")) r.clusters = read_clusters(data, v.get());
}

void read_lenient_keys(PyObject* data, const QORConfig& config, SnapshotRecord& r) {
    read_lenient(data, "context_embeddings", r.context_embeddings, {}, py::to_vectors);
    read_lenient(data, "last_context_entropy", r.last_context_entropy, 0.0, py::to_f64);
    read_lenient(data, "prev_input_embedding", r.prev_input_embedding, {}, py::to_vector);
    drop_misshapen_context(r, config);
    read_lenient(data, "topic_switch_magnitude", r.topic_switch_magnitude, 0.0, py::to_f64);
    read_lenient(data, "prev_similarity", r.prev_similarity, 0.0, py::to_f64);
    read_lenient(data, "consec_sim_history", r.consec_sim_history, {}, py::to_vector);
    read_lenient(data, "realignment_remaining", r.realignment_remaining, std::uint64_t{0}, py::to_u64);
    read_lenient(data, "realignment_step", r.realignment_step, {}, py::to_vector);
    read_lenient(data, "pending_trigger_reset", r.pending_trigger_reset, false, py::to_flag);
    read_lenient(data, "system_vector_history", r.system_vector_history, {}, py::to_vectors);
    read_lenient(data, "projection_frozen", r.projection_frozen, false, py::to_flag);
    read_lenient(data, "projection_w_down", r.projection_w_down, {}, py::to_vectors);
    read_lenient(data, "projection_w_up", r.projection_w_up, {}, py::to_vectors);
    read_lenient(data, "projection_grad", r.projection_grad, {}, py::to_vectors);
    check_projection(r, config);
}

// The stored checksum must be present and a str; load_snapshot refuses an empty
// one and compares it.
std::string read_checksum(PyObject* data) {
    const py::Ref stored = py::dict_item(data, "checksum");
    if (!stored)
        throw Failure::value(
            "snapshot missing required `checksum` field \xe2\x80\x94 refusing to deserialize a state whose integrity "
            "cannot be verified");
    if (!PyUnicode_Check(stored.get())) throw Failure::value("checksum field must be a string");
    return py::to_text(stored.get());
}

SnapshotRecord snapshot_record_from_dict(PyObject* dict) {
    const py::Ref data = py::Ref::borrow(dict);  // ours for the whole read
    SnapshotRecord r;
    const QORConfig config = read_config_and_state(data.get(), r);
    read_strict_keys(data.get(), config, r);
    read_lists(data.get(), r);
    read_lenient_keys(data.get(), config, r);
    if (py::Ref v = py::dict_item(data.get(), "literal_cache"))
        r.literal_cache = literal_cache_from_dict(py::require_dict(v.get(), ""));
    r.checksum = read_checksum(data.get());
    return r;
}

}  // namespace

StatePtr state_from_dict(PyObject* dict) { return load_snapshot(snapshot_record_from_dict(dict)); }

}  // namespace ombrix::bind
