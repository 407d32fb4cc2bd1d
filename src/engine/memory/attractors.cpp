/*
 * Builds negative attractors with severity 1.0 and the current wall-clock time, and wraps one for
 * storage along with its vector's norm and finiteness.
 */
#include "engine/memory/attractors.hpp"

#include "engine/common/clock.hpp"

#include <utility>

namespace ombrix {

NegativeAttractor new_negative_attractor(Vector error_vector, std::string description, std::string source) {
    return {std::move(error_vector), std::move(description), std::move(source), 1.0, now_seconds()};
}

StoredAttractor store_attractor(NegativeAttractor attractor) {
    StoredAttractor stored{std::move(attractor)};
    // Both figures are computed once here, so similarity scans need not recompute them per vector.
    stored.norm = norm(stored.attractor.error_vector);
    stored.finite = all_finite(stored.attractor.error_vector);
    return stored;
}

}  // namespace ombrix
