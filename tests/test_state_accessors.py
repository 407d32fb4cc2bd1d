"""OmbrixState's attributes and get_phase."""
import math

import numpy as np
import pytest

from ombrix._core import AdaptiveParameters, LiteralCache, MultiResolutionMemory, OmbrixConfig, OmbrixState, PhaseDetector

NAN = float("nan")

READ_ONLY = [
    "config", "interaction_count", "alpha_hit_count", "timestamp", "memory", "phase_detector", "literal_cache",
    "_internal_adaptive_params", "beta_history", "similarity_history", "norm_history", "fsm_history",
    "phase_history", "operator_state_vector", "topic_switch_history", "anchor_score", "anchor_count",
    "drift_threshold", "realignment_remaining", "resonance_trigger_count", "negative_attractor_count",
]

FRESH = {
    "beta_history": [], "similarity_history": [], "norm_history": [], "fsm_history": [], "phase_history": [],
    "topic_switch_history": [], "interaction_count": 0, "timestamp": 0, "alpha_hit_count": 0, "anchor_count": 0,
    "realignment_remaining": 0, "resonance_trigger_count": 0, "negative_attractor_count": 0,
    "drift_threshold": 0.5, "anchor_score": 1.0,
}


def test_a_fresh_default_state():
    s = OmbrixState()
    for name, value in FRESH.items():
        got = getattr(s, name)
        assert got == value and type(got) is type(value), name
    for name in ("semantic_state", "operator_state_vector"):
        v = getattr(s, name)
        assert isinstance(v, np.ndarray) and v.dtype == np.float64 and v.shape == (384,)
        assert not v.any()
    assert s.get_phase() == "initialization"
    assert OmbrixState.get_phase.__text_signature__ == "($self)"
    assert isinstance(s.config, OmbrixConfig) and isinstance(s._internal_adaptive_params, AdaptiveParameters)
    assert s._internal_adaptive_params._internal_dict() == {
        "beta_max": 0.35, "decay_rate": 0.02, "reinforcement_threshold": 0.7, "diversity_penalty": 0.8,
        "learning_rate": 0.15,
    }
    assert "64 most recent" in OmbrixState.topic_switch_history.__doc__


def test_a_used_state():
    s = OmbrixState(OmbrixConfig(dimension=2, history_length=20, beta_max_default=0.3))
    inputs = [[1.0, 0.0]] * 4 + [[0.0, 1.0]] * 2 + [[math.cos(0.1 * i), math.sin(0.1 * i)] for i in range(19)]
    results = [s.update(x, f"t{i}") for i, x in enumerate(inputs)]
    assert (s.interaction_count, s.timestamp) == (25, 25)
    assert s.beta_history == [r["beta"] for r in results[-20:]]
    assert s.similarity_history == [r["similarity"] for r in results[-20:]]
    assert s.norm_history == [r["norm"] for r in results[-20:]]
    assert s.fsm_history == [r["fsm"] for r in results[-20:]]
    assert s.get_phase() == results[-1]["phase"] == s.phase_detector.current_phase
    assert s.phase_history == [t["to"] for t in s.phase_detector.phase_transitions]
    assert s.phase_history and all(type(p) is str for p in s.phase_history)

    # The switch at the fifth input: consecutive similarities 1, 1, 1, then 0.
    switch = s.topic_switch_history[0]
    assert list(switch) == ["timestamp", "magnitude", "phase", "auto_anchored"]
    assert switch == {"timestamp": 5, "magnitude": 1.0, "phase": "initialization", "auto_anchored": False}

    # Each update blends 1 % of its input into the operator vector.
    op = [0.0, 0.0]
    for x in inputs:
        op = [x[i] * 0.01 + op[i] * (1 - 0.01) for i in range(2)]
    assert s.operator_state_vector.tolist() == op

    params = s._internal_adaptive_params._internal_dict()
    assert params["beta_max"] != 0.3  # the update retuned it
    assert s.alpha_hit_count == 0 and s.drift_threshold == 0.5


def test_fsm_history_keeps_twenty_whatever_the_history_length():
    s = OmbrixState(OmbrixConfig(dimension=2, history_length=30))
    results = [s.update([math.cos(0.3 * i), math.sin(0.3 * i)], f"t{i}") for i in range(25)]
    assert s.beta_history == [r["beta"] for r in results]
    assert s.fsm_history == [r["fsm"] for r in results[-20:]]


def test_magnitude_is_rounded_to_four_places():
    s = OmbrixState(OmbrixConfig(dimension=2, topic_switch_threshold=0.2))
    for _ in range(4):
        s.update([1.0, 0.0], "a")
    s.update([math.cos(0.8), math.sin(0.8)], "b")
    (event,) = s.topic_switch_history
    magnitude = (1.0 - math.cos(0.8)) / 0.5  # 0.60658...
    assert event["magnitude"] == 0.6066 == round(magnitude, 4) != magnitude


def test_anchor_figures():
    s = OmbrixState(OmbrixConfig(dimension=2))
    s.semantic_state = [1.0, 0.0]
    s.add_anchor([1.0, 0.0])
    s.add_anchor([-1.0, 1.0])  # negative cosine counts as 0
    s.add_anchor([0.0, 0.0])
    assert s.anchor_count == 3
    assert s.anchor_score == pytest.approx(1.0 / 3.0, abs=1e-15)
    s.semantic_state = [0.0, 0.0]
    assert s.anchor_score == 0.0


def test_counts_follow_where_the_steering_data_lives():
    s = OmbrixState(OmbrixConfig(dimension=2))
    s.create_resonance_trigger(keyword="a")
    s.add_negative_attractor([1.0, 0.0])
    s.add_negative_attractor([0.0, 1.0])
    assert (s.resonance_trigger_count, s.negative_attractor_count) == (1, 2)
    s.clear_negative_attractors()
    assert (s.resonance_trigger_count, s.negative_attractor_count) == (1, 0)


def test_copies_and_shared_children():
    s = OmbrixState(OmbrixConfig(dimension=3, history_length=7))
    assert s.config is not s.config
    assert s.config.dimension == s.config.dimension == 3 and s.config.history_length == 7
    for name, cls in (("memory", MultiResolutionMemory), ("phase_detector", PhaseDetector),
                      ("literal_cache", LiteralCache)):
        assert getattr(s, name) is getattr(s, name) and isinstance(getattr(s, name), cls)

    s.semantic_state = [1.0, 2.0, 3.0]
    v = s.semantic_state
    v[0] = 99.0
    s.operator_state_vector[:] = 5.0
    assert s.semantic_state.tolist() == [1.0, 2.0, 3.0]
    assert s.operator_state_vector.tolist() == [0.0, 0.0, 0.0]

    history = s.beta_history
    history.append(1.0)
    assert s.beta_history == []

    params = s._internal_adaptive_params
    params.adapt({"FSM": 0.9})
    assert params._internal_dict()["beta_max"] == 0.35 * 0.95
    assert s._internal_adaptive_params._internal_dict()["beta_max"] == 0.35


@pytest.mark.parametrize("value", [[3.0, -4.0, 12.0], np.array([3.0, -4.0, 12.0]), (3, -4, 12)])
def test_semantic_state_setter_stores_the_values_unnormalised(value):
    s = OmbrixState(OmbrixConfig(dimension=3))
    s.semantic_state = value
    assert s.semantic_state.tolist() == [3.0, -4.0, 12.0]
    # The next update starts from the stored vector.
    assert s.update([3.0, -4.0, 12.0], "x")["similarity"] == 1.0
    assert s.interaction_count == 1 and s.beta_history != []


@pytest.mark.parametrize(
    "value, error, message",
    [
        ([1.0, 2.0], ValueError, "semantic_state must have 3 components, got 2"),
        ([], ValueError, "semantic_state must have 3 components, got 0"),
        ([1.0, 2.0, 3.0, 4.0], ValueError, "semantic_state must have 3 components, got 4"),
        ([1.0, NAN, 3.0], ValueError, "semantic_state must hold finite values, got NaN at index 1"),
        ([1.0, 2.0, -math.inf], ValueError, "semantic_state must hold finite values, got -inf at index 2"),
        ([1e300, 1e300, 1e300], ValueError, "semantic_state has a norm too large to represent"),
        ("abc", TypeError, None),
        (None, TypeError, None),
        (5.0, TypeError, None),
    ],
)
def test_semantic_state_setter_refusals_leave_the_state_unchanged(value, error, message):
    s = OmbrixState(OmbrixConfig(dimension=3))
    s.semantic_state = [0.1, 0.2, 0.3]
    with pytest.raises(error) as e:
        s.semantic_state = value
    if message is None:
        assert str(e.value).startswith("argument 'value': ")
    else:
        assert str(e.value) == message
    assert s.semantic_state.tolist() == [0.1, 0.2, 0.3]
    # The state still updates normally.
    assert math.isfinite(s.update([1.0, 0.0, 0.0], "x")["norm"])


def test_attributes_are_read_only():
    s = OmbrixState(OmbrixConfig(dimension=2))
    for name in READ_ONLY:
        with pytest.raises(AttributeError):
            setattr(s, name, getattr(s, name))
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        del s.semantic_state


def test_fast_batch_moves_the_counters_and_nothing_else():
    s = OmbrixState(OmbrixConfig(dimension=2))
    s.update([1.0, 0.0], "a")
    before = {name: getattr(s, name) for name in ("beta_history", "similarity_history", "norm_history",
                                                   "fsm_history", "phase_history", "topic_switch_history")}
    s.update_batch([[1.0, 1.0], [0.0, 1.0], [1.0, 0.5]])
    assert (s.interaction_count, s.timestamp) == (4, 4)
    assert {name: getattr(s, name) for name in before} == before


def test_realignment_remaining_counts_down_the_pending_steps():
    s = OmbrixState(OmbrixConfig(dimension=2))
    s.add_anchor([0.0, 1.0])
    remaining = []
    for _ in range(12):
        s.update([1.0, 0.0], "a")
        remaining.append(s.realignment_remaining)
    # The drift check at the tenth interaction finds the anchor score below 0.5.
    assert remaining == [0] * 9 + [5, 4, 3]
    assert 0.0 < s.anchor_score < 0.5
