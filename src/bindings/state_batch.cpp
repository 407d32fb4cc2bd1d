// OmbrixState.update_batch and preview_dedup.
//
// The fast mode runs as one native step under the state's lock; the slow mode runs
// the update step once per item, taking and releasing the lock around each. Every
// batch that got past its arguments ends by emptying the memory's mutation log, on
// success and on failure alike, so a later update never reports the batch's changes.
#include "bindings/classes.hpp"
#include "bindings/state.hpp"
#include "engine/core/batch.hpp"

#include <utility>

namespace ombrix::bind {
namespace {

using Self = py::Object<StateObject>;

struct Children {
    py::Object<MultiResolutionMemory>& memory;
    py::Object<PhaseDetector>& detector;
};

Children children_of(StateObject& s) {
    return {py::self_of<MultiResolutionMemory>(s.memory.get()), py::self_of<PhaseDetector>(s.phase_detector.get())};
}

// Takes the memory's whole mutation log and drops it: state's lock, then memory's.
void empty_mutation_log(StateObject& s) {
    auto& memory = py::self_of<MultiResolutionMemory>(s.memory.get());
    const auto borrow = py::shared(memory);
    auto guard = s.hold();
    (void)take_mutation_log(memory.value);
}

BatchSummary slow_batch(StateObject& s, const std::vector<Vector>& embeddings, const std::vector<std::string>& texts) {
    Children c = children_of(s);
    BatchFigures figures;
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        const Vector input = normalize_vector(embeddings[i]);
        UpdateOutcome out;
        {
            const auto memory_borrow = py::shared(c.memory);
            const auto detector_borrow = py::shared(c.detector);
            auto guard = s.hold();
            out = apply_update(s.state, {c.memory.value, c.detector.value}, input, batch_item_text(texts, i), MetaMap{},
                               std::nullopt);
        }
        figures.similarities.push_back(out.similarity);
        figures.betas.push_back(out.beta);
        figures.fsms.push_back(out.fsm);
    }
    return summarize_batch(figures, false);
}

BatchSummary fast_batch(StateObject& s, const std::vector<Vector>& embeddings, const std::vector<std::string>& texts) {
    Children c = children_of(s);
    const auto memory_borrow = py::shared(c.memory);
    const auto detector_borrow = py::shared(c.detector);
    auto guard = s.hold();
    return fast_batch_update(s.state, {c.memory.value, c.detector.value}, embeddings, texts);
}

py::Ref summary_dict(const BatchSummary& summary) {
    py::Dict d;
    d.set("total_processed", py::int_(summary.total_processed));
    if (const auto& st = summary.stats) {
        d.set("mean_similarity", py::float_(st->mean_similarity));
        d.set("std_similarity", py::float_(st->std_similarity));
        d.set("mean_beta", py::float_(st->mean_beta));
        d.set("mean_fsm", py::float_(st->mean_fsm));
        d.set("min_similarity", py::float_(st->min_similarity));
        d.set("max_similarity", py::float_(st->max_similarity));
        d.set("fast_mode", py::bool_(st->fast_mode));
    }
    return d.take();
}

// update_batch(embeddings, texts=None, fast_mode=True)
py::Ref update_batch(Self& self, const py::Args& a) {
    const std::vector<Vector> embeddings = [&] {
        try {
            return py::to_vectors(a[0]);
        } catch (const py::ErrorAlreadySet&) {
            py::prefix_type_error("embeddings");
            throw;
        }
    }();
    const std::vector<std::string> texts = a.get_or<std::vector<std::string>>(1, {});
    const bool fast = a.get_or<bool>(2, true);

    BatchSummary summary;
    try {
        if (!embeddings.empty()) summary = fast ? fast_batch(self.value, embeddings, texts)
                                                : slow_batch(self.value, embeddings, texts);
    } catch (...) {
        // The batch's own error is the one to raise; the log is emptied on a best-effort basis.
        try {
            empty_mutation_log(self.value);
        } catch (...) {
        }
        throw;
    }
    empty_mutation_log(self.value);
    return summary_dict(summary);
}

// preview_dedup(input_embedding, *, dedup_threshold=None)
py::Ref preview_dedup(Self& self, const py::Args& a) {
    const Vector input = a.get<Vector>(0);
    std::optional<double> threshold;
    if (a.has(1)) threshold = a.get<double>(1);
    DedupSignal signal;
    {
        auto& memory = py::self_of<MultiResolutionMemory>(self.value.memory.get());
        const auto borrow = py::shared(memory);
        auto guard = self.value.hold();
        signal = preview_dedup_signal(self.value.state, memory.value, input, threshold);
    }
    return dedup_signal_dict(signal);
}

}  // namespace

std::vector<PyMethodDef> state_batch_methods() {
    return {
        py::method<&update_batch>("update_batch($self, embeddings, texts=None, fast_mode=True)"),
        py::method<&preview_dedup>("preview_dedup($self, input_embedding, *, dedup_threshold=None)"),
    };
}

}  // namespace ombrix::bind
