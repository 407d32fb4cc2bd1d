// Negative attractors: directions in embedding space known to lead somewhere bad.
// A state's memory keeps them to penalise retrieval; a NegativeAttractorSet keeps
// a bounded, first-in-first-out collection of them on its own.
#pragma once

#include "engine/common/vector.hpp"

#include <string>

namespace ombrix {

struct NegativeAttractor {
    Vector error_vector;  // any length, values stored unchanged
    std::string description;
    std::string source;
    double severity = 1.0;    // not validated here
    double created_at = 0.0;  // wall-clock seconds since the epoch
};

// Severity 1.0 and created_at now.
NegativeAttractor new_negative_attractor(Vector error_vector, std::string description, std::string source);

// An attractor as a collection keeps it: the record with the norm and finiteness
// of its vector, computed once when it is stored, for the similarity scans.
struct StoredAttractor {
    NegativeAttractor attractor;
    double norm = 0.0;
    bool finite = true;
};

StoredAttractor store_attractor(NegativeAttractor attractor);

}  // namespace ombrix
