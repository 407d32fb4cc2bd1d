// OmbrixState.to_bytes and from_bytes: binary snapshots.
//
// to_bytes makes the literal cache's JSON text first, with no lock of the state
// held (the interpreter's json.dumps may run any Python code, and the cache is not
// in the checksum), then copies the state under its borrow and locks, and encodes,
// compresses and frames the copy natively after releasing them. from_bytes checks
// the frame, reads the archive into a record and turns it into the snapshot dict,
// which the dict loader then reads exactly as from_dict does, checksum included.
#include "bindings/classes.hpp"
#include "bindings/literal_cache.hpp"
#include "bindings/snapshot.hpp"
#include "bindings/state.hpp"
#include "engine/snapshot/binary.hpp"
#include "engine/snapshot/compaction.hpp"
#include "engine/snapshot/frame.hpp"

namespace ombrix::bind {
namespace {

using Self = py::Object<StateObject>;

py::Ref json_function(const char* name) {
    const py::Ref json = py::Ref::steal(PyImport_ImportModule("json"));
    return py::attr(json.get(), name);
}

// json.loads(text) of UTF-8 text.
py::Ref json_loads(std::string_view text) {
    const py::Ref loads = json_function("loads");
    const py::Ref str = py::text(text);
    return py::call(loads.get(), {str.get()});
}

// The JSON text of a parsed object that must be a dict.
py::Ref json_object(std::string_view text, const char* refusal) {
    py::Ref value = json_loads(text);
    if (!PyDict_Check(value.get())) throw Failure::value(refusal);
    return value;
}

template <class Items, class Make>
py::Ref list_of(const Items& items, Make make) {
    py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (const auto& item : items) py::check(PyList_SetItem(list.get(), i++, make(item).release()));
    return list;
}

py::Ref memory_dict(const MemoryDto& m) {
    py::Ref meta = json_object(m.meta, "memory meta is not a JSON object");  // before the entry's dict
    py::Dict d;
    d.set("id", py::text(m.id));
    d.set("embedding", py::float_list(m.embedding));
    d.set("text", py::text(m.text));
    d.set("timestamp", py::float_(m.timestamp));
    d.set("importance", py::float_(m.importance));
    d.set("access_count", py::int_(m.access_count));
    d.set("semantic_hash", py::text(m.semantic_hash));
    d.set("protection_score", py::float_(m.protection_score));
    d.set("meta", std::move(meta));
    d.set("tier", py::text(m.tier));
    return d.take();
}

py::Ref negative_attractor_dto_dict(const NegativeAttractorDto& a) {
    py::Dict d;
    d.set("error_vector", py::float_list(a.error_vector));
    d.set("description", py::text(a.description));
    d.set("source", py::text(a.source));
    d.set("severity", py::float_(a.severity));
    return d.take();
}

py::Ref cluster_dict(const ClusterDto& c, const Vector& centre) {
    py::Dict d;
    d.set("cluster_id", py::int_(c.cluster_id));
    d.set("center", py::float_list(centre));
    d.set("member_ids", py::text_list(c.member_ids));
    return d.take();
}

// The configuration excerpt: the six values, then the tier sizes when all three
// are present.
py::Ref config_dict(const ParamsDto& p, const SnapshotDto& r) {
    py::Dict config;
    config.set("dimension", py::int_(p.dimension));
    config.set("beta_basis", py::float_(p.beta_basis));
    config.set("beta_max_default", py::float_(p.beta_max_default));
    config.set("alpha_attention_scalar", py::float_(p.alpha_attention_scalar));
    config.set("state_norm_setpoint", py::float_(p.state_norm_setpoint));
    config.set("dedup_update_threshold", py::float_(p.dedup_update_threshold));
    if (r.short_term_size && r.medium_term_size && r.long_term_size) {
        config.set("short_term_size", py::int_(*r.short_term_size));
        config.set("medium_term_size", py::int_(*r.medium_term_size));
        config.set("long_term_size", py::int_(*r.long_term_size));
    }
    return config.take();
}

// The snapshot dict of a read record. `extended`: the cluster list and every key
// after it (versions 5 to 10); `derive_centres`: empty centres of clusters with
// members come from their first member (versions 7 to 10).
py::Ref snapshot_dto_to_dict(const SnapshotDto& r, bool extended, bool derive_centres) {
    py::Dict d;
    d.set("semantic_state", py::float_list(r.semantic_state));
    d.set("interaction_count", py::int_(r.interaction_count));
    d.set("alpha_hit_count", py::int_(r.alpha_hit_count));
    d.set("timestamp", py::int_(r.timestamp));
    d.set("beta_history", py::float_list(r.beta_history));
    d.set("similarity_history", py::float_list(r.similarity_history));
    d.set("norm_history", py::float_list(r.norm_history));
    d.set("fsm_history", py::float_list(r.fsm_history));
    d.set("phase_history", py::text_list(r.phase_history));
    d.set("phase", py::text(r.phase));
    if (const std::optional<ParamsDto>& p = r.params) {
        d.set("adaptive_params", adaptive_parameters_dict({p->beta_max, p->decay_rate, p->reinforcement_threshold,
                                                           p->diversity_penalty, p->learning_rate}));
        d.set("config", config_dict(*p, r));
    }
    d.set("memories", list_of(r.memories, memory_dict));
    d.set("operator_state_vector", py::float_list(r.operator_state_vector));
    d.set("anchor_embeddings", py::float_rows(r.anchor_embeddings));
    d.set("auto_anchor_count", py::int_(r.auto_anchor_count));
    d.set("topic_switch_history", list_of(r.topic_switch_history, [](const TopicSwitchEvent& e) { return topic_switch_event_to_dict(e, true); }));
    d.set("negative_attractors", list_of(r.negative_attractors, negative_attractor_dto_dict));
    d.set("literal_cache", json_object(r.literal_cache, "literal_cache is not a JSON object"));
    if (extended) {
        if (derive_centres) {
            const CentreResolver centres(r.memories);
            d.set("clusters", list_of(r.clusters, [&](const ClusterDto& c) { return cluster_dict(c, centres.resolve(c)); }));
        } else {
            d.set("clusters", list_of(r.clusters, [](const ClusterDto& c) { return cluster_dict(c, c.center); }));
        }
        d.set("next_cluster_id", py::int_(r.next_cluster_id));
        d.set("mrm_similarity_history", py::float_list(r.mrm_similarity_history));
        d.set("mrm_adaptive_threshold", py::float_(r.mrm_adaptive_threshold));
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
    }
    d.set("checksum", py::text(r.checksum));
    return d.take();
}

// The snapshot dict a blob carries.
py::Ref blob_to_dict(std::span<const std::uint8_t> blob) {
    SnapshotPayload payload;
    open_snapshot(blob, payload);
    const std::uint8_t version = payload.version;
    if (version <= 2) {
        py::Ref root = json_loads(snapshot_json_text(payload.bytes));
        if (!PyDict_Check(root.get())) throw Failure::value("snapshot root is not a dict");
        return root;
    }
    const SnapshotDto record = read_snapshot_record(version, payload.bytes);
    return snapshot_dto_to_dict(record, snapshot_version_is_extended(version),
                                snapshot_version_derives_centres(version));
}

py::Ref to_bytes(Self& self, const py::Args& a) {
    const bool compress = a.get_or<bool>(0, true);
    const bool memory_text = a.get_or<bool>(1, true);
    const bool cache_text = a.get_or<bool>(2, true);
    const bool adaptive_params = a.get_or<bool>(3, true);
    const LiteralCache cache = py::read(self, [](const StateObject& s) {
        return s->literal_cache->read([](const LiteralCache& c) { return c; });
    });
    const py::Ref cache_dict = literal_cache_to_dict(cache, !cache_text);
    const py::Ref dumps = json_function("dumps");
    std::string cache_json = py::to_text(py::call(dumps.get(), {cache_dict.get()}).get());
    const SnapshotRecord record = py::read(
        self, [&](const StateObject& s) { return capture_snapshot(*s.state, {memory_text, adaptive_params}); });
    return py::bytes(snapshot_blob(snapshot_dto_from_record(record, std::move(cache_json)), compress));
}

py::Ref from_bytes(const py::Args& a) {
    const py::Ref dict = blob_to_dict(a.get<std::span<const std::uint8_t>>(0));
    return py::wrap(wrap_state(state_from_dict(dict.get())));
}

constexpr const char* kToBytesSignature =
    "to_bytes($self, compress=True, *, include_memory_text=True, include_literal_cache_text=True, "
    "include_adaptive_params=True)";

constexpr const char* kToBytesDoc =
    "Snapshot the whole state as a compact binary blob that `from_bytes` rebuilds:\n"
    "the content of `to_dict`, checksum included, as a framed archive with a SHA-256\n"
    "digest, gzip-compressed unless `compress=False`. The three `include_` switches\n"
    "mean what they mean for `to_dict`. Reading the state changes nothing.";

constexpr const char* kFromBytesDoc =
    "Rebuild a new OmbrixState from a blob written by `to_bytes` (any version from 1\n"
    "to 10). The frame's digest, the archive and the snapshot's checksum are all\n"
    "checked; a blob that fails any check raises ValueError.";

}  // namespace

std::vector<PyMethodDef> state_bytes_methods() {
    return {
        py::method<&to_bytes, py::Borrow::None>(kToBytesSignature, kToBytesDoc),
        py::static_method<&from_bytes>("from_bytes(data)", kFromBytesDoc),
    };
}

}  // namespace ombrix::bind
