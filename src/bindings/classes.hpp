// The registry of the module's classes and functions: one declaration per type
// object and per module function, defined in the area's binding file.
#pragma once

#include "bindings/py/object.hpp"

#include <vector>

namespace ombrix {
struct QORConfig;
struct AdaptiveParameters;
struct PolicyVector;
struct ResonanceTrigger;
struct InputIsolationFilter;
struct MultiResolutionMemory;
struct NegativeAttractor;
struct NegativeAttractorSet;
struct PhaseDetector;
struct CodeEntity;
struct LiteralCache;
struct CodePointer;
struct CodePointerIndex;
struct PromptBuilder;
struct CompactionEngine;
struct StateObject;
struct StateVectorPacket;
struct ProposalRecord;
struct ConsensusEngine;
struct WeightedAverageStrategy;
struct AttentionWeights;
template <class Handle> struct AgentNetwork;
}
namespace ombrix::bind {
struct UnitHandle;  // MemoryUnit (bindings/memory_unit.hpp)
struct AgentSlot;     // OmbrixAgent (bindings/cortex.hpp)
struct ObserverSlot;  // OmbrixCortexObserver (bindings/cortex.hpp)
}

namespace py {
template <> PyTypeObject* type_object<ombrix::QORConfig>();
template <> PyTypeObject* type_object<ombrix::AdaptiveParameters>();
template <> PyTypeObject* type_object<ombrix::PolicyVector>();
template <> PyTypeObject* type_object<ombrix::ResonanceTrigger>();
template <> PyTypeObject* type_object<ombrix::Locked<ombrix::InputIsolationFilter>>();
template <> PyTypeObject* type_object<ombrix::NegativeAttractor>();
template <> PyTypeObject* type_object<ombrix::Locked<ombrix::NegativeAttractorSet>>();
template <> PyTypeObject* type_object<py::Shared<ombrix::PhaseDetector>>();
template <> PyTypeObject* type_object<ombrix::bind::UnitHandle>();
template <> PyTypeObject* type_object<py::Shared<ombrix::MultiResolutionMemory>>();
template <> PyTypeObject* type_object<ombrix::CodeEntity>();
template <> PyTypeObject* type_object<py::Shared<ombrix::LiteralCache>>();
template <> PyTypeObject* type_object<ombrix::CodePointer>();
template <> PyTypeObject* type_object<ombrix::Locked<ombrix::CodePointerIndex>>();
template <> PyTypeObject* type_object<ombrix::PromptBuilder>();
template <> PyTypeObject* type_object<ombrix::CompactionEngine>();
template <> PyTypeObject* type_object<ombrix::StateObject>();
template <> PyTypeObject* type_object<ombrix::Locked<ombrix::StateVectorPacket>>();
template <> PyTypeObject* type_object<py::Shared<ombrix::ProposalRecord>>();
template <> PyTypeObject* type_object<ombrix::Locked<ombrix::ConsensusEngine>>();
template <> PyTypeObject* type_object<ombrix::Locked<ombrix::AgentNetwork<py::Ref>>>();
template <> PyTypeObject* type_object<ombrix::WeightedAverageStrategy>();
template <> PyTypeObject* type_object<ombrix::AttentionWeights>();
template <> PyTypeObject* type_object<ombrix::Locked<ombrix::bind::AgentSlot>>();
template <> PyTypeObject* type_object<ombrix::Locked<ombrix::bind::ObserverSlot>>();
}

namespace ombrix::bind {

// Methods that other areas contribute to MultiResolutionMemory.
std::vector<PyMethodDef> memory_injection_methods();  // injection.cpp

// Module functions, each defined once where its area binds.
PyMethodDef* safe_cosine_similarity_def();
PyMethodDef* internal_phase_prompt_def();
PyMethodDef* internal_tuning_defaults_def();
PyMethodDef* internal_cortex_score_def();             // agent.cpp
PyMethodDef* internal_hmac_canonical_def();           // compliance.cpp
PyMethodDef* internal_hmac_sign_def();
PyMethodDef* internal_hmac_verify_def();
PyMethodDef* internal_verify_user_rs256_jwt_def();
PyMethodDef* dev_anonymous_enabled_def();
PyMethodDef* calculate_fsm_def();
PyMethodDef* calculate_metrics_def();
PyMethodDef* calculate_advanced_metrics_def();
PyMethodDef* blend_global_vector_def();               // observer.cpp

// The attractor dict form: the reader looks the keys up directly in `dict` (a dict
// or dict subclass) and raises KeyError for a missing required one; the writer
// returns a new dict with the five keys in order.
NegativeAttractor negative_attractor_from_dict(PyObject* dict);
py::Ref negative_attractor_to_dict(const NegativeAttractor& attractor);

// The five adaptive parameters as a new dict: "beta_max", "decay_rate",
// "reinforcement_threshold", "diversity_penalty", "learning_rate".
py::Ref adaptive_parameters_dict(const AdaptiveParameters& params);

}  // namespace ombrix::bind
