// Steering a state from outside the update: anchors, resonance triggers, negative
// attractors, the input isolation filter and the retrieval projection's W_down.
//
// The functions over EngineState work on the core record alone; those over a whole
// State also mirror anchors, triggers and attractors into the state's memory, after
// releasing the core's lock (the two locks are never held together here). Every
// check runs before anything is stored, so a refused call changes neither the state
// nor its memory.
#pragma once

#include "engine/memory/attractors.hpp"
#include "engine/core/isolation.hpp"
#include "engine/core/state.hpp"
#include "engine/memory/triggers.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ombrix {

// Refuses a vector with a NaN or infinite component: Failure::value "{what} must
// hold finite values, got {value} at index {i}" for the first such component.
void check_finite_vector(VecView v, const char* what);

// Refuses a vector whose length is not the configured dimension: Failure::value
// "{what} must have {dimension} components, got {n}".
void check_dimension(VecView v, std::uint64_t dimension, const char* what);

// Replaces the state vector (the semantic_state setter). The vector must have the
// configured dimension, which every update indexes up to (ValueError
// "semantic_state must have {dimension} components, got {n}"), and finite values, as
// a non-finite state never recovers; a refused value leaves the state unchanged.
void replace_semantic_state(EngineState& state, Vector values);

// Stores an anchor in the state (unit-normalised when its norm exceeds 1e-8, any
// length) and returns a copy of what was stored, for the memory's list. A
// non-finite component is refused first (an anchor must never poison the state's
// realignment or the memory's retrieval boost).
Vector state_add_anchor(EngineState& state, Vector embedding);

// Appends a copy of `trigger` to the state's triggers and returns the copy for the
// memory's list. The trigger is stored as given: its own class checks its weight.
ResonanceTrigger state_add_trigger(EngineState& state, const ResonanceTrigger& trigger);

// A trigger from loose values, its weight checked first (the ResonanceTrigger
// weight ValueError), then stored in the state; returns it for the memory's list.
ResonanceTrigger state_create_trigger(EngineState& state, std::optional<std::string> keyword,
                                      std::optional<Vector> embedding, double threshold, double weight);

// The attractor an add stores in the memory: severity checked (finite, within
// [0, 1]: ValueError "severity must be a finite number in [0, 1], got {}"),
// created now. The vector is kept as given.
NegativeAttractor make_state_attractor(Vector error_vector, std::string description, std::string source,
                                       double severity);

// Installs a copy of a filter, replacing the one installed before.
void install_isolation_filter(EngineState& state, InputIsolationFilter filter);

// Drops every quarantine entry of the installed filter and returns their number
// (0 without a filter).
std::size_t release_quarantine(EngineState& state);

// Replaces W_down with `rows` (dim rows of 2 values). A shape error or a non-finite
// value raises ValueError with the projection's message; W_down is then unchanged.
void set_projection_weights(EngineState& state, const std::vector<Vector>& rows);

// ---- on a whole state --------------------------------------------------------------

void add_anchor(State& state, Vector embedding);
void add_resonance_trigger(State& state, const ResonanceTrigger& trigger);
// Returns the stored trigger.
ResonanceTrigger create_resonance_trigger(State& state, std::optional<std::string> keyword,
                                          std::optional<Vector> embedding, double threshold, double weight);
void clear_resonance_triggers(State& state);
// The state keeps no attractors of its own: they live in its memory.
void add_negative_attractor(State& state, Vector error_vector, std::string description, std::string source,
                            double severity);
void clear_negative_attractors(State& state);
std::uint64_t negative_attractor_count(State& state);

}  // namespace ombrix
