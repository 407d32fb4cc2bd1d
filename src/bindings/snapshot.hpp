// OmbrixState's snapshots on the Python side: the snapshot dict written from a
// captured record, and the loader that turns a snapshot dict into a new state.
#pragma once

#include "bindings/py/object.hpp"
#include "engine/snapshot/record.hpp"

#include <vector>

namespace ombrix::bind {

// The snapshot dict of a captured state, keys in their fixed order; with
// `omit_literal_cache_texts` the literal cache is written with its texts blanked.
py::Ref snapshot_to_dict(const SnapshotRecord& record, bool omit_literal_cache_texts);

// Loads a snapshot dict (a dict or dict subclass; the caller checks) into a new
// state, refusing one whose checksum is missing, empty or does not match the state
// built. Every value is converted before any lock of the new state is taken.
StatePtr state_from_dict(PyObject* data);

// to_dict and from_dict of OmbrixState.
std::vector<PyMethodDef> state_snapshot_methods();

}  // namespace ombrix::bind
