/*
 * Maintains the observer's global view. apply_observer_step blends an aggregated vector into the
 * global state and derives a global coherence from the agents' readings. It also recomputes
 * network resonance as the mean cosine over all pairs of states. The influence total picks the
 * path in both observer_weights and the coherence step: a positive total weighs by influence, and
 * any other total falls back to an even share.
 */
#include "engine/cortex/observer.hpp"

#include "engine/common/alloc.hpp"
#include "engine/common/numeric.hpp"

#include <algorithm>

namespace ombrix {

ObserverRecord new_observer_record(std::uint64_t dimension) {
    // Checked before the state vector is sized.
    require_allocatable(dimension, sizeof(double));
    ObserverRecord r;
    r.global_state.assign(static_cast<std::size_t>(dimension), 0.0);
    r.dimension = dimension;
    return r;
}

double total_influence(std::span<const double> influences) {
    // Starting at -0.0 leaves an empty sum at -0.0, which is not positive, so callers take their
    // even-share branch.
    double s = -0.0;
    for (double x : influences) s += x;
    return s;
}

Vector observer_weights(std::span<const double> influences) {
    const double total = total_influence(influences);
    const std::size_t k = influences.size();
    Vector w(k);
    // Influences {1, 3} give a total of 4 and weights 0.25 and 0.75; no influences give an empty
    // result.
    for (std::size_t j = 0; j < k; ++j) w[j] = total > 0.0 ? influences[j] / total : 1.0 / static_cast<double>(k);
    return w;
}

double network_resonance(std::span<const Vector> states) {
    const std::size_t k = states.size();
    if (k == 0) return 0.0;
    if (k == 1) return 1.0;
    // The safe cosine of each pair from its dot product and the two norms, each
    // computed once per state.
    std::vector<double> norms(k);
    std::vector<char> finite(k);
    std::vector<VecView> views(states.begin(), states.end());
    for (std::size_t i = 0; i < k; ++i) {
        norms[i] = norm(states[i]);
        finite[i] = all_finite(states[i]);
    }
    std::vector<double> dots(k);
    double sum = -0.0;
    for (std::size_t i = 0; i + 1 < k; ++i) {
        const std::size_t rest = k - i - 1;
        // Computes the dots of state i with every later state into the first `rest` slots of the
        // reused buffer, so dots[j - i - 1] holds the pair (i, j).
        dot_many(views[i], std::span<const VecView>(views).subspan(i + 1), std::span<double>(dots).first(rest));
        for (std::size_t j = i + 1; j < k; ++j)
            sum += cosine_from_parts(dots[j - i - 1], norms[i], norms[j], kDefaultEps, finite[i] && finite[j]);
    }
    // Four states give 6 pairs, and each pair's cosine is counted once.
    const double pairs = static_cast<double>(k) * static_cast<double>(k - 1) / 2.0;
    return sum / pairs;
}

ObserverStep apply_observer_step(ObserverRecord& o, const ObserverReading& reading, VecView aggregate) {
    const double beta = o.beta_global;
    const std::size_t m = std::min(o.global_state.size(), aggregate.size());
    // With beta 0.9 each entry moves 10% of the way toward the aggregate; only the prefix both
    // vectors share is updated.
    for (std::size_t i = 0; i < m; ++i) o.global_state[i] = (1.0 - beta) * aggregate[i] + beta * o.global_state[i];
    saturating_increment(o.update_count);

    const std::size_t k = reading.states.size();
    const double total = total_influence(reading.influences);
    if (k == 0) {
        o.global_coherence = 0.0;
    } else if (total > 0.0) {
        double c = 0.0;
        // Weighs active_coherences entry by entry with the influences, each influence divided by
        // their total.
        for (std::size_t j = 0; j < k; ++j) c += reading.active_coherences[j] * (reading.influences[j] / total);
        o.global_coherence = c;
    } else {
        double sum = -0.0;
        for (double x : reading.coherences) sum += x;
        // The even fallback averages all coherences, which may outnumber the active states.
        o.global_coherence = sum / static_cast<double>(reading.coherences.size());
    }
    o.network_resonance = network_resonance(reading.states);

    return ObserverStep{
        .global_state = o.global_state,
        .global_coherence = o.global_coherence,
        .network_resonance = o.network_resonance,
        .update_count = o.update_count,
        .active = k,
        .total = reading.coherences.size(),
        .beta_global = beta,
    };
}

Vector blend_global_vector(VecView current, VecView aggregated, double beta) {
    Vector out(aggregated.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Entries past current's end count as 0, so out takes aggregated's length: with beta 0.5,
        // an aggregate entry of 4 and no current entry, the result is 2.
        const double c = i < current.size() ? current[i] : 0.0;
        out[i] = (1.0 - beta) * aggregated[i] + beta * c;
    }
    return out;
}

}  // namespace ombrix
