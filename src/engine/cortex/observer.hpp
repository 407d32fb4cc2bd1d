// The cortex observer's record and its step: active agents' state vectors, folded
// through an aggregation strategy into one global state with an exponential moving
// average, with the group's coherence and the active states' mutual resonance.
//
// A step reads its instances and runs the strategy with no lock held (both may be
// caller code); only the fold, with the coherence and resonance, runs under the
// observer's lock, from whatever state the record holds at that moment.
#pragma once

#include "engine/common/vector.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace ombrix {

struct ObserverRecord {
    // An instance is active above this local coherence.
    static constexpr double kActivityThreshold = 0.1;

    Vector global_state;  // `dimension` entries for the observer's whole life
    double beta_global = 0.7;
    double global_coherence = 0.0;
    double network_resonance = 0.0;
    std::uint64_t update_count = 0;  // completed steps; saturates
    std::uint64_t dimension = 0;
};

// A new observer's record: `dimension` zeros (MemoryError when they cannot be held).
ObserverRecord new_observer_record(std::uint64_t dimension);

// What a step read from its instances: every local coherence, and the coherence,
// influence and state vector of each active one, in the instances' order.
struct ObserverReading {
    std::vector<double> coherences;
    std::vector<double> active_coherences;
    std::vector<double> influences;
    std::vector<Vector> states;
};

inline bool is_active_coherence(double local_coherence) {
    return local_coherence > ObserverRecord::kActivityThreshold;  // NaN is not active
}

// The sum of the influences in order from -0.0.
double total_influence(std::span<const double> influences);

// Each active instance's weight: its share of a positive total influence, else 1/k.
Vector observer_weights(std::span<const double> influences);

// What a step reports.
struct ObserverStep {
    Vector global_state;
    double global_coherence = 0.0;
    double network_resonance = 0.0;
    std::uint64_t update_count = 0;
    std::size_t active = 0;
    std::size_t total = 0;
    double beta_global = 0.0;
};

// The fold of `aggregate` into the record, the count, the coherence and the
// resonance, written together; returns copies for the result.
ObserverStep apply_observer_step(ObserverRecord& observer, const ObserverReading& reading, VecView aggregate);

// The mean safe cosine (eps 1e-8) over all pairs i < j of `states`, summed in order
// from -0.0; 0.0 for no state, 1.0 for one.
double network_resonance(std::span<const Vector> states);

// (1 - beta) * aggregated[i] + beta * current[i], current counting as 0.0 past its
// end; the result has `aggregated`'s length.
Vector blend_global_vector(VecView current, VecView aggregated, double beta);

}  // namespace ombrix
