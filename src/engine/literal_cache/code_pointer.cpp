/*
 * Builds code pointers and indexes, stores pointers with eviction and answers similarity queries.
 * Registration inserts or replaces by semantic hash, then, past capacity, scores every stored
 * pointer against one timestamp range and drops the lowest. Retrieval computes all cosines from
 * the norms cached in StoredPointer. It ranks positions with a strict total order under a partial
 * sort. It raises the access counts of the returned pointers only, and returns pointers into the
 * index.
 */
#include "engine/literal_cache/code_pointer.hpp"

#include "engine/common/digest.hpp"
#include "engine/common/numeric.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

namespace ombrix {

namespace {

double score_in(const CodePointerIndex& index, const TimeRange& range, const CodePointer& p) {
    return retention_score(index.weights, range, p.importance, p.timestamp, p.access_count);
}

TimeRange stored_range(const CodePointerIndex& index) {
    return timestamp_range(index.pointers, [](const StoredPointer& s) { return s.pointer.timestamp; });
}

// Highest score first, every NaN after every number, and ties (NaNs among
// themselves included) in index order: a strict total order, so a partial sort
// ranks exactly as a stable sort of the whole index would.
struct RanksBefore {
    // E.g. scores {0.5, NaN, 0.9, 0.5} rank as positions 2, 0, 3, 1.
    const std::vector<double>& scores;
    bool operator()(std::size_t a, std::size_t b) const {
        const double sa = scores[a], sb = scores[b];
        const bool nan_a = std::isnan(sa), nan_b = std::isnan(sb);
        // Exactly one NaN: a goes first only when b is the NaN.
        if (nan_a != nan_b) return nan_b;
        if (!nan_a && sa != sb) return sa > sb;
        // Equal numbers and pairs of NaNs fall through to position order.
        return a < b;
    }
};

}  // namespace

CodePointer new_code_pointer(Vector intent_vector, std::string file_path, std::string signature,
                             std::string semantic_hash, double importance, std::uint64_t access_count,
                             double timestamp) {
    // An empty hash is replaced, so this function never yields a pointer with an empty hash.
    if (semantic_hash.empty()) semantic_hash = default_semantic_hash(intent_vector);
    return CodePointer{
        .intent_vector = std::move(intent_vector),
        .file_path = std::move(file_path),
        .signature = std::move(signature),
        .semantic_hash = std::move(semantic_hash),
        .importance = importance,
        .access_count = access_count,
        .timestamp = timestamp,
    };
}

CodePointerIndex new_code_pointer_index(std::uint64_t capacity, double w_importance, double w_recency,
                                        double w_access) {
    CodePointerIndex index;
    index.capacity = capacity;
    index.weights = {w_importance, w_recency, w_access};
    return index;
}

double code_pointer_retention_score(const CodePointerIndex& index, const CodePointer& pointer) {
    return score_in(index, stored_range(index), pointer);
}

void register_code_pointer(CodePointerIndex& index, StoredPointer entry) {
    // Copied because the entry is moved on the next line.
    const std::string hash = entry.pointer.semantic_hash;
    index.pointers.insert_or_assign(hash, std::move(entry));
    if (index.pointers.size() <= index.capacity) return;
    // One range for the whole eviction, the newcomer included.
    const TimeRange range = stored_range(index);
    // The lambda reads the one range computed above for every pointer it scores.
    evict_lowest(index.pointers, [&](const StoredPointer& s) { return score_in(index, range, s.pointer); });
}

std::vector<const CodePointer*> retrieve_code_pointers(CodePointerIndex& index, VecView query, std::uint64_t top_k) {
    const std::size_t n = index.pointers.size();
    // k = min(top_k, n); top_k 10 with 3 stored gives 3. An empty index or top_k 0 returns at once
    // and no count changes.
    const std::size_t k = top_k < n ? static_cast<std::size_t>(top_k) : n;
    if (k == 0) return {};

    std::vector<StoredPointer*> stored;
    std::vector<VecView> rows;
    stored.reserve(n);
    rows.reserve(n);
    // The collected positions follow the index order, which RanksBefore uses to break ties.
    index.pointers.for_each_value([&](StoredPointer& s) {
        stored.push_back(&s);
        rows.push_back(s.pointer.intent_vector);
    });
    // The safe cosine from its parts: the same dot products, norms and guards, with
    // the stored vectors' norms computed once at registration.
    std::vector<double> scores(n);
    // Raw dot products first; the loop below turns each into a cosine in place.
    dot_many(query, rows, scores);
    const double query_norm = norm(query);
    const bool query_finite = all_finite(query);
    for (std::size_t i = 0; i < n; ++i)
        scores[i] = cosine_from_parts(scores[i], query_norm, stored[i]->norm, kDefaultEps,
                                      query_finite && stored[i]->finite);

    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Only the first k positions are ordered; the order of the rest is left unspecified.
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(),
                      RanksBefore{scores});

    std::vector<const CodePointer*> out;
    out.reserve(k);
    for (std::size_t i = 0; i < k; ++i) {
        CodePointer& p = stored[order[i]]->pointer;
        // The count feeds the retention score, so with a positive access weight, retrieved
        // pointers become less likely to be evicted.
        p.access_count = saturating_add(p.access_count, 1);
        out.push_back(&p);
    }
    return out;
}

}  // namespace ombrix
