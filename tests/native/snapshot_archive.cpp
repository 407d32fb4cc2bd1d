// Native checks of the snapshot archive, its compaction and the gzip member: the
// writer and the checker agree on every record, a rewrite is byte-identical, the
// compaction restores what it removed, and inflating stops at its bound. The Python
// tests reach the same code through to_bytes/from_bytes with whole states.
#include "check.hpp"
#include "engine/common/error.hpp"
#include "engine/snapshot/archive.hpp"
#include "engine/snapshot/compaction.hpp"
#include "engine/snapshot/frame.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

using native::expect;
using native::expect_eq;
using namespace ombrix;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A record that uses every field kind, texts of both forms and nested blocks.
SnapshotDto sample_record() {
    SnapshotDto r;
    r.semantic_state = {1.0, -0.0, 2.5};
    r.interaction_count = 7;
    r.alpha_hit_count = 2;
    r.timestamp = -3;
    r.beta_history = {0.1, 0.2};
    r.phase_history = {"exploration", "stability", "x"};
    r.phase = "exploration";
    r.params = ParamsDto{.beta_max = 0.35, .dimension = 3, .dedup_update_threshold = 0.85};
    r.memories = {
        MemoryDto{.id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", .embedding = {1.0, 2.0, 3.0}, .text = "hello",
                  .timestamp = 1.0, .importance = 0.5, .access_count = 3, .semantic_hash = "abcdef01",
                  .meta = "{\"k\":[1,2]}", .tier = "short"},
        MemoryDto{.id = "m2", .embedding = {}, .text = "a text longer than eight bytes \xc3\xa9", .meta = "{}",
                  .tier = "medium"},
    };
    r.anchor_embeddings = {{1.0}, {}, {2.0, 3.0}};
    r.topic_switch_history = {TopicSwitchDto{.timestamp = 4, .magnitude = 0.5, .phase = "convergence",
                                             .auto_anchored = true}};
    r.negative_attractors = {NegativeAttractorDto{.error_vector = {0.5}, .description = "bad direction", .source = "s",
                                                  .severity = 0.9}};
    r.literal_cache = "{\"capacity\": 200}";
    r.reserved_bytes = {};
    r.clusters = {ClusterDto{.cluster_id = 2, .center = {}, .member_ids = {"m2", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"}}};
    r.next_cluster_id = 3;
    r.mrm_adaptive_threshold = 0.7;
    r.context_embeddings = {{1.0, 2.0, 3.0}};
    r.prev_input_embedding = {1.0, 2.0, 3.0};
    r.pending_trigger_reset = true;
    r.projection_w_down = {{0.1, 0.2}, {0.3, 0.4}, {0.5, 0.6}};
    r.projection_frozen = true;
    r.short_term_size = 15;
    r.long_term_size = 200;
    r.checksum = std::string(64, 'a');
    return r;
}

bool same_record(const SnapshotDto& a, const SnapshotDto& b) {
    // The writer is deterministic, so equal records give equal archives.
    return write_snapshot_archive(a) == write_snapshot_archive(b);
}

void test_round_trip_and_layout() {
    const SnapshotDto record = sample_record();
    const std::string archive = write_snapshot_archive(record);
    expect(archive.size() % 8 == 0 && archive.size() >= kSnapshotRootSize, "archive length is a multiple of 8");
    const auto read = check_archived_snapshot(bytes_of(archive));
    expect(read.has_value(), "the writer's archive passes the checks");
    if (!read) return;
    expect(same_record(*read, record), "reading gives the record back");
    expect_eq(read->memories[1].text, record.memories[1].text, "out-of-line text");
    expect_eq(read->phase_history, record.phase_history, "list of texts");
    expect(!read->medium_term_size && read->long_term_size == 200u, "options");
    expect(std::signbit(read->semantic_state[1]), "-0.0 keeps its sign");

    // The empty record is the root alone, every vector pointing at position 0.
    const std::string empty = write_snapshot_archive(SnapshotDto{});
    expect_eq(empty.size(), kSnapshotRootSize, "an empty record is the root alone");
    expect(check_archived_snapshot(bytes_of(empty)).has_value(), "the empty record passes");
}

void test_checker_refusals() {
    const std::string archive = write_snapshot_archive(sample_record());
    // Every proper prefix and every single-byte extension shifts the root: refused.
    for (std::size_t cut = 1; cut < 16; ++cut)
        expect(!check_archived_snapshot(bytes_of(archive.substr(0, archive.size() - cut))),
               "a truncated archive is refused");
    // A flipped byte anywhere in the root never crashes, whatever the checks decide.
    std::size_t refused = 0;
    for (std::size_t i = archive.size() - kSnapshotRootSize; i < archive.size(); ++i) {
        for (unsigned char bit : {0x01, 0x80, 0x40}) {
            std::string copy = archive;
            copy[i] = static_cast<char>(copy[i] ^ bit);
            refused += !check_archived_snapshot(bytes_of(copy)).has_value();
        }
    }
    expect(refused > 0, "root corruption is refused somewhere");
    // An old-layout reader on the current layout reads a different root.
    expect(!read_archived_snapshot_v1(bytes_of(std::string(239, '\0'))), "239 bytes are too short for the old root");
}

void test_upgrade() {
    SnapshotDtoV1 old;
    old.semantic_state = {1.0};
    old.checksum = "c";
    old.memories = {MemoryDto{.id = "a", .tier = "long"}};
    const SnapshotDto up = upgrade_snapshot_dto(old);
    expect_eq(up.mrm_adaptive_threshold, 0.7, "upgraded threshold");
    expect(up.clusters.empty() && up.next_cluster_id == 0 && !up.projection_frozen && !up.short_term_size &&
               up.last_context_entropy == 0.0,
           "upgraded fields take a fresh record's values");
    expect(up.checksum == "c" && up.memories.size() == 1 && up.semantic_state == Vector{1.0}, "shared fields kept");
}

void test_compaction_round_trip() {
    SnapshotDto r = sample_record();
    r.memories.push_back(r.memories[0]);  // the first unit again, as a second tier lists it
    r.memories.back().tier = "medium";
    r.clusters = {ClusterDto{.cluster_id = 1, .center = r.memories[0].embedding, .member_ids = {r.memories[0].id}},
                  ClusterDto{.cluster_id = 5, .center = {}, .member_ids = {}}};
    r.context_embeddings = {{9.0, 9.0, 9.0}, {1.0, 2.0, 3.0}};
    const SnapshotDto full = r;
    drop_derivable_cluster_centres(r);
    expect(r.clusters[0].center.empty(), "a derivable centre is dropped");
    dedup_snapshot_embeddings(r);
    expect(r.memories[2].embedding.empty(), "a duplicate entry's embedding is dropped");
    expect_eq(r.prev_input_embedding, Vector{0.0}, "the previous input refers to memory 0");
    expect_eq(r.context_embeddings[1], Vector{0.0}, "a context vector refers to memory 0");
    expect_eq(r.context_embeddings[0], full.context_embeddings[0], "an unmatched context vector stays");

    restore_snapshot_embeddings(r);
    const CentreResolver centres(r.memories);
    expect_eq(centres.resolve(r.clusters[0]), full.clusters[0].center, "the centre is derived again");
    expect(centres.resolve(r.clusters[1]).empty(), "a cluster without members keeps no centre");
    r.clusters = full.clusters;
    expect(same_record(r, full), "restoration gives the full record back");
}

void test_references_of_dimension_one() {
    SnapshotDto r;
    r.semantic_state = {0.5};
    r.memories = {MemoryDto{.id = "a", .embedding = {0.5}}, MemoryDto{.id = "b", .embedding = {0.25}}};
    r.context_embeddings = {{0.25}, {3.0}};
    r.prev_input_embedding = {0.5};
    const SnapshotDto full = r;
    dedup_snapshot_embeddings(r);
    restore_snapshot_embeddings(r);
    expect(same_record(r, full), "a state of dimension 1 carries no references");
}

void test_empty_embeddings_are_never_referenced() {
    SnapshotDto r;
    r.semantic_state = {1.0, 2.0};
    r.memories = {MemoryDto{.id = "a"}, MemoryDto{.id = "a", .tier = "medium"}, MemoryDto{.id = "b", .embedding = {1.0, 2.0}}};
    r.context_embeddings = {{}};
    const SnapshotDto full = r;
    dedup_snapshot_embeddings(r);
    expect(r.prev_input_embedding.empty() && r.context_embeddings[0].empty(), "an empty vector stays empty");
    restore_snapshot_embeddings(r);
    expect(same_record(r, full), "memories without embeddings travel as they are");
}

std::string failure_of(auto&& fn) {
    try {
        fn();
    } catch (const Failure& f) {
        return f.message;
    }
    return "";
}

void test_reference_faults() {
    SnapshotDto r;
    r.semantic_state = {1.0, 2.0};
    r.memories = {MemoryDto{.id = "a", .embedding = {1.0, 2.0}}, MemoryDto{.id = "b"}, MemoryDto{.id = "c", .embedding = {3.0, 4.0}}};
    struct Case {
        double value;
        const char* prefix;  // empty: resolves
        double first;        // the first component it resolves to
    };
    const std::string dangling = " resolves to no embedding the snapshot carries";
    const Case cases[] = {
        {2.9, "", 3.0},
        {-1.0, "", 1.0},
        {std::nan(""), "", 1.0},
        {1.0, "context/previous-input reference to memory index 1", 0},
        {7.0, "context/previous-input reference to memory index 7", 0},
        {1e300, "context/previous-input reference to memory index 18446744073709551615", 0},
    };
    for (const Case& c : cases) {
        SnapshotDto copy = r;
        copy.prev_input_embedding = {c.value};
        const std::string message = failure_of([&] { restore_snapshot_embeddings(copy); });
        if (*c.prefix) {
            expect_eq(message.substr(0, message.find(" \xe2\x80\x94")), c.prefix + dangling, "a dangling reference");
        } else {
            expect_eq(message, std::string(), "a reference resolves");
            expect_eq(copy.prev_input_embedding.front(), c.first, "to the truncated index");
        }
    }
    SnapshotDto no_centre = r;
    no_centre.clusters = {ClusterDto{.cluster_id = 4, .member_ids = {"a", "c"}}};
    expect_eq(failure_of([&] { drop_derivable_cluster_centres(no_centre); }).substr(0, 56),
              std::string("cluster 4 has 2 member(s) but no centre; the snapshot fo"), "a cluster without a centre");
    const CentreResolver centres(r.memories);
    expect_eq(failure_of([&] { centres.resolve(ClusterDto{.cluster_id = 9, .member_ids = {"zz"}}); }),
              std::string("cluster 9 takes its centre from memory zz, which the snapshot does not contain \xe2\x80\x94 "
                          "the blob is truncated or corrupt"),
              "a derived centre whose memory is missing");
}

void test_gzip() {
    std::string data;
    for (int i = 0; i < 100000; ++i) data += static_cast<char>('a' + (i * 7) % 26);
    const std::string member = gzip_compress(data);
    expect_eq(member.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10), "the fixed gzip header");
    expect_eq(gzip_decompress(bytes_of(member)), data, "inflating gives the data back");
    expect_eq(gzip_decompress(bytes_of(gzip_compress(""))), std::string(), "an empty payload");
    expect_eq(gzip_decompress(bytes_of(member), data.size()), data, "a payload exactly at the bound");
    expect_eq(failure_of([&] { gzip_decompress(bytes_of(member), data.size() - 1); }),
              "snapshot gzip-decode failed: the payload inflates to more than " + std::to_string(data.size() - 1) +
                  " bytes",
              "a payload past the bound");
    expect_eq(failure_of([&] { gzip_decompress(bytes_of(member + "x")); }),
              std::string("snapshot gzip-decode failed: trailing data after the gzip member"), "trailing bytes");
    expect_eq(failure_of([&] { gzip_decompress(bytes_of(member.substr(0, member.size() - 3))); }),
              std::string("snapshot gzip-decode failed: unexpected end of data"), "a truncated member");
    std::string bad_crc = member;
    bad_crc[bad_crc.size() - 8] = static_cast<char>(bad_crc[bad_crc.size() - 8] ^ 1);
    expect_eq(failure_of([&] { gzip_decompress(bytes_of(bad_crc)); }),
              std::string("snapshot gzip-decode failed: incorrect data check"), "a trailer CRC mismatch");
}

}  // namespace

void snapshot_archive_checks() {
    test_round_trip_and_layout();
    test_checker_refusals();
    test_upgrade();
    test_compaction_round_trip();
    test_references_of_dimension_one();
    test_empty_embeddings_are_never_referenced();
    test_reference_faults();
    test_gzip();
}
