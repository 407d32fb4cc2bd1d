// The registry of the module's classes and functions: one declaration per type
// object and per module function, defined in the area's binding file.
#pragma once

#include "bindings/py/object.hpp"

namespace ombrix {
struct QORConfig;
}

namespace py {
template <> PyTypeObject* type_object<ombrix::QORConfig>();
}

namespace ombrix::bind {

// Module functions, each defined once where its area binds.
PyMethodDef* safe_cosine_similarity_def();

}  // namespace ombrix::bind
