#include "engine/snapshot/binary.hpp"

#include "engine/common/error.hpp"
#include "engine/common/json_reader.hpp"
#include "engine/common/json_writer.hpp"
#include "engine/common/numeric.hpp"
#include "engine/common/text.hpp"
#include "engine/snapshot/compaction.hpp"
#include "engine/snapshot/frame.hpp"

#include <limits>

namespace ombrix {
namespace {

constexpr std::uint64_t kLoadAllowance = std::uint64_t{64} << 20;
constexpr std::uint64_t kLoadFactor = 8;

ArchiveTexts archive_texts(const SnapshotRecord& r, std::string literal_cache_json) {
    ArchiveTexts texts;
    if (r.memories) {
        texts.meta.reserve(r.memories->size());
        for (const SnapshotMemory& m : *r.memories) texts.meta.push_back(to_json_text(m.meta));
    }
    texts.literal_cache = std::move(literal_cache_json);
    return texts;
}

// What the reader's checksum walks for the tier slots (load.hpp): each slot walks its
// unit's embedding, which a captured record lists with every slot.
std::uint64_t slot_bytes(const SnapshotRecord& r) {
    std::uint64_t total = 0;
    for (const SnapshotMemory& m : present(r.memories))
        total = saturating_add(total, std::uint64_t{m.embedding.size()} * sizeof(double));
    return total;
}

// What reading the texts builds.
std::uint64_t texts_cost(const ArchiveTexts& texts) {
    std::uint64_t total = json_load_cost(texts.literal_cache);
    for (const std::string& meta : texts.meta) total = saturating_add(total, json_load_cost(meta));
    return total;
}

}  // namespace

std::uint64_t snapshot_load_budget(std::uint64_t payload_size) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    return saturating_add(kLoadAllowance, payload_size > kMax / kLoadFactor ? kMax : payload_size * kLoadFactor);
}

void check_load_budget(std::uint64_t need, std::uint64_t payload_size, std::string_view kind) {
    const std::uint64_t budget = snapshot_load_budget(payload_size);
    if (need <= budget) return;
    throw Failure::value("snapshot payload of " + std::to_string(payload_size) + " bytes would load to more than " +
                         std::to_string(budget) + " bytes \xe2\x80\x94 the " + std::string(kind) + " is corrupt");
}

std::string snapshot_blob(SnapshotRecord record, std::string literal_cache_json, bool compress) {
    const ArchiveTexts texts = archive_texts(record, std::move(literal_cache_json));
    const std::uint64_t texts_need = texts_cost(texts);
    const std::uint64_t walked = slot_bytes(record);
    // Centres on the full memory entries, before their embeddings are compacted. A
    // cluster whose empty centre the compacted form would derive as something else
    // (a unit without embedding clustered, then given one) leaves the record whole,
    // in the full form.
    DerivedVectors derived;
    const bool compacted = drop_derivable_cluster_centres(record, derived);
    if (compacted)
        dedup_snapshot_embeddings(record, derived);
    else
        derived.put_back(record);
    std::string archive = write_snapshot_archive(record, texts);
    const auto within_budget = [&](std::uint64_t need) { return need <= snapshot_load_budget(archive.size()); };
    if (!within_budget(saturating_add(texts_need, derived.bytes())) || !within_budget(walked)) {
        // Only a state put together by hand gets here (many clusters that derive one
        // centre, or one unit added to a tier many times, say): what a reader would
        // derive or walk again is written out in full instead, every slot's embedding
        // included, which the walk then cannot outgrow.
        derived.put_back(record);
        archive = write_snapshot_archive(record, texts);
        const std::uint64_t budget = snapshot_load_budget(archive.size());
        if (texts_need > budget) {
            throw Failure::value("snapshot cannot be written: its meta maps and literal cache would load to more than " +
                                 std::to_string(budget) + " bytes from a payload of " +
                                 std::to_string(archive.size()) + " bytes, more than a reader accepts");
        }
    }
    if (!compress) return frame_snapshot(archive, compacted ? kSnapshotVersionPlain : kSnapshotVersionFullPlain);
    return frame_snapshot(gzip_compress(archive), compacted ? kSnapshotVersionGzip : kSnapshotVersionFullGzip);
}

std::string_view snapshot_json_text(std::span<const std::uint8_t> payload) {
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    if (const auto fault = find_utf8_fault(text))
        throw Failure::value("snapshot payload is not valid UTF-8: " + fault->describe());
    return text;
}

ArchivedSnapshot read_snapshot_payload(std::uint8_t version, std::span<const std::uint8_t> payload) {
    const bool old_layout = !snapshot_version_is_extended(version);
    std::optional<ArchivedSnapshot> archived = read_snapshot_archive(payload, old_layout);
    if (!archived && old_layout)
        throw Failure::value("snapshot archive decode failed (v1 layout) \xe2\x80\x94 the payload is not a valid "
                             "snapshot archive");
    if (!archived)
        throw Failure::value("snapshot archive decode failed \xe2\x80\x94 the payload is not a valid snapshot archive");
    SnapshotRecord& record = archived->record;
    const bool compacted = snapshot_version_is_compacted(version);
    const std::uint64_t need =
        saturating_add(restored_bytes(record, compacted, snapshot_version_derives_centres(version)),
                       texts_cost(archived->texts));
    check_load_budget(need, payload.size());
    if (compacted) restore_snapshot_embeddings(record);
    record.input = SnapshotInput{payload.size(), "blob"};
    return std::move(*archived);
}

}  // namespace ombrix
