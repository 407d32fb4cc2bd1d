// The engine configuration record and its one validation routine.
#pragma once

#include "engine/common/vector.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace ombrix {

struct QORConfig {
    std::string model_name = "all-MiniLM-L6-v2";
    std::uint64_t dimension = 384;
    std::string device = "cpu";
    bool debug = false;
    double beta_basis = 0.05;
    double beta_max_default = 0.35;
    double alpha_attention_scalar = 0.3;
    std::uint64_t short_term_size = 15;
    std::uint64_t medium_term_size = 50;
    std::uint64_t long_term_size = 200;
    double compression_ratio = 0.3;
    bool use_selective_forgetting = true;
    std::uint64_t phase_detection_window = 50;
    std::uint64_t context_window = 20;
    std::uint64_t history_length = 20;
    bool enable_topic_switch = true;
    double topic_switch_threshold = 0.3;
    std::uint64_t topic_switch_window = 5;
    double short_term_weight = 1.0;
    double medium_term_weight = 0.95;
    double long_term_weight = 0.9;
    double cluster_fallback_threshold = 0.85;
    double anchor_retrieval_boost = 0.6;
    double trigger_retrieval_boost = 0.3;
    double negative_attractor_penalty = 0.5;
    double negative_attractor_threshold = 0.3;
    double state_norm_setpoint = 1.2;
    bool auto_anchor_on_topic_switch = false;
    std::uint64_t max_auto_anchors = 8;
    double dedup_update_threshold = 0.85;

    // Internal lists, not constructor parameters: empty unless set by the engine.
    std::vector<Vector> initial_embeddings;
    std::vector<Vector> policy_vectors;
};

// Throws EngineError (Configuration) with the message of the first failed check.
void validate_config(const QORConfig& config);

// A deep copy (the record holds only values, so a copy is deep).
inline QORConfig clone_config(const QORConfig& config) { return config; }

}  // namespace ombrix
