// The batch update and the deduplication preview.
//
// The batch update folds many embeddings into a state in one call: the slow mode
// runs the whole update step per item, the fast mode files every item as a memory and
// moves the state vector once toward a beta-weighted mean of the items, leaving the
// histories, metrics and phase machinery alone. Both return the same summary of
// similarities, betas and FSM values. A batch is whole or absent: every item is
// checked before anything changes, and a batch that fails part-way (an allocation, a
// stored unit in use) is undone before its error is raised. The preview reports the
// deduplication signal an update would, without filing.
#pragma once

#include "engine/core/update.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ombrix {

// The figures of a batch, one entry per processed item, in item order.
struct BatchFigures {
    Vector similarities;
    Vector betas;
    Vector fsms;  // slow mode only
};

struct BatchSummary {
    std::uint64_t total_processed = 0;
    // Absent when nothing was processed: the summary then carries the count alone.
    struct Stats {
        double mean_similarity = 0.0;
        double std_similarity = 0.0;  // population: divided by n
        double mean_beta = 0.0;
        double mean_fsm = 0.0;  // 0.0 in fast mode
        double min_similarity = 0.0;
        double max_similarity = 0.0;
        bool fast_mode = true;
    };
    std::optional<Stats> stats;
};

// The summary of the processed items' figures.
BatchSummary summarize_batch(const BatchFigures& figures, bool fast_mode);

// Item i's text: texts[i] when there is one, otherwise "batch_item_{i}".
std::string batch_item_text(std::span<const std::string> texts, std::size_t i);

// The fast mode, on a state whose lock the caller holds. Every item is validated
// (the update's ValueErrors) before anything changes. An item with a NaN or infinite
// component is passed over, as the update passes over such an input: it is not
// filed, takes no part in the mean and is not counted, so the counters, the memories'
// timestamps and the summary count only the items processed. The new state vector and
// every unit are made before the first is filed; an error while filing undoes the
// filing, and the state record changes only once every unit is filed.
BatchSummary fast_batch_update(EngineState& state, StateChildren children, std::span<const Vector> embeddings,
                               std::span<const std::string> texts);

// The deduplication signal of `input` against the memories an update would retrieve,
// on a state whose lock the caller holds. Raises the update's ValueErrors for an
// empty input or one of the wrong length; a non-finite input gives the empty signal
// without a retrieval. The retrieval raises the access counts of what it returns.
DedupSignal preview_dedup_signal(EngineState& state, Locked<MultiResolutionMemory>& memory, const Embedding& input,
                                 std::optional<double> threshold);

// update_batch on a whole state, under the core's lock: the fast mode, or the slow
// mode's update per item (each unit-normalised first), undone whole by a state
// savepoint when one fails. Every batch
// ends by emptying the memory's mutation log, on success and on failure alike, so a
// later update never reports the batch's changes.
BatchSummary update_batch(State& state, std::span<const Vector> embeddings, std::span<const std::string> texts,
                          bool fast_mode);

// preview_dedup on a whole state.
DedupSignal preview_dedup(State& state, const Embedding& input, std::optional<double> threshold);

}  // namespace ombrix
