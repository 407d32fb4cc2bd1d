// OmbrixState.update, _internal_record_replay_step and get_dynamic_top_k.
//
// The native update runs under the state's locks; the result dict and the mutation
// list are built after they are released, so no Python code (a finalizer run by an
// allocation included) ever meets the state locked.
#include "bindings/classes.hpp"
#include "bindings/meta.hpp"
#include "bindings/state.hpp"
#include "engine/common/text.hpp"
#include "engine/core/update.hpp"

namespace ombrix::bind {

namespace {

using Self = py::Object<StateObject>;

py::Ref mutation_list(const std::vector<MemoryMutation>& log) {
    py::List list;
    for (const MemoryMutation& m : log) {
        py::Dict d;
        d.set("kind", py::text(mutation_kind_text(m.kind)));
        d.set("id", py::text(m.id));
        if (!m.sources.empty()) d.set("sources", py::text_list(m.sources));
        list.append(d.take());
    }
    return list.take();
}

// update(input_embedding, text, *, meta=None, dedup_threshold=None, include_mutations=False)
enum : std::size_t { kInput, kText, kMeta, kDedupThreshold, kIncludeMutations };

py::Ref update(Self& self, const py::Args& a) {
    UpdateRequest request{
        .input = a.get<Vector>(kInput),
        .text = a.get<std::string>(kText),
        .meta = a.get_or<MetaMap>(kMeta, MetaMap{}),
        .dedup_threshold = a.get_optional<double>(kDedupThreshold),
    };
    const bool include = a.get_or<bool>(kIncludeMutations, false);
    const UpdateOutcome out = update_state(*self.value, std::move(request), true);
    return update_result_dict(out, include);
}

// _internal_record_replay_step(input_embedding, text): the update without meta,
// threshold override or drain of the mutation log.
py::Ref record_replay_step(Self& self, const py::Args& a) {
    UpdateRequest request{.input = a.get<Vector>(kInput), .text = a.get<std::string>(kText)};
    return update_result_dict(update_state(*self.value, std::move(request), false), false);
}

py::Ref get_dynamic_top_k(Self& self, const py::Args&) {
    return py::int_(dynamic_top_k(self.value->core.read([](const EngineState& s) { return s.interaction_count; })));
}

}  // namespace

py::Ref update_result_dict(const UpdateOutcome& out, bool include_mutations) {
    py::Dict d;
    d.set("similarity", py::float_(out.similarity));
    d.set("beta", py::float_(out.beta));
    d.set("pattern_strength", py::float_(out.pattern_strength));
    d.set("fsm", py::float_(out.fsm));
    d.set("phase", py::text(out.phase));
    d.set("norm", py::float_(out.norm));
    d.set("topic_switch", py::float_(out.topic_switch));
    d.set("novelty_score", py::float_(out.novelty_score));
    if (out.filtered) d.set("filtered", py::bool_(true));
    d.set("dedup_signal", dedup_signal_dict(out.dedup_signal));
    if (include_mutations) d.set("mutations", mutation_list(out.mutations));
    return d.take();
}

py::Ref dedup_signal_dict(const DedupSignal& signal) {
    py::Dict d;
    d.set("is_update", py::bool_(signal.is_update));
    d.set("max_sim", py::float_(round4(signal.max_sim)));
    d.set("matched_id", signal.matched_id ? py::text(*signal.matched_id) : py::none());
    return d.take();
}

std::vector<PyMethodDef> state_update_methods() {
    return {
        py::method<&update>(
            "update($self, input_embedding, text, *, meta=None, dedup_threshold=None, include_mutations=False)"),
        py::method<&record_replay_step>("_internal_record_replay_step($self, input_embedding, text)"),
        py::method<&get_dynamic_top_k>("get_dynamic_top_k($self)"),
    };
}

}  // namespace ombrix::bind
