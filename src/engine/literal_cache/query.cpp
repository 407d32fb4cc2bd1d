/*
 * Looks up cached entities by shared words or by kind, and formats them as a prompt block. Both
 * lookups gather pointers into the cache's map, stable-sort them with ranks_before, and copy only
 * the first max_results out. Callers therefore get copies, and map order breaks full ties.
 */
#include "engine/literal_cache/query.hpp"

#include "engine/literal_cache/tokens.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace ombrix {

namespace {

// A strict weak order: the key is (importance is NaN, importance descending, access
// count descending), importance ignored among NaNs.
bool ranks_before(const CodeEntity& a, const CodeEntity& b) {
    const bool a_nan = std::isnan(a.importance), b_nan = std::isnan(b.importance);
    // When exactly one importance is NaN, the other entity wins, so a NaN never ranks ahead.
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.importance != b.importance) return a.importance > b.importance;
    // Equal importance, or NaN on both sides, falls to access count; a tie there is left to the
    // stable sort.
    return a.access_count > b.access_count;
}

// Copies of the first `max_results` of the ranked entities.
std::vector<CodeEntity> ranked_copies(std::vector<const CodeEntity*> entities, std::uint64_t max_results) {
    std::stable_sort(entities.begin(), entities.end(),
                     [](const CodeEntity* a, const CodeEntity* b) { return ranks_before(*a, *b); });
    // max_results 0 gives an empty result, though query_entities has already raised the matches'
    // counts.
    const std::size_t n = entities.size() > max_results ? static_cast<std::size_t>(max_results) : entities.size();
    std::vector<CodeEntity> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(*entities[i]);
    return out;
}

}  // namespace

std::vector<CodeEntity> query_entities(LiteralCache& cache, std::string_view text, std::uint64_t max_results) {
    const TokenSet query = tokenize_query(text);
    // A text with no words returns at once, before any access count changes.
    if (query.empty()) return {};
    std::vector<const CodeEntity*> found;
    cache.entities.for_each_value([&](CodeEntity& entity) {
        if (!shares_token(query, entity.key) && !shares_token(query, entity.value)) return;
        ++entity.access_count;  // a query's count wraps: 2^64 - 1 becomes 0
        found.push_back(&entity);
    });
    return ranked_copies(std::move(found), max_results);
}

std::vector<CodeEntity> query_entities_by_kind(const LiteralCache& cache, EntityKind kind, std::uint64_t max_results) {
    std::vector<const CodeEntity*> found;
    for (const auto& [key, entity] : cache.entities)
        if (entity.kind == kind) found.push_back(&entity);
    return ranked_copies(std::move(found), max_results);
}

std::string context_block(const std::vector<CodeEntity>& entities) {
    // No entities gives "", not a bare header.
    if (entities.empty()) return {};
    std::string out = "[Code Entities]";
    for (const CodeEntity& e : entities) {
        out += "\n  ";
        out += entity_kind_name(e.kind);
        out += ' ';
        out += e.key;
        out += " = ";
        out += e.value;
        if (!e.context.empty()) {
            out += "  # ";
            out += e.context;
        }
    }
    return out;
}

}  // namespace ombrix
