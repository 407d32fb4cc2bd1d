// A policy vector: a direction in embedding space with a weight and a promote
// flag. A stand-alone value; nothing in the engine consults it.
#pragma once

#include "engine/common/vector.hpp"

namespace ombrix {

struct PolicyVector {
    Vector embedding;  // stored unchanged, any length
    double weight = 1.0;
    bool promote = true;  // true favours the direction, false disfavours it
};

}  // namespace ombrix
