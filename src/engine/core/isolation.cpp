/*
 * Maps isolation levels to and from their lowercase names and decides whether an input passes a
 * filter. Parsing tries each level's name in turn, so the two functions agree by construction. The
 * check may append to the filter's quarantine list, so it needs a mutable filter.
 */
#include "engine/core/isolation.hpp"

#include "engine/common/error.hpp"
#include "engine/common/text.hpp"

namespace ombrix {

const char* isolation_level_name(IsolationLevel level) {
    switch (level) {
        case IsolationLevel::Open: return "open";
        case IsolationLevel::Filter: return "filter";
        case IsolationLevel::Quarantine: return "quarantine";
        case IsolationLevel::Lockdown: return "lockdown";
    }
    // Reached only for a value outside the four enumerators, such as one made by a cast.
    return "open";
}

IsolationLevel parse_isolation_level(std::string_view name) {
    for (IsolationLevel level :
         {IsolationLevel::Open, IsolationLevel::Filter, IsolationLevel::Quarantine, IsolationLevel::Lockdown}) {
        // The comparison is exact and case-sensitive, so "Open" falls through to the error.
        if (name == isolation_level_name(level)) return level;
    }
    throw Failure::value("unknown IsolationLevel " + quote(name));
}

bool isolation_filter_check(InputIsolationFilter& filter, VecView embedding, std::string_view text) {
    switch (filter.level) {
        case IsolationLevel::Open: return true;
        case IsolationLevel::Lockdown: return false;
        case IsolationLevel::Filter:
        case IsolationLevel::Quarantine: break;
    }
    // The first matching vector decides, so an input is quarantined at most once however many
    // vectors match. An empty exclusion list passes every input.
    for (const Vector& excluded : filter.exclusion_vectors) {
        if (safe_cosine(embedding, excluded, kDefaultEps) >= filter.exclusion_threshold) {
            if (filter.level == IsolationLevel::Quarantine)
                filter.quarantine.push_back({Vector(embedding.begin(), embedding.end()), std::string(text)});
            return false;
        }
    }
    return true;
}

}  // namespace ombrix
