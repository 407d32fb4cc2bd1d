// An agent network's record: its observer and its agents under their instance ids,
// with the settings it was built with. The handles are whatever the holder keeps
// for an observer and an agent.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ombrix {

// An agent counts as active in the network state above this local coherence.
inline constexpr double kNetworkActivityThreshold = 0.3;

inline bool counts_as_active_in_network(double local_coherence) {
    return local_coherence > kNetworkActivityThreshold;
}

template <class Handle>
struct AgentNetwork {
    static constexpr const char* kLockName = "OmbrixAgentNetwork";

    Handle observer;
    std::map<std::string, Handle> agents;  // ids in the byte order of their UTF-8 text
    double feedback_strength = 0.3;
    std::uint64_t max_instances = 100;
    std::uint64_t dimension = 384;
    bool enable_feedback = true;

    // Whether an agent under `id` may join: the network has room and no such id.
    bool can_add(const std::string& id) const { return agents.size() < max_instances && !agents.contains(id); }

    // The agents in id order.
    std::vector<std::pair<std::string, Handle>> listing() const { return {agents.begin(), agents.end()}; }
};

}  // namespace ombrix
