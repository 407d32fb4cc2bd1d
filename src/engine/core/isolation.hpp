// The input isolation filter: decides whether an input may reach a state. At the
// two middle levels an input close enough to any exclusion vector is rejected;
// in quarantine mode it is also kept, with its text, for later release.
#pragma once

#include "engine/common/vector.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace ombrix {

enum class IsolationLevel { Open, Filter, Quarantine, Lockdown };

// "open", "filter", "quarantine", "lockdown".
const char* isolation_level_name(IsolationLevel level);

// The level named exactly by `name`; any other text throws Failure::value
// "unknown IsolationLevel {}" with the text quoted.
IsolationLevel parse_isolation_level(std::string_view name);

struct QuarantineEntry {
    Vector embedding;
    std::string text;
};

// The filter record. A state keeps a copy of it under the state's own lock.
struct InputIsolationFilter {
    static constexpr const char* kLockName = "InputIsolationFilter";

    IsolationLevel level = IsolationLevel::Open;
    double exclusion_threshold = 0.8;
    std::vector<Vector> exclusion_vectors;  // in the order added
    std::vector<QuarantineEntry> quarantine;  // oldest first, unbounded
};

// True when the input passes. Open passes, lockdown rejects; the middle levels
// reject on the first exclusion vector e with safe_cosine(embedding, e) >=
// exclusion_threshold, quarantine mode first keeping a copy of the input.
bool isolation_filter_check(InputIsolationFilter& filter, VecView embedding, std::string_view text);

}  // namespace ombrix
