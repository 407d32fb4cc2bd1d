#include "engine/snapshot/compaction.hpp"

#include "engine/common/error.hpp"
#include "engine/snapshot/frame.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace ombrix {
namespace {

using IdMap = std::unordered_map<std::string_view, std::size_t>;

bool bit_equal(const Vector& a, const Vector& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

std::string_view bytes_of(const Vector& v) {
    return {reinterpret_cast<const char*>(v.data()), v.size() * sizeof(double)};
}

// Each id's first entry and its embedding.
std::unordered_map<std::string_view, const Vector*> first_embeddings(const std::vector<MemoryDto>& memories) {
    std::unordered_map<std::string_view, const Vector*> first;
    first.reserve(memories.size());
    for (const MemoryDto& m : memories) first.emplace(m.id, &m.embedding);
    return first;
}

IdMap first_entries(const std::vector<MemoryDto>& memories) {
    IdMap first;
    first.reserve(memories.size());
    for (std::size_t i = 0; i < memories.size(); ++i) first.emplace(memories[i].id, i);
    return first;
}

// Whether a one-element vector in this record may be a reference (see the header).
bool may_hold_references(const SnapshotDto& record) {
    if (record.semantic_state.size() == 1) return false;
    for (const MemoryDto& m : record.memories)
        if (m.embedding.size() == 1) return false;
    return true;
}

[[noreturn]] void dangling(const std::string& description) {
    throw Failure::value(description +
                         " resolves to no embedding the snapshot carries \xe2\x80\x94 the blob is truncated or corrupt. "
                         "Refusing beats restoring a memory with an empty embedding, which scores against nothing "
                         "and still looks like a state");
}

// The memory index a reference's value names: truncated toward zero, negative and
// NaN as 0, 2^64 and above as 2^64 - 1.
std::uint64_t reference_index(double x) {
    if (!(x > 0.0)) return 0;
    if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

}  // namespace

void drop_derivable_cluster_centres(SnapshotDto& record) {
    const auto embedding_of = first_embeddings(record.memories);
    for (ClusterDto& c : record.clusters) {
        if (c.member_ids.empty()) continue;
        if (c.center.empty()) {
            throw Failure::value("cluster " + std::to_string(c.cluster_id) + " has " +
                                 std::to_string(c.member_ids.size()) +
                                 " member(s) but no centre; the snapshot format cannot describe it. This state did "
                                 "not come from update() \xe2\x80\x94 check the `clusters` entry passed to from_dict()");
        }
        const auto it = embedding_of.find(c.member_ids.front());
        if (it != embedding_of.end() && bit_equal(*it->second, c.center)) c.center.clear();
    }
}

void dedup_snapshot_embeddings(SnapshotDto& record) {
    std::vector<MemoryDto>& memories = record.memories;
    const IdMap first = first_entries(memories);
    const auto is_first = [&](std::size_t i) { return first.at(memories[i].id) == i; };
    if (may_hold_references(record)) {
        // The lowest first-occurrence index of each non-empty embedding.
        std::unordered_map<std::string_view, std::size_t> index_of;
        for (std::size_t i = 0; i < memories.size(); ++i)
            if (is_first(i) && !memories[i].embedding.empty()) index_of.emplace(bytes_of(memories[i].embedding), i);
        const auto refer = [&](Vector& v) {
            if (v.size() == 1) return;
            const auto it = index_of.find(bytes_of(v));
            if (it != index_of.end()) v.assign(1, static_cast<double>(it->second));
        };
        refer(record.prev_input_embedding);
        for (Vector& v : record.context_embeddings) refer(v);
    }
    for (std::size_t i = 0; i < memories.size(); ++i)
        if (!is_first(i)) memories[i].embedding.clear();
}

void restore_snapshot_embeddings(SnapshotDto& record) {
    std::vector<MemoryDto>& memories = record.memories;
    // Each id's first non-empty embedding, copied: the entries change below.
    std::unordered_map<std::string, Vector> carried;
    for (const MemoryDto& m : memories)
        if (!m.embedding.empty()) carried.try_emplace(m.id, m.embedding);
    // Every copy to make, as (destination, source), found before any is made.
    std::vector<std::pair<Vector*, const Vector*>> copies;
    if (may_hold_references(record)) {
        const auto resolve = [&](Vector& v) {
            if (v.size() != 1) return;
            const std::uint64_t i = reference_index(v.front());
            const std::string description = "context/previous-input reference to memory index " + std::to_string(i);
            if (i >= memories.size()) dangling(description);
            const MemoryDto& target = memories[i];
            if (!target.embedding.empty()) {
                copies.emplace_back(&v, &target.embedding);
                return;
            }
            const auto it = carried.find(target.id);
            if (it == carried.end()) dangling(description);
            copies.emplace_back(&v, &it->second);
        };
        resolve(record.prev_input_embedding);
        for (Vector& v : record.context_embeddings) resolve(v);
    }
    for (MemoryDto& m : memories) {
        if (!m.embedding.empty()) continue;
        const auto it = carried.find(m.id);
        if (it != carried.end()) copies.emplace_back(&m.embedding, &it->second);
    }
    // A payload can name one large embedding for any number of entries and
    // references, so the copies are bounded in all as inflating is: otherwise a blob
    // of a few kilobytes could claim gigabytes.
    std::uint64_t bytes = 0;
    for (const auto& [to, from] : copies) bytes += static_cast<std::uint64_t>(from->size()) * sizeof(double);
    if (bytes > kMaxInflatedPayload) {
        throw Failure::value("snapshot embeddings restore to more than " + std::to_string(kMaxInflatedPayload) +
                             " bytes \xe2\x80\x94 the blob is corrupt");
    }
    for (const auto& [to, from] : copies) *to = *from;
}

CentreResolver::CentreResolver(const std::vector<MemoryDto>& memories) : first_embedding_(first_embeddings(memories)) {}

const Vector& CentreResolver::resolve(const ClusterDto& cluster) const {
    if (!cluster.center.empty() || cluster.member_ids.empty()) return cluster.center;
    const std::string& member = cluster.member_ids.front();
    const auto it = first_embedding_.find(member);
    if (it == first_embedding_.end()) {
        throw Failure::value("cluster " + std::to_string(cluster.cluster_id) + " takes its centre from memory " +
                             member + ", which the snapshot does not contain \xe2\x80\x94 the blob is truncated or corrupt");
    }
    return *it->second;
}

}  // namespace ombrix
