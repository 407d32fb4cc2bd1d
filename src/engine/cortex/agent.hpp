// An agent's own record and the kernels that turn one update's values into its
// local coherence and global influence.
//
// The agent itself (its engine state and its embedder) lives on the Python side;
// this record is what the agent's lock guards besides those two references.
#pragma once

#include "engine/common/vector.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace ombrix {

struct AgentRecord {
    std::string instance_id;
    double local_coherence = 0.0;
    std::uint64_t interaction_count = 0;  // inputs processed; saturates
    double last_update_time = 0.0;        // seconds since the Unix epoch
    double min_coherence_threshold = 0.05;
    double global_influence = 0.0;
    std::uint64_t dimension = 0;  // the only embedding length the agent accepts
};

// A new agent record, its clock read now.
AgentRecord new_agent_record(std::string instance_id, std::uint64_t dimension);

// Refuses an embedding whose length is not the agent's dimension.
void check_agent_embedding(std::uint64_t dimension, std::size_t length);

// The engine input: the embedding itself without feedback; with it, 10 % feedback
// mixed in over the common length (so a shorter feedback shortens the input).
Vector blend_feedback(VecView embedding, std::optional<VecView> feedback);

// One processed input: the count, the clock, then the coherence from the update's
// similarity, beta and norm and the influence from that coherence, written together.
void record_agent_input(AgentRecord& agent, double similarity, double beta, double norm);

// The influence of an agent of `count` inputs at `coherence`: 0 below the threshold,
// else the coherence weighted by experience and decayed over the time since `since`.
double cortex_influence(double count, double coherence, double threshold, double since);

// The stand-alone coherence and influence of a state from its turn count, the norm
// of its state vector and its trailing similarities, both clamped to [0, 1].
std::pair<double, double> cortex_score(std::uint64_t interaction_count, double norm, VecView recent_similarities);

}  // namespace ombrix
