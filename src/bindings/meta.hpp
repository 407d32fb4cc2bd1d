// Meta maps between Python and the engine.
//
// Python dicts of JSON-compatible values become native MetaMaps and back, for
// memory units, the state's update and injection, and snapshots. Conversion from
// Python walks the dict in its own order and stops at the first failure, keeping
// nothing. Nesting deeper than kMaxMetaDepth (the map is the first level) raises
// ValueError "meta values must be nested at most 500 levels deep (the meta dict is
// level 1)", the same limit the snapshot readers load. The interpreter's own bound
// applies to both directions too and raises RecursionError sooner only for a caller
// deep already (on 3.11 it is sys.getrecursionlimit(), which counts the caller's
// frames and these levels: a meta at the limit converts from a caller hundreds of
// frames deep).
#pragma once

#include "bindings/py/convert.hpp"
#include "engine/common/json_value.hpp"

namespace ombrix::bind {

// A dict (subclasses included) with str keys → MetaMap in the dict's order.
// Anything else but a dict: TypeError "expected dict, got <type>"; a key that is
// not a str: TypeError "expected str, got <type>"; a value JSON cannot hold: the
// ValueErrors of meta_value_from_py.
MetaMap meta_from_dict(PyObject* dict);

// One value, tried in this order: None, a bool (or NumPy bool), an integer in the
// signed 64-bit range (index protocol), a finite float (float protocol; also an int
// outside that range), a str, a list, a dict. NaN and the infinities raise
// ValueError "meta values must be JSON-compatible numbers (no NaN/Inf)"; anything
// else ValueError "meta values must be JSON-compatible (str, int, float, bool,
// None, list, dict); got <type>". The value alone is level 1.
MetaValue meta_value_from_py(PyObject* o);

// A new dict with one item per entry, in the map's order.
py::Ref meta_to_dict(const MetaMap& map);

// None, bool, int (an unsigned value of 2^63 or more as the nearest float), float,
// str, a new list, or a new dict with its keys in the object's sorted order.
py::Ref meta_value_to_py(const MetaValue& v);

}  // namespace ombrix::bind

// Lets property setters and argument parsing convert a meta dict by type.
template <>
inline ombrix::MetaMap py::from_python<ombrix::MetaMap>(PyObject* o) {
    return ombrix::bind::meta_from_dict(o);
}
