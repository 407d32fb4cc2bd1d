#include "engine/core/phase.hpp"

#include "engine/common/numeric.hpp"

#include <cmath>
#include <span>

namespace ombrix {
namespace {

#include "engine/core/phase_prompts.inc"

// Rows: the current phase; columns: the next phase; both in PHASE_NAMES order.
constexpr std::array<PhaseScores, kPhaseCount> kMarkov = {{
    {0.0, 0.8, 0.0, 0.0, 0.2, 0.0},
    {0.0, 0.15, 0.35, 0.25, 0.0, 0.25},
    {0.0, 0.0, 0.15, 0.35, 0.5, 0.0},
    {0.0, 0.2, 0.0, 0.25, 0.35, 0.2},
    {0.0, 0.0, 0.15, 0.45, 0.2, 0.2},
    {0.0, 0.5, 0.0, 0.0, 0.15, 0.35},
}};

enum Phase : std::size_t { kInitialization, kExploration, kConvergence, kResonance, kStability, kInstability };

// The index of `name` in PHASE_NAMES (byte-for-byte), or kPhaseCount.
std::size_t phase_index(std::string_view name) {
    for (std::size_t i = 0; i < kPhaseCount; ++i)
        if (PHASE_NAMES[i] == name) return i;
    return kPhaseCount;
}

// min and max that pass a NaN on instead of picking a side.
double min_nan(double a, double b) { return std::isnan(a) ? a : (b < a ? b : a); }
double max_nan(double a, double b) { return std::isnan(a) ? a : (a < b ? b : a); }

// Population standard deviation over the whole list.
double stddev(std::span<const double> values) {
    if (values.empty()) return 0.0;
    const double m = mean(values);
    double sum = 0.0;
    for (double v : values) sum += (v - m) * (v - m);
    return std::sqrt(sum / static_cast<double>(values.size()));
}

// The window of `name` as a list; [0.0] when there is none.
std::vector<double> values_of(const PhaseDetector& s, const char* name) {
    const auto it = s.metric_history.find(name);
    if (it == s.metric_history.end()) return {0.0};
    return {it->second.begin(), it->second.end()};
}

double trend(const PhaseDetector& s, const std::string& name) {
    const auto it = s.metric_history.find(name);
    if (it == s.metric_history.end() || it->second.size() < 5) return 0.0;
    const std::deque<double>& y = it->second;
    const std::size_t n = y.size();
    const double xm = static_cast<double>(n - 1) * 0.5;
    double sum = 0.0;
    for (double v : y) sum += v;
    const double ym = sum / static_cast<double>(n);
    double num = 0.0, den = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dx = static_cast<double>(i) - xm;
        num += dx * (y[i] - ym);
        den += dx * dx;
    }
    if (std::fabs(den) < 1e-12) return 0.0;
    return num / den;
}

PhaseScores rule_scores(const PhaseDetector& s) {
    PhaseScores r{};
    const auto srs = s.metric_history.find("SRS");
    if (srs == s.metric_history.end() || srs->second.size() < 5) return r;
    const double t_srs = trend(s, "SRS");
    const double t_tc = trend(s, "TC");
    r[kConvergence] = min_nan(max_nan(3 * t_tc + 2 * t_srs, 0.0), 1.0);
    r[kInstability] = min_nan(2 * mean(values_of(s, "FSM")), 1.0);
    const double explore = max_nan(-2 * t_srs, 0.0) + s.topic_switch_boost;
    r[kExploration] = std::isnan(explore) ? 1.0 : min_nan(explore, 1.0);
    r[kResonance] = min_nan(3 * mean(values_of(s, "BE_mean")), 1.0);
    r[kStability] = max_nan(1 - min_nan(5 * (stddev(values_of(s, "SRS")) + stddev(values_of(s, "TC"))), 1.0), 0.0);
    return r;
}

// The decision: the best combined score against the current phase's score plus the
// switch cost and a margin of 0.05. The boost is consumed whatever the outcome.
std::optional<std::string> decide(PhaseDetector& s) {
    const PhaseScores markov = markov_probabilities(s.current_phase);
    const PhaseScores rules = rule_scores(s);
    PhaseScores combined;
    for (std::size_t i = 0; i < kPhaseCount; ++i) {
        const double prior = 0.4 * markov[i];
        const double rule = 0.6 * rules[i];
        combined[i] = prior + rule;
    }
    // Ties: the first phase in PHASE_NAMES order with the largest score wins (a later
    // phase must score strictly higher to take over). A NaN score never compares
    // higher, so it is never the best; "initialization" always scores a finite 0.0,
    // so there always is a best.
    std::size_t best = 0;
    for (std::size_t i = 1; i < kPhaseCount; ++i)
        if (combined[i] > combined[best]) best = i;
    const std::size_t current = phase_index(s.current_phase);
    const double c = current < kPhaseCount ? combined[current] : 0.0;
    s.topic_switch_boost = 0.0;
    // A NaN current score or switch cost fails this comparison too.
    if (best != current && combined[best] > (c + s.switch_cost) + 0.05) return std::string(PHASE_NAMES[best]);
    return std::nullopt;
}

// timestamp - last < dwell, compared exactly: the difference of two 64-bit values
// needs 65 bits, so it is formed in 128 bits and never wraps.
bool dwell_pending(std::int64_t timestamp, std::int64_t last, std::int64_t dwell) {
    return static_cast<__int128>(timestamp) - static_cast<__int128>(last) < static_cast<__int128>(dwell);
}

std::string unscramble(std::span<const unsigned char> data) {
    std::string out(data.size(), '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        out[i] = static_cast<char>(data[i] ^ static_cast<unsigned char>((37 * i + 0x5B) & 0xFF));
    return out;
}

struct PromptTable {
    std::array<std::string, kPhaseCount> texts;  // phase_prompt_table, in PHASE_NAMES order
    std::string fallback;
};

const PromptTable& prompt_table() {
    static const PromptTable table{
        {unscramble(kPrompt_initialization), unscramble(kPrompt_exploration), unscramble(kPrompt_convergence),
         unscramble(kPrompt_resonance), unscramble(kPrompt_stability), unscramble(kPrompt_instability)},
        unscramble(kPrompt_default),
    };
    return table;
}

}  // namespace

PhaseScores markov_probabilities(std::string_view current) {
    const std::size_t i = phase_index(current);
    return i < kPhaseCount ? kMarkov[i] : PhaseScores{};
}

const std::string& phase_prompt(std::string_view phase) {
    const PromptTable& table = prompt_table();
    const std::size_t i = phase_index(phase);
    return i < kPhaseCount ? table.texts[i] : table.fallback;
}

PhaseDetector new_phase_detector(std::uint64_t window_size, double switch_cost, std::int64_t min_dwell) {
    PhaseDetector d;
    d.window_size = window_size;
    d.switch_cost = switch_cost;
    d.min_dwell = min_dwell;
    return d;
}

std::optional<std::string> phase_detector_update(PhaseDetector& d, const MetricsMap& metrics, std::int64_t timestamp) {
    for (const auto& [name, value] : metrics) {
        std::deque<double>& window = d.metric_history[name];
        // One value out per value in, however long the window is.
        if (!window.empty() && window.size() >= d.window_size) window.pop_front();
        window.push_back(value);
    }
    const auto srs = d.metric_history.find("SRS");
    if (srs == d.metric_history.end() || srs->second.size() < 10) return std::nullopt;
    if (dwell_pending(timestamp, d.last_transition, d.min_dwell)) return std::nullopt;

    std::optional<std::string> next = decide(d);
    if (next) {
        // Build the record first, so a failed allocation leaves the phase unchanged.
        PhaseTransition t{d.current_phase, *next, timestamp, metrics};
        d.transitions.push_back(std::move(t));
        d.current_phase = *next;
        d.last_transition = timestamp;
    }
    return next;
}

void signal_topic_switch(PhaseDetector& d, double magnitude) {
    d.topic_switch_boost = std::isnan(magnitude) ? magnitude : min_nan(max_nan(magnitude, 0.0), 1.0);
}

void raise_topic_switch_boost(PhaseDetector& d, double magnitude) { d.topic_switch_boost = min_nan(magnitude, 1.0); }

PhaseScores compute_rule_scores(const PhaseDetector& d) { return rule_scores(d); }

std::optional<std::string> detect_phase_transition(PhaseDetector& d) { return decide(d); }

double calculate_trend(const PhaseDetector& d, const std::string& metric) { return trend(d, metric); }

void inject_metric_history(PhaseDetector& d, const std::string& key, std::vector<double> values) {
    std::deque<double> window(values.begin(), values.end());
    d.metric_history[key] = std::move(window);
}

std::map<std::string, std::vector<double>> metric_history_copy(const PhaseDetector& d) {
    std::map<std::string, std::vector<double>> out;
    for (const auto& [name, window] : d.metric_history) out.emplace(name, std::vector<double>(window.begin(), window.end()));
    return out;
}

}  // namespace ombrix
