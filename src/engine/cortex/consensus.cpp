/*
 * Runs weighted votes on proposals held in shared cells. For each new proposal the engine hands
 * out a clock-based id and snapshots the registered weights into a cached electorate. Votes are
 * recorded through the proposal cell's change call, and each recorded vote recomputes the outcome
 * over the ballots in id order. Once the proposal's level is reached, the proposal moves to the
 * bounded history as accepted. Rejection happens only in check_expired_proposals, which sweeps
 * proposals past their deadline. The functions on ProposalRecord also serve free-standing
 * proposals that no engine tracks.
 */
#include "engine/cortex/consensus.hpp"

#include "engine/common/clock.hpp"
#include "engine/common/error.hpp"
#include "engine/common/numeric.hpp"
#include "engine/common/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace ombrix {

namespace {

// Indexed by the enum's value, so this order must match ConsensusLevel's: parsing and naming both
// cast between index and enumerator.
constexpr std::array<const char*, 5> kLevelNames = {
    "simple_majority", "qualified_majority", "unanimous", "weighted_vote", "adaptive_threshold",
};

// Indexed by ProposalStatus's value, in the same order as the enum.
constexpr std::array<const char*, 3> kStatusNames = {"pending", "accepted", "rejected"};

constexpr double kFreeProposalTimeout = 300.0;

// Whether every instance of the electorate has a yes vote.
bool electorate_all_yes(const ProposalRecord& proposal) {
    // Without an electorate (a free-standing proposal) this test passes, so unanimity then rests
    // only on there being no "no" vote.
    if (!proposal.electorate) return true;
    for (const std::string& id : proposal.electorate->ids) {
        const auto ballot = proposal.ballots.find(id);
        // An instance that cast no vote fails the test just as a "no" vote does.
        if (ballot == proposal.ballots.end() || !ballot->second.yes) return false;
    }
    return true;
}

// Whether the votes reach the proposal's level. A NaN ratio fails every comparison,
// so it passes no weighted level. Unanimity counts voters, not weights: the ratio is
// still reported, but a local instance whose weight lies outside the total would
// carry it past 1.0. Called with at least one ballot, so with no "no" at least one
// yes was cast.
bool level_reached(const ProposalRecord& proposal, double ratio, bool any_no) {
    switch (proposal.level) {
        case ConsensusLevel::SimpleMajority: return ratio > 0.5;
        // A yes weight of 2 out of a total of 3 gives a ratio of about 0.667. That is a simple
        // majority, but below 0.67, so a qualified majority is not reached.
        case ConsensusLevel::QualifiedMajority: return ratio >= 0.67;
        case ConsensusLevel::Unanimous: return !any_no && electorate_all_yes(proposal);
        case ConsensusLevel::WeightedVote:
        case ConsensusLevel::AdaptiveThreshold: return ratio >= 0.6;
    }
    return false;
}

// The microsecond count of the engine's next id: the clock's, or one more than the
// last one when the clock has not moved past it, so ids never repeat in an engine.
std::uint64_t next_id_micros(ConsensusEngine& engine) {
    std::uint64_t micros = now_microseconds();
    // Two ids in the same microsecond, or a clock that stepped back, get last + 1, so the ids keep
    // rising strictly.
    if (micros <= engine.last_id_micros) micros = engine.last_id_micros + 1;
    engine.last_id_micros = micros;
    return micros;
}

// Built from the current weights on first use and cached until register_instance clears it, so
// proposals made between registrations share one object. The ids come in the map's ascending
// order, and the total is summed in that same order. With nothing registered the ids are empty and
// the total is the default weight 1.0.
std::shared_ptr<const Electorate> current_electorate(ConsensusEngine& engine) {
    if (!engine.electorate) {
        auto electorate = std::make_shared<Electorate>();
        if (engine.weights.empty()) {
            electorate->total_weight = ConsensusEngine::kDefaultWeight;
        } else {
            electorate->ids.reserve(engine.weights.size());
            for (const auto& [id, weight] : engine.weights) {
                electorate->ids.push_back(id);
                electorate->total_weight += weight;
            }
        }
        engine.electorate = std::move(electorate);
    }
    return engine.electorate;
}

// Moves an active proposal to the history with its final status.
void finish(ConsensusEngine& engine, std::string_view proposal_id, ProposalStatus status) {
    const auto active = engine.proposals.find(proposal_id);
    // An id that is no longer active is ignored, so finishing the same proposal twice has no
    // further effect.
    if (active == engine.proposals.end()) return;
    ProposalPtr proposal = active->second;
    engine.history.push_back(proposal);  // the one step that can fail, taken first
    // Keeps at most kHistoryLimit entries by dropping the oldest one.
    if (engine.history.size() > ConsensusEngine::kHistoryLimit) engine.history.pop_front();
    engine.proposals.erase(active);
    // The status is written through the cell, so every object viewing the record sees it; this
    // happens only after the engine's tables have been updated.
    proposal->change([&](ProposalRecord& p) { p.status = status; });
    saturating_increment(status == ProposalStatus::Accepted ? engine.accepted_proposals : engine.rejected_proposals);
}

}  // namespace

ConsensusLevel parse_consensus_level(std::string_view name) {
    if (const auto i = name_index(kLevelNames, name)) return static_cast<ConsensusLevel>(*i);
    throw Failure::value("unknown ConsensusLevel: " + escape(name));
}

// The level must be a valid enumerator, because the array is indexed directly.
const char* consensus_level_name(ConsensusLevel level) { return kLevelNames[static_cast<std::size_t>(level)]; }

const char* proposal_status_name(ProposalStatus status) { return kStatusNames[static_cast<std::size_t>(status)]; }

ProposalRecord new_free_proposal(std::string proposal_id, std::string proposer_instance, std::string proposal_type,
                                 Vector proposed_state, std::string rationale, ConsensusLevel level,
                                 double voting_deadline) {
    ProposalRecord p;
    p.proposal_id = std::move(proposal_id);
    p.proposer_instance = std::move(proposer_instance);
    p.proposal_type = std::move(proposal_type);
    p.proposed_state = std::move(proposed_state);
    p.rationale = std::move(rationale);
    p.level = level;
    p.creation_time = now_seconds();
    // Only exactly 0.0 selects the default deadline; any other value is kept, even one already
    // past.
    p.voting_deadline = voting_deadline == 0.0 ? p.creation_time + kFreeProposalTimeout : voting_deadline;
    return p;
}

void add_vote(ProposalRecord& proposal, std::string_view instance_id, double weight, bool yes) {
    // A revote keeps its first `order`, so votes_in_order still lists it where it first voted.
    const auto present = proposal.ballots.find(instance_id);
    if (present != proposal.ballots.end()) {
        present->second.weight = weight;
        present->second.yes = yes;
        return;
    }
    proposal.ballots.emplace(std::string(instance_id), ProposalRecord::Ballot{weight, yes, proposal.next_order});
    ++proposal.next_order;
}

ConsensusOutcome calculate_consensus(const ProposalRecord& proposal) {
    // With no ballots the outcome is not reached and the ratio is 0.
    if (proposal.ballots.empty()) return {};
    double yes = 0.0;
    double all = 0.0;
    bool any_no = false;
    for (const auto& [id, ballot] : proposal.ballots) {
        all += ballot.weight;
        if (ballot.yes)
            yes += ballot.weight;
        else
            any_no = true;
    }
    // Engine proposals carry the registered total, so absent voters count against the ratio; a
    // free-standing proposal divides by the weight of the votes cast. For example, with registered
    // weights 1 and 2 and only the weight-2 instance voting yes, the ratio is 2/3.
    const double denominator = proposal.total_weight > 0.0 ? proposal.total_weight : all;
    ConsensusOutcome out;
    out.ratio = denominator > 0.0 ? yes / denominator : 0.0;
    out.reached = level_reached(proposal, out.ratio, any_no);
    return out;
}

std::vector<ProposalVote> votes_in_order(const ProposalRecord& proposal) {
    std::vector<std::pair<std::uint64_t, ProposalVote>> ordered;
    ordered.reserve(proposal.ballots.size());
    for (const auto& [id, ballot] : proposal.ballots) ordered.push_back({ballot.order, {id, ballot.weight, ballot.yes}});
    // Each ballot's order is distinct, so the sort needs no stability.
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ProposalVote> out;
    out.reserve(ordered.size());
    for (auto& entry : ordered) out.push_back(std::move(entry.second));
    return out;
}

std::string clock_id(std::string_view prefix, std::uint64_t micros) {
    static constexpr char kHex[] = "0123456789abcdef";
    // The multiplier is odd, so the product is a one-to-one map mod 2^64 and distinct micros give
    // distinct ids.
    const std::uint64_t value = micros * 0x9E3779B97F4A7C15ULL;  // wraps: mod 2^64
    std::string out(prefix);
    // Emits sixteen digits, most significant nibble first, keeping leading zeros.
    for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
    return out;
}

ConsensusEngine new_consensus_engine(std::string local_instance_id, std::string network_id) {
    ConsensusEngine engine;
    engine.local_instance_id = std::move(local_instance_id);
    engine.network_id = std::move(network_id);
    // Seeds the id counter from the clock, so the micros of every proposal id exceed those of the
    // consensus id.
    engine.last_id_micros = now_microseconds();
    engine.consensus_id = clock_id("consensus_", engine.last_id_micros);
    return engine;
}

void register_instance(ConsensusEngine& engine, std::string instance_id, double weight) {
    // Overwrites any earlier weight. Clearing the cached electorate makes the next proposal
    // rebuild it, while existing proposals keep the electorate they were made with.
    engine.weights.insert_or_assign(std::move(instance_id), weight);
    engine.electorate.reset();
}

void create_proposal(ConsensusEngine& engine, const ProposalPtr& proposal, double voting_timeout) {
    // The id and the electorate are obtained before the record is changed.
    std::string id = clock_id("proposal_", next_id_micros(engine));
    const double now = now_seconds();
    std::shared_ptr<const Electorate> electorate = current_electorate(engine);
    proposal->change([&](ProposalRecord& p) {
        p.proposal_id = id;
        p.proposer_instance = engine.local_instance_id;
        // The deadline is an absolute time on the now_seconds clock: a timeout of 60 at now = 1000
        // gives 1060.
        p.voting_deadline = voting_timeout + now;
        p.creation_time = now;
        p.total_weight = electorate->total_weight;
        // Without registered instances the electorate is empty: the total stands for
        // the local instance's default weight.
        p.electorate = std::move(electorate);
    });
    // Counted only after the insert, so a failed insert leaves total_proposals unchanged.
    engine.proposals.insert_or_assign(std::move(id), proposal);
    saturating_increment(engine.total_proposals);
}

bool vote_on_proposal(ConsensusEngine& engine, std::string_view proposal_id, bool yes,
                      const std::string* voting_instance) {
    // Checked before anything else. The local instance needs no registration and falls back to
    // kDefaultWeight below.
    if (voting_instance && !engine.weights.contains(*voting_instance))
        throw Failure::value("voting_instance " + escape(*voting_instance) +
                             " is not registered with the consensus engine; call "
                             "ConsensusEngine.register_instance(instance_id=\u2026, weight=\u2026) first, or omit "
                             "voting_instance to vote with the local instance's weight");
    const double now = now_seconds();
    const std::string& voter = voting_instance ? *voting_instance : engine.local_instance_id;
    const auto registered = engine.weights.find(voter);
    const double weight = registered != engine.weights.end() ? registered->second : ConsensusEngine::kDefaultWeight;

    const auto active = engine.proposals.find(proposal_id);
    // An unknown, already finished or swept proposal returns false and changes nothing.
    if (active == engine.proposals.end()) return false;
    ConsensusOutcome outcome;
    const bool recorded = active->second->change([&](ProposalRecord& p) {
        // A vote exactly at the deadline still counts; a later vote is refused, and the proposal
        // stays active until the sweep.
        if (now > p.voting_deadline) return false;
        add_vote(p, voter, weight, yes);
        // The outcome is computed inside the change and acted on after it returns, so finish can
        // take the record's lock again to set the status.
        outcome = calculate_consensus(p);
        return true;
    });
    // A vote never rejects: only the sweep does.
    if (recorded && outcome.reached) finish(engine, proposal_id, ProposalStatus::Accepted);
    return recorded;
}

void check_expired_proposals(ConsensusEngine& engine) {
    const double now = now_seconds();
    // Ids are collected first because finish erases entries from `proposals`, which would
    // invalidate the loop's iterator.
    std::vector<std::string> expired;
    // Uses the same strict now > deadline test as vote_on_proposal.
    for (const auto& [id, proposal] : engine.proposals)
        if (proposal->read([&](const ProposalRecord& p) { return now > p.voting_deadline; })) expired.push_back(id);
    for (const std::string& id : expired) {
        // Each expired proposal counts as rejected, inside finish, and as expired, here.
        finish(engine, id, ProposalStatus::Rejected);
        saturating_increment(engine.expired_proposals);
    }
}

ConsensusStatistics consensus_statistics(const ConsensusEngine& engine) {
    // A snapshot of the ids, the sizes of the three tables, and the four counters.
    return {
        .consensus_id = engine.consensus_id,
        .local_instance_id = engine.local_instance_id,
        .network_id = engine.network_id,
        .known_instances = engine.weights.size(),
        .active_proposals = engine.proposals.size(),
        .proposal_history = engine.history.size(),
        .total_proposals = engine.total_proposals,
        .accepted_proposals = engine.accepted_proposals,
        .rejected_proposals = engine.rejected_proposals,
        .expired_proposals = engine.expired_proposals,
    };
}

}  // namespace ombrix
