"""ConsensusEngine and ConsensusProposal: levels, votes, ids, sweeping and statistics."""
import math
import re
import time

import numpy as np
import pytest

from ombrix._core import ConsensusEngine, ConsensusProposal

LEVELS = ["simple_majority", "qualified_majority", "unanimous", "weighted_vote", "adaptive_threshold"]
GOLDEN = 0x9E3779B97F4A7C15
GOLDEN_INVERSE = pow(GOLDEN, -1, 2**64)
NOT_REGISTERED = (
    "voting_instance {} is not registered with the consensus engine; call "
    "ConsensusEngine.register_instance(instance_id=\u2026, weight=\u2026) first, or omit voting_instance to vote "
    "with the local instance's weight"
)


def micros_of(identifier, prefix):
    """The microsecond count an id was made from."""
    assert re.fullmatch(prefix + "[0-9a-f]{16}", identifier), identifier
    return int(identifier[len(prefix):], 16) * GOLDEN_INVERSE % 2**64


def stats(engine):
    s = engine.get_statistics()
    return s["active_proposals"], s["proposal_history"], s["statistics"]


@pytest.fixture
def engine():
    return ConsensusEngine("local", "net")


def test_signatures():
    assert ConsensusEngine.__text_signature__ == "(local_instance_id, network_id)"
    assert ConsensusProposal.__text_signature__ == (
        "(proposal_id, proposer_instance, proposal_type, proposed_state, rationale, consensus_level=..., "
        "voting_deadline=0.0)"
    )
    texts = {
        ConsensusEngine.register_instance: "($self, instance_id, weight=1.0)",
        ConsensusEngine.create_proposal: "($self, proposal_type, proposed_state, rationale, consensus_level=..., "
        "voting_timeout=300.0)",
        ConsensusEngine.vote_on_proposal: "($self, proposal_id, vote, voting_instance=None)",
        ConsensusEngine.check_expired_proposals: "($self)",
        ConsensusEngine.get_statistics: "($self)",
        ConsensusProposal.add_vote: "($self, instance_id, vote, weight=1.0)",
        ConsensusProposal.calculate_consensus: "($self)",
        ConsensusProposal.is_expired: "($self)",
    }
    for method, text in texts.items():
        assert method.__text_signature__ == text, method.__name__


# ---- proposals on their own ---------------------------------------------------------------


def test_free_proposal():
    before = time.time()
    p = ConsensusProposal("p", "a", "t", np.array([0.1, 0.2]), "r")
    assert (p.proposal_id, p.proposer_instance, p.proposal_type, p.rationale) == ("p", "a", "t", "r")
    assert p.status == "pending" and p.consensus_level == "simple_majority"
    assert before <= p.creation_time <= time.time() and p.voting_deadline == p.creation_time + 300.0
    state = p.proposed_state
    assert isinstance(state, np.ndarray) and list(state) == [0.1, 0.2]
    assert p.calculate_consensus() == (False, 0.0) and p.votes == {} and p.vote_weights == {}
    p.add_vote("x", True, 2.0)
    p.add_vote("y", False, 1.0)
    assert p.calculate_consensus() == (True, 2.0 / 3.0)
    assert p.status == "pending"
    for name in ["proposal_id", "status", "votes", "proposed_state", "voting_deadline"]:
        with pytest.raises(AttributeError):
            setattr(p, name, getattr(p, name))


def test_votes_replace_in_place_in_first_vote_order():
    p = ConsensusProposal("p", "a", "t", [], "r")
    p.add_vote("b", True, 1.0)
    p.add_vote("a", False)
    p.add_vote("b", False, 5.0)
    assert list(p.votes.items()) == [("b", False), ("a", False)]
    assert list(p.vote_weights.items()) == [("b", 5.0), ("a", 1.0)]
    assert p.calculate_consensus() == (False, 0.0)


def test_deadline_and_expiry():
    assert ConsensusProposal("p", "a", "t", [], "r", voting_deadline=12.5).voting_deadline == 12.5
    assert ConsensusProposal("p", "a", "t", [], "r", voting_deadline=1.0).is_expired()
    assert not ConsensusProposal("p", "a", "t", [], "r", voting_deadline=time.time() + 60).is_expired()
    assert not ConsensusProposal("p", "a", "t", [], "r", voting_deadline=math.nan).is_expired()
    assert not ConsensusProposal("p", "a", "t", [], "r").is_expired()


@pytest.mark.parametrize(
    "level, passing, failing",
    [
        ("simple_majority", 0.5000000000000001, 0.5),
        ("qualified_majority", 0.67, 0.66),
        ("weighted_vote", 0.6, 0.59),
        ("adaptive_threshold", 0.6, 0.59),
    ],
)
def test_level_thresholds(engine, level, passing, failing):
    # With nothing registered the total weight is 1.0, so the ratio is the yes weight.
    for weight, reached in [(passing, True), (failing, False), (math.nan, False)]:
        p = engine.create_proposal("t", [], "r", level)
        p.add_vote("x", True, weight)
        outcome = p.calculate_consensus()
        assert outcome[0] is reached and (outcome[1] == weight or math.isnan(weight))


@pytest.mark.parametrize("level", LEVELS)
def test_level_names(engine, level):
    assert ConsensusProposal("p", "a", "t", [], "r", level).consensus_level == level
    assert engine.create_proposal("t", [], "r", consensus_level=level).consensus_level == level


@pytest.mark.parametrize("name", ["Simple_Majority", "UNANIMOUS", "simple_majority ", "", "majority"])
def test_unknown_level(engine, name):
    message = f"unknown ConsensusLevel: {name}"
    with pytest.raises(ValueError) as info:
        ConsensusProposal("p", "a", "t", [], "r", name)
    assert str(info.value) == message
    with pytest.raises(ValueError) as info:
        engine.create_proposal("t", [], "r", name)
    assert str(info.value) == message
    assert stats(engine) == (0, 0, {"total_proposals": 0, "accepted_proposals": 0, "rejected_proposals": 0,
                                    "expired_proposals": 0})


@pytest.mark.parametrize(
    "call, prefix",
    [
        (lambda e: ConsensusEngine(1, "n"), "argument 'local_instance_id': "),
        (lambda e: ConsensusEngine("l", None), "argument 'network_id': "),
        (lambda e: e.register_instance(b"a"), "argument 'instance_id': "),
        (lambda e: e.register_instance("a", "1.0"), "argument 'weight': "),
        (lambda e: e.create_proposal(1, [], "r", "nope"), "argument 'proposal_type': "),
        (lambda e: e.create_proposal("t", "abc", "r"), "argument 'proposed_state': "),
        (lambda e: e.create_proposal("t", [], "r", 2), "argument 'consensus_level': "),
        (lambda e: e.create_proposal("t", [], "r", voting_timeout="5"), "argument 'voting_timeout': "),
        (lambda e: e.vote_on_proposal(None, True), "argument 'proposal_id': "),
        (lambda e: e.vote_on_proposal("p", 1), "argument 'vote': "),
        (lambda e: e.vote_on_proposal("p", True, 3), "argument 'voting_instance': "),
        (lambda e: ConsensusProposal("p", 2, "t", [], "r"), "argument 'proposer_instance': "),
        (lambda e: ConsensusProposal("p", "a", "t", [], "r", voting_deadline="0"), "argument 'voting_deadline': "),
        (lambda e: ConsensusProposal("p", "a", "t", [], "r").add_vote("x", "yes"), "argument 'vote': "),
    ],
)
def test_wrong_kinds_name_the_argument(engine, call, prefix):
    with pytest.raises(TypeError) as info:
        call(engine)
    assert str(info.value).startswith(prefix)


# ---- the engine -------------------------------------------------------------------------------


def test_engine_attributes_and_statistics(engine):
    engine.register_instance("a", 2.0)
    engine.register_instance("a", 3.0)
    engine.register_instance("b")
    engine.create_proposal("t", [1.0], "r")
    s = engine.get_statistics()
    assert list(s) == ["consensus_id", "local_instance", "network_id", "known_instances", "active_proposals",
                       "proposal_history", "statistics"]
    assert list(s["statistics"]) == ["total_proposals", "accepted_proposals", "rejected_proposals",
                                     "expired_proposals"]
    assert s["consensus_id"] == engine.consensus_id and s["local_instance"] == "local" and s["network_id"] == "net"
    assert (s["known_instances"], s["active_proposals"], s["proposal_history"]) == (2, 1, 0)
    assert (engine.local_instance_id, engine.network_id) == ("local", "net")
    for name in ["local_instance_id", "network_id", "consensus_id"]:
        with pytest.raises(AttributeError):
            setattr(engine, name, "x")


def test_created_proposal(engine):
    before = time.time()
    p = engine.create_proposal("merge", np.array([0.5, -0.5]), "why", "weighted_vote", voting_timeout=10.0)
    assert p.proposer_instance == "local" and p.proposal_type == "merge" and p.rationale == "why"
    assert list(p.proposed_state) == [0.5, -0.5] and p.consensus_level == "weighted_vote"
    assert before <= p.creation_time <= time.time() and p.voting_deadline == p.creation_time + 10.0
    assert p.status == "pending" and p.votes == {}


def test_ids_are_clock_based_and_unique_in_a_tight_loop(engine):
    before = time.time_ns() // 1000
    ids = [engine.create_proposal("t", [], "r").proposal_id for _ in range(2000)]
    after = time.time_ns() // 1000
    micros = [micros_of(i, "proposal_") for i in ids]
    assert len(set(ids)) == len(ids)
    assert micros == sorted(micros) and len(set(micros)) == len(micros)
    # Read from the clock, moved on by one only where the clock did not move.
    assert before <= micros[0] and micros[-1] <= after + len(ids)
    assert micros_of(engine.consensus_id, "consensus_") < micros[0]
    assert stats(engine)[0] == 2000


def test_engines_made_at_different_microseconds_differ():
    first = ConsensusEngine("l", "n")
    time.sleep(0.001)
    second = ConsensusEngine("l", "n")
    assert micros_of(first.consensus_id, "consensus_") < micros_of(second.consensus_id, "consensus_")


def test_no_registered_instance_accepts_on_the_local_vote(engine):
    p = engine.create_proposal("t", [0.1], "r")
    assert engine.vote_on_proposal(p.proposal_id, True)
    assert p.status == "accepted" and p.votes == {"local": True} and p.vote_weights == {"local": 1.0}
    assert stats(engine) == (0, 1, {"total_proposals": 1, "accepted_proposals": 1, "rejected_proposals": 0,
                                    "expired_proposals": 0})
    # Finished: a later vote finds no active proposal.
    assert not engine.vote_on_proposal(p.proposal_id, False)
    assert p.votes == {"local": True}


def test_weighted_votes(engine):
    engine.register_instance("A", 2.0)
    engine.register_instance("B", 1.0)
    majority = engine.create_proposal("t", [], "r")
    assert engine.vote_on_proposal(majority.proposal_id, True, "A") and majority.status == "accepted"
    unanimous = engine.create_proposal("t", [], "r", "unanimous")
    assert engine.vote_on_proposal(unanimous.proposal_id, True, "A")
    assert unanimous.status == "pending" and unanimous.calculate_consensus() == (False, 2.0 / 3.0)
    assert engine.vote_on_proposal(unanimous.proposal_id, True, "B")
    assert unanimous.status == "accepted"


def test_no_votes_never_reject(engine):
    engine.register_instance("A", 1.0)
    p = engine.create_proposal("t", [], "r")
    assert engine.vote_on_proposal(p.proposal_id, False, "A")
    assert engine.vote_on_proposal(p.proposal_id, False)
    assert p.status == "pending" and stats(engine)[0] == 1


@pytest.mark.parametrize("order", [["c", "b", "a"], ["a", "b", "c"], ["b", "c", "a"]])
def test_unanimity_does_not_depend_on_the_order_of_votes(engine, order):
    # 0.1 + 0.2 + 0.3 and 0.3 + 0.2 + 0.1 differ in their last bit.
    for name, weight in [("a", 0.1), ("b", 0.2), ("c", 0.3)]:
        engine.register_instance(name, weight)
    p = engine.create_proposal("t", [], "r", "unanimous")
    for name in order[:-1]:
        assert engine.vote_on_proposal(p.proposal_id, True, name) and p.status == "pending"
    assert engine.vote_on_proposal(p.proposal_id, True, order[-1])
    assert p.status == "accepted" and p.calculate_consensus() == (True, 1.0)
    assert list(p.votes) == order


# Each vote: (voting_instance, vote); None votes as the local instance, whose weight
# lies outside the registered total. After each vote: the status and the ratio.
@pytest.mark.parametrize(
    "registered, votes, after",
    [
        pytest.param({}, [(None, True)], [("accepted", 1.0)], id="nobody-registered-local-yes"),
        pytest.param({}, [(None, False)], [("pending", 0.0)], id="nobody-registered-local-no"),
        pytest.param({"A": 1.0}, [(None, True), ("A", True)], [("pending", 1.0), ("accepted", 2.0)], id="one-local-first"),
        pytest.param({"A": 1.0}, [("A", True), (None, True)], [("accepted", 1.0), ("accepted", 1.0)], id="one-local-last"),
        pytest.param({"A": 1.0}, [("A", True)], [("accepted", 1.0)], id="one-local-absent"),
        pytest.param({"A": 1.0, "B": 1.0}, [(None, True), ("A", True), ("B", True)],
                     [("pending", 0.5), ("pending", 1.0), ("accepted", 1.5)], id="two-local-first"),
        pytest.param({"A": 1.0, "B": 1.0}, [("A", True), (None, True), ("B", True)],
                     [("pending", 0.5), ("pending", 1.0), ("accepted", 1.5)], id="two-local-between"),
        pytest.param({"A": 1.0, "B": 1.0}, [("A", True), ("B", True), (None, True)],
                     [("pending", 0.5), ("accepted", 1.0), ("accepted", 1.0)], id="two-local-last"),
        pytest.param({"A": 2.0, "B": 1.0}, [("A", True), ("B", True)],
                     [("pending", 2.0 / 3.0), ("accepted", 1.0)], id="two-local-absent"),
        pytest.param({"A": 1.0, "Z": 0.0}, [("Z", False), ("A", True), (None, True)],
                     [("pending", 0.0), ("pending", 1.0), ("pending", 2.0)], id="zero-weight-no"),
        pytest.param({"A": 1.0}, [("A", False), ("A", True)], [("pending", 0.0), ("accepted", 1.0)],
                     id="no-replaced-by-yes"),
    ],
)
def test_unanimity_needs_a_yes_from_every_registered_instance_and_no_no(engine, registered, votes, after):
    for name, weight in registered.items():
        engine.register_instance(name, weight)
    p = engine.create_proposal("t", [], "r", "unanimous")
    for (voter, vote), (status, ratio) in zip(votes, after):
        engine.vote_on_proposal(p.proposal_id, vote, voter)
        assert (p.status, p.calculate_consensus()) == (status, (status == "accepted", ratio))
    accepted = p.status == "accepted"
    assert stats(engine)[2]["accepted_proposals"] == accepted and stats(engine)[0] == (not accepted)


@pytest.mark.parametrize(
    "votes, expected",
    [
        ([("x", True, 1.0)], (True, 1.0)),
        ([("x", True, 2.0), ("y", True, 1.0)], (True, 1.0)),
        ([("x", True, 0.0)], (True, 0.0)),
        ([("x", True, 1.0), ("y", False, 0.0)], (False, 1.0)),
        ([("x", True, 1.0), ("y", False, 0.0), ("y", True, 0.0)], (True, 1.0)),
        ([], (False, 0.0)),
    ],
)
def test_a_free_standing_unanimous_proposal_needs_every_vote_yes(votes, expected):
    free = ConsensusProposal("p", "a", "t", [], "r", "unanimous")
    for name, vote, weight in votes:
        free.add_vote(name, vote, weight)
    assert free.calculate_consensus() == expected


def test_a_ratio_above_one_reaches_every_level(engine):
    engine.register_instance("A", 0.5)
    for level in LEVELS:
        p = engine.create_proposal("t", [], "r", level)
        p.add_vote("A", True, 0.5)
        p.add_vote("local", True, 1.0)
        assert p.calculate_consensus() == (True, 3.0)


def test_total_weight_is_fixed_at_creation(engine):
    engine.register_instance("A", 1.0)
    p = engine.create_proposal("t", [], "r")
    engine.register_instance("B", 3.0)
    engine.vote_on_proposal(p.proposal_id, False, "B")
    assert p.calculate_consensus() == (False, 0.0)
    p.add_vote("C", True, 0.75)
    # 0.75 over the total of 1.0 fixed at creation.
    assert p.calculate_consensus() == (True, 0.75) and p.status == "pending"


def test_engine_and_proposal_object_share_the_record(engine):
    engine.register_instance("A", 1.0)
    engine.register_instance("B", 1.0)
    p = engine.create_proposal("t", [], "r")
    engine.vote_on_proposal(p.proposal_id, False, "A")
    assert p.votes == {"A": False}
    p.add_vote("B", True, 1.0)  # counts in the engine's next evaluation
    assert p.status == "pending"
    assert engine.vote_on_proposal(p.proposal_id, True, "A")
    assert p.status == "accepted" and p.vote_weights == {"A": 1.0, "B": 1.0}
    del engine
    assert p.status == "accepted" and p.calculate_consensus() == (True, 1.0)


def test_unknown_proposal_and_unregistered_voter(engine):
    assert not engine.vote_on_proposal("proposal_0000000000000000", True)
    p = engine.create_proposal("t", [], "r")
    for proposal_id in [p.proposal_id, "missing"]:
        with pytest.raises(ValueError) as info:
            engine.vote_on_proposal(proposal_id, True, "stranger")
        assert str(info.value) == NOT_REGISTERED.format("stranger")
    assert p.votes == {} and stats(engine)[0] == 1


def test_expired_proposals_are_rejected_by_the_sweep(engine):
    late = engine.create_proposal("t", [], "r", voting_timeout=-1.0)
    open_ = engine.create_proposal("t", [], "r", voting_timeout=60.0)
    never = engine.create_proposal("t", [], "r", voting_timeout=math.nan)
    assert not engine.vote_on_proposal(late.proposal_id, True)
    assert late.votes == {} and late.status == "pending" and late.is_expired()
    engine.check_expired_proposals()
    assert late.status == "rejected" and open_.status == "pending" and never.status == "pending"
    assert stats(engine) == (2, 1, {"total_proposals": 3, "accepted_proposals": 0, "rejected_proposals": 1,
                                    "expired_proposals": 1})
    engine.check_expired_proposals()
    assert stats(engine)[2]["expired_proposals"] == 1
    # A deadline that is not a number never refuses a vote.
    assert engine.vote_on_proposal(never.proposal_id, True) and never.status == "accepted"


def test_history_keeps_the_latest_1000(engine):
    for _ in range(1001):
        engine.vote_on_proposal(engine.create_proposal("t", [], "r").proposal_id, True)
    active, history, counters = stats(engine)
    assert (active, history, counters["total_proposals"], counters["accepted_proposals"]) == (0, 1000, 1001, 1001)
