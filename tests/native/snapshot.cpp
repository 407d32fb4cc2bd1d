// Native checks of the snapshot pieces Python cannot set up: the incremental
// SHA-256 against the one-shot digest, the cluster export's resolution of members
// that share an id or left the tiers, the loader's checksum of what a record
// leaves out, and every step of a snapshot with each of its allocations failing.
#include "check.hpp"
#include "fault_alloc.hpp"
#include "engine/common/digest.hpp"
#include "engine/common/error.hpp"
#include "engine/common/json_reader.hpp"
#include "engine/core/update.hpp"
#include "engine/literal_cache/recording.hpp"
#include "engine/memory/memory.hpp"
#include "engine/snapshot/binary.hpp"
#include "engine/snapshot/checksum.hpp"
#include "engine/snapshot/compaction.hpp"
#include "engine/snapshot/frame.hpp"
#include "engine/snapshot/load.hpp"

#include <algorithm>
#include <string>

namespace {

using native::expect;

// The first digest is fed "abc" as "a", an empty piece and "bc", so a zero-length update must
// change nothing and the pieces must chain. The same context then digests "abc" in one update
// after start(), which must discard the state the first digest finished with.
void test_sha256_stream() {
    ombrix::Sha256Context abc;
    abc.start();
    abc.update("a", 1);
    abc.update("", 0);
    abc.update("bc", 2);
    expect(ombrix::to_hex(abc.finish()) == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
           "SHA-256 stream of \"abc\" in pieces");
    abc.start();
    abc.update("abc", 3);
    expect(ombrix::to_hex(abc.finish()) == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
           "a context started again digests anew");

    // Byte i is i * 31 cut to a char, so the 10000 bytes are not one repeated value and a piece
    // fed twice or skipped would change the digest.
    std::string text(10000, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 31);
    ombrix::Sha256Context pieces;
    pieces.start();
    // Pieces are 997 bytes, not a multiple of SHA-256's 64-byte block, so most pieces end inside a
    // block. Ten full pieces cover 9970 bytes, and min() cuts the last one to the remaining 30.
    for (std::size_t at = 0; at < text.size(); at += 997)
        pieces.update(text.data() + at, std::min<std::size_t>(997, text.size() - at));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    // Compares the raw digest bytes, not hex, against sha256 run over the same bytes in one call.
    expect(pieces.finish() == ombrix::sha256({bytes, text.size()}), "SHA-256 stream equals the one-shot digest");
}

// Builds a unit from its embedding alone, then overwrites its id, so tests can make two distinct
// units that share one id.
ombrix::UnitPtr unit(std::string id, ombrix::Vector e) {
    ombrix::MemoryUnit u = ombrix::new_memory_unit({.embedding = std::move(e)});
    u.id = std::move(id);
    return ombrix::make_unit_cell(std::move(u));
}

void test_cluster_export_resolution() {
    ombrix::MultiResolutionMemory m;
    // early and late share the id "twin" but differ in embedding, so their semantic hashes show
    // which one the export picked. gone is put in no tier.
    const ombrix::UnitPtr early = unit("twin", {1.0, 0.0});
    const ombrix::UnitPtr late = unit("twin", {0.0, 1.0});
    const ombrix::UnitPtr gone = unit("gone", {1.0, 1.0});
    const ombrix::UnitPtr solo = unit("solo", {2.0, 0.0});
    m.short_term = {early, solo};
    m.long_term = {late};
    // Clusters are inserted as 9, 3, 5, so the ascending order checked below has to come from the
    // export. Cluster 5 holds only gone, which no tier lists, so it has no resolvable member and
    // is left out. Cluster 3 keeps early through its id.
    m.clusters[9].members = {solo, early};
    m.clusters[9].set_centroid(ombrix::Vector{0.5, 0.5});
    m.clusters[3].members = {gone, early};
    m.clusters[3].set_centroid(ombrix::Vector{});
    m.clusters[5].members = {gone};
    m.next_cluster_id = 10;
    m.cluster_similarity_history.push(100, 0.25);

    const ombrix::ClusterExport out = ombrix::export_clusters(m);
    expect(out.clusters.size() == 2 && out.clusters[0].id == 3 && out.clusters[1].id == 9,
           "clusters in ascending id, one without resolvable members left out");
    const auto& three = out.clusters[0];
    expect(three.members.size() == 1 && three.members[0].id == "twin" &&
               three.members[0].semantic_hash == late->unit.semantic_hash.text(late->unit.embedding) && three.centre.empty(),
           "a member that left the tiers is skipped; a shared id takes the last tier unit's hash");
    const auto& nine = out.clusters[1];
    expect(nine.members.size() == 2 && nine.members[0].id == "solo" && nine.centre == ombrix::Vector{0.5, 0.5},
           "members keep their order and the centre is copied");
    // adaptive_threshold is never set in this test, so 0.7 must come from the memory's initial
    // value.
    expect(out.next_cluster_id == 10 && out.similarity_history == ombrix::Vector{0.25} && out.adaptive_threshold == 0.7,
           "the export copies the cluster values");
}

// A record that leaves every value out describes a fresh state: its checksum, which
// the loader computes before building anything, streams the fresh values (zeros, the
// projection's fixed random W_down) instead of allocating them.
void test_a_loaded_checksum_streams_what_the_record_leaves_out() {
    for (std::uint64_t dimension : {1, 3, 1000}) {
        ombrix::QORConfig config;
        config.dimension = dimension;
        for (bool adaptive : {false, true}) {
            for (bool extended : {false, true}) {
                ombrix::SnapshotRecord r;
                r.settings.dimension = dimension;
                // The record carries adaptive parameters exactly when adaptive is set, and an
                // empty cluster block exactly when extended is, matching the flags passed to the
                // reference checksum.
                if (adaptive) r.adaptive_params = ombrix::AdaptiveParameters{};
                if (extended) r.clusters.emplace();
                // The reference checksum comes from a fully built fresh state of the same
                // dimension.
                const std::string fresh = ombrix::snapshot_checksum(*ombrix::new_state(config), adaptive, extended);
                // A one-character checksum can never equal a computed one, so the load must fail,
                // and its message shows the checksum the loader computed.
                r.checksum.assign(1, 'x');
                std::string message;
                try {
                    ombrix::load_snapshot(r);
                } catch (const ombrix::Failure& f) {
                    message = f.message;
                }
                std::string expected = "checksum mismatch on deserialization: expected x, got ";
                expected += fresh;
                expect(message == expected, "the checksum of a fresh state, computed without building it");
                r.checksum = fresh;
                const ombrix::StatePtr loaded = ombrix::load_snapshot(r);
                expect(ombrix::snapshot_checksum(*loaded, adaptive, extended) == fresh, "and the state it builds");
            }
        }
    }
}

// A view over the string's own bytes with no copy; the string must outlive the span.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A small state with something in every part a snapshot copies: memories in two
// tiers (one unit in both) with nested meta maps, clusters, histories, a negative
// attractor and literal cache entries.
ombrix::StatePtr populated_state() {
    // The short tier has three slots, fewer than the six updates below, and the check after
    // capture expects the last captured memory to be in the medium tier.
    ombrix::QORConfig config;
    config.dimension = 4;
    config.short_term_size = 3;
    const ombrix::StatePtr state = ombrix::new_state(config);
    for (int i = 0; i < 6; ++i) {
        ombrix::MetaMap meta;
        meta.set("i", ombrix::JsonValue::from_i64(i));
        meta.set("tags", ombrix::JsonValue::array({ombrix::JsonValue::string("a long enough tag text"),
                                                   ombrix::JsonValue::object({{"n", ombrix::JsonValue::from_double(0.5)}})}));
        const double x = i % 2 ? 1.0 : -1.0;
        ombrix::update_state(*state, {.input = ombrix::Vector{x, 0.1 * i, 1.0, 0.5}, .text = "turn " + std::to_string(i),
                                      .meta = std::move(meta)},
                             false);
    }
    state->memory->change([](ombrix::MultiResolutionMemory& m) {
        ombrix::memory_add_negative_attractor(m, ombrix::new_negative_attractor({0.0, 1.0, 0.0, 0.0}, "off topic", "test"));
    });
    state->literal_cache->change([](ombrix::LiteralCache& c) {
        ombrix::record_decision(c, "keep the cache small", 3);
        ombrix::add_invariant(c, "ids never change");
    });
    return state;
}

// Every snapshot step, with each of its allocations failing in turn: the step
// throws std::bad_alloc, frees all it made and leaves its source as it was.
void test_snapshot_steps_survive_a_failed_allocation() {
    // state_unchanged recomputes the checksum with the same two flags as the reference, so any
    // change a failed step left in the state shows up.
    const ombrix::StatePtr state = populated_state();
    const std::string checksum = ombrix::snapshot_checksum(*state, true, true);
    const auto state_unchanged = [&] { return ombrix::snapshot_checksum(*state, true, true) == checksum; };
    const ombrix::SnapshotRecord captured = ombrix::capture_snapshot(*state, {});
    expect(captured.memories && captured.memories->size() > 3 && captured.memories->back().tier == "medium" &&
               !captured.clusters->entries.empty() && !captured.negative_attractors.empty() &&
               !captured.literal_cache->entities.empty() && !(*captured.memories)[0].meta.empty(),
           "the sample state fills every part");

    // fail_each_allocation takes a label, the step to run, and the check that must still hold
    // after each failed run.
    native::fail_each_allocation("capture", [&] { ombrix::capture_snapshot(*state, {}); }, state_unchanged);

    const std::string blob = ombrix::snapshot_blob(captured, "{}", true);
    // Writing again and comparing with the first blob also shows that the failed writes did not
    // alter captured.
    const auto blob_unchanged = [&] { return state_unchanged() && ombrix::snapshot_blob(captured, "{}", true) == blob; };
    native::fail_each_allocation("archive writing", [&] { ombrix::snapshot_blob(captured, "{}", true); }, blob_unchanged);

    // The native half of from_bytes: frame, archive, meta texts, centres, checks.
    const auto read = [&] {
        ombrix::SnapshotPayload payload;
        ombrix::open_snapshot(bytes_of(blob), payload);
        ombrix::ArchivedSnapshot archived = ombrix::read_snapshot_payload(payload.version, payload.bytes);
        std::vector<ombrix::SnapshotMemory>& memories = *archived.record.memories;
        // The archive keeps each memory's meta as JSON text at the same index, so each entry's
        // meta is parsed back in order.
        for (std::size_t i = 0; i < memories.size(); ++i) memories[i].meta = *ombrix::read_meta_json(archived.texts.meta[i]);
        ombrix::derive_cluster_centres(archived.record);
        ombrix::check_snapshot_record(archived.record);
        return std::move(archived.record);
    };
    native::fail_each_allocation("archive reading", read, state_unchanged);

    ombrix::SnapshotRecord record = read();
    // read() leaves the literal cache as archived text, so the captured cache is put in before the
    // load for the checksums to match.
    record.literal_cache = captured.literal_cache;
    expect(ombrix::snapshot_checksum(*ombrix::load_snapshot(record), true, true) == checksum, "the record loads");
    // load_snapshot builds a new state from record, so the check is that the original state stays
    // as it was.
    native::fail_each_allocation("loading", [&] { ombrix::load_snapshot(record); }, state_unchanged);
}

}  // namespace

void snapshot_checks() {
    test_sha256_stream();
    test_cluster_export_resolution();
    test_a_loaded_checksum_streams_what_the_record_leaves_out();
    test_snapshot_steps_survive_a_failed_allocation();
}
