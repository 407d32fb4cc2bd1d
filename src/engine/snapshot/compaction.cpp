#include "engine/snapshot/compaction.hpp"

#include "engine/common/error.hpp"
#include "engine/common/numeric.hpp"
#include "engine/common/text.hpp"

#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>

namespace ombrix {
namespace {

using IdMap = std::unordered_map<std::string_view, std::size_t>;

std::string_view id_of(const SnapshotMemory& m) { return m.id ? std::string_view(*m.id) : std::string_view(); }

bool bit_equal(const Vector& a, const Vector& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

std::string_view bytes_of(const Vector& v) {
    return {reinterpret_cast<const char*>(v.data()), v.size() * sizeof(double)};
}

std::uint64_t bytes_of_values(std::size_t count) { return static_cast<std::uint64_t>(count) * sizeof(double); }

// Each id's first entry.
IdMap first_entries(const std::vector<SnapshotMemory>& memories) {
    IdMap first;
    first.reserve(memories.size());
    for (std::size_t i = 0; i < memories.size(); ++i) first.emplace(id_of(memories[i]), i);
    return first;
}

// Each id's first entry with a non-empty embedding: the one a compacted record
// restores that id's embedding from.
IdMap first_carriers(const std::vector<SnapshotMemory>& memories) {
    IdMap carrier;
    for (std::size_t i = 0; i < memories.size(); ++i)
        if (!memories[i].embedding.empty()) carrier.emplace(id_of(memories[i]), i);
    return carrier;
}

// Whether a one-element vector in this record may be a reference (see the header).
bool may_hold_references(const SnapshotRecord& record) {
    if (record.semantic_state && record.semantic_state->size() == 1) return false;
    for (const SnapshotMemory& m : present(record.memories))
        if (m.embedding.size() == 1) return false;
    return true;
}

[[noreturn]] void dangling(const std::string& description) {
    throw Failure::value(description +
                         " resolves to no embedding the snapshot carries \xe2\x80\x94 the blob is truncated or corrupt. "
                         "Refusing beats restoring a memory with an empty embedding, which scores against nothing "
                         "and still looks like a state");
}

[[noreturn]] void dangling_reference(std::uint64_t index) {
    dangling("context/previous-input reference to memory index " + std::to_string(index));
}

// The memory index a reference's value names: truncated toward zero, negative and
// NaN as 0, 2^64 and above as 2^64 - 1.
std::uint64_t reference_index(double x) {
    if (!(x > 0.0)) return 0;
    if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

// The embedding a reference resolves to, or null when it dangles.
const Vector* reference_target(const std::vector<SnapshotMemory>& memories, const IdMap& carriers, double value) {
    const std::uint64_t i = reference_index(value);
    if (i >= memories.size()) return nullptr;
    const SnapshotMemory& target = memories[static_cast<std::size_t>(i)];
    if (!target.embedding.empty()) return &target.embedding;
    const auto it = carriers.find(id_of(target));
    return it == carriers.end() ? nullptr : &memories[it->second].embedding;
}

// Calls fn(vector) for the previous input and each context vector, in that order.
template <class Record, class Fn>
void for_each_referable(Record& record, Fn&& fn) {
    fn(record.prev_input_embedding);
    for (auto& v : record.context_embeddings) fn(v);
}

// The embedding a derived centre copies: of the cluster's first member's first
// entry (after the restoration, the first embedding its id carries); null when no
// entry has that id.
const Vector* centre_source(const std::vector<SnapshotMemory>& memories, const IdMap& first,
                            const SnapshotCluster& c) {
    const auto it = first.find(c.member_ids.front());
    return it == first.end() ? nullptr : &memories[it->second].embedding;
}

bool derives_centre(const SnapshotCluster& c) { return c.centre.empty() && !c.member_ids.empty(); }

}  // namespace

std::uint64_t DerivedVectors::bytes() const {
    std::uint64_t total = 0;
    for (const auto& [index, centre] : centres) total = saturating_add(total, bytes_of_values(centre.size()));
    for (const auto& [where, values] : references) total = saturating_add(total, bytes_of_values(values.size()));
    return total;
}

void DerivedVectors::put_back(SnapshotRecord& record) {
    for (auto& [where, values] : references) *where = std::move(values);
    for (auto& [index, centre] : centres) record.clusters->entries[index].centre = std::move(centre);
    for (auto& [index, embedding] : duplicates) (*record.memories)[index].embedding = std::move(embedding);
    references.clear();
    centres.clear();
    duplicates.clear();
}

bool drop_derivable_cluster_centres(SnapshotRecord& record, DerivedVectors& derived) {
    if (!record.clusters) return true;
    const std::vector<SnapshotMemory>& memories = present(record.memories);
    const IdMap first = first_entries(memories);
    std::vector<SnapshotCluster>& clusters = record.clusters->entries;
    for (std::size_t k = 0; k < clusters.size(); ++k) {
        SnapshotCluster& c = clusters[k];
        if (c.member_ids.empty()) continue;
        const Vector* source = centre_source(memories, first, c);
        if (c.centre.empty()) {
            if (source && source->empty()) continue;  // derived again as the empty centre it is
            return false;
        }
        if (!source || !bit_equal(*source, c.centre)) continue;
        derived.centres.emplace_back(k, std::move(c.centre));
        c.centre.clear();
    }
    return true;
}

void dedup_snapshot_embeddings(SnapshotRecord& record, DerivedVectors& derived) {
    if (!record.memories) return;
    std::vector<SnapshotMemory>& memories = *record.memories;
    const IdMap first = first_entries(memories);
    const auto is_first = [&](std::size_t i) { return first.at(id_of(memories[i])) == i; };
    if (may_hold_references(record)) {
        // The lowest first-occurrence index of each non-empty embedding.
        std::unordered_map<std::string_view, std::size_t> index_of;
        for (std::size_t i = 0; i < memories.size(); ++i)
            if (is_first(i) && !memories[i].embedding.empty()) index_of.emplace(bytes_of(memories[i].embedding), i);
        for_each_referable(record, [&](Vector& v) {
            if (v.size() == 1) return;
            const auto it = index_of.find(bytes_of(v));
            if (it == index_of.end()) return;
            derived.references.emplace_back(&v, std::move(v));
            v.assign(1, static_cast<double>(it->second));
        });
    }
    for (std::size_t i = 0; i < memories.size(); ++i) {
        if (is_first(i) || memories[i].embedding.empty()) continue;
        derived.duplicates.emplace_back(i, std::move(memories[i].embedding));
        memories[i].embedding.clear();
    }
}

void restore_snapshot_embeddings(SnapshotRecord& record) {
    if (!record.memories) return;
    std::vector<SnapshotMemory>& memories = *record.memories;
    const IdMap carriers = first_carriers(memories);
    if (may_hold_references(record)) {
        // Every reference is resolved before any is copied, so the first fault is
        // reported with nothing copied.
        std::vector<std::pair<Vector*, const Vector*>> copies;
        for_each_referable(record, [&](Vector& v) {
            if (v.size() != 1) return;
            const Vector* target = reference_target(memories, carriers, v.front());
            if (!target) dangling_reference(reference_index(v.front()));
            copies.emplace_back(&v, target);
        });
        for (const auto& [to, from] : copies) *to = *from;
    }
    // The first entry of each id takes the first embedding its id carries; the later
    // entries of the id are never read, so the embedding moves rather than copies.
    const IdMap first = first_entries(memories);
    for (const auto& [id, index] : first) {
        SnapshotMemory& m = memories[index];
        if (!m.embedding.empty()) continue;
        const auto carrier = carriers.find(id);
        if (carrier != carriers.end()) m.embedding = std::move(memories[carrier->second].embedding);
    }
}

void derive_cluster_centres(SnapshotRecord& record) {
    if (!record.clusters) return;
    const std::vector<SnapshotMemory>& memories = present(record.memories);
    const IdMap first = first_entries(memories);
    for (SnapshotCluster& c : record.clusters->entries) {
        if (!derives_centre(c)) continue;
        const Vector* source = centre_source(memories, first, c);
        if (!source) {
            throw Failure::value("cluster " + std::to_string(c.id) + " takes its centre from memory " +
                                 escape(c.member_ids.front()) +
                                 ", which the snapshot does not contain \xe2\x80\x94 the blob is truncated or corrupt");
        }
        c.centre = *source;
    }
}

std::uint64_t restored_bytes(const SnapshotRecord& record, bool restores_embeddings, bool derives_centres) {
    const std::vector<SnapshotMemory>& memories = present(record.memories);
    std::uint64_t total = 0;
    const IdMap carriers = first_carriers(memories);
    if (restores_embeddings && may_hold_references(record)) {
        for_each_referable(record, [&](const Vector& v) {
            if (v.size() != 1) return;
            if (const Vector* target = reference_target(memories, carriers, v.front()))
                total = saturating_add(total, bytes_of_values(target->size()));
        });
    }
    if (derives_centres && record.clusters) {
        // After the restoration the first entry of an id holds the first embedding
        // its id carries; without it, whatever the first entry holds.
        const IdMap first = first_entries(memories);
        for (const SnapshotCluster& c : record.clusters->entries) {
            if (!derives_centre(c)) continue;
            const IdMap& sources = restores_embeddings ? carriers : first;
            if (const Vector* source = centre_source(memories, sources, c))
                total = saturating_add(total, bytes_of_values(source->size()));
        }
    }
    return total;
}

}  // namespace ombrix
