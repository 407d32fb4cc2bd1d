// The update step: one input folded into a state. It files the input as a memory,
// retrieves the memories most relevant to it, derives the deduplication signal,
// computes the adaptive rate, mixes context, input and a phase-damped prior into the
// new state vector, keeps the histories, detects topic switches, drives the phase
// detector and the adaptive parameters and trains the retrieval projection.
#pragma once

#include "engine/common/json_value.hpp"
#include "engine/core/metrics_map.hpp"
#include "engine/core/state.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix {

// The deduplication verdict of one update or preview. The empty signal is
// (false, 0.0, none).
struct DedupSignal {
    bool is_update = false;
    double max_sim = 0.0;
    std::optional<std::string> matched_id;
};

// What a caller hands an update. The input carries its norm and finiteness,
// computed once where it was converted.
struct UpdateRequest {
    Embedding input;
    std::string text;
    MetaMap meta;
    std::optional<double> dedup_threshold;  // overrides the configuration's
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
    std::vector<MemoryMutation> mutations;  // the drained log, when asked for
};

// The children an update reaches besides the core record. Each is locked for one
// step at a time, after the core's lock.
struct StateChildren {
    Cell<MultiResolutionMemory>& memory;
    Cell<PhaseDetector>& detector;
};

// Refuses an empty input and one whose length is not the configured dimension,
// with the update's ValueError texts.
void validate_update_input(std::size_t length, std::uint64_t dimension);

// The best finite similarity among the candidates (the first maximum wins), skipping
// the unit whose id is `skip_id`; is_update when it exceeds `threshold`.
DedupSignal compute_dedup_signal(std::span<const double> similarities, std::span<const UnitPtr> units,
                                 std::optional<std::string_view> skip_id, double threshold);

// min(5 + interaction_count / 20, 15): how many memories the next update retrieves.
std::uint64_t dynamic_top_k(std::uint64_t interaction_count);

// One update of a whole state: the core's lock, then each child's for one step at a
// time. Everything the update needs (the children's borrows, every stored unit free
// for the access counts) is checked before anything changes, so a refused update
// changes nothing. With `drain_log` the memory's mutation log is taken into the
// outcome's `mutations` in the same call.
UpdateOutcome update_state(State& state, UpdateRequest request, bool drain_log);

// The update step on a core record whose lock the caller holds (update_state's
// body). Throws the ValueError of validation before anything changes.
UpdateOutcome apply_update(EngineState& state, StateChildren children, UpdateRequest request);

// The metrics of the state's histories and memory, as the update computes them.
MetricsMap current_metrics(State& state);

// Takes the memory's whole mutation log, leaving it empty.
std::vector<MemoryMutation> drain_mutation_log(State& state);

}  // namespace ombrix
