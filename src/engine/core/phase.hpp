// The phase detector: sorts the course of a conversation into one of six phases
// from the recent windows of its metrics. A decision blends a fixed Markov prior
// (from the current phase to the next) with rule scores computed from the windows
// of "SRS", "TC", "FSM" and "BE_mean"; a switch cost, a minimum window fill and a
// minimum dwell time keep the phase from flapping.
//
// Every `OmbrixState` owns one detector (shared with its Python `PhaseDetector`
// object) and feeds it the metrics of every update; Python code may drive detectors
// of its own. The functions below expect the caller to hold the record's lock.
#pragma once

#include "engine/core/metrics_map.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix {

inline constexpr std::size_t kPhaseCount = 6;
inline constexpr std::array<std::string_view, kPhaseCount> PHASE_NAMES = {
    "initialization", "exploration", "convergence", "resonance", "stability", "instability",
};

// One score per phase, in PHASE_NAMES order.
using PhaseScores = std::array<double, kPhaseCount>;

// One recorded phase change.
struct PhaseTransition {
    std::string from;
    std::string to;
    std::int64_t timestamp = 0;
    MetricsMap metrics;  // every metric passed to the update that made the change
};

// The record behind a PhaseDetector object (and a state's detector).
struct PhaseDetector {
    static constexpr const char* kLockName = "PhaseDetector";

    std::vector<PhaseTransition> transitions;  // oldest first, unbounded
    std::string current_phase = "initialization";
    std::map<std::string, std::deque<double>> metric_history;  // oldest value first
    std::uint64_t window_size = 50;
    double switch_cost = 0.08;
    std::int64_t min_dwell = 3;
    std::int64_t last_transition = -100;
    double topic_switch_boost = 0.0;  // pending extra score for "exploration"
};

PhaseDetector new_phase_detector(std::uint64_t window_size = 50, double switch_cost = 0.08, std::int64_t min_dwell = 3);

// Appends every metric to its window, then, when at least ten "SRS" values are in
// and the dwell time since the last change has passed, evaluates and records a
// change. Returns the new phase when this call changed it.
std::optional<std::string> phase_detector_update(PhaseDetector& d, const MetricsMap& metrics, std::int64_t timestamp);

// signal_topic_switch: the boost becomes `magnitude` clamped to [0, 1] (NaN kept).
void signal_topic_switch(PhaseDetector& d, double magnitude);
// The update's topic-switch step, for a detected switch of magnitude above 0: the
// boost becomes min(magnitude, 1).
void raise_topic_switch_boost(PhaseDetector& d, double magnitude);

// Test hooks.
PhaseScores compute_rule_scores(const PhaseDetector& d);
// The decision without the gate and without recording: the phase stays, the boost
// is consumed.
std::optional<std::string> detect_phase_transition(PhaseDetector& d);
double calculate_trend(const PhaseDetector& d, const std::string& metric);
// Replaces the window of `key` by `values` whole (not trimmed to window_size).
void inject_metric_history(PhaseDetector& d, const std::string& key, std::vector<double> values);

// A copy of the windows as vectors.
std::map<std::string, std::vector<double>> metric_history_copy(const PhaseDetector& d);

// The Markov row of `current` (all zero for a name outside PHASE_NAMES).
PhaseScores markov_probabilities(std::string_view current);

// The prompt text of a phase; every other string gets the default text. The table is
// built once, at the first call.
const std::string& phase_prompt(std::string_view phase);

}  // namespace ombrix
