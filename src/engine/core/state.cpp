/*
 * Builds a state's core record and whole states from a validated configuration, and keeps the
 * context window's stored dot products. The dimension is checked against the machine's memory
 * inside the core record's constructor, before the projection or any state vector is allocated.
 * ContextHistory stores, for each entry, its products against up to nine entries before it, so
 * each write computes them once.
 */
#include "engine/core/state.hpp"

#include "engine/common/alloc.hpp"

#include <algorithm>

namespace ombrix {

namespace {

// The state's fixed vectors: the state and operator vectors and the projection's
// three matrices of two columns.
constexpr std::size_t kVectorsPerState = 8;

// Returns the dimension unchanged so that the check can run inside the constructor's initialiser
// list, ahead of the projection's allocation.
std::uint64_t allocatable_dimension(std::uint64_t dimension) {
    require_state_allocatable(dimension);
    return dimension;
}

}  // namespace

void require_state_allocatable(std::uint64_t dimension) {
    // The cost passed per dimension unit is eight doubles, 64 bytes.
    require_allocatable(dimension, kVectorsPerState * sizeof(double));
}

std::array<double, ContextHistory::kSpan> ContextHistory::dots_against_previous(const Embedding& v,
                                                                               std::size_t end) const {
    // Row d - 1 is the entry d places before `end`.
    const std::size_t n = std::min(end, kSpan);
    // Only the first n rows and products are filled. For end = 3, rows 0, 1 and 2 are entries 2, 1
    // and 0, and products 3 to 8 stay 0.0.
    std::array<VecView, kSpan> rows;
    for (std::size_t d = 1; d <= n; ++d) rows[d - 1] = items_[end - d];
    std::array<double, kSpan> dots{};
    dot_many(v, {rows.data(), n}, {dots.data(), n});
    return dots;
}

void ContextHistory::push(std::size_t capacity, Embedding value) {
    // The products are taken against the entries before the value is pushed. Both histories are
    // then pushed with the same capacity, so an evicted oldest entry drops from both and the
    // indices stay aligned.
    const auto dots = dots_against_previous(value, items_.size());
    items_.push(capacity, std::move(value));
    dots_.push(capacity, dots);
}

void ContextHistory::recompute() {
    // Rebuilds every entry's products after assign, each against only the entries before it.
    dots_.clear();
    const std::size_t n = items_.size();
    // A bound larger than the content keeps every entry.
    for (std::size_t i = 0; i < n; ++i) dots_.push(n, dots_against_previous(items_[i], i));
}

EngineState::EngineState(const QORConfig& cfg)
    : config(clone_config(cfg)), projection(allocatable_dimension(cfg.dimension)) {
    // `dimension` was checked against the machine's memory before anything was allocated.
    semantic_state.assign(static_cast<std::size_t>(config.dimension), 0.0);
    operator_state_vector.assign(static_cast<std::size_t>(config.dimension), 0.0);
    // The adaptive rate's ceiling starts at the configured default.
    adaptive_params.beta_max = config.beta_max_default;
}

EngineState new_engine_state(const QORConfig& config) { return EngineState(config); }

MultiResolutionMemory memory_for_config(const QORConfig& config) {
    MultiResolutionMemory m;
    m.short_term_size = config.short_term_size;
    m.medium_term_size = config.medium_term_size;
    m.long_term_size = config.long_term_size;
    m.compression_ratio = config.compression_ratio;
    m.use_selective_forgetting = config.use_selective_forgetting;
    // Eight values copied from the configuration in this fixed order; the field order of
    // retrieval_weights must match it.
    m.retrieval_weights = {config.short_term_weight,          config.medium_term_weight,
                           config.long_term_weight,           config.cluster_fallback_threshold,
                           config.anchor_retrieval_boost,     config.trigger_retrieval_boost,
                           config.negative_attractor_penalty, config.negative_attractor_threshold};
    return m;
}

StatePtr new_state(const QORConfig& config) {
    // Each state's detector starts with these.
    constexpr double kDetectorSwitchCost = 0.08;
    constexpr std::int64_t kDetectorMinDwell = 3;
    return std::make_shared<State>(State{
        Locked<EngineState>(new_engine_state(config)),
        make_cell<MultiResolutionMemory>(memory_for_config(config)),
        make_cell<PhaseDetector>(new_phase_detector(config.phase_detection_window, kDetectorSwitchCost,
                                                    kDetectorMinDwell)),
        make_cell<LiteralCache>(default_literal_cache()),
    });
}

}  // namespace ombrix
