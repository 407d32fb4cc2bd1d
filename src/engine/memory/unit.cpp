/*
 * Computes a unit's pending default semantic hash when it is first read, and builds new units from
 * their given fields, each with a fresh UUIDv7 identifier.
 */
#include "engine/memory/unit.hpp"

#include "engine/common/digest.hpp"
#include "engine/common/uuid.hpp"

namespace ombrix {

const std::string& SemanticHash::text(VecView embedding) const {
    // This runs once. Later reads return the kept text, whatever embedding they pass.
    if (pending_) {
        text_ = default_semantic_hash(embedding);
        pending_ = false;
    }
    return text_;
}

MemoryUnit new_memory_unit(NewUnit f) {
    MemoryUnit u;
    u.id = new_uuid_v7();
    u.semantic_hash = std::move(f.semantic_hash);
    u.embedding = std::move(f.embedding);
    u.text = std::move(f.text);
    u.meta = std::move(f.meta);
    u.timestamp = f.timestamp;
    u.importance = f.importance;
    u.access_count = f.access_count;
    u.protection_score = f.protection_score;
    return u;
}

}  // namespace ombrix
