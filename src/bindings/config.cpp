// OmbrixConfig: the read-only configuration class.
#include "bindings/classes.hpp"
#include "engine/core/config.hpp"

namespace ombrix::bind {
namespace {

using Self = py::Object<QORConfig>;

// Shared by the class docstring and the constructor. Its parameter order must match ConfigFields,
// because arguments are assigned by position; the defaults shown are text only, and an omitted
// argument keeps the value from QORConfig's default construction.
constexpr const char* kSignature =
    "OmbrixConfig(model_name=..., dimension=384, device=..., debug=False, beta_basis=0.05, beta_max_default=0.35, "
    "alpha_attention_scalar=0.3, short_term_size=15, medium_term_size=50, long_term_size=200, compression_ratio=0.3, "
    "use_selective_forgetting=True, phase_detection_window=50, context_window=20, history_length=20, "
    "enable_topic_switch=True, topic_switch_threshold=0.3, topic_switch_window=5, short_term_weight=1.0, "
    "medium_term_weight=0.95, long_term_weight=0.9, cluster_fallback_threshold=0.85, anchor_retrieval_boost=0.6, "
    "trigger_retrieval_boost=0.3, negative_attractor_penalty=0.5, negative_attractor_threshold=0.3, "
    "state_norm_setpoint=1.2, auto_anchor_on_topic_switch=False, max_auto_anchors=8, dedup_update_threshold=0.85)";

// The thirty fields in constructor order; each is a parameter and a property.
template <auto... Members>
struct Fields {
    // Converts every given argument in parameter order into `c`.
    static void assign(const py::Args& a, QORConfig& c) {
        // The fold over the comma operator runs left to right, so i++ yields 0 for the first
        // member, 1 for the second and so on. For example, dimension, second in the list, reads
        // argument index 1, and max_auto_anchors, twenty-ninth, reads index 28.
        std::size_t i = 0;
        (assign_one<Members>(a, i++, c), ...);
    }
    // The field's type, with cv and reference qualifiers removed, selects the converter, so each
    // member gets its own argument type without a hand-written case.
    template <auto Member>
    static void assign_one(const py::Args& a, std::size_t i, QORConfig& c) {
        using T = std::remove_cvref_t<decltype(c.*Member)>;
        // A missing argument leaves the member's default in place, and a present one overwrites
        // it.
        if (a.has(i)) c.*Member = a.get<T>(i);
    }
};

using ConfigFields = Fields<
    &QORConfig::model_name, &QORConfig::dimension, &QORConfig::device, &QORConfig::debug, &QORConfig::beta_basis,
    &QORConfig::beta_max_default, &QORConfig::alpha_attention_scalar, &QORConfig::short_term_size,
    &QORConfig::medium_term_size, &QORConfig::long_term_size, &QORConfig::compression_ratio,
    &QORConfig::use_selective_forgetting, &QORConfig::phase_detection_window, &QORConfig::context_window,
    &QORConfig::history_length, &QORConfig::enable_topic_switch, &QORConfig::topic_switch_threshold,
    &QORConfig::topic_switch_window, &QORConfig::short_term_weight, &QORConfig::medium_term_weight,
    &QORConfig::long_term_weight, &QORConfig::cluster_fallback_threshold, &QORConfig::anchor_retrieval_boost,
    &QORConfig::trigger_retrieval_boost, &QORConfig::negative_attractor_penalty,
    &QORConfig::negative_attractor_threshold, &QORConfig::state_norm_setpoint, &QORConfig::auto_anchor_on_topic_switch,
    &QORConfig::max_auto_anchors, &QORConfig::dedup_update_threshold>;

// Validation sees the fully assigned struct only once, so checks that relate two fields, such as
// the three term sizes, compare the caller's final values rather than a half-filled config.
QORConfig make(const py::Args& a) {
    QORConfig c;
    ConfigFields::assign(a, c);  // every conversion runs before validation
    validate_config(c);
    return c;
}

// Each property reads one member of the wrapped config and converts it with to_python; no setter
// is registered, so the values are read-only from Python.
template <auto Member>
py::Ref get(Self& self) {
    return py::to_python(self.value.*Member);
}

// The macro takes the member and the Python property name from one token, so the two cannot drift
// apart.
#define OMBRIX_FIELD(name) py::property<&get<&QORConfig::name>>(#name)

// The properties follow the same order as the constructor fields. The last one is written out in
// full, without the macro, so that it can carry a docstring.
py::ClassSpec describe() {
    return {
        .name = "OmbrixConfig",
        .signature = kSignature,
        .tp_new = py::constructor<QORConfig, &make>(kSignature),
        .properties =
            {
                OMBRIX_FIELD(model_name), OMBRIX_FIELD(dimension), OMBRIX_FIELD(device), OMBRIX_FIELD(debug),
                OMBRIX_FIELD(beta_basis), OMBRIX_FIELD(beta_max_default), OMBRIX_FIELD(alpha_attention_scalar),
                OMBRIX_FIELD(short_term_size), OMBRIX_FIELD(medium_term_size), OMBRIX_FIELD(long_term_size),
                OMBRIX_FIELD(compression_ratio), OMBRIX_FIELD(use_selective_forgetting),
                OMBRIX_FIELD(phase_detection_window), OMBRIX_FIELD(context_window), OMBRIX_FIELD(history_length),
                OMBRIX_FIELD(enable_topic_switch), OMBRIX_FIELD(topic_switch_threshold),
                OMBRIX_FIELD(topic_switch_window), OMBRIX_FIELD(short_term_weight), OMBRIX_FIELD(medium_term_weight),
                OMBRIX_FIELD(long_term_weight), OMBRIX_FIELD(cluster_fallback_threshold),
                OMBRIX_FIELD(anchor_retrieval_boost), OMBRIX_FIELD(trigger_retrieval_boost),
                OMBRIX_FIELD(negative_attractor_penalty), OMBRIX_FIELD(negative_attractor_threshold),
                OMBRIX_FIELD(state_norm_setpoint), OMBRIX_FIELD(auto_anchor_on_topic_switch),
                OMBRIX_FIELD(max_auto_anchors),
                py::property<&get<&QORConfig::dedup_update_threshold>>(
                    "dedup_update_threshold",
                    "Cosine-similarity threshold used by `OmbrixState.update()` when\n"
                    "deriving the `dedup_signal.is_update` boolean. See the field\n"
                    "docs on `QORConfig::dedup_update_threshold` for details."),
            },
    };
}

#undef OMBRIX_FIELD

}  // namespace
}  // namespace ombrix::bind

// The cached pointer lives in a function-local static and is passed by reference, together with
// describe, to make_type_once, which supplies the type for QORConfig.
template <>
PyTypeObject* py::type_object<ombrix::QORConfig>() {
    static PyTypeObject* type = nullptr;
    return py::make_type_once<ombrix::QORConfig>(type, &ombrix::bind::describe);
}
