/*
 * Checks and applies changes a caller makes to a state outside the update: the state vector,
 * anchors, triggers, attractors, the isolation filter and the projection weights. The EngineState
 * functions validate first and store after, so a throw leaves the record as it was. The State
 * functions change the core under its lock, take back a copy of what was stored, and then mirror
 * that copy into the memory under the memory's own lock. Attractors skip the core and are checked
 * before the memory is locked.
 */
#include "engine/core/steering.hpp"

#include "engine/common/error.hpp"
#include "engine/common/text.hpp"
#include "engine/core/update_kernels.hpp"

#include <cmath>
#include <utility>

namespace ombrix {

void check_finite_vector(VecView v, const char* what) {
    for (std::size_t i = 0; i < v.size(); ++i) {
        // Stops at the first non-finite component and reports its value and index.
        if (!std::isfinite(v[i])) {
            throw Failure::value(std::string(what) + " must hold finite values, got " + format_float(v[i]) +
                                 " at index " + std::to_string(i));
        }
    }
    // Finite components whose norm overflows would turn every later cosine into NaN.
    if (!std::isfinite(norm(v))) throw Failure::value(std::string(what) + " has a norm too large to represent");
}

void check_dimension(VecView v, std::uint64_t dimension, const char* what) {
    // Only an exact match of the length is accepted.
    if (v.size() != dimension) {
        throw Failure::value(std::string(what) + " must have " + std::to_string(dimension) + " components, got " +
                             std::to_string(v.size()));
    }
}

void replace_semantic_state(EngineState& state, Vector values) {
    check_dimension(values, state.config.dimension, "semantic_state");
    // Both checks run before the move, so a refused vector leaves the old state vector in place.
    check_finite_vector(values, "semantic_state");
    state.semantic_state = std::move(values);
}

Vector state_add_anchor(EngineState& state, Vector embedding) {
    check_finite_vector(embedding, "anchor embedding");
    append_anchor(state, std::move(embedding));
    // Returns the anchor as append_anchor stored it, not as it was passed, so the memory mirrors
    // the stored form.
    return state.anchor_embeddings.back();
}

ResonanceTrigger state_add_trigger(EngineState& state, const ResonanceTrigger& trigger) {
    // No check here; the trigger is copied into the state and returned by value.
    state.resonance_triggers.push_back(trigger);
    return trigger;
}

ResonanceTrigger state_create_trigger(EngineState& state, std::optional<std::string> keyword,
                                      std::optional<Vector> embedding, double threshold, double weight) {
    // The weight is checked before the trigger is built or stored.
    check_trigger_weight(weight);
    ResonanceTrigger trigger{std::move(keyword), std::move(embedding), threshold, weight};
    state.resonance_triggers.push_back(trigger);
    return trigger;
}

NegativeAttractor make_state_attractor(Vector error_vector, std::string description, std::string source,
                                       double severity) {
    // Written so that NaN fails too.
    if (!(std::isfinite(severity) && severity >= 0.0 && severity <= 1.0))
        throw Failure::value("severity must be a finite number in [0, 1], got " + format_float(severity));
    // Severity is checked before the attractor is created; for NaN every comparison is false, so
    // the negated test throws.
    NegativeAttractor attractor = new_negative_attractor(std::move(error_vector), std::move(description), std::move(source));
    attractor.severity = severity;
    return attractor;
}

void install_isolation_filter(EngineState& state, InputIsolationFilter filter) {
    state.isolation_filter = std::move(filter);
}

std::size_t release_quarantine(EngineState& state) {
    if (!state.isolation_filter) return 0;
    // Moving the quarantine out leaves the filter's vector in an unspecified state, so it is
    // cleared explicitly. The count comes from the moved-out entries.
    std::vector<QuarantineEntry> released = std::move(state.isolation_filter->quarantine);
    state.isolation_filter->quarantine.clear();
    return released.size();
}

void set_projection_weights(EngineState& state, const std::vector<Vector>& rows) {
    // An empty optional means the weights were accepted; a message becomes a value failure.
    if (auto error = state.projection.set_projection_w_down(rows)) throw Failure::value(std::move(*error));
}

void add_anchor(State& state, Vector embedding) {
    // The core's lock is released before the memory's is taken, so the two are never held
    // together.
    Vector stored = state.core.change([&](EngineState& s) { return state_add_anchor(s, std::move(embedding)); });
    state.memory->change([&](MultiResolutionMemory& m) { memory_add_anchor(m, std::move(stored)); });
}

void add_resonance_trigger(State& state, const ResonanceTrigger& trigger) {
    ResonanceTrigger mirrored = state.core.change([&](EngineState& s) { return state_add_trigger(s, trigger); });
    state.memory->change([&](MultiResolutionMemory& m) { memory_add_trigger(m, std::move(mirrored)); });
}

ResonanceTrigger create_resonance_trigger(State& state, std::optional<std::string> keyword,
                                          std::optional<Vector> embedding, double threshold, double weight) {
    ResonanceTrigger trigger = state.core.change([&](EngineState& s) {
        return state_create_trigger(s, std::move(keyword), std::move(embedding), threshold, weight);
    });
    // The memory gets a copy of the trigger the core stored, and the same trigger is returned.
    state.memory->change([&](MultiResolutionMemory& m) { memory_add_trigger(m, trigger); });
    return trigger;
}

void clear_resonance_triggers(State& state) {
    state.core.change([](EngineState& s) { s.resonance_triggers.clear(); });
    state.memory->change([](MultiResolutionMemory& m) { memory_clear_triggers(m); });
}

void add_negative_attractor(State& state, Vector error_vector, std::string description, std::string source,
                            double severity) {
    NegativeAttractor attractor =
        make_state_attractor(std::move(error_vector), std::move(description), std::move(source), severity);
    // The attractor is built and checked before the memory's lock is taken, so a refused severity
    // leaves the memory untouched.
    state.memory->change([&](MultiResolutionMemory& m) { memory_add_negative_attractor(m, std::move(attractor)); });
}

void clear_negative_attractors(State& state) {
    state.memory->change([](MultiResolutionMemory& m) { memory_clear_negative_attractors(m); });
}

std::uint64_t negative_attractor_count(State& state) {
    // Read under the memory's lock, since attractors are stored only in the memory.
    return state.memory->read([](const MultiResolutionMemory& m) { return std::uint64_t{m.negative_attractors.size()}; });
}

}  // namespace ombrix
