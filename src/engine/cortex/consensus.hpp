// Weighted-vote consensus over proposed state vectors.
//
// A consensus engine keeps the instances registered to vote (each with a weight),
// the active proposals, the latest 1000 finished ones and four counters. A proposal
// passes when the weighted share of yes votes reaches its level's threshold; one
// whose deadline has passed is rejected by the next sweep. Votes are not
// authenticated: any caller may vote under any registered instance id.
//
// Sharing and locks: a proposal's record lives in a cell (engine/common/cell.hpp)
// shared by the engine's tables and every ConsensusProposal object that views it, so
// a vote through either shows in both. The cell holds the record behind its own lock
// and the borrow flag of its Python object; the engine is a Locked record too. The
// engine takes a proposal's lock only while holding its own, never the other way
// round; a proposal on its own takes only its lock.
#pragma once

#include "engine/common/cell.hpp"
#include "engine/common/lock.hpp"
#include "engine/common/vector.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrix {

enum class ConsensusLevel : std::uint8_t {
    SimpleMajority,     // ratio > 0.5
    QualifiedMajority,  // ratio >= 0.67
    Unanimous,          // no vote is no and every instance of the electorate voted yes
    WeightedVote,       // ratio >= 0.6
    AdaptiveThreshold,  // ratio >= 0.6
};

// Exact, case-sensitive names; anything else: Failure::value "unknown ConsensusLevel: {}"
// with the name escaped.
ConsensusLevel parse_consensus_level(std::string_view name);
const char* consensus_level_name(ConsensusLevel level);

enum class ProposalStatus : std::uint8_t { Pending, Accepted, Rejected };
const char* proposal_status_name(ProposalStatus status);

// The instances whose registered weights made a proposal's total weight: their ids
// in ascending byte order. Shared by the proposals made while the registry did not
// change.
struct Electorate {
    std::vector<std::string> ids;
    // The weights added in the order of `ids`; the default weight 1.0 when nothing
    // is registered (the local instance's vote then counts against it).
    double total_weight = 0.0;
};

struct ProposalVote {
    std::string instance_id;
    double weight = 0.0;
    bool yes = false;
};

struct ProposalRecord {
    static constexpr const char* kLockName = "ConsensusProposal";

    // One vote per instance, found by id; `order` is the place of its first vote.
    struct Ballot {
        double weight;
        bool yes;
        std::uint64_t order;
    };

    std::string proposal_id;
    std::string proposer_instance;
    std::string proposal_type;  // free-form, never interpreted
    Vector proposed_state;
    std::string rationale;
    std::map<std::string, Ballot, std::less<>> ballots;
    std::uint64_t next_order = 0;
    ProposalStatus status = ProposalStatus::Pending;
    double voting_deadline = 0.0;
    double creation_time = 0.0;
    // The sum of the registered weights when an engine made the proposal, 0.0 for a
    // free-standing one; the ratio's denominator when positive.
    double total_weight = 0.0;
    std::shared_ptr<const Electorate> electorate;  // null for a free-standing proposal
    ConsensusLevel level = ConsensusLevel::SimpleMajority;
};

using ProposalPtr = CellPtr<ProposalRecord>;

// A free-standing proposal: in no engine's table, so only add_vote reaches it and
// nothing finishes it. A deadline of exactly 0.0 means now + 300 s.
ProposalRecord new_free_proposal(std::string proposal_id, std::string proposer_instance, std::string proposal_type,
                                 Vector proposed_state, std::string rationale, ConsensusLevel level,
                                 double voting_deadline);

// Replaces the weight and vote of `instance_id`'s earlier vote in place, or appends
// a new vote. Checks neither deadline nor status.
void add_vote(ProposalRecord& proposal, std::string_view instance_id, double weight, bool yes);

struct ConsensusOutcome {
    bool reached = false;
    double ratio = 0.0;
};

// The weighted share of yes votes against the total weight (or, when that is not
// positive, against the sum of all vote weights), both sums taken in ascending
// order of instance id so that the order of the votes does not matter. A unanimous
// proposal is reached by its votes alone, whatever the ratio: at least one vote, no
// vote "no", and a yes from every instance of its electorate (a free-standing
// proposal has none).
ConsensusOutcome calculate_consensus(const ProposalRecord& proposal);

// Whether the deadline lies before `now`.
inline bool proposal_expired(const ProposalRecord& proposal, double now) { return proposal.voting_deadline < now; }

// The votes in first-vote order.
std::vector<ProposalVote> votes_in_order(const ProposalRecord& proposal);

struct ConsensusEngine {
    static constexpr const char* kLockName = "ConsensusEngine";
    static constexpr std::size_t kHistoryLimit = 1000;
    static constexpr double kDefaultWeight = 1.0;

    std::string local_instance_id;
    std::string network_id;
    std::string consensus_id;
    std::deque<ProposalPtr> history;  // finished proposals, oldest first
    std::map<std::string, ProposalPtr, std::less<>> proposals;
    std::map<std::string, double, std::less<>> weights;  // the known instances
    std::shared_ptr<const Electorate> electorate;       // of `weights`; null once they change
    std::uint64_t last_id_micros = 0;
    std::uint64_t total_proposals = 0;
    std::uint64_t accepted_proposals = 0;
    std::uint64_t rejected_proposals = 0;
    std::uint64_t expired_proposals = 0;
};

// A new engine with its consensus id made from the clock.
ConsensusEngine new_consensus_engine(std::string local_instance_id, std::string network_id);

// "{prefix}" + 16 lower-case hex digits of (micros * 0x9E3779B97F4A7C15) mod 2^64.
std::string clock_id(std::string_view prefix, std::uint64_t micros);

void register_instance(ConsensusEngine& engine, std::string instance_id, double weight);

// Makes `proposal` active: fills the engine's fields of its record (id, proposer,
// deadline, creation time, total weight; the caller has filled the type, state,
// rationale and level), puts it in the active table and counts it. An allocation
// failure leaves the table and the counters as they were.
void create_proposal(ConsensusEngine& engine, const ProposalPtr& proposal, double voting_timeout);

// Throws Failure::value when `voting_instance` is given but has no registered weight.
// Returns whether the vote was recorded.
bool vote_on_proposal(ConsensusEngine& engine, std::string_view proposal_id, bool yes,
                      const std::string* voting_instance);

void check_expired_proposals(ConsensusEngine& engine);

struct ConsensusStatistics {
    std::string consensus_id;
    std::string local_instance_id;
    std::string network_id;
    std::uint64_t known_instances;
    std::uint64_t active_proposals;
    std::uint64_t proposal_history;
    std::uint64_t total_proposals;
    std::uint64_t accepted_proposals;
    std::uint64_t rejected_proposals;
    std::uint64_t expired_proposals;
};
ConsensusStatistics consensus_statistics(const ConsensusEngine& engine);

}  // namespace ombrix
