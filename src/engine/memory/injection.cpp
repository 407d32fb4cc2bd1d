/*
 * Files caller-built units straight into a named tier, and reads the three tiers in flat order
 * with per-unit query scores. Injection builds the unit, resolves the tier name and checks the id
 * before touching any tier, then evicts and appends. query_similarities divides batched dot
 * products by each embedding's cached norm.
 */
#include "engine/memory/injection.hpp"

#include "engine/common/error.hpp"
#include "engine/common/text.hpp"

#include <utility>

namespace ombrix {

std::optional<MemoryTier> tier_from_name(std::string_view name) {
    for (MemoryTier tier : {MemoryTier::Short, MemoryTier::Medium, MemoryTier::Long})
        if (name == tier_name(tier)) return tier;
    return std::nullopt;
}

void inject_memory_unit(MultiResolutionMemory& memory, InjectedMemory request, std::string_view tier_text) {
    MemoryUnit record = new_memory_unit(std::move(request.fields));
    const bool own_id = request.id && !request.id->empty();
    if (own_id) record.id = std::move(*request.id);
    UnitPtr unit = make_unit_cell(std::move(record));

    // Both checks run before any tier changes, so a bad name or a held id leaves the memory
    // untouched; the held-id check applies only to an id the caller supplied.
    const std::optional<MemoryTier> tier = tier_from_name(tier_text);
    if (!tier) throw Failure::value("tier must be short_term|medium_term|long_term, got " + quote(tier_text));
    if (own_id && unit_in_any_tier(memory, unit->unit.id)) refuse_held_id(unit->unit.id);

    std::vector<UnitPtr>& list = tier_list(memory, *tier);
    // A null victim means nothing had to leave the tier; otherwise the unit leaves the tier before
    // the new one is appended.
    UnitPtr victim = take_victim(memory, list, tier_capacity(memory, *tier));
    list.push_back(std::move(unit));
    // The victim leaves every cluster even when another tier still holds it.
    if (victim) remove_from_clusters(memory, victim->unit.id);
}

std::vector<UnitPtr> flat_units(const MultiResolutionMemory& memory) {
    std::vector<UnitPtr> out;
    out.reserve(memory.short_term.size() + memory.medium_term.size() + memory.long_term.size());
    for (const auto* tier : {&memory.short_term, &memory.medium_term, &memory.long_term})
        out.insert(out.end(), tier->begin(), tier->end());
    return out;
}

// Counts a unit held in two tiers twice, giving the length of flat_units without building the
// list.
std::size_t total_stored(const MultiResolutionMemory& memory) {
    return memory.short_term.size() + memory.medium_term.size() + memory.long_term.size();
}

Vector query_similarities(std::span<const UnitPtr> units, VecView query) {
    Vector scores(units.size(), 0.0);
    if (units.empty()) return scores;
    const double q = norm(query);
    if (q < kDefaultEps) return scores;  // a NaN norm is not below
    // The embeddings' norms are cached with them; the dot products advance several
    // units at a time, each still summed left to right.
    std::vector<VecView> rows;
    rows.reserve(units.size());
    for (const UnitPtr& u : units) rows.push_back(u->unit.embedding);
    dot_many(query, rows, scores);
    for (std::size_t k = 0; k < units.size(); ++k) {
        double u = units[k]->unit.embedding.norm();
        // A near-zero embedding norm becomes 1, so the score is the dot product over |query|: for
        // example, a dot of 0.5 with |query| 2 gives 0.25.
        if (u < kDefaultEps) u = 1.0;
        scores[k] = scores[k] / (u * q);
    }
    return scores;
}

}  // namespace ombrix
