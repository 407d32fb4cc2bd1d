// The numeric kernels of the update step: the adaptive rate, the phase-damped prior,
// norm control, the retrieval context, anchors and realignment, topic-switch
// detection and the retuning of the adaptive parameters on a phase change. They read
// and write the EngineState of a state whose lock the caller holds.
#pragma once

#include "engine/core/state.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace ombrix {

// Per-phase constants; a phase text that is none of the six takes the last row.
struct PhaseFactors {
    double rate_cap;        // scales beta_max into the rate's cap
    double rate_target;     // the rate drifts toward it
    double prior_damping;   // scales decay_rate in the prior
    double norm_setpoint;   // NaN for "resonance": the configuration's state_norm_setpoint
};
const PhaseFactors& phase_factors(std::string_view phase);

// The norm setpoint of `phase`, "resonance" taking `state_norm_setpoint`.
double phase_norm_setpoint(std::string_view phase, double state_norm_setpoint);

// One retrieved memory as the update's kernels see it: its embedding (with the
// figures the unit caches), importance and access count after the retrieval.
struct RetrievedMemory {
    VecView embedding;
    double norm = 0.0;      // Euclidean norm of the whole embedding
    bool finite = true;     // every component finite
    double importance = 0.0;
    std::uint64_t access_count = 0;
};

// The adaptive rate; writes `last_context_entropy`. `sims` are the safe cosines of
// the input against the retrieved memories, `sim` the input's similarity to the state.
double adaptive_beta(EngineState& state, std::span<const double> sims, std::string_view phase, double sim);

// The prior: `v` shrunk by decay x the phase's damping factor (unchanged below norm 0.1).
Vector phase_damped_prior(VecView v, std::string_view phase, double decay);

// `v` pulled toward the phase's norm setpoint: clamped into [0.5 s, 1.5 s], softly
// pulled inside that band.
Vector control_norm(VecView v, std::string_view phase, double state_norm_setpoint);

// The context vector (`dimension` components) and pattern strength from the
// retrieved memories, scored against the projected query.
std::pair<Vector, double> retrieve_context(const EngineState& state, VecView input,
                                           std::span<const RetrievedMemory> retrieved);

// Appends `v` to the anchors, unit-normalised when its norm exceeds 1e-8.
void append_anchor(EngineState& state, Vector v);

// Mean over the anchors of max(dot(unit state, anchor), 0); 1.0 without anchors.
double compute_anchor_score(const EngineState& state);

// Every drift_check_interval interactions, starts a realignment toward the mean
// anchor direction when the anchor score fell below the drift threshold.
void check_anchor_drift(EngineState& state, std::uint64_t dimension);

// Applies one pending realignment step and renormalises the state.
void apply_realignment_step(EngineState& state);

// A detected topic switch: its magnitude (0.0 for none) and whether the state
// anchored itself for it (the new anchor is then the last of `anchor_embeddings`).
struct TopicSwitchResult {
    double magnitude = 0.0;
    bool anchored = false;
};

// Detects a topic switch between this input and the previous one. On a switch it
// may add an auto-anchor and logs the event with `phase`, the detector's phase at
// detection; the caller raises the detector's boost and mirrors the anchor.
TopicSwitchResult detect_topic_switch(EngineState& state, const Embedding& input, const std::string& phase);

// Retunes the adaptive parameters on entering `phase`.
void adjust_phase_parameters(EngineState& state, std::string_view phase);

}  // namespace ombrix
