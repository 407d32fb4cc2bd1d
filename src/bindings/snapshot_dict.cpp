// OmbrixState.to_dict and from_dict, and the snapshot dict writer.
//
// to_dict copies the state into a SnapshotRecord under the object's borrow and the
// state's locks (the state's, then one child's at a time) and builds the dict from
// that copy after releasing them all (Borrow::None); the reader lives in
// snapshot_load.cpp.
#include "bindings/classes.hpp"
#include "bindings/literal_cache.hpp"
#include "bindings/meta.hpp"
#include "bindings/snapshot.hpp"
#include "bindings/state.hpp"

namespace ombrix::bind {
namespace {

using Self = py::Object<StateObject>;

// The values passed to make follow this key order one for one, so a new key needs its value at the
// same place in memory_entry; the loader reads these keys by name.
const py::DictShape kMemoryEntry{
    "id", "embedding", "text", "timestamp", "importance", "access_count", "semantic_hash", "protection_score", "meta",
    "tier"};
// The values in attractor_entry follow this order: error_vector, description, source, severity. On
// reload only "error_vector" is required; the other three keep their defaults when absent.
const py::DictShape kAttractorEntry{"error_vector", "description", "source", "severity"};
// The key is spelled "center" here and in the reader, while the field is `centre`. The loader
// reads each cluster entry by item access and drops a cluster whose "member_ids" does not convert
// to a list of str.
const py::DictShape kClusterEntry{"cluster_id", "center", "member_ids"};
// The six settings come first and the three tier sizes last, matching the value order in
// config_excerpt; the loader reads the settings and the tier sizes separately.
const py::DictShape kConfigExcerpt{"dimension",
                                   "beta_basis",
                                   "beta_max_default",
                                   "alpha_attention_scalar",
                                   "state_norm_setpoint",
                                   "dedup_update_threshold",
                                   "short_term_size",
                                   "medium_term_size",
                                   "long_term_size"};

// The embedding is passed to `semantic_hash.text`, so the hash text is produced with the entry's
// own vector at hand. The loader keeps the default hash of the embedding when "semantic_hash" is
// anything but a str.
py::Ref memory_entry(const SnapshotMemory& m) {
    // A memory without an id is written with an empty string, so the key is always present and
    // always a str.
    return kMemoryEntry.make({
        py::text(m.id.value_or(std::string())),
        py::float_list(m.embedding),
        py::text(m.text),
        py::float_(m.timestamp),
        py::float_(m.importance),
        py::int_(m.access_count),
        py::text(m.semantic_hash.text(m.embedding)),
        py::float_(m.protection_score),
        meta_to_dict(m.meta),
        py::text(m.tier),
    });
}

// Unlike the state's topic_switch_history getter, the magnitude keeps every digit.
py::Ref topic_switch_entry(const TopicSwitchEvent& e) { return topic_switch_event_to_dict(e, true); }

// The severity is written as a float, and every attractor keeps its full error vector.
py::Ref attractor_entry(const NegativeAttractor& a) {
    return kAttractorEntry.make(
        {py::float_list(a.error_vector), py::text(a.description), py::text(a.source), py::float_(a.severity)});
}

// The member ids are written as a list of str. The loader drops a cluster whose "member_ids" does
// not convert, but it refuses a "cluster_id" that does not convert.
py::Ref cluster_entry(const SnapshotCluster& c) {
    return kClusterEntry.make({py::int_(c.id), py::float_list(c.centre), py::text_list(c.member_ids)});
}

// The six configuration values and the memory's three tier capacities.
py::Ref config_excerpt(const SnapshotSettings& s, const std::array<std::optional<std::uint64_t>, 3>& sizes) {
    // An unset dimension or tier size is written as 0, so the excerpt always holds nine numbers.
    return kConfigExcerpt.make({
        py::int_(s.dimension.value_or(0)),
        py::float_(s.beta_basis),
        py::float_(s.beta_max_default),
        py::float_(s.alpha_attention_scalar),
        py::float_(s.state_norm_setpoint),
        py::float_(s.dedup_update_threshold),
        py::int_(sizes[0].value_or(0)),
        py::int_(sizes[1].value_or(0)),
        py::int_(sizes[2].value_or(0)),
    });
}

// The three flags are read by position (0, 1, 2) with True as the default for each. The
// memory-text and adaptive-parameter choices go into the capture itself, while the literal-cache
// choice is applied only when the dict is built, negated into an "omit" flag.
py::Ref to_dict(Self& self, const py::Args& a) {
    const bool memory_text = a.get_or<bool>(0, true);
    const bool cache_text = a.get_or<bool>(1, true);
    const bool adaptive_params = a.get_or<bool>(2, true);
    // The lambda returns the record by value, so everything snapshot_to_dict needs outlives the
    // borrow taken by py::read.
    const SnapshotRecord record = py::read(
        self, [&](const StateObject& s) { return capture_snapshot(*s.state, {memory_text, adaptive_params}); });
    return snapshot_to_dict(record, !cache_text);
}

// PyDict_Check also accepts dict subclasses; any other type raises TypeError naming its type
// before the loader runs. The loaded state goes through wrap_state, so it gets its own child
// wrappers.
py::Ref from_dict(const py::Args& a) {
    PyObject* data = a[0];
    if (!PyDict_Check(data))
        py::raise(PyExc_TypeError, "argument 'data': expected dict, got " + py::type_name(Py_TYPE(data)));
    return py::wrap(wrap_state(state_from_dict(data)));
}

// The `*` after `$self` makes the three flags keyword-only. Their order here must stay in step
// with the indices 0, 1 and 2 that to_dict reads.
constexpr const char* kToDictSignature =
    "to_dict($self, *, include_memory_text=True, include_literal_cache_text=True, include_adaptive_params=True)";

// This text is the user-visible contract of the writer. It lists which parts survive a reload, so
// a change to the keys written or read needs a matching change here.
constexpr const char* kToDictDoc =
    "Snapshot the state as a dict of plain Python values (str, int, float, bool, list,\n"
    "dict) that `from_dict` rebuilds: the state vector, counters and histories, the\n"
    "adaptive parameters, every memory with its tier, the clusters, anchors, topic\n"
    "switches, negative attractors, the retrieval projection, the phase detector's\n"
    "current phase, the literal cache, a configuration excerpt and a checksum.\n"
    "\n"
    "A reload does not bring back the rest. Resonance triggers and the isolation filter\n"
    "(its quarantine included) are not written, so a reloaded state has none (policy\n"
    "vectors never belong to a state). Of the configuration, the excerpt (\"config\")\n"
    "keeps `dimension`, `beta_basis`, `beta_max_default`, `alpha_attention_scalar`,\n"
    "`state_norm_setpoint` and `dedup_update_threshold`, and the tier sizes\n"
    "`short_term_size`, `medium_term_size` and `long_term_size`, which set the reloaded\n"
    "memory's capacities (the reloaded `config` shows the default sizes). Every other\n"
    "setting comes back at its default (`enable_topic_switch`, the tier weights,\n"
    "`negative_attractor_penalty`, `history_length`, `phase_detection_window`, ...), so\n"
    "a reloaded state can rank memories and detect topic switches differently. The\n"
    "phase detector restarts in the snapshot's phase with no transitions and no metric\n"
    "history.\n"
    "\n"
    "`include_memory_text=False` leaves every memory's text empty.\n"
    "`include_literal_cache_text=False` blanks every text of the literal cache, the\n"
    "entities' keys and the error patterns' names included, and empties its lists of\n"
    "texts (invariants, regressions, new passes) and its code structures: such a\n"
    "snapshot reloads one entity and one error pattern (the last of each list).\n"
    "`include_adaptive_params=False` leaves out the adaptive parameters and the\n"
    "configuration excerpt: the reloaded state takes fresh parameters, every setting\n"
    "and tier capacity at its default, and the dimension of the state vector.\n"
    "\n"
    "Floats are written as the state holds them, non-finite ones included: the dict\n"
    "round-trips through Python's `json` module (which writes NaN and Infinity) but is\n"
    "not strict JSON. NaN payloads and signs do not survive a JSON text (every NaN\n"
    "reads back as float('nan')), so a dict holding another NaN may then fail its\n"
    "checksum. Reading the state changes nothing: no access count rises. A state whose\n"
    "cluster members carry semantic hashes so long that verifying them would cost a\n"
    "reader far more than the snapshot holds raises ValueError rather than write a\n"
    "snapshot that `from_dict` refuses.";

// This text lists the exceptions the reader in snapshot_load.cpp can raise. It should change with
// the checks there.
constexpr const char* kFromDictDoc =
    "Rebuild a new OmbrixState from a snapshot dict written by `to_dict`. Missing keys\n"
    "keep a fresh state's values; the snapshot's \"checksum\" must be present and match\n"
    "the rebuilt state, else ValueError.\n"
    "\n"
    "The new state has no resonance triggers and no isolation filter. Its configuration\n"
    "takes `dimension`, `beta_basis`, `beta_max_default`, `alpha_attention_scalar`,\n"
    "`state_norm_setpoint` and `dedup_update_threshold` from the dict's \"config\" and\n"
    "the defaults for every other setting; the tier sizes there set only its memory's\n"
    "capacities. Its phase detector starts in the snapshot's phase with no transitions\n"
    "and no metric history.\n"
    "\n"
    "A dict whose content the loader refuses raises ValueError for a value it cannot\n"
    "take, KeyError for a missing required key, TypeError or OverflowError for a value\n"
    "of the wrong kind or range, ConfigurationError (an OmbrixError) for an invalid\n"
    "configuration and RecursionError for values nested too deep; MemoryError when the\n"
    "state it describes cannot be allocated. Cluster entries are read through their own\n"
    "item access, so any mapping serves and whatever its item access raises passes\n"
    "through unchanged. A caller guarding untrusted dicts catches all of these.";

}  // namespace

// Keys are written in a fixed order, but the loader looks each one up by name. A reordering here
// changes only the dict's iteration order.
py::Ref snapshot_to_dict(const SnapshotRecord& r, bool omit_literal_cache_texts) {
    py::Dict d;
    d.set("semantic_state", py::float_list(present(r.semantic_state)));
    d.set("interaction_count", py::int_(r.interaction_count));
    d.set("alpha_hit_count", py::int_(r.alpha_hit_count));
    d.set("timestamp", py::int_(r.timestamp));
    d.set("beta_history", py::float_list(r.beta_history));
    d.set("similarity_history", py::float_list(r.similarity_history));
    d.set("norm_history", py::float_list(r.norm_history));
    d.set("fsm_history", py::float_list(r.fsm_history));
    d.set("phase_history", py::text_list(r.phase_history));
    d.set("phase", py::text(r.phase));
    // "adaptive_params" and "config" are written together or not at all. Without "config", the
    // loader takes the dimension from the length of "semantic_state" and leaves every other
    // setting and tier capacity at its default.
    if (r.adaptive_params) {
        d.set("adaptive_params", adaptive_parameters_dict(*r.adaptive_params));
        d.set("config", config_excerpt(r.settings, r.tier_sizes));
    }
    // Each memory becomes one dict through memory_entry, in the order the record holds them.
    d.set("memories", py::list_of(present(r.memories), memory_entry));
    d.set("operator_state_vector", py::float_list(present(r.operator_state_vector)));
    d.set("anchor_embeddings", py::float_rows(r.anchor_embeddings));
    d.set("auto_anchor_count", py::int_(r.auto_anchor_count));
    d.set("topic_switch_history", py::list_of(r.topic_switch_history, topic_switch_entry));
    d.set("negative_attractors", py::list_of(r.negative_attractors, attractor_entry));
    // The cluster list and the three values after it come from one SnapshotClusters. The loader
    // reads "next_cluster_id", "mrm_similarity_history" and "mrm_adaptive_threshold" leniently,
    // and only when "clusters" is present.
    const SnapshotClusters& clusters = present(r.clusters);
    d.set("clusters", py::list_of(clusters.entries, cluster_entry));
    d.set("next_cluster_id", py::int_(clusters.next_cluster_id));
    d.set("mrm_similarity_history", py::float_list(clusters.similarity_history));
    d.set("mrm_adaptive_threshold", py::float_(clusters.adaptive_threshold));
    d.set("context_embeddings", py::float_rows(r.context_embeddings));
    d.set("last_context_entropy", py::float_(r.last_context_entropy));
    d.set("prev_input_embedding", py::float_list(r.prev_input_embedding));
    d.set("topic_switch_magnitude", py::float_(r.topic_switch_magnitude));
    d.set("prev_similarity", py::float_(r.prev_similarity));
    d.set("consec_sim_history", py::float_list(r.consec_sim_history));
    d.set("realignment_remaining", py::int_(r.realignment_remaining));
    d.set("realignment_step", py::float_list(r.realignment_step));
    d.set("pending_trigger_reset", py::bool_(r.pending_trigger_reset));
    d.set("system_vector_history", py::float_rows(r.system_vector_history));
    d.set("projection_w_down", py::float_rows(r.projection_w_down));
    d.set("projection_w_up", py::float_rows(r.projection_w_up));
    d.set("projection_grad", py::float_rows(r.projection_grad));
    d.set("projection_frozen", py::bool_(r.projection_frozen));
    // With the omit flag set, literal_cache_to_dict blanks the entities' key, value and context
    // and writes no code structures.
    d.set("literal_cache", literal_cache_to_dict(present(r.literal_cache), omit_literal_cache_texts));
    // The checksum is the record's stored text, written last. from_dict refuses a dict without it,
    // one whose value is not a str, or one that does not match the rebuilt state.
    d.set("checksum", py::text(r.checksum));
    return d.take();
}

// to_dict is registered with Borrow::None because it takes the object's borrow itself through
// py::read. from_dict is a static method whose only positional argument is the dict.
std::vector<PyMethodDef> state_snapshot_methods() {
    return {
        py::method<&to_dict, py::Borrow::None>(kToDictSignature, kToDictDoc),
        py::static_method<&from_dict>("from_dict(data)", kFromDictDoc),
    };
}

}  // namespace ombrix::bind
