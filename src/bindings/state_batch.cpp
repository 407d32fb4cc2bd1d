// OmbrixState.update_batch and preview_dedup.
#include "bindings/classes.hpp"
#include "bindings/state.hpp"
#include "engine/core/batch.hpp"

#include <utility>

namespace ombrix::bind {
namespace {

using Self = py::Object<StateObject>;

// When `summary.stats` is empty, the dict holds only total_processed; otherwise all seven
// statistics are added, fast_mode included.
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
    enum : std::size_t { kEmbeddings, kTexts, kFastMode };
    // If conversion fails, py::prefix_type_error is called with "embeddings" before the same
    // Python error is rethrown, so the message carries the argument's name.
    const std::vector<Vector> embeddings = [&] {
        try {
            return py::to_vectors(a[kEmbeddings]);
        } catch (const py::ErrorAlreadySet&) {
            py::prefix_type_error("embeddings");
            throw;
        }
    }();
    // Omitted texts become an empty vector and fast_mode defaults to true, matching the signature
    // in the method table.
    const std::vector<std::string> texts = a.get_or<std::vector<std::string>>(kTexts, {});
    const bool fast = a.get_or<bool>(kFastMode, true);

    // Every argument is converted before the engine's update_batch runs on the native state, and
    // its summary becomes a dict only afterwards.
    return summary_dict(ombrix::update_batch(*self.value, embeddings, texts, fast));
}

// preview_dedup(input_embedding, *, dedup_threshold=None)
py::Ref preview_dedup(Self& self, const py::Args& a) {
    enum : std::size_t { kInputEmbedding, kDedupThreshold };
    const Embedding input = a.get<Vector>(kInputEmbedding);
    // An omitted dedup_threshold stays an empty optional, and the engine's preview_dedup resolves
    // it.
    const std::optional<double> threshold = a.get_optional<double>(kDedupThreshold);
    return dedup_signal_dict(ombrix::preview_dedup(*self.value, input, threshold));
}

}  // namespace

std::vector<PyMethodDef> state_batch_methods() {
    return {
        py::method<&update_batch>("update_batch($self, embeddings, texts=None, fast_mode=True)"),
        py::method<&preview_dedup>("preview_dedup($self, input_embedding, *, dedup_threshold=None)"),
    };
}

}  // namespace ombrix::bind
