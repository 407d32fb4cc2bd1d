#include "engine/core/state.hpp"

namespace ombrix {

EngineState::EngineState(const QORConfig& cfg) : config(clone_config(cfg)), projection(cfg.dimension) {
    // The projection has already proved that `dimension` doubles can be addressed.
    semantic_state.assign(static_cast<std::size_t>(config.dimension), 0.0);
    operator_state_vector.assign(static_cast<std::size_t>(config.dimension), 0.0);
    adaptive_params.beta_max = config.beta_max_default;
}

EngineState new_engine_state(const QORConfig& config) { return EngineState(config); }

}  // namespace ombrix
