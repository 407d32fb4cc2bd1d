#include "engine/core/batch.hpp"

#include "engine/common/borrow.hpp"
#include "engine/common/numeric.hpp"
#include "engine/core/savepoint.hpp"
#include "engine/core/update_kernels.hpp"
#include "engine/memory/savepoint.hpp"

#include <cmath>
#include <limits>

namespace ombrix {

namespace {

// 1 - 0.9 as evaluated in double precision (0x1.9999999999998p-4): the input's share
// of the blend, two units in the last place below the double nearest 0.1.
constexpr double kBatchShare = 1.0 - 0.9;
static_assert(kBatchShare == 0x1.9999999999998p-4);

}  // namespace

BatchSummary summarize_batch(const BatchFigures& figures, bool fast_mode) {
    BatchSummary summary;
    const Vector& s = figures.similarities;
    summary.total_processed = s.size();
    if (s.empty()) return summary;

    BatchSummary::Stats stats;
    stats.mean_similarity = mean(s);
    double squares = 0.0;
    for (double x : s) {
        const double d = x - stats.mean_similarity;
        squares += d * d;
    }
    stats.std_similarity = std::sqrt(squares / static_cast<double>(s.size()));
    stats.mean_beta = mean(figures.betas);
    stats.mean_fsm = fast_mode ? 0.0 : mean(figures.fsms);
    stats.min_similarity = s[0];
    stats.max_similarity = s[0];
    for (double x : s) {
        if (x < stats.min_similarity) stats.min_similarity = x;
        if (x > stats.max_similarity) stats.max_similarity = x;
    }
    stats.fast_mode = fast_mode;
    summary.stats = stats;
    return summary;
}

std::string batch_item_text(std::span<const std::string> texts, std::size_t i) {
    if (i < texts.size()) return texts[i];
    return "batch_item_" + std::to_string(i);
}

BatchSummary fast_batch_update(EngineState& state, StateChildren children, std::span<const Vector> embeddings,
                               std::span<const std::string> texts) {
    const QORConfig& cfg = state.config;
    const std::size_t dim = static_cast<std::size_t>(cfg.dimension);

    // Every item is checked before anything changes.
    for (const Vector& e : embeddings) validate_update_input(e.size(), cfg.dimension);
    if (state.semantic_state.size() != dim)
        throw EngineError::state_corruption("the state vector does not have the configured dimension");

    // The unit vectors of the items that can be processed (finite ones), with the
    // item's position for its text.
    std::vector<std::size_t> items;
    std::vector<Vector> units;
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        if (!all_finite(embeddings[i]) || !std::isfinite(norm(embeddings[i]))) continue;
        items.push_back(i);
        units.push_back(normalize_vector(embeddings[i]));
    }
    const std::size_t n = units.size();
    BatchFigures figures;
    if (n == 0) return summarize_batch(figures, true);

    // Similarities against the state before the batch: a plain dot product with the
    // stored state, not a cosine, and 0 for a state of norm 0.1 or less.
    figures.similarities.assign(n, 0.0);
    if (norm(state.semantic_state) > 0.1) {
        std::vector<VecView> rows(units.begin(), units.end());
        dot_many(state.semantic_state, rows, figures.similarities);
        for (double& s : figures.similarities) s = clamp_signed_unit(s);
    }

    // Betas.
    const double basis = cfg.beta_basis;
    const double beta_max = state.adaptive_params.beta_max;
    figures.betas.resize(n);
    for (std::size_t k = 0; k < n; ++k) figures.betas[k] = basis + figures.similarities[k] * (beta_max - basis);

    // The prior of the current state under the current phase.
    const std::string phase = children.detector.read([](const PhaseDetector& d) { return d.current_phase; });
    const Vector prior = phase_damped_prior(state.semantic_state, phase, state.adaptive_params.decay_rate);

    // The beta-weighted mean; each component sums over the items in item order.
    double total = 0.0;
    for (double b : figures.betas) total += b;
    total += kDefaultEps;
    Vector mean(dim, 0.0);
    for (std::size_t k = 0; k < n; ++k) {
        const double w = figures.betas[k] / total;
        const Vector& u = units[k];
        for (std::size_t j = 0; j < dim; ++j) mean[j] += w * u[j];
    }

    // The blend, unit-normalised (not held at the phase's norm setpoint).
    Vector next(dim);
    for (std::size_t j = 0; j < dim; ++j) next[j] = 0.9 * prior[j] + kBatchShare * mean[j];
    const double len = norm(next);
    if (len > kDefaultEps)
        for (double& x : next) x /= len;

    // The memories, stamped with consecutive clock values from the state's, are all
    // made before the first is filed; the filing is undone whole if any part fails.
    std::vector<UnitPtr> filed;
    filed.reserve(n);
    const std::int64_t t0 = state.timestamp;
    for (std::size_t k = 0; k < n; ++k) {
        filed.push_back(make_unit_cell(new_memory_unit({
            .embedding = std::move(units[k]),
            .text = batch_item_text(texts, items[k]),
            .timestamp = static_cast<double>(saturating_add(t0, k)),
            .importance = 0.5 + 0.5 * figures.similarities[k],
        })));
    }
    children.memory.change([&](MultiResolutionMemory& m) {
        open_savepoint(m);
        try {
            for (const UnitPtr& unit : filed) add_memory_unit(m, unit);
        } catch (...) {
            restore_savepoint(m);
            throw;
        }
        close_savepoint(m);
    });

    // Nothing below can fail. Only a state near the largest doubles can overflow in
    // the blend; it then stays as it was rather than turn non-finite.
    if (all_finite(next)) state.semantic_state = std::move(next);
    state.timestamp = saturating_add(state.timestamp, n);
    state.interaction_count = saturating_add(state.interaction_count, n);
    return summarize_batch(figures, true);
}

DedupSignal preview_dedup_signal(EngineState& state, Locked<MultiResolutionMemory>& memory, const Embedding& input,
                                 std::optional<double> threshold) {
    validate_update_input(input.size(), state.config.dimension);
    if (!input.finite()) return {};
    const double limit = threshold.value_or(state.config.dedup_update_threshold);
    const std::vector<RetrievedUnit> retrieved =
        retrieve_relevant_memories(memory, input, dynamic_top_k(state.interaction_count));
    std::vector<double> sims;
    std::vector<UnitPtr> units;
    for (const RetrievedUnit& r : retrieved) {
        sims.push_back(r.cosine);
        units.push_back(r.unit);
    }
    return compute_dedup_signal(sims, units, std::nullopt, limit);
}

namespace {

// The slow mode on a state whose lock the caller holds: one whole update per item,
// every item checked first, all of them undone when one fails.
BatchSummary slow_batch(EngineState& core, StateChildren children, std::span<const Vector> embeddings,
                        std::span<const std::string> texts) {
    for (const Vector& e : embeddings) validate_update_input(e.size(), core.config.dimension);
    BatchFigures figures;
    figures.similarities.reserve(embeddings.size());
    figures.betas.reserve(embeddings.size());
    figures.fsms.reserve(embeddings.size());
    StateSavepoint saved(core, children);
    try {
        for (std::size_t i = 0; i < embeddings.size(); ++i) {
            UpdateRequest request{.input = normalize_vector(embeddings[i]), .text = batch_item_text(texts, i)};
            const UpdateOutcome out = apply_update(core, children, std::move(request));
            figures.similarities.push_back(out.similarity);
            figures.betas.push_back(out.beta);
            figures.fsms.push_back(out.fsm);
        }
    } catch (...) {
        saved.restore(core, children);
        throw;
    }
    saved.close(children);
    return summarize_batch(figures, false);
}

}  // namespace

BatchSummary update_batch(State& s, std::span<const Vector> embeddings, std::span<const std::string> texts,
                          bool fast_mode) {
    BatchSummary summary;
    try {
        SharedUse memory_use(s.memory->borrow);
        SharedUse detector_use(s.detector->borrow);
        summary = s.core.change([&](EngineState& core) {
            const StateChildren children{*s.memory, *s.detector};
            return fast_mode ? fast_batch_update(core, children, embeddings, texts)
                             : slow_batch(core, children, embeddings, texts);
        });
    } catch (...) {
        // The batch's own error is the one to raise; the log is emptied on a best-effort basis.
        try {
            (void)drain_mutation_log(s);
        } catch (...) {
        }
        throw;
    }
    (void)drain_mutation_log(s);
    return summary;
}

DedupSignal preview_dedup(State& s, const Embedding& input, std::optional<double> threshold) {
    SharedUse memory_use(s.memory->borrow);
    return s.core.change(
        [&](EngineState& core) { return preview_dedup_signal(core, s.memory->record, input, threshold); });
}

}  // namespace ombrix
