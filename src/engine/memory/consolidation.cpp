// Long-term consolidation: spherical k-means over the long tier's embeddings, seeded
// by k-means++ from the module's fixed-seed generator so that the same long tier
// always consolidates the same way; each group of two or more units is merged into
// one new unit, single units stay as they are.
//
// A unit whose embedding has a non-finite norm (a NaN or infinite component, or
// components so large that the sum of squares overflows) takes no part: it would
// make every mean it joins non-finite. Such units keep their place after the
// consolidated units, unchanged.
//
// The run is all or nothing: every merged unit is built before the tier, the log or
// the clusters change, so a failed allocation leaves the memory as it was and logs
// no merge.
#include "engine/memory/memory.hpp"

#include "engine/common/chacha.hpp"
#include "engine/memory/savepoint.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace ombrix {

namespace {

// A uniform index in [0, n) (n > 0), without modulo bias: the high half of a 64×64
// product, redrawing the few low halves that would favour some indices.
std::size_t uniform_index(ChaCha12Rng& rng, std::uint64_t n) {
    unsigned __int128 m = static_cast<unsigned __int128>(rng.next_u64()) * n;
    auto low = static_cast<std::uint64_t>(m);
    if (low < n) {
        const std::uint64_t floor = (0 - n) % n;
        while (low < floor) {
            m = static_cast<unsigned __int128>(rng.next_u64()) * n;
            low = static_cast<std::uint64_t>(m);
        }
    }
    return static_cast<std::size_t>(m >> 64);
}

// The points of one run: the long-tier positions that take part, their embeddings
// and norms.
struct Points {
    std::vector<std::size_t> positions;
    std::vector<VecView> values;
    std::vector<double> norms;
    std::size_t size() const { return values.size(); }
};

// Similarity of a point and a centre for seeding and assignment: 0 when either norm
// is below kDefaultEps, else dot / (|x|·|c|) clamped to [-1, 1]. Points and centres are
// finite here, so this equals the safe cosine for every pair of lengths.
double point_similarity(double dot_xc, double x_norm, double c_norm) {
    return cosine_from_parts(dot_xc, x_norm, c_norm, kDefaultEps, true);
}

class Seeder {
public:
    explicit Seeder(const Points& p) : p_(p), d_(p.size(), std::numeric_limits<double>::infinity()), dots_(p.size()) {}

    // k-means++: the first centre uniformly, then each next one with probability
    // proportional to its squared cosine distance from the nearest chosen centre.
    std::vector<Vector> seed(std::size_t k) {
        ChaCha12Rng rng(kFixedSeed);
        const std::size_t n = p_.size();
        add_centre(uniform_index(rng, n));
        while (centres_.size() < k) {
            double h = 0.0;
            for (double d : d_) h += d;
            std::size_t chosen;
            if (h < 1e-12) {
                // Every point sits on a centre: take the first that differs from all.
                chosen = n;
                for (std::size_t i = 0; i < n && chosen == n; ++i)
                    if (differs_from_every_centre(p_.values[i])) chosen = i;
                if (chosen == n) break;
            } else {
                const double u = rng.next_unit() * h;
                chosen = n - 1;
                double running = 0.0;
                for (std::size_t i = 0; i < n; ++i) {
                    running += d_[i];
                    if (running > u) {
                        chosen = i;
                        break;
                    }
                }
            }
            add_centre(chosen);
        }
        return std::move(centres_);
    }

private:
    void add_centre(std::size_t i) {
        centres_.emplace_back(p_.values[i].begin(), p_.values[i].end());
        const Vector& c = centres_.back();
        const double c_norm = norm(c);
        if (c_norm < kDefaultEps) {
            for (double& d : d_) d = std::min(d, 1.0);
            return;
        }
        dot_many(c, p_.values, dots_);
        for (std::size_t j = 0; j < p_.size(); ++j) {
            const double a = p_.norms[j] < kDefaultEps ? 0.0 : point_similarity(dots_[j], p_.norms[j], c_norm);
            const double dist = std::max(1.0 - a, 0.0);
            const double sq = dist * dist;
            if (sq < d_[j]) d_[j] = sq;
        }
    }

    bool differs_from_every_centre(VecView x) const {
        for (const Vector& c : centres_) {
            if (c.size() != x.size()) continue;
            bool same = true;
            for (std::size_t j = 0; j < x.size() && same; ++j) same = std::fabs(x[j] - c[j]) < 1e-12;
            if (same) return false;
        }
        return true;
    }

    const Points& p_;
    std::vector<double> d_;
    std::vector<double> dots_;
    std::vector<Vector> centres_;
};

// Each point's nearest centre: points of norm below kDefaultEps go to centre 0; otherwise
// the largest similarity wins, the first centre on ties.
void assign(const Points& p, const std::vector<Vector>& centres, std::vector<std::size_t>& group) {
    const std::size_t n = p.size();
    std::vector<double> best(n, 0.0);
    std::vector<double> dots(n);
    group.assign(n, 0);
    for (std::size_t c = 0; c < centres.size(); ++c) {
        const double c_norm = norm(centres[c]);
        if (c_norm >= kDefaultEps) dot_many(centres[c], p.values, dots);
        for (std::size_t i = 0; i < n; ++i) {
            if (p.norms[i] < kDefaultEps) continue;
            const double s = c_norm < kDefaultEps ? 0.0 : point_similarity(dots[i], c_norm, p.norms[i]);
            if (c == 0 || s > best[i]) {
                best[i] = s;
                group[i] = c;
            }
        }
    }
}

// Moves each centre with points to the unit-length mean of its points (over the
// centre's length); reports whether every component moved by less than 1e-6.
bool update_centres(const Points& p, const std::vector<std::size_t>& group, std::vector<Vector>& centres) {
    std::vector<Vector> sums(centres.size());
    std::vector<std::size_t> counts(centres.size(), 0);
    for (std::size_t c = 0; c < centres.size(); ++c) sums[c].assign(centres[c].size(), 0.0);
    for (std::size_t i = 0; i < p.size(); ++i) {
        Vector& sum = sums[group[i]];
        const VecView x = p.values[i];
        const std::size_t m = std::min(sum.size(), x.size());
        for (std::size_t j = 0; j < m; ++j) sum[j] += x[j];
        ++counts[group[i]];
    }
    bool settled = true;
    for (std::size_t c = 0; c < centres.size(); ++c) {
        if (counts[c] == 0) continue;
        Vector& mean = sums[c];
        const double inv = 1.0 / static_cast<double>(counts[c]);
        for (double& v : mean) v *= inv;
        const double len = norm(mean);
        if (!(len > kDefaultEps)) continue;
        for (double& v : mean) v /= len;
        for (std::size_t j = 0; j < mean.size(); ++j)
            if (!(std::fabs(mean[j] - centres[c][j]) < 1e-6)) settled = false;
        centres[c] = std::move(mean);
    }
    return settled;
}

// The largest value, NaN values ignored (NaN only when every value is NaN).
double largest_of(double best, double v) { return std::isnan(best) || v > best ? v : best; }

// One new unit for a group of two or more.
UnitPtr merge_group(const std::vector<const UnitPtr*>& members) {
    const MemoryUnit& first = (*members[0])->unit;
    Vector mean(first.embedding.size(), 0.0);
    std::string text;
    double timestamp = std::numeric_limits<double>::quiet_NaN();
    double importance = std::numeric_limits<double>::quiet_NaN();
    std::uint64_t access = 0;
    for (std::size_t m = 0; m < members.size(); ++m) {
        const MemoryUnit& u = (*members[m])->unit;
        const std::size_t len = std::min(mean.size(), u.embedding.size());
        for (std::size_t j = 0; j < len; ++j) mean[j] += u.embedding[j];
        if (m > 0) text += " | ";
        text += u.text;
        timestamp = largest_of(timestamp, u.timestamp);
        importance = largest_of(importance, u.importance);
        const std::uint64_t sum = access + u.access_count;
        access = sum < access ? std::numeric_limits<std::uint64_t>::max() : sum;
    }
    const double inv = 1.0 / static_cast<double>(members.size());
    for (double& v : mean) v *= inv;
    const double len = norm(mean);
    if (len > kDefaultEps)
        for (double& v : mean) v /= len;
    return make_unit_cell(new_memory_unit({
        .embedding = std::move(mean),
        .text = std::move(text),
        .timestamp = timestamp,
        .importance = importance,
        .access_count = access,
    }));
}

}  // namespace

void consolidate_long_term(MultiResolutionMemory& memory) {
    const std::vector<UnitPtr>& tier = memory.long_term;
    Points points;
    std::vector<std::size_t> left_out;
    for (std::size_t pos = 0; pos < tier.size(); ++pos) {
        const Embedding& e = tier[pos]->unit.embedding;
        if (!std::isfinite(e.norm())) {
            left_out.push_back(pos);
            continue;
        }
        points.positions.push_back(pos);
        points.values.push_back(e);
        points.norms.push_back(e.norm());
    }
    const std::size_t n = points.size();
    if (n < 2) return;

    std::size_t k = n / 3;
    if (k < 3) k = 2;
    k = std::min(k, n);

    std::vector<Vector> centres = Seeder(points).seed(k);

    // Lloyd iterations; the groups are those of the last assignment. With no
    // iteration allowed, the points go to their nearest seed once.
    std::vector<std::size_t> group;
    const std::uint64_t rounds = memory.kmeans_max_iter == 0 ? 1 : memory.kmeans_max_iter;
    for (std::uint64_t it = 0; it < rounds; ++it) {
        assign(points, centres, group);
        if (memory.kmeans_max_iter == 0) break;
        if (update_centres(points, group, centres)) break;
    }

    // Merge group by group in centre order, members in long-tier order.
    std::vector<std::vector<const UnitPtr*>> groups(centres.size());
    for (std::size_t i = 0; i < n; ++i) groups[group[i]].push_back(&tier[points.positions[i]]);
    std::vector<UnitPtr> fresh;
    std::vector<MemoryMutation> merges;
    fresh.reserve(centres.size() + left_out.size());
    for (const auto& members : groups) {
        if (members.empty()) continue;
        if (members.size() == 1) {
            fresh.push_back(*members[0]);
            continue;
        }
        UnitPtr merged = merge_group(members);
        MemoryMutation entry{merged->unit.id, MutationKind::Merged, {}};
        entry.sources.reserve(members.size());
        for (const UnitPtr* m : members) entry.sources.push_back((*m)->unit.id);
        merges.push_back(std::move(entry));
        fresh.push_back(std::move(merged));
    }
    for (std::size_t pos : left_out) fresh.push_back(tier[pos]);

    std::unordered_set<std::string_view> kept_ids;
    kept_ids.reserve(fresh.size());
    for (const UnitPtr& cell : fresh) kept_ids.insert(cell->unit.id);
    memory.mutation_log.reserve(memory.mutation_log.size() + merges.size());

    keep_tier(memory, memory.long_term);

    // Commit: nothing below allocates until the index rebuild.
    std::vector<UnitPtr> old = std::exchange(memory.long_term, std::move(fresh));
    if (memory.keeps_mutation_log)
        for (MemoryMutation& entry : merges) memory.mutation_log.push_back(std::move(entry));
    for (const UnitPtr& cell : old) {
        const std::string& id = cell->unit.id;
        if (kept_ids.contains(id)) continue;
        if (!unit_in_any_tier(memory, id)) remove_from_clusters(memory, id);
    }
    // Marked first, so that a rebuild that runs out of memory is redone by the next
    // retrieval.
    memory.cluster_index_dirty = true;
    rebuild_cluster_index(memory);
}


}  // namespace ombrix
