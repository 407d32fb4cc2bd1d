// The hand-off context: one Markdown text for whoever continues the work, written
// from the cache's invariants, test history, error patterns, code structures and
// decisions, kept near the cache's context budget (bytes of UTF-8).
#pragma once

#include "engine/literal_cache/cache.hpp"

#include <string>

namespace ombrix {

// Reads the cache and changes nothing. The caller holds the cache's lock.
std::string build_handoff_context(const LiteralCache& cache);

// `rate` × 100 written as printf's "%.0f" writes it: halves to even ("12" for 12.5),
// "nan", "inf" and "-inf" as printf spells them.
std::string format_percent(double rate);

}  // namespace ombrix
