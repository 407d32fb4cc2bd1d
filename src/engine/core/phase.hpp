// The phase detector: sorts the course of a conversation into one of six phases
// from the recent windows of its metrics. A decision blends a fixed Markov prior
// (from the current phase to the next) with rule scores computed from the windows
// of "SRS", "TC", "FSM" and "BE_mean"; a switch cost, a minimum window fill and a
// minimum dwell time keep the phase from flapping.
//
// Every `OmbrixState` owns one detector (as a Python `PhaseDetector` object) and
// feeds it the metrics of every update; Python code may drive detectors of its own.
#pragma once

#include "engine/common/lock.hpp"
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

struct PhaseDetectorState {
    std::vector<PhaseTransition> transitions;  // oldest first, unbounded
    std::string current_phase = "initialization";
    std::map<std::string, std::deque<double>> metric_history;  // oldest value first
    std::uint64_t window_size = 50;
    double switch_cost = 0.08;
    std::int64_t min_dwell = 3;
    std::int64_t last_transition = -100;
    double topic_switch_boost = 0.0;  // pending extra score for "exploration"
};

// The record behind a PhaseDetector object: its state and the lock around it. Every
// member function takes the lock for its whole access, and none calls out, so a
// caller holding its own lock (the state's) may call in.
class PhaseDetector {
public:
    PhaseDetector(std::uint64_t window_size = 50, double switch_cost = 0.08, std::int64_t min_dwell = 3);

    std::uint64_t window_size();
    double switch_cost();
    std::int64_t min_dwell();
    double topic_switch_boost();

    // A copy of the current phase.
    std::string current_phase_name();
    // Replaces the current phase, unchecked; windows, transitions and the time of the
    // last change stay as they are.
    void set_current_phase(std::string name);

    // Appends every metric to its window, then, when at least ten "SRS" values are in
    // and the dwell time since the last change has passed, evaluates and records a
    // change. Returns the new phase when this call changed it.
    std::optional<std::string> phase_detector_update(const MetricsMap& metrics, std::int64_t timestamp);

    // signal_topic_switch: the boost becomes `magnitude` clamped to [0, 1] (NaN kept).
    void signal_topic_switch(double magnitude);
    // The update's topic-switch step, for a detected switch of magnitude above 0: the
    // boost becomes min(magnitude, 1).
    void raise_topic_switch_boost(double magnitude);

    // Read-only views and test hooks.
    PhaseScores markov_probabilities();
    PhaseScores compute_rule_scores();
    // The decision without the gate and without recording: the phase stays, the boost
    // is consumed.
    std::optional<std::string> detect_phase_transition();
    double calculate_trend(const std::string& metric);
    // Replaces the window of `key` by `values` whole (not trimmed to window_size).
    void inject_metric_history(const std::string& key, std::vector<double> values);

    // Copies for getters, the repr and snapshots.
    std::map<std::string, std::vector<double>> metric_history();
    std::vector<PhaseTransition> transitions();
    std::size_t history_count();
    std::size_t transition_count();

private:
    RecordLock lock_;
    PhaseDetectorState state_;
};

// The Markov row of `current` (all zero for a name outside PHASE_NAMES).
PhaseScores markov_probabilities(std::string_view current);

// The prompt text of a phase; every other string gets the default text. The table is
// built once, at the first call.
const std::string& phase_prompt(std::string_view phase);

}  // namespace ombrix
