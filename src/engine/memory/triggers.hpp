// Resonance triggers: a keyword, an embedding, both or neither, with a threshold
// and a retrieval weight. A state keeps its own copies and mirrors them into its
// memory; the update tries them in order to decide whether an input is resonant,
// and retrieval boosts memories by how strongly they match.
#pragma once

#include "engine/common/vector.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ombrix {

struct ResonanceTrigger {
    // Absent (nullopt) and present-but-empty are distinct for both halves.
    std::optional<std::string> keyword;
    std::optional<Vector> trigger_embedding;
    double threshold = 0.7;  // never validated; a NaN threshold never matches
    double weight = 1.0;     // finite and within [0, 10]
};

// The weight rule: finite and 0 <= weight <= 10 (-0.0 passes).
bool trigger_weight_valid(double weight);

// Throws Failure::value "ResonanceTrigger weight must be a finite number in
// [0, 10], got {}" when the weight breaks the rule.
void check_trigger_weight(double weight);

// The update's firing test: the keyword is present and contained in `text`
// (byte-wise, case-sensitive; an empty keyword is in every text), or else the
// embedding is present and safe_cosine(input, embedding) >= threshold.
bool trigger_fires(const ResonanceTrigger& trigger, std::string_view text, VecView input);

// How strongly a memory (its text and embedding) matches the trigger in
// retrieval, before the trigger's weight is applied: 1 for a non-empty keyword
// contained in the text; otherwise 0 without an embedding; otherwise, with s the
// safe cosine of `embedding` and the trigger's embedding, 0 when s < threshold,
// else (s - threshold) / max(1 - threshold, 1e-6) clamped to [0, 1], NaN as 0.
double trigger_retrieval_strength(const ResonanceTrigger& trigger, std::string_view text, VecView embedding);

// The two halves of that strength, for callers that compute the similarity from
// cached norms: whether a non-empty keyword is contained in `text`, and the
// embedding half's strength for a similarity `s` already computed.
bool trigger_keyword_hit(const ResonanceTrigger& trigger, std::string_view text);
double trigger_strength_at(const ResonanceTrigger& trigger, double s);

}  // namespace ombrix
