// MetricsMap: the named metric values of one moment.
#pragma once

#include <map>
#include <string>

namespace ombrix {

// Metric name to value, iterated in ascending byte order of the names (std::string
// compares as unsigned char), so "BE_mean" < "FSM" < "SRS" < "TC" < "cluster_count".
// Whoever turns a map into a Python dict inserts its entries in this order.
using MetricsMap = std::map<std::string, double>;

}  // namespace ombrix
