// OmbrixState.to_bytes and from_bytes: binary snapshots.
//
// to_bytes copies the state, its children included, under its borrow and locks at
// one moment; then, with nothing held, it writes the literal cache's JSON text from
// that copy through the interpreter's json.dumps and encodes, compresses and frames
// the copy natively. from_bytes checks the frame, reads the archive into a snapshot
// record and builds the state from it natively, as from_dict does from the record
// it reads; only the JSON texts of the record that the engine does not read itself
// (the literal cache, and a meta text the native reader leaves to Python) go through
// json.loads, within the load budget. Versions 1 and 2 carry a snapshot dict as JSON
// text, which json.loads reads, within the same budget, for the dict reader.
#include "bindings/classes.hpp"
#include "bindings/literal_cache.hpp"
#include "bindings/meta.hpp"
#include "bindings/snapshot.hpp"
#include "bindings/state.hpp"
#include "engine/common/json_reader.hpp"
#include "engine/common/numeric.hpp"
#include "engine/snapshot/binary.hpp"
#include "engine/snapshot/compaction.hpp"
#include "engine/snapshot/frame.hpp"
#include "engine/snapshot/load.hpp"

#include <algorithm>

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

// The value of a JSON text that must be an object.
py::Ref json_object(std::string_view text, const char* refusal) {
    py::Ref value = json_loads(text);
    if (!PyDict_Check(value.get())) throw Failure::value(refusal);
    return value;
}

// A memory's meta map from its JSON text: natively where the engine's reader gives
// exactly what Python would, else through json.loads and the meta conversion.
MetaMap meta_of_text(std::string_view text) {
    if (std::optional<MetaMap> meta = read_meta_json(text)) return std::move(*meta);
    return meta_from_dict(json_object(text, "memory meta is not a JSON object").get());
}

// Versions 1 and 2: the snapshot dict as JSON text, read within the load budget
// (the text as a str, and the objects json.loads makes of it).
StatePtr state_from_json_payload(SnapshotPayload& payload) {
    const std::string_view text = snapshot_json_text(payload.bytes);
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // A str holds up to four bytes a character once one character needs them.
    const std::uint64_t as_str = ascii ? text.size() : std::uint64_t{4} * text.size();
    check_load_budget(saturating_add(json_load_cost(text), as_str), text.size());
    py::Ref root = json_loads(text);
    std::string().swap(payload.inflated);  // the text is read: its bytes are not needed any more
    if (!PyDict_Check(root.get())) throw Failure::value("snapshot root is not a dict");
    return state_from_dict(root.get());
}

// Versions 3 to 10: the archive's record, its JSON texts parsed in the order the
// conversion to a snapshot dict would meet them (the memories' meta, the literal
// cache, then the derived centres), the loader's checks, the literal cache read,
// and the state built.
StatePtr state_from_archive(std::uint8_t version, std::span<const std::uint8_t> payload) {
    ArchivedSnapshot archived = read_snapshot_payload(version, payload);
    SnapshotRecord& record = archived.record;
    std::vector<SnapshotMemory>& memories = present(record.memories);
    for (std::size_t i = 0; i < memories.size(); ++i) memories[i].meta = meta_of_text(archived.texts.meta[i]);
    const py::Ref cache = json_object(archived.texts.literal_cache, "literal_cache is not a JSON object");
    archived.texts = {};
    if (snapshot_version_derives_centres(version)) derive_cluster_centres(record);
    check_snapshot_record(record);
    record.literal_cache = literal_cache_from_dict(cache.get());
    return load_snapshot(std::move(record));
}

py::Ref to_bytes(Self& self, const py::Args& a) {
    const bool compress = a.get_or<bool>(0, true);
    const bool memory_text = a.get_or<bool>(1, true);
    const bool cache_text = a.get_or<bool>(2, true);
    const bool adaptive_params = a.get_or<bool>(3, true);
    SnapshotRecord record = py::read(
        self, [&](const StateObject& s) { return capture_snapshot(*s.state, {memory_text, adaptive_params}); });
    // From the copy, with nothing held: json.dumps may run any Python code.
    const py::Ref cache_dict = literal_cache_to_dict(present(record.literal_cache), !cache_text);
    const py::Ref dumps = json_function("dumps");
    std::string cache_json = py::to_text(py::call(dumps.get(), {cache_dict.get()}).get());
    return py::bytes(snapshot_blob(std::move(record), std::move(cache_json), compress));
}

py::Ref from_bytes(const py::Args& a) {
    SnapshotPayload payload;
    open_snapshot(a.get<std::span<const std::uint8_t>>(0), payload);
    StatePtr state = payload.version <= 2 ? state_from_json_payload(payload)
                                          : state_from_archive(payload.version, payload.bytes);
    return py::wrap(wrap_state(std::move(state)));
}

constexpr const char* kToBytesSignature =
    "to_bytes($self, compress=True, *, include_memory_text=True, include_literal_cache_text=True, "
    "include_adaptive_params=True)";

constexpr const char* kToBytesDoc =
    "Snapshot the state as a compact binary blob that `from_bytes` rebuilds: the\n"
    "content of `to_dict`, checksum included, as a framed archive with a SHA-256\n"
    "digest, gzip-compressed unless `compress=False`. The three `include_` switches\n"
    "mean what they mean for `to_dict` (without the literal cache's texts, a reload\n"
    "keeps one entity and one error pattern). The blob holds one moment of the state\n"
    "and its children; reading the state changes nothing.\n"
    "\n"
    "A reload leaves out what a reload of `to_dict` leaves out: the resonance triggers,\n"
    "the isolation filter, the phase detector's transitions and metric history, and\n"
    "every setting outside the configuration excerpt, which keeps `dimension`,\n"
    "`beta_basis`, `beta_max_default`, `alpha_attention_scalar`, `state_norm_setpoint`,\n"
    "`dedup_update_threshold` and the three tier sizes (as the memory's capacities);\n"
    "the others, `enable_topic_switch` and the tier weights among them, come back at\n"
    "their defaults.\n"
    "\n"
    "A state whose meta maps and literal cache would cost a reader more memory than it\n"
    "accepts for the size of the blob's payload, or whose cluster members' semantic\n"
    "hashes would, raises ValueError rather than write a blob that `from_bytes`\n"
    "refuses.";

constexpr const char* kFromBytesDoc =
    "Rebuild a new OmbrixState from a blob written by `to_bytes` (any version from 1\n"
    "to 10). The frame's digest, the archive and the snapshot's checksum are all\n"
    "checked. A compressed payload inflates to at most 2 GiB, and each of what a load\n"
    "builds and what its checksum walks may take at most 64 MiB plus eight times the\n"
    "inflated payload: its memory and time follow the inflated payload, not the blob.\n"
    "The new state is what `from_dict` builds from the same snapshot: no resonance\n"
    "triggers or isolation filter, the defaults for every setting outside the\n"
    "configuration excerpt, and a phase detector without transitions or metric history.\n"
    "\n"
    "A blob that fails a check of its frame, archive, size or checksum raises\n"
    "ValueError (json.JSONDecodeError, a ValueError, for a JSON text that does not\n"
    "parse). A well-framed blob whose content the snapshot loader refuses raises what\n"
    "`from_dict` raises for that content: KeyError for a missing required key,\n"
    "TypeError or OverflowError for a value of the wrong kind or range,\n"
    "ConfigurationError (an OmbrixError) for an invalid configuration, and\n"
    "RecursionError for JSON nested too deep; MemoryError when the state it describes\n"
    "cannot be allocated. A caller guarding untrusted blobs catches all of these.";

}  // namespace

std::vector<PyMethodDef> state_bytes_methods() {
    return {
        py::method<&to_bytes, py::Borrow::None>(kToBytesSignature, kToBytesDoc),
        py::static_method<&from_bytes>("from_bytes(data)", kFromBytesDoc),
    };
}

}  // namespace ombrix::bind
