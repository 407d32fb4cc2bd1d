#include "engine/literal_cache/prompt.hpp"

#include "engine/common/numeric.hpp"
#include "engine/common/text.hpp"

#include <algorithm>
#include <string_view>

namespace ombrix {

namespace {

constexpr std::size_t kRelevantCode = 10;   // pointers retrieved for the task
constexpr std::size_t kListed = 5;          // warnings and memories listed at most
constexpr double kWarningThreshold = 0.3;   // similarity at which an attractor warns
constexpr std::uint64_t kDiffReserve = 50;  // held back from the unused budget
constexpr std::uint64_t kDiffFloor = 100;   // characters the diff keeps at least

// The kept sections and the budget they have used: each kept section counts its
// size plus one, while the text joins sections with two characters, so the text
// can run past the budget (and the invariants are kept whatever it holds).
class Sections {
public:
    explicit Sections(std::uint64_t budget) : budget_(budget) {}

    void always(std::string_view title, std::string_view body) { keep(title, body); }

    void offer(std::string_view title, std::string_view body) {
        if (saturating_add(used_, saturating_add(size(title, body), 1)) <= budget_) keep(title, body);
    }

    std::uint64_t unused() const { return saturating_sub(budget_, used_); }
    std::string take() { return std::move(text_); }

private:
    static std::uint64_t size(std::string_view title, std::string_view body) {
        return 4 + title.size() + 1 + body.size();  // "### {title}\n{body}"
    }

    void keep(std::string_view title, std::string_view body) {
        if (!text_.empty()) text_ += "\n\n";
        text_ += "### ";
        text_ += title;
        text_ += '\n';
        text_ += body;
        used_ = saturating_add(used_, saturating_add(size(title, body), 1));
    }

    std::uint64_t budget_;
    std::uint64_t used_ = 0;
    std::string text_;
};

// One line per item, for at most `most` items, each written by `line`, joined
// with "\n".
template <class Items, class Line>
std::string lines(const Items& items, std::size_t most, Line line) {
    std::string out;
    const std::size_t n = std::min(items.size(), most);
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += '\n';
        line(out, items[i]);
    }
    return out;
}

// The "Relevant Code" body, or nothing for an empty index. Retrieving raises the
// listed pointers' access counts.
std::optional<std::string> relevant_code(CodePointerIndex& index, VecView task) {
    if (index.pointers.empty()) return std::nullopt;
    return lines(retrieve_code_pointers(index, task, kRelevantCode), kRelevantCode,
                 [](std::string& out, const CodePointer* p) {
                     out += "- `";
                     out += p->file_path;
                     out += "`: ";
                     out += p->signature;
                 });
}

// The "Anti-Resonance Warnings" body, or nothing when no attractor matches.
std::optional<std::string> warnings(const NegativeAttractorSet& set, VecView task) {
    if (set.attractors.empty()) return std::nullopt;
    const std::vector<std::size_t> matches = negative_attractor_set_matches(set, task, kWarningThreshold);
    if (matches.empty()) return std::nullopt;
    return lines(matches, kListed, [&](std::string& out, std::size_t i) {
        out += "- WARN: ";
        out += set.attractors[i].attractor.description;
    });
}

void bullet(std::string& out, const std::string& item) {
    out += "- ";
    out += item;
}

}  // namespace

std::string build_prompt(const PromptBuilder& builder, Locked<CodePointerIndex>& index,
                         const Locked<NegativeAttractorSet>& attractors, VecView task, const PromptTexts& texts) {
    // The index's lock, then the set's, never both at once.
    const std::optional<std::string> code = index.change([&](CodePointerIndex& i) { return relevant_code(i, task); });
    const std::optional<std::string> warned =
        attractors.read([&](const NegativeAttractorSet& s) { return warnings(s, task); });

    Sections out(builder.budget);
    if (!texts.invariants.empty()) out.always("INVARIANTS", lines(texts.invariants, texts.invariants.size(), bullet));
    if (warned) out.offer("Anti-Resonance Warnings", *warned);
    if (code) out.offer("Relevant Code", *code);
    if (texts.test_summary) out.offer("Test Status", *texts.test_summary);
    if (texts.git_diff) {
        // The cut counts characters and the budget bytes, so a diff of wide
        // characters can still make its section too long.
        const std::uint64_t chars = std::max(saturating_sub(out.unused(), kDiffReserve), kDiffFloor);
        out.offer("Recent Changes", utf8_prefix(*texts.git_diff, static_cast<std::size_t>(chars)));
    }
    if (!texts.memories.empty()) out.offer("Context Memories", lines(texts.memories, kListed, bullet));
    if (texts.phase) out.offer("Phase", *texts.phase);
    return out.take();
}

}  // namespace ombrix
