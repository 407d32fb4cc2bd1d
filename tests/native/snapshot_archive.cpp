// Native checks of the snapshot archive, its compaction, the load budget and the gzip
// member: the writer and the checker agree on every record, a rewrite is
// byte-identical, the compaction restores what it removed and a reader counts it
// before copying, and inflating stops at its bound. The Python tests reach the same
// code through to_bytes/from_bytes with whole states.
#include "check.hpp"
#include "engine/common/error.hpp"
#include "engine/snapshot/archive.hpp"
#include "engine/snapshot/binary.hpp"
#include "engine/snapshot/compaction.hpp"
#include "engine/snapshot/frame.hpp"
#include "engine/snapshot/load.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

using native::expect;
using native::expect_eq;
using namespace ombrix;

// A view over the string's bytes with no copy, for the span-taking reader; the string must outlive
// it.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A record that uses every field kind, texts of both forms and nested blocks, with
// the JSON texts an archive carries beside it.
SnapshotRecord sample_record() {
    // Every optional field is filled, with values that would expose a lost sign or a dropped
    // entry: -0.0, a negative timestamp, an empty anchor embedding and an empty embedding on m2.
    SnapshotRecord r;
    r.semantic_state = {1.0, -0.0, 2.5};
    r.interaction_count = 7;
    r.alpha_hit_count = 2;
    r.timestamp = -3;
    r.beta_history = {0.1, 0.2};
    r.phase_history = {"exploration", "stability", "x"};
    r.phase = "exploration";
    r.adaptive_params = AdaptiveParameters{.beta_max = 0.35};
    r.settings.dimension = 3;
    r.settings.dedup_update_threshold = 0.85;
    r.tier_sizes = {15, 50, 200};
    r.memories = std::vector<SnapshotMemory>{
        SnapshotMemory{.id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", .embedding = {1.0, 2.0, 3.0}, .text = "hello",
                       .timestamp = 1.0, .importance = 0.5, .access_count = 3, .tier = "short"},
        SnapshotMemory{.id = "m2", .embedding = {}, .text = "a text longer than eight bytes \xc3\xa9", .tier = "medium"},
    };
    (*r.memories)[0].semantic_hash = std::string("abcdef01");
    r.operator_state_vector = Vector{0.0, 0.0, 0.0};
    r.anchor_embeddings = {{1.0}, {}, {2.0, 3.0}};
    r.topic_switch_history = {TopicSwitchEvent{.timestamp = 4, .magnitude = 0.5, .phase = "convergence",
                                               .auto_anchored = true}};
    r.negative_attractors = {NegativeAttractor{.error_vector = {0.5}, .description = "bad direction", .source = "s",
                                               .severity = 0.9}};
    r.clusters = SnapshotClusters{
        .entries = {SnapshotCluster{.id = 2, .centre = {}, .member_ids = {"m2", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"}}},
        .next_cluster_id = 3,
    };
    r.context_embeddings = {{1.0, 2.0, 3.0}};
    r.prev_input_embedding = {1.0, 2.0, 3.0};
    r.pending_trigger_reset = true;
    r.projection_w_down = {{0.1, 0.2}, {0.3, 0.4}, {0.5, 0.6}};
    r.projection_frozen = true;
    // 64 characters, the length of a SHA-256 digest in hex.
    r.checksum = std::string(64, 'a');
    return r;
}

// Two meta texts, one per memory in entry order, then the literal cache's JSON text.
ArchiveTexts sample_texts() { return {{"{\"k\":[1,2]}", "{}"}, "{\"capacity\": 200}"}; }

std::string archive_of(const SnapshotRecord& r, const ArchiveTexts& texts) { return write_snapshot_archive(r, texts); }

// old_layout selects the older root layout. An empty optional means the checks refused the bytes.
std::optional<ArchivedSnapshot> read_of(const std::string& archive, bool old_layout = false) {
    return read_snapshot_archive(bytes_of(archive), old_layout);
}

void test_round_trip_and_layout() {
    const SnapshotRecord record = sample_record();
    const ArchiveTexts texts = sample_texts();
    const std::string archive = archive_of(record, texts);
    // The archive is padded to whole 8-byte words and is never shorter than its root, which sits
    // in its last kSnapshotRootSize bytes, as the corruption test below assumes.
    expect(archive.size() % 8 == 0 && archive.size() >= kSnapshotRootSize, "archive length is a multiple of 8");
    const auto read = read_of(archive);
    expect(read.has_value(), "the writer's archive passes the checks");
    if (!read) return;
    // The writer is deterministic, so equal records give equal archives.
    expect_eq(archive_of(read->record, read->texts), archive, "reading gives the record back");
    expect_eq(read->texts.meta, texts.meta, "meta texts in entry order");
    expect_eq(read->texts.literal_cache, texts.literal_cache, "the literal cache's text");
    expect_eq((*read->record.memories)[1].text, (*record.memories)[1].text, "out-of-line text");
    expect_eq(read->record.phase_history, record.phase_history, "list of texts");
    // -0.0 compares equal to 0.0, so only signbit shows whether the sign survived.
    expect(std::signbit((*read->record.semantic_state)[1]), "-0.0 keeps its sign");
    expect(read->record.settings.dimension == 3u && read->record.adaptive_params, "the parameters option");

    // The tier sizes travel with the parameters, all three or none.
    SnapshotRecord partial = record;
    // Dropping only the middle size must make the reader report none of the three, not the two
    // that were written.
    partial.tier_sizes[1].reset();
    const auto some = read_of(archive_of(partial, texts));
    expect(some && !some->record.tier_sizes[0] && !some->record.tier_sizes[2], "two tier sizes of three count as none");
    partial = record;
    partial.adaptive_params.reset();
    const auto without = read_of(archive_of(partial, texts));
    expect(without && !without->record.adaptive_params && !without->record.tier_sizes[0],
           "tier sizes without the parameters count as none");

    // The empty record is the root alone, every vector pointing at position 0.
    SnapshotRecord nothing;
    // phase is cleared before writing; the size check then expects nothing beyond the root.
    nothing.phase.clear();
    const std::string empty = archive_of(nothing, ArchiveTexts{});
    expect_eq(empty.size(), kSnapshotRootSize, "an empty record is the root alone");
    expect(read_of(empty).has_value(), "the empty record passes");
}

void test_checker_refusals() {
    const std::string archive = archive_of(sample_record(), sample_texts());
    // Every proper prefix and every single-byte extension shifts the root: refused.
    for (std::size_t cut = 1; cut < 16; ++cut)
        expect(!read_of(archive.substr(0, archive.size() - cut)), "a truncated archive is refused");
    // A flipped byte anywhere in the root never crashes, whatever the checks decide.
    std::size_t refused = 0;
    // Bits 0, 7 and 6 of each root byte are flipped one at a time, giving three copies per byte.
    // Each read must return, and refused counts how many were turned down.
    for (std::size_t i = archive.size() - kSnapshotRootSize; i < archive.size(); ++i) {
        for (unsigned char bit : {0x01, 0x80, 0x40}) {
            std::string copy = archive;
            copy[i] = static_cast<char>(copy[i] ^ bit);
            refused += !read_of(copy).has_value();
        }
    }
    expect(refused > 0, "root corruption is refused somewhere");
    // The old layout's root is 240 bytes, so 239 bytes cannot hold one. 240 zero bytes make a root
    // whose vector positions all fall inside the root itself.
    expect(!read_of(std::string(239, '\0'), true), "239 bytes are too short for the old root");
    const auto old = read_of(std::string(240, '\0'), true);
    expect(!old, "an old root of zeros points its vectors into itself");
}

void test_compaction_round_trip() {
    SnapshotRecord r = sample_record();
    std::vector<SnapshotMemory>& memories = *r.memories;
    memories.push_back(memories[0]);  // the first unit again, as a second tier lists it
    memories.back().tier = "medium";
    // Cluster 1's centre equals the embedding of its one member, so it can be derived. Cluster 5
    // has neither members nor a centre.
    r.clusters->entries = {SnapshotCluster{.id = 1, .centre = memories[0].embedding, .member_ids = {*memories[0].id}},
                           SnapshotCluster{.id = 5, .centre = {}, .member_ids = {}}};
    // Context vector 1 and the sample's previous input, (1, 2, 3), both equal entry 0's embedding,
    // while (9, 9, 9) matches no memory.
    r.context_embeddings = {{9.0, 9.0, 9.0}, {1.0, 2.0, 3.0}};
    const SnapshotRecord full = r;

    DerivedVectors derived;
    // Centres are dropped first and duplicates removed second, and both steps record what they
    // removed in derived.
    drop_derivable_cluster_centres(r, derived);
    expect(r.clusters->entries[0].centre.empty(), "a derivable centre is dropped");
    dedup_snapshot_embeddings(r, derived);
    expect(memories[2].embedding.empty(), "a duplicate entry's embedding is dropped");
    // A reference is a one-element vector holding the memory's entry index, here 0.
    expect_eq(r.prev_input_embedding, Vector{0.0}, "the previous input refers to memory 0");
    expect_eq(r.context_embeddings[1], Vector{0.0}, "a context vector refers to memory 0");
    expect_eq(r.context_embeddings[0], full.context_embeddings[0], "an unmatched context vector stays");
    // Three doubles for the centre and three for each of the two references make nine. The
    // duplicate entry's dropped embedding is not counted in derived.
    expect_eq(derived.bytes(), std::uint64_t{9 * sizeof(double)}, "the centre and two references are derived");
    expect_eq(restored_bytes(r, true, true), derived.bytes(), "a reader counts what the writer dropped");

    // The reader undoes the two steps in the opposite order: references first, then centres from
    // their first members.
    restore_snapshot_embeddings(r);
    derive_cluster_centres(r);
    expect_eq(r.clusters->entries[0].centre, full.clusters->entries[0].centre, "the centre is derived again");
    expect(r.clusters->entries[1].centre.empty(), "a cluster without members keeps no centre");
    expect_eq(r.prev_input_embedding, full.prev_input_embedding, "the previous input is restored");
    expect_eq(r.context_embeddings, full.context_embeddings, "the context is restored");
    expect_eq(memories[0].embedding, full.memories->at(0).embedding, "the first entry keeps its embedding");
    expect(memories[2].embedding.empty(), "a later entry of the id is not copied: one unit is built per id");
}

void test_writer_puts_derived_vectors_back() {
    // m2 gets an embedding so cluster 1's centre can be derived from it, while the previous input
    // and context still match entry 0 and become references.
    SnapshotRecord r = sample_record();
    (*r.memories)[1].embedding = {4.0, 5.0, 6.0};
    r.clusters->entries = {SnapshotCluster{.id = 1, .centre = {4.0, 5.0, 6.0}, .member_ids = {"m2"}}};
    const SnapshotRecord full = r;
    DerivedVectors derived;
    drop_derivable_cluster_centres(r, derived);
    dedup_snapshot_embeddings(r, derived);
    // put_back must restore both the dropped centre and the referenced vectors, because the whole
    // archive is compared with the untouched record.
    derived.put_back(r);
    expect_eq(archive_of(r, sample_texts()), archive_of(full, sample_texts()), "everything derived is put back");
}

void test_a_first_entry_takes_its_ids_first_embedding() {
    // All three entries share id a. Entry 0 has no embedding and entries 1 and 2 have different
    // ones, so entry 0 must get (3, 4) and never entry 2's (5, 6).
    SnapshotRecord r;
    // The state has two components, so one-element vectors are read as references.
    r.semantic_state = {1.0, 2.0};
    r.memories = std::vector<SnapshotMemory>{SnapshotMemory{.id = "a"}, SnapshotMemory{.id = "a", .embedding = {3.0, 4.0}},
                                             SnapshotMemory{.id = "a", .embedding = {5.0, 6.0}}};
    r.prev_input_embedding = {1.0};  // entry 1, which carries its own embedding
    r.context_embeddings = {{0.0}};  // entry 0, which takes its id's first embedding
    restore_snapshot_embeddings(r);
    expect_eq((*r.memories)[0].embedding, Vector{3.0, 4.0}, "the first entry takes the first embedding of its id");
    expect_eq(r.prev_input_embedding, Vector{3.0, 4.0}, "a reference to a later entry with an embedding");
    expect_eq(r.context_embeddings[0], Vector{3.0, 4.0}, "a reference to an entry without one");
}

void test_references_of_dimension_one() {
    // With a one-component state, a one-element vector may be a real embedding. So dedup makes no
    // references, and restore leaves (0.25), which equals memory b, and (3.0), which as an index
    // would name no entry, as they are.
    SnapshotRecord r;
    r.semantic_state = {0.5};
    r.memories = std::vector<SnapshotMemory>{SnapshotMemory{.id = "a", .embedding = {0.5}},
                                             SnapshotMemory{.id = "b", .embedding = {0.25}}};
    r.context_embeddings = {{0.25}, {3.0}};
    r.prev_input_embedding = {0.5};
    const SnapshotRecord full = r;
    DerivedVectors derived;
    dedup_snapshot_embeddings(r, derived);
    restore_snapshot_embeddings(r);
    expect(derived.references.empty() && r.context_embeddings == full.context_embeddings &&
               r.prev_input_embedding == full.prev_input_embedding,
           "a state of dimension 1 carries no references");
}

void test_empty_embeddings_are_never_referenced() {
    // Entries 0 and 1 share id a and both lack an embedding, and the context holds one empty
    // vector, so an empty vector must never be matched to an empty embedding.
    SnapshotRecord r;
    r.semantic_state = {1.0, 2.0};
    r.memories = std::vector<SnapshotMemory>{SnapshotMemory{.id = "a"}, SnapshotMemory{.id = "a", .tier = "medium"},
                                             SnapshotMemory{.id = "b", .embedding = {1.0, 2.0}}};
    r.context_embeddings = {{}};
    DerivedVectors derived;
    dedup_snapshot_embeddings(r, derived);
    expect(r.prev_input_embedding.empty() && r.context_embeddings[0].empty(), "an empty vector stays empty");
    restore_snapshot_embeddings(r);
    expect((*r.memories)[0].embedding.empty() && (*r.memories)[2].embedding == Vector{1.0, 2.0},
           "memories without embeddings travel as they are");
}

// Returns the message of a thrown Failure, or an empty string when fn returns; any other exception
// passes through.
std::string failure_of(auto&& fn) {
    try {
        fn();
    } catch (const Failure& f) {
        return f.message;
    }
    return "";
}

void test_reference_faults() {
    SnapshotRecord r;
    // Entry 1, b, has no embedding, so a reference to it cannot resolve, while references to
    // entries 0 and 2 can.
    r.semantic_state = {1.0, 2.0};
    r.memories = std::vector<SnapshotMemory>{SnapshotMemory{.id = "a", .embedding = {1.0, 2.0}},
                                             SnapshotMemory{.id = "b"},
                                             SnapshotMemory{.id = "c", .embedding = {3.0, 4.0}}};
    struct Case {
        double value;
        const char* prefix;  // empty: resolves
        double first;        // the first component it resolves to
    };
    const std::string dangling = " resolves to no embedding the snapshot carries";
    // In these cases 2.9 resolves to index 2, and -1.0 and NaN both resolve to index 0. 1.0 names
    // b, 7.0 lies past the three entries, and 1e300 is reported as the largest 64-bit index.
    const Case cases[] = {
        {2.9, "", 3.0},
        {-1.0, "", 1.0},
        {std::nan(""), "", 1.0},
        {1.0, "context/previous-input reference to memory index 1", 0},
        {7.0, "context/previous-input reference to memory index 7", 0},
        {1e300, "context/previous-input reference to memory index 18446744073709551615", 0},
    };
    for (const Case& c : cases) {
        SnapshotRecord copy = r;
        copy.prev_input_embedding = {c.value};
        const std::string message = failure_of([&] { restore_snapshot_embeddings(copy); });
        if (*c.prefix) {
            // Only the part before the dash is compared, leaving out the explanation that follows
            // it.
            expect_eq(message.substr(0, message.find(" \xe2\x80\x94")), c.prefix + dangling, "a dangling reference");
        } else {
            expect_eq(message, std::string(), "a reference resolves");
            expect_eq(copy.prev_input_embedding.front(), c.first, "to the truncated index");
        }
    }
    SnapshotRecord no_centre = r;
    // Cluster 4 has an empty centre while its first member a has the embedding (1, 2), so the
    // stored centre is not what deriving would give.
    no_centre.clusters = SnapshotClusters{.entries = {SnapshotCluster{.id = 4, .member_ids = {"a", "c"}}}};
    DerivedVectors derived;
    expect(!drop_derivable_cluster_centres(no_centre, derived), "an empty centre its first member does not derive");
    (*no_centre.memories)[0].embedding.clear();
    // With a's embedding cleared as well, deriving yields the same empty centre, so the call
    // reports it as derivable.
    expect(drop_derivable_cluster_centres(no_centre, derived), "one it derives: the member has no embedding either");
    SnapshotRecord missing = r;
    // The member id holds a NUL byte, which the message shows escaped as \0.
    missing.clusters = SnapshotClusters{.entries = {SnapshotCluster{.id = 9, .member_ids = {std::string("z\0z", 3)}}}};
    expect_eq(failure_of([&] { derive_cluster_centres(missing); }),
              std::string("cluster 9 takes its centre from memory z\\0z, which the snapshot does not contain "
                          "\xe2\x80\x94 the blob is truncated or corrupt"),
              "a derived centre whose memory is missing");
}

void test_load_budget() {
    // The budget is 64 MiB plus eight bytes per payload byte and saturates instead of wrapping:
    // 1000 bytes give 67108864 + 8000.
    expect_eq(snapshot_load_budget(0), std::uint64_t{64} << 20, "the allowance");
    expect_eq(snapshot_load_budget(1000), (std::uint64_t{64} << 20) + 8000, "eight times the payload on top");
    expect_eq(snapshot_load_budget(~std::uint64_t{0}), ~std::uint64_t{0}, "held at the largest value");
    // For a payload of 1 byte the budget is 67108872. A load of exactly that passes, and one byte
    // more is refused.
    expect_eq(failure_of([] { check_load_budget((std::uint64_t{64} << 20) + 8, 1); }), std::string(),
              "a load within the budget");
    expect_eq(failure_of([] { check_load_budget((std::uint64_t{64} << 20) + 9, 1); }),
              std::string("snapshot payload of 1 bytes would load to more than 67108872 bytes \xe2\x80\x94 the blob "
                          "is corrupt"),
              "a load over it");

    // One embedding named by a thousand derived centres and references, counted
    // without a single copy.
    SnapshotRecord r;
    r.semantic_state = {1.0, 2.0};
    r.memories = std::vector<SnapshotMemory>{SnapshotMemory{.id = "a", .embedding = Vector(1000, 0.5)}};
    r.clusters.emplace();
    // A thousand clusters with empty centres and the one member a, plus a thousand context
    // references to entry 0. Each one restores 1000 doubles, so each kind comes to 8 MB.
    for (std::uint64_t id = 0; id < 1000; ++id) r.clusters->entries.push_back({id, {}, {"a"}});
    r.context_embeddings.assign(1000, Vector{0.0});
    // The first flag counts references and the second counts centres, as the three calls show.
    expect_eq(restored_bytes(r, true, true), std::uint64_t{2000 * 1000 * sizeof(double)}, "centres and references");
    expect_eq(restored_bytes(r, false, true), std::uint64_t{1000 * 1000 * sizeof(double)}, "centres only");
    expect_eq(restored_bytes(r, false, false), std::uint64_t{0}, "nothing derived");
    expect(r.clusters->entries[0].centre.empty() && r.context_embeddings[0].size() == 1, "nothing was copied");

    // The checksum walks a unit's embedding once per tier slot: one unit named three
    // times in two tiers.
    SnapshotRecord slots;
    slots.memories = std::vector<SnapshotMemory>{
        SnapshotMemory{.id = "a", .embedding = Vector(100, 0.5)},
        SnapshotMemory{.id = "a", .tier = "medium"},
        SnapshotMemory{.id = "a"},
    };
    // The input gives a payload of 100 bytes and the kind dict, which the budget message names.
    slots.input = SnapshotInput{100, "dict"};
    // A checksum of "x" cannot match, so reaching the mismatch shows that the budget check passed.
    slots.checksum = "x";
    expect_eq(failure_of([&] { load_snapshot(slots); }).substr(0, 37), std::string("checksum mismatch on deserialization:"),
              "within the budget: the load goes on to its checksum");
    // Nine slots of a million values walk 72 MB, past the budget of 100 bytes of input.
    slots.memories->front().embedding.assign(1'000'000, 0.5);
    slots.memories->resize(9, SnapshotMemory{.id = "a"});
    expect_eq(failure_of([&] { load_snapshot(slots); }),
              std::string("snapshot payload of 100 bytes would load to more than 67109664 bytes \xe2\x80\x94 the dict "
                          "is corrupt"),
              "past it: refused before the walk");
}

void test_gzip() {
    std::string data;
    // 100000 bytes cycling through the letters with a stride of 7, so the data compresses but is
    // not one repeated byte.
    for (int i = 0; i < 100000; ++i) data += static_cast<char>('a' + (i * 7) % 26);
    const std::string member = gzip_compress(data);
    expect_eq(member.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10), "the fixed gzip header");
    expect_eq(gzip_decompress(bytes_of(member)), data, "inflating gives the data back");
    expect_eq(gzip_decompress(bytes_of(gzip_compress(""))), std::string(), "an empty payload");
    // The second argument bounds the inflated size: a bound equal to the data size passes, and one
    // byte less fails.
    expect_eq(gzip_decompress(bytes_of(member), data.size()), data, "a payload exactly at the bound");
    expect_eq(failure_of([&] { gzip_decompress(bytes_of(member), data.size() - 1); }),
              "snapshot gzip-decode failed: the payload inflates to more than " + std::to_string(data.size() - 1) +
                  " bytes",
              "a payload past the bound");
    expect_eq(failure_of([&] { gzip_decompress(bytes_of(member + "x")); }),
              std::string("snapshot gzip-decode failed: trailing data after the gzip member"), "trailing bytes");
    // Cutting three bytes leaves part of the trailer missing.
    expect_eq(failure_of([&] { gzip_decompress(bytes_of(member.substr(0, member.size() - 3))); }),
              std::string("snapshot gzip-decode failed: unexpected end of data"), "a truncated member");
    std::string bad_crc = member;
    // The gzip trailer is the CRC-32 followed by the 4-byte length, so byte size - 8 is the first
    // byte of the CRC.
    bad_crc[bad_crc.size() - 8] = static_cast<char>(bad_crc[bad_crc.size() - 8] ^ 1);
    expect_eq(failure_of([&] { gzip_decompress(bytes_of(bad_crc)); }),
              std::string("snapshot gzip-decode failed: incorrect data check"), "a trailer CRC mismatch");
}

}  // namespace

// Runs the groups in order; each builds its own records, so none depends on another.
void snapshot_archive_checks() {
    test_round_trip_and_layout();
    test_checker_refusals();
    test_compaction_round_trip();
    test_writer_puts_derived_vectors_back();
    test_a_first_entry_takes_its_ids_first_embedding();
    test_references_of_dimension_one();
    test_empty_embeddings_are_never_referenced();
    test_reference_faults();
    test_load_budget();
    test_gzip();
}
