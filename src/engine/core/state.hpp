// A state: its core record (EngineState) and the three children it owns.
//
// The core record holds a private copy of the configuration, the state vector, the
// counters and histories, the anchors, triggers, isolation filter, retrieval
// projection and adaptive parameters. Inputs and recent states are kept as
// Embeddings, which carry their norm and finiteness, so the update's cosines
// against them need only the dot products.
//
// `State` puts the core record behind its lock and owns the memory, the phase
// detector and the literal cache through shared cells (engine/common/cell.hpp),
// which the children's Python objects share. The children never change for the life
// of a state. Locks are taken in one order: the core's, then one child's at a time.
#pragma once

#include "engine/common/cell.hpp"
#include "engine/common/history.hpp"
#include "engine/common/vector.hpp"
#include "engine/core/adaptive.hpp"
#include "engine/core/config.hpp"
#include "engine/core/isolation.hpp"
#include "engine/core/projection.hpp"
#include "engine/core/phase.hpp"
#include "engine/memory/triggers.hpp"
#include "engine/literal_cache/cache.hpp"
#include "engine/memory/memory.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ombrix {

// One detected topic switch.
struct TopicSwitchEvent {
    std::int64_t timestamp = 0;  // the update clock when the switch was detected
    double magnitude = 0.0;      // in (0, 1]
    std::string phase;           // the detector's phase at detection, before the update's own phase step
    bool auto_anchored = false;  // whether an anchor was added for the switch
};

// The context window: copies of the last inputs, oldest first, each with its dot
// products against the (up to) nine entries before it, so the context diversity of
// the newest ten reads 45 pair products without computing them again. Every write
// goes through push, assign or clear, which keep the products in step.
class ContextHistory {
public:
    static constexpr std::size_t kSpan = 9;

    void push(std::size_t capacity, Embedding value);
    // Replaces the whole content without applying any bound (snapshot loading).
    template <class It>
    void assign(It first, It last) {
        items_.assign(first, last);
        recompute();
    }
    void clear() {
        items_.clear();
        dots_.clear();
    }

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    const Embedding& operator[](std::size_t i) const { return items_[i]; }
    const Embedding& back() const { return items_.back(); }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

    // dot(entry i, entry i - d), for 1 <= d <= min(i, kSpan).
    double dot_with_previous(std::size_t i, std::size_t d) const { return dots_[i][d - 1]; }

private:
    std::array<double, kSpan> dots_against_previous(const Embedding& v, std::size_t end) const;
    void recompute();

    BoundedHistory<Embedding> items_;
    BoundedHistory<std::array<double, kSpan>> dots_;
};

struct EngineState {
    static constexpr const char* kLockName = "OmbrixState";

    explicit EngineState(const QORConfig& cfg);

    QORConfig config;
    Vector semantic_state;  // always `config.dimension` components
    std::uint64_t interaction_count = 0;
    std::uint64_t alpha_hit_count = 0;  // carried by snapshots; nothing changes it
    std::int64_t timestamp = 0;         // update clock: +1 per accepted update
    BoundedHistory<double> beta_history;        // capacity history_length
    BoundedHistory<double> similarity_history;  // capacity history_length
    BoundedHistory<double> norm_history;        // capacity history_length
    BoundedHistory<double> fsm_history;         // capacity kFsmHistory
    std::vector<std::string> phase_history;     // one name per phase change, unbounded
    AdaptiveParameters adaptive_params;
    Vector operator_state_vector;  // slow running blend of the inputs
    std::vector<Vector> anchor_embeddings;
    std::uint64_t auto_anchor_count = 0;
    BoundedHistory<TopicSwitchEvent> topic_switch_history;  // capacity kTopicSwitchLog
    ContextHistory context_embeddings;                      // capacity context_window
    double last_context_entropy = 0.5;
    std::optional<Embedding> prev_input_embedding;
    double topic_switch_magnitude = 0.0;  // of the last update; 0.0 when none
    double prev_similarity = 0.0;
    BoundedHistory<double> consec_sim_history;  // capacity topic_switch_window
    std::uint64_t realignment_remaining = 0;
    std::optional<Vector> realignment_step;
    bool pending_trigger_reset = false;
    BoundedHistory<Embedding> system_vector_history;  // capacity kSystemVectorHistory
    RetrievalProjection projection;
    std::vector<ResonanceTrigger> resonance_triggers;
    std::optional<InputIsolationFilter> isolation_filter;

    // Fixed for the life of every state; snapshots do not carry them.
    static constexpr double drift_threshold = 0.5;
    static constexpr double novelty_threshold = 0.5;
    static constexpr double novelty_boost_cap = 1.5;
    static constexpr std::uint64_t projection_update_interval = 5;
    static constexpr double operator_blend_rate = 0.01;
    static constexpr double realignment_strength = 0.05;
    static constexpr std::uint64_t drift_check_interval = 10;
    static constexpr std::uint64_t realignment_steps = 5;
    static constexpr double protection_reinforcement_rate = 0.1;

    static constexpr std::size_t kFsmHistory = 20;
    static constexpr std::size_t kTopicSwitchLog = 64;
    static constexpr std::size_t kSystemVectorHistory = 10;
};

// A state record with every initial value, for `config` (which the caller has
// validated). Throws std::length_error when the dimension cannot be addressed.
EngineState new_engine_state(const QORConfig& config);

// Throws std::bad_alloc when the vectors of a state of this dimension cannot be
// allocated on this machine (see require_allocatable).
void require_state_allocatable(std::uint64_t dimension);

struct State {
    Locked<EngineState> core;
    CellPtr<MultiResolutionMemory> memory;
    CellPtr<PhaseDetector> detector;
    CellPtr<LiteralCache> literal_cache;
};

using StatePtr = std::shared_ptr<State>;

// A new state for `config` (validated by the caller) with a new memory sized and
// weighted by it, a phase detector over its phase_detection_window (switch cost
// 0.08, minimum dwell 3) and a default literal cache.
StatePtr new_state(const QORConfig& config);

// The memory a state of `config` starts with.
MultiResolutionMemory memory_for_config(const QORConfig& config);

}  // namespace ombrix
