/*
 * Converts entity kinds to and from their names by position in kEntityKindNames.
 */
#include "engine/literal_cache/entity.hpp"

#include "engine/common/error.hpp"
#include "engine/common/text.hpp"

namespace ombrix {

std::string_view entity_kind_name(EntityKind kind) {
    return kEntityKindNames[static_cast<std::size_t>(kind)];
}

EntityKind parse_entity_kind(std::string_view name) {
    // A linear, case-sensitive search: "Function" fails while "function" succeeds.
    for (std::size_t i = 0; i < kEntityKindNames.size(); ++i)
        if (kEntityKindNames[i] == name) return static_cast<EntityKind>(i);
    throw Failure::value("unknown EntityKind: " + quote(name));
}

}  // namespace ombrix
