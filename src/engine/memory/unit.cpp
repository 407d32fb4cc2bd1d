#include "engine/memory/unit.hpp"

#include "engine/common/digest.hpp"
#include "engine/common/uuid.hpp"

namespace ombrix {

MemoryUnit new_memory_unit(Vector embedding, std::string text, std::uint64_t access_count, std::string semantic_hash,
                           double timestamp, double importance, double protection_score) {
    MemoryUnit u;
    u.id = new_uuid_v7();
    if (semantic_hash.empty()) semantic_hash = default_semantic_hash(embedding);
    u.embedding = std::move(embedding);
    u.text = std::move(text);
    u.semantic_hash = std::move(semantic_hash);
    u.timestamp = timestamp;
    u.importance = importance;
    u.access_count = access_count;
    u.protection_score = protection_score;
    return u;
}

}  // namespace ombrix
