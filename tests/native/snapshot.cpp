// Native checks of the snapshot pieces Python cannot set up: the incremental
// SHA-256 against the one-shot digest, and the cluster export's resolution of
// members that share an id or left the tiers.
#include "check.hpp"
#include "engine/common/digest.hpp"
#include "engine/snapshot/checksum.hpp"

#include <algorithm>
#include <string>

namespace {

using native::expect;

void test_sha256_stream() {
    ombrix::Sha256Stream abc;
    abc.update("a", 1);
    abc.update("", 0);
    abc.update("bc", 2);
    expect(ombrix::to_hex(abc.finish()) == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
           "SHA-256 stream of \"abc\" in pieces");

    std::string text(10000, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 31);
    ombrix::Sha256Stream pieces;
    for (std::size_t at = 0; at < text.size(); at += 997)
        pieces.update(text.data() + at, std::min<std::size_t>(997, text.size() - at));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    expect(pieces.finish() == ombrix::sha256({bytes, text.size()}), "SHA-256 stream equals the one-shot digest");
}

ombrix::UnitPtr unit(std::string id, ombrix::Vector e) {
    ombrix::MemoryUnit u = ombrix::new_memory_unit({.embedding = std::move(e)});
    u.id = std::move(id);
    return ombrix::make_unit_cell(std::move(u));
}

void test_cluster_export_resolution() {
    ombrix::MultiResolutionMemory m;
    const ombrix::UnitPtr early = unit("twin", {1.0, 0.0});
    const ombrix::UnitPtr late = unit("twin", {0.0, 1.0});
    const ombrix::UnitPtr gone = unit("gone", {1.0, 1.0});
    const ombrix::UnitPtr solo = unit("solo", {2.0, 0.0});
    m.short_term = {early, solo};
    m.long_term = {late};
    m.clusters[9].members = {solo, early};
    m.clusters[9].set_centroid(ombrix::Vector{0.5, 0.5});
    m.clusters[3].members = {gone, early};
    m.clusters[3].set_centroid(ombrix::Vector{});
    m.clusters[5].members = {gone};
    m.next_cluster_id = 10;
    m.cluster_similarity_history.push(100, 0.25);

    const ombrix::ClusterExport out = ombrix::export_clusters(m);
    expect(out.clusters.size() == 2 && out.clusters[0].id == 3 && out.clusters[1].id == 9,
           "clusters in ascending id, one without resolvable members left out");
    const auto& three = out.clusters[0];
    expect(three.members.size() == 1 && three.members[0].id == "twin" &&
               three.members[0].semantic_hash == late->unit.semantic_hash.text(late->unit.embedding) && three.centre.empty(),
           "a member that left the tiers is skipped; a shared id takes the last tier unit's hash");
    const auto& nine = out.clusters[1];
    expect(nine.members.size() == 2 && nine.members[0].id == "solo" && nine.centre == ombrix::Vector{0.5, 0.5},
           "members keep their order and the centre is copied");
    expect(out.next_cluster_id == 10 && out.similarity_history == ombrix::Vector{0.25} && out.adaptive_threshold == 0.7,
           "the export copies the cluster values");
}

}  // namespace

void snapshot_checks() {
    test_sha256_stream();
    test_cluster_export_resolution();
}
