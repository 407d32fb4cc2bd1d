// OmbrixState.update, _internal_record_replay_step and get_dynamic_top_k.
//
// The native step runs under the state's lock; the result dict and the mutation
// list are built after it is released, so no Python code (a finalizer run by an
// allocation included) ever meets the state locked.
#include "bindings/classes.hpp"
#include "bindings/meta.hpp"
#include "bindings/state.hpp"
#include "engine/common/text.hpp"
#include "engine/core/update.hpp"

namespace ombrix::bind {

namespace {

using Self = py::Object<StateObject>;

py::Dict update_result_dict(const UpdateOutcome& out) {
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
    return d;
}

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

// apply_update under the state's lock; the children are borrowed (shared) for the call.
UpdateOutcome run_update(StateObject& s, const Vector& input, std::string text, MetaMap meta,
                         std::optional<double> threshold) {
    auto& memory = py::self_of<MultiResolutionMemory>(s.memory.get());
    auto& detector = py::self_of<PhaseDetector>(s.phase_detector.get());
    const auto memory_borrow = py::shared(memory);
    const auto detector_borrow = py::shared(detector);
    auto guard = s.hold();
    return apply_update(s.state, {memory.value, detector.value}, input, std::move(text), std::move(meta), threshold);
}

// update(input_embedding, text, *, meta=None, dedup_threshold=None, include_mutations=False)
py::Ref update(Self& self, const py::Args& a) {
    const Vector input = a.get<Vector>(0);
    std::string text = a.get<std::string>(1);
    MetaMap meta = a.get_or<MetaMap>(2, MetaMap{});
    std::optional<double> threshold;
    if (a.has(3)) threshold = a.get<double>(3);
    const bool include = a.get_or<bool>(4, false);
    return update_with_mutations(self.value, input, std::move(text), std::move(meta), threshold, include);
}

// _internal_record_replay_step(input_embedding, text): the update without meta,
// threshold override or drain of the mutation log.
py::Ref record_replay_step(Self& self, const py::Args& a) {
    const Vector input = a.get<Vector>(0);
    std::string text = a.get<std::string>(1);
    const UpdateOutcome out = run_update(self.value, input, std::move(text), MetaMap{}, std::nullopt);
    return update_result_dict(out).take();
}

py::Ref get_dynamic_top_k(Self& self, const py::Args&) {
    std::uint64_t count;
    {
        auto guard = self.value.hold();
        count = self.value.state.interaction_count;
    }
    return py::int_(dynamic_top_k(count));
}

}  // namespace

py::Ref dedup_signal_dict(const DedupSignal& signal) {
    py::Dict d;
    d.set("is_update", py::bool_(signal.is_update));
    d.set("max_sim", py::float_(round4(signal.max_sim)));
    d.set("matched_id", signal.matched_id ? py::text(*signal.matched_id) : py::none());
    return d.take();
}

py::Ref update_with_mutations(StateObject& s, const Vector& input, std::string text, MetaMap meta,
                              std::optional<double> threshold, bool include_mutations) {
    const UpdateOutcome out = run_update(s, input, std::move(text), std::move(meta), threshold);
    py::Dict result = update_result_dict(out);

    std::vector<MemoryMutation> log;
    {
        auto& memory = py::self_of<MultiResolutionMemory>(s.memory.get());
        const auto memory_borrow = py::shared(memory);
        auto guard = s.hold();
        log = take_mutation_log(memory.value);
    }
    if (include_mutations) result.set("mutations", mutation_list(log));
    return result.take();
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
