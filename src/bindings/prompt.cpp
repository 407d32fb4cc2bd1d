// PromptBuilder, the serializer's tuning defaults and CompactionEngine.
#include "bindings/classes.hpp"
#include "engine/literal_cache/prompt.hpp"

#include <utility>

namespace ombrix {
// A class the package imports and instantiates; it holds nothing and does nothing.
struct CompactionEngine {};
}  // namespace ombrix

namespace ombrix::bind {
namespace {

// ---- PromptBuilder ----------------------------------------------------------------

using BuilderSelf = py::Object<PromptBuilder>;

// The default budget, repeated in make_builder.
constexpr const char* kBuilderSignature = "PromptBuilder(budget=6000)";

// The budget is the only parameter, at position 0; it defaults to 6000 when omitted.
PromptBuilder make_builder(const py::Args& a) { return PromptBuilder{.budget = a.get_or<std::uint64_t>(0, 6000)}; }

py::Ref get_budget(BuilderSelf& self) { return py::int_(self.value.budget); }

// Positions of build's parameters, in the order given in its signature text.
enum : std::size_t {
    kCodePointers,
    kNegativeAttractors,
    kTaskVector,
    kInvariants,
    kTestSummary,
    kGitDiff,
    kQorMemories,
    kPhase,
};

// Every argument is converted, in signature order, before the index or the set is
// borrowed or locked, so Python code run by a conversion can still use both.
py::Ref build(BuilderSelf& self, const py::Args& a) {
    // py::cast checks the object's type and uses the given argument name in its error.
    auto& index = py::cast<Locked<CodePointerIndex>>(a[kCodePointers], "code_pointers");
    auto& attractors = py::cast<Locked<NegativeAttractorSet>>(a[kNegativeAttractors], "negative_attractors");
    const Vector task = a.get<Vector>(kTaskVector);
    PromptTexts texts;
    if (a.has(kInvariants)) texts.invariants = a.get<std::vector<std::string>>(kInvariants);
    if (a.has(kTestSummary)) texts.test_summary = a.get<std::string>(kTestSummary);
    if (a.has(kGitDiff)) texts.git_diff = a.get<std::string>(kGitDiff);
    if (a.has(kQorMemories)) texts.memories = a.get<std::vector<std::string>>(kQorMemories);
    if (a.has(kPhase)) texts.phase = a.get<std::string>(kPhase);
    // The lambda limits both shared borrows to the build_prompt call. They are released before the
    // prompt is turned into a Python str.
    const std::string prompt = [&] {
        py::SharedBorrow index_use = py::shared(index);
        py::SharedBorrow set_use = py::shared(attractors);
        return build_prompt(self.value, index.value, attractors.value, task, texts);
    }();
    return py::text(prompt);
}

py::ClassSpec describe_builder() {
    return {
        .name = "PromptBuilder",
        .signature = kBuilderSignature,
        .tp_new = py::constructor<PromptBuilder, &make_builder>(kBuilderSignature),
        .methods =
            {
                py::method<&build>(
                    "build($self, code_pointers, negative_attractors, task_vector, invariants=None, "
                    "test_summary=None, git_diff=None, qor_memories=None, phase=None)"),
            },
        .properties = {py::property<&get_budget>("budget")},
    };
}

// ---- CompactionEngine -------------------------------------------------------------

constexpr const char* kCompactionSignature = "CompactionEngine(*_args, **_kwargs)";

// The signature declares only *_args and **_kwargs, so there are no named parameters and every
// argument is dropped here.
CompactionEngine make_compaction(const py::Args&) { return {}; }

py::ClassSpec describe_compaction() {
    return {
        .name = "CompactionEngine",
        .signature = kCompactionSignature,
        .tp_new = py::constructor<CompactionEngine, &make_compaction>(kCompactionSignature),
    };
}

// ---- _internal_tuning_defaults ----------------------------------------------------

py::Ref tuning_defaults(const py::Args&) {
    // The values come from TuningDefaults' own member initializers; nothing is read at run time.
    constexpr TuningDefaults t;
    py::Dict d;
    d.set("serializer_top_k", py::int_(t.serializer_top_k));
    d.set("serializer_max_memory_chars", py::int_(t.serializer_max_memory_chars));
    d.set("serializer_max_last_response_chars", py::int_(t.serializer_max_last_response_chars));
    d.set("coding_anti_resonance_threshold", py::float_(t.coding_anti_resonance_threshold));
    return d.take();
}

}  // namespace

// Static, so the definition is built once and the pointer stays valid.
PyMethodDef* internal_tuning_defaults_def() {
    static PyMethodDef def = py::function<&tuning_defaults>(
        "_internal_tuning_defaults()",
        "Return the tuning defaults of the package's prompt serializer and coding layer.\n\n"
        "Registered under an `_internal_` name so that the module's dir() does not\n"
        "list it; the package's Python layer is its only documented caller.");
    return &def;
}

}  // namespace ombrix::bind

// Created on the first call and cached in `type`.
template <>
PyTypeObject* py::type_object<ombrix::PromptBuilder>() {
    static PyTypeObject* type = nullptr;
    return py::make_type_once<ombrix::PromptBuilder>(type, &ombrix::bind::describe_builder);
}

// Created on the first call and cached in `type`, separately from the PromptBuilder type.
template <>
PyTypeObject* py::type_object<ombrix::CompactionEngine>() {
    static PyTypeObject* type = nullptr;
    return py::make_type_once<ombrix::CompactionEngine>(type, &ombrix::bind::describe_compaction);
}
