// OmbrixState's snapshots on the Python side: the snapshot dict written from a
// captured record, and the reader that turns a snapshot dict into a record.
#pragma once

#include "bindings/py/object.hpp"
#include "engine/snapshot/record.hpp"

#include <vector>

namespace ombrix::bind {

// The snapshot dict of a captured record, keys in their fixed order; with
// `omit_literal_cache_texts` the literal cache is written with its texts blanked.
py::Ref snapshot_to_dict(const SnapshotRecord& record, bool omit_literal_cache_texts);

// The state a snapshot dict (a dict or dict subclass; the caller checks) describes:
// every value converted and checked in the loader's order into a record, the
// checksum's presence and kind included, then load_snapshot, which compares the
// checksum before it builds the state.
StatePtr state_from_dict(PyObject* data);

// to_dict and from_dict of OmbrixState.
std::vector<PyMethodDef> state_snapshot_methods();

}  // namespace ombrix::bind
