// ConsensusEngine and ConsensusProposal.
//
// Every method converts its arguments first, then holds the engine's lock (and,
// inside it, a proposal's) for the native work only; dicts, tuples and proposal
// objects are built with no lock held. A proposal made by the engine is wrapped
// before the engine takes it in, so a failure to build the Python object leaves the
// engine as it was.
#include "bindings/classes.hpp"
#include "engine/common/clock.hpp"
#include "engine/cortex/consensus.hpp"

#include <optional>
#include <utility>

namespace ombrix::bind {
namespace {

// Used when the caller omits consensus_level, both for standalone proposals and for those created
// through the engine; it goes through parse_consensus_level like any name the caller passes.
constexpr const char* kDefaultLevel = "simple_majority";

// ---- ConsensusProposal ----------------------------------------------------------

using ProposalSelf = py::Object<py::Shared<ProposalRecord>>;

// The consensus_level default is shown as "..." and is really kDefaultLevel; voting_deadline
// defaults to 0.0.
constexpr const char* kProposalSignature =
    "ConsensusProposal(proposal_id, proposer_instance, proposal_type, proposed_state, rationale, "
    "consensus_level=..., voting_deadline=0.0)";

// Every argument is converted, in signature order, before the level is parsed.
py::Shared<ProposalRecord> make_proposal(const py::Args& a) {
    // Positions follow kProposalSignature, so changing either one means changing the other.
    enum : std::size_t {
        kProposalId,
        kProposerInstance,
        kProposalType,
        kProposedState,
        kRationale,
        kConsensusLevel,
        kVotingDeadline,
    };
    std::string proposal_id = a.get<std::string>(kProposalId);
    std::string proposer_instance = a.get<std::string>(kProposerInstance);
    std::string proposal_type = a.get<std::string>(kProposalType);
    Vector proposed_state = a.get<Vector>(kProposedState);
    std::string rationale = a.get<std::string>(kRationale);
    const std::string level_name = a.get_or<std::string>(kConsensusLevel, kDefaultLevel);
    const double voting_deadline = a.get_or<double>(kVotingDeadline, 0.0);
    // The level is parsed only after every conversion has run, so a bad voting_deadline type is
    // reported before an unknown level name.
    const ConsensusLevel level = parse_consensus_level(level_name);
    // new_free_proposal builds the record, and make_cell puts it in a shared cell; the Python
    // object holds only the Shared handle to that cell.
    return {make_cell<ProposalRecord>(new_free_proposal(std::move(proposal_id), std::move(proposer_instance),
                                                        std::move(proposal_type), std::move(proposed_state),
                                                        std::move(rationale), level, voting_deadline))};
}

// The lambda returns a copy of the member, so to_python runs after read has returned, with the
// proposal's lock no longer held.
template <auto Member>
py::Ref proposal_field(ProposalSelf& self) {
    return py::to_python(self.value->read([](const ProposalRecord& p) { return p.*Member; }));
}

// Only the status value is copied under the lock; its name is looked up and turned into text
// outside it.
py::Ref get_status(ProposalSelf& self) {
    return py::text(proposal_status_name(self.value->read([](const ProposalRecord& p) { return p.status; })));
}

py::Ref get_level(ProposalSelf& self) {
    return py::text(consensus_level_name(self.value->read([](const ProposalRecord& p) { return p.level; })));
}

// The vote list is copied out under the proposal's read access, so the dict builders loop over a
// snapshot with no lock held.
std::vector<ProposalVote> votes_of(ProposalSelf& self) { return self.value->read(&votes_in_order); }

py::Ref get_votes(ProposalSelf& self) {
    py::Dict d;
    for (const ProposalVote& v : votes_of(self)) d.set(std::string_view(v.instance_id), py::bool_(v.yes));
    return d.take();
}

// The snapshot here is separate from the one in get_votes, so reading votes and then vote_weights
// can show different vote sets if a vote lands in between.
py::Ref get_vote_weights(ProposalSelf& self) {
    py::Dict d;
    for (const ProposalVote& v : votes_of(self)) d.set(std::string_view(v.instance_id), py::float_(v.weight));
    return d.take();
}

// The Python order is instance_id, vote, weight, but the native add_vote takes weight before vote;
// the weight defaults to 1.0.
py::Ref proposal_add_vote(ProposalSelf& self, const py::Args& a) {
    enum : std::size_t { kInstanceId, kVote, kWeight };
    const std::string instance_id = a.get<std::string>(kInstanceId);
    const bool vote = a.get<bool>(kVote);
    const double weight = a.get_or<double>(kWeight, 1.0);
    self.value->change([&](ProposalRecord& p) { add_vote(p, instance_id, weight, vote); });
    return py::none();
}

// The result is a 2-tuple of the reached flag and the ratio, read together under one lock.
py::Ref proposal_calculate_consensus(ProposalSelf& self, const py::Args&) {
    const ConsensusOutcome outcome = self.value->read(&calculate_consensus);
    return py::tuple({py::bool_(outcome.reached).get(), py::float_(outcome.ratio).get()});
}

// The clock is read before the lock is taken, so the expiry test compares against the time of the
// call, not the time after any wait for the lock.
py::Ref proposal_is_expired(ProposalSelf& self, const py::Args&) {
    const double now = now_seconds();
    return py::bool_(self.value->read([&](const ProposalRecord& p) { return proposal_expired(p, now); }));
}

py::ClassSpec describe_proposal() {
    return {
        .name = "ConsensusProposal",
        .signature = kProposalSignature,
        .tp_new = py::constructor<py::Shared<ProposalRecord>, &make_proposal>(kProposalSignature),
        .methods =
            {
                py::method<&proposal_add_vote>("add_vote($self, instance_id, vote, weight=1.0)"),
                py::method<&proposal_calculate_consensus>("calculate_consensus($self)"),
                py::method<&proposal_is_expired>("is_expired($self)"),
            },
        .properties =
            {
                py::property<&proposal_field<&ProposalRecord::proposal_id>>("proposal_id"),
                py::property<&proposal_field<&ProposalRecord::proposer_instance>>("proposer_instance"),
                py::property<&proposal_field<&ProposalRecord::proposal_type>>("proposal_type"),
                py::property<&proposal_field<&ProposalRecord::proposed_state>>("proposed_state"),
                py::property<&proposal_field<&ProposalRecord::rationale>>("rationale"),
                py::property<&get_status>("status"),
                py::property<&get_level>("consensus_level"),
                py::property<&proposal_field<&ProposalRecord::voting_deadline>>("voting_deadline"),
                py::property<&proposal_field<&ProposalRecord::creation_time>>("creation_time"),
                py::property<&get_votes>("votes"),
                py::property<&get_vote_weights>("vote_weights"),
            },
    };
}

// ---- ConsensusEngine ------------------------------------------------------------

using EngineSelf = py::Object<Locked<ConsensusEngine>>;

constexpr const char* kEngineSignature = "ConsensusEngine(local_instance_id, network_id)";

enum : std::size_t { kLocalInstanceId, kNetworkId };

// Both ids are converted and moved into the new engine; the returned Locked wrapper holds the
// engine's lock for every method below.
Locked<ConsensusEngine> make_engine(const py::Args& a) {
    std::string local_instance_id = a.get<std::string>(kLocalInstanceId);
    std::string network_id = a.get<std::string>(kNetworkId);
    return Locked<ConsensusEngine>(new_consensus_engine(std::move(local_instance_id), std::move(network_id)));
}

// A copy of the string member is taken under the lock, and the Python text is built from that copy
// afterwards.
template <auto Member>
py::Ref engine_text(EngineSelf& self) {
    return py::text(self.value.read([](const ConsensusEngine& e) { return e.*Member; }));
}

// The instance id is moved into register_instance inside the lock; the weight defaults to 1.0.
py::Ref engine_register_instance(EngineSelf& self, const py::Args& a) {
    enum : std::size_t { kInstanceId, kWeight };
    std::string instance_id = a.get<std::string>(kInstanceId);
    const double weight = a.get_or<double>(kWeight, 1.0);
    self.value.change([&](ConsensusEngine& e) { register_instance(e, std::move(instance_id), weight); });
    return py::none();
}

// Only the type, state, rationale and level are set here; the other record fields keep their
// default-constructed values until create_proposal runs. The timeout, 300.0 by default, goes to
// create_proposal rather than into the record.
py::Ref engine_create_proposal(EngineSelf& self, const py::Args& a) {
    enum : std::size_t { kProposalType, kProposedState, kRationale, kConsensusLevel, kVotingTimeout };
    ProposalRecord record;
    record.proposal_type = a.get<std::string>(kProposalType);
    record.proposed_state = a.get<Vector>(kProposedState);
    record.rationale = a.get<std::string>(kRationale);
    const std::string level_name = a.get_or<std::string>(kConsensusLevel, kDefaultLevel);
    const double voting_timeout = a.get_or<double>(kVotingTimeout, 300.0);
    record.level = parse_consensus_level(level_name);
    // The returned Python object and the engine both hold this one cell, passed to
    // create_proposal, so the engine's later changes to the proposal are visible through that
    // object.
    ProposalPtr cell = make_cell<ProposalRecord>(std::move(record));
    py::Ref proposal = py::wrap(py::Shared<ProposalRecord>{cell});
    self.value.change([&](ConsensusEngine& e) { create_proposal(e, cell, voting_timeout); });
    return proposal;
}

py::Ref engine_vote_on_proposal(EngineSelf& self, const py::Args& a) {
    enum : std::size_t { kProposalId, kVote, kVotingInstance };
    const std::string proposal_id = a.get<std::string>(kProposalId);
    const bool vote = a.get<bool>(kVote);
    // When voting_instance is absent, vote_on_proposal receives a null pointer. When present, the
    // pointer refers into this optional, which outlives the change call.
    std::optional<std::string> voting_instance;
    if (a.has(kVotingInstance)) voting_instance = a.get<std::string>(kVotingInstance);
    // change returns the lambda's result, so the boolean from vote_on_proposal reaches Python as
    // is.
    const bool recorded = self.value.change([&](ConsensusEngine& e) {
        return vote_on_proposal(e, proposal_id, vote, voting_instance ? &*voting_instance : nullptr);
    });
    return py::bool_(recorded);
}

py::Ref engine_check_expired_proposals(EngineSelf& self, const py::Args&) {
    self.value.change([](ConsensusEngine& e) { check_expired_proposals(e); });
    return py::none();
}

// The statistics are copied out under a read lock, and both dicts are built afterwards with no
// lock held.
py::Ref engine_get_statistics(EngineSelf& self, const py::Args&) {
    const ConsensusStatistics s = self.value.read(&consensus_statistics);
    py::Dict counters;
    counters.set("total_proposals", py::int_(s.total_proposals))
        .set("accepted_proposals", py::int_(s.accepted_proposals))
        .set("rejected_proposals", py::int_(s.rejected_proposals))
        .set("expired_proposals", py::int_(s.expired_proposals));
    // Some keys differ from the field names: local_instance comes from local_instance_id, and the
    // four counters sit in a nested dict under statistics.
    return py::Dict()
        .set("consensus_id", py::text(s.consensus_id))
        .set("local_instance", py::text(s.local_instance_id))
        .set("network_id", py::text(s.network_id))
        .set("known_instances", py::int_(s.known_instances))
        .set("active_proposals", py::int_(s.active_proposals))
        .set("proposal_history", py::int_(s.proposal_history))
        .set("statistics", counters.take())
        .take();
}

py::ClassSpec describe_engine() {
    return {
        .name = "ConsensusEngine",
        .signature = kEngineSignature,
        .tp_new = py::constructor<Locked<ConsensusEngine>, &make_engine>(kEngineSignature),
        .methods =
            {
                py::method<&engine_register_instance>("register_instance($self, instance_id, weight=1.0)"),
                py::method<&engine_create_proposal>(
                    "create_proposal($self, proposal_type, proposed_state, rationale, consensus_level=..., "
                    "voting_timeout=300.0)"),
                py::method<&engine_vote_on_proposal>("vote_on_proposal($self, proposal_id, vote, voting_instance=None)"),
                py::method<&engine_check_expired_proposals>("check_expired_proposals($self)"),
                py::method<&engine_get_statistics>("get_statistics($self)"),
            },
        .properties =
            {
                py::property<&engine_text<&ConsensusEngine::local_instance_id>>("local_instance_id"),
                py::property<&engine_text<&ConsensusEngine::network_id>>("network_id"),
                py::property<&engine_text<&ConsensusEngine::consensus_id>>("consensus_id"),
            },
    };
}

}  // namespace
}  // namespace ombrix::bind

// Like the config type, the proposal type is cached in a function-local static and built from
// describe_proposal.
template <>
PyTypeObject* py::type_object<py::Shared<ombrix::ProposalRecord>>() {
    static PyTypeObject* type = nullptr;
    return py::make_type_once<py::Shared<ombrix::ProposalRecord>>(type, &ombrix::bind::describe_proposal);
}

// The engine type is cached the same way and built from describe_engine.
template <>
PyTypeObject* py::type_object<ombrix::Locked<ombrix::ConsensusEngine>>() {
    static PyTypeObject* type = nullptr;
    return py::make_type_once<ombrix::Locked<ombrix::ConsensusEngine>>(type, &ombrix::bind::describe_engine);
}
