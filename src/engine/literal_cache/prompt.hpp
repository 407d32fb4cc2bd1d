// The prompt builder: the Markdown context a coding agent puts in front of a model
// call, under a budget in bytes of UTF-8 text, and the tuning numbers of the
// package's prompt serializer.
#pragma once

#include "engine/common/lock.hpp"
#include "engine/common/vector.hpp"
#include "engine/core/attractor_set.hpp"
#include "engine/literal_cache/code_pointer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ombrix {

struct PromptBuilder {
    std::uint64_t budget = 6000;  // bytes of UTF-8; 0 is accepted
};

// The caller's own texts for one prompt, converted before any lock is taken.
// An empty list makes no section; an empty text makes a section with an empty body.
struct PromptTexts {
    std::vector<std::string> invariants;
    std::optional<std::string> test_summary;
    std::optional<std::string> git_diff;
    std::vector<std::string> memories;
    std::optional<std::string> phase;
};

// Builds the prompt. The sections come in a fixed order: the invariants (always
// kept), then each of warnings, relevant code, test status, recent changes, context
// memories and phase kept only while used + its size + 1 fits the budget; kept
// sections are joined with a blank line. The index and then the attractor set are
// locked one after the other, each released before the next is taken; the
// retrieval raises the access counts of the listed pointers even when the budget
// drops their section.
std::string build_prompt(const PromptBuilder& builder, Locked<CodePointerIndex>& index,
                         const Locked<NegativeAttractorSet>& attractors, VecView task, const PromptTexts& texts);

// The tuning numbers of the package's prompt serializer (how many memories, how
// many characters of a memory and of the last response) and of its coding engine
// (the anti-resonance threshold). The prompt builder uses none of them: its own
// warning threshold is 0.3.
struct TuningDefaults {
    std::uint64_t serializer_top_k = 5;
    std::uint64_t serializer_max_memory_chars = 200;
    std::uint64_t serializer_max_last_response_chars = 500;
    double coding_anti_resonance_threshold = 0.7;
};

}  // namespace ombrix
