// The update step: one input folded into a state. It files the input as a memory,
// retrieves the memories most relevant to it, derives the deduplication signal,
// computes the adaptive rate, mixes context, input and a phase-damped prior into the
// new state vector, keeps the histories, detects topic switches, drives the phase
// detector and the adaptive parameters and trains the retrieval projection.
#pragma once

#include "engine/common/json_value.hpp"
#include "engine/core/phase.hpp"
#include "engine/core/state.hpp"
#include "engine/memory/memory.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ombrix {

// The deduplication verdict of one update or preview. The empty signal is
// (false, 0.0, none).
struct DedupSignal {
    bool is_update = false;
    double max_sim = 0.0;
    std::optional<std::string> matched_id;
};

// The values of one update.
struct UpdateOutcome {
    double similarity = 0.0;
    double beta = 0.0;
    double pattern_strength = 0.0;
    double fsm = 0.0;
    std::string phase;
    double norm = 0.0;
    double topic_switch = 0.0;
    double novelty_score = 0.0;
    bool filtered = false;
    DedupSignal dedup_signal;
};

// The children an update reaches besides the state record. Each has its own lock,
// which the update takes after the state's, one child at a time.
struct StateChildren {
    MultiResolutionMemory& memory;
    PhaseDetector& detector;
};

// Refuses an empty input and one whose length is not the configured dimension,
// with the update's ValueError texts.
void validate_update_input(std::size_t length, std::uint64_t dimension);

// The outcome of an input that changes nothing: the last rate and FSM value, the
// current phase and the state's norm.
UpdateOutcome noop_update_outcome(const EngineState& state, PhaseDetector& detector, bool filtered);

// The best finite similarity among the candidates (the first maximum wins), skipping
// the unit whose id is `skip_id`; is_update when it exceeds `threshold`.
DedupSignal compute_dedup_signal(std::span<const double> similarities, std::span<const UnitPtr> units,
                                 std::optional<std::string_view> skip_id, double threshold);

// min(5 + interaction_count / 20, 15): how many memories the next update retrieves.
std::uint64_t dynamic_top_k(std::uint64_t interaction_count);

// The update step on a state whose lock the caller holds. `threshold` overrides the
// configuration's dedup_update_threshold. Throws the ValueError of validation before
// anything changes; errors after the counters moved leave the earlier steps applied.
UpdateOutcome apply_update(EngineState& state, StateChildren children, VecView input, std::string text, MetaMap meta,
                           std::optional<double> threshold);

}  // namespace ombrix
