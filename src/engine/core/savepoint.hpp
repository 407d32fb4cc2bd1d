// A state's savepoint: what a run of updates changes in the core record, the phase
// detector and the memory, kept so that a batch that fails part-way can put the
// state back exactly as it was.
//
// The core record and the detector are copied, but for the lists that updates only
// append to (the phase history, the anchors, the isolation filter's quarantine and
// the detector's transitions): these may be long, so only their lengths are kept,
// and putting them back shortens them. Of the stored units, retrieval raises the
// access counts and the update the protection; both are kept for every unit the
// tiers hold. The memory keeps a savepoint of its own (memory/savepoint.hpp). An
// update does not reach the literal cache.
#pragma once

#include "engine/core/update.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace ombrix {

class StateSavepoint {
public:
    // Taken on a core record whose lock the caller holds, before the first update.
    StateSavepoint(EngineState& core, StateChildren children);

    // Puts the core record, the detector and the memory back and closes the
    // memory's savepoint; the core's lock still held.
    void restore(EngineState& core, StateChildren children);

    // Keeps every change: closes the memory's savepoint.
    void close(StateChildren children);

private:
    struct UnitFields {
        UnitPtr unit;
        std::uint64_t access_count;
        double protection_score;
    };

    EngineState core_;
    std::size_t phase_history_;
    std::size_t anchors_;
    std::size_t quarantine_;
    PhaseDetector detector_;
    std::size_t transitions_;
    std::vector<UnitFields> units_;
};

}  // namespace ombrix
