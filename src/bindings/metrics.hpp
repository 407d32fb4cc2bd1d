// The metric functions' argument handling, shared by the module functions and the
// OmbrixState methods of the same names.
#pragma once

#include "bindings/py/args.hpp"
#include "engine/core/metrics_map.hpp"

namespace ombrix::bind {

// Each takes the arguments of its signature (without self) and returns the result.
py::Ref calculate_fsm_call(const py::Args& a);
py::Ref calculate_metrics_call(const py::Args& a);
py::Ref calculate_advanced_metrics_call(const py::Args& a);

// Argument `i` read as a dict of str to float (TypeError naming the argument).
MetricsMap to_metrics_map(const py::Args& a, std::size_t i);

// A new dict of the map's entries in map order, values as floats.
py::Ref metrics_dict(const MetricsMap& metrics);

}  // namespace ombrix::bind
