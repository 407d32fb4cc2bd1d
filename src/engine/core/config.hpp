// The engine configuration record and its one validation routine.
#pragma once

#include "engine/common/vector.hpp"
#include "engine/memory/memory.hpp"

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
    std::uint64_t short_term_size = kDefaultShortTermSize;
    std::uint64_t medium_term_size = kDefaultMediumTermSize;
    std::uint64_t long_term_size = kDefaultLongTermSize;
    double compression_ratio = kDefaultCompressionRatio;
    bool use_selective_forgetting = true;
    std::uint64_t phase_detection_window = 50;
    std::uint64_t context_window = 20;
    std::uint64_t history_length = 20;
    bool enable_topic_switch = true;
    double topic_switch_threshold = 0.3;
    std::uint64_t topic_switch_window = 5;
    double short_term_weight = RetrievalWeights{}.short_term_weight;
    double medium_term_weight = RetrievalWeights{}.medium_term_weight;
    double long_term_weight = RetrievalWeights{}.long_term_weight;
    double cluster_fallback_threshold = RetrievalWeights{}.cluster_fallback_threshold;
    double anchor_retrieval_boost = RetrievalWeights{}.anchor_retrieval_boost;
    double trigger_retrieval_boost = RetrievalWeights{}.trigger_retrieval_boost;
    double negative_attractor_penalty = RetrievalWeights{}.negative_attractor_penalty;
    double negative_attractor_threshold = RetrievalWeights{}.negative_attractor_threshold;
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
