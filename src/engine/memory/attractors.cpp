#include "engine/memory/attractors.hpp"

#include "engine/common/clock.hpp"

#include <utility>

namespace ombrix {

NegativeAttractor new_negative_attractor(Vector error_vector, std::string description, std::string source) {
    return {std::move(error_vector), std::move(description), std::move(source), 1.0, now_seconds()};
}

}  // namespace ombrix
