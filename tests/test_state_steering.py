"""OmbrixState steering: anchors, resonance triggers, negative attractors, the input
isolation filter and the retrieval projection's weights."""
import inspect
import math

import numpy as np
import pytest

from ombrix._core import InputIsolationFilter, OmbrixConfig, OmbrixState, ResonanceTrigger

NAN = float("nan")
INF = float("inf")

# Two memories and a query: "alpha" is closer to the query (0.774 against 0.704), so
# it ranks first until steering lifts "beta" or pushes "alpha" down.
ALPHA = [1.0, 1.0, 0.0, 0.0]
BETA = [1.0, 0.0, 1.0, 0.0]
QUERY = [1.0, 0.1, 0.0, 0.0]


@pytest.fixture
def state():
    return OmbrixState(OmbrixConfig(dimension=4))


@pytest.fixture
def ranked(state):
    state.inject_memory(ALPHA, "alpha", "short_term")
    state.inject_memory(BETA, "beta", "short_term")
    return state


def order(state):
    return [u.text for u in state.memory.get_relevant_memories(QUERY, 2)]


def test_signatures_and_docs():
    expected = {
        "add_anchor": "embedding",
        "add_resonance_trigger": "trigger",
        "create_resonance_trigger": "keyword=None, embedding=None, threshold=0.7, weight=1.0",
        "clear_resonance_triggers": "",
        "add_negative_attractor": "error_vector, description=..., source=..., severity=1.0",
        "clear_negative_attractors": "",
        "set_isolation_filter": "filter_",
        "release_quarantine_count": "",
        "set_retrieval_projection_weights": "matrix",
        "get_retrieval_projection_weights": "",
        "get_retrieval_projection_w_up": "",
    }
    for name, params in expected.items():
        method = getattr(OmbrixState, name)
        assert method.__text_signature__ == f"($self{', ' if params else ''}{params})", name
        inspect.signature(method)  # readable by the interpreter
    assert OmbrixState.get_retrieval_projection_weights.__doc__ == (
        "Snapshot the current `W_down` matrix \u2014 nested list of shape (dim, rank)."
    )
    assert OmbrixState.get_retrieval_projection_w_up.__doc__ == (
        "Snapshot the current `W_up` matrix \u2014 nested list of shape (rank, dim)."
    )
    doc = OmbrixState.set_retrieval_projection_weights.__doc__
    assert len(doc.splitlines()) == 4 and "(dim, rank=2)" in doc


# ---- reaching retrieval -----------------------------------------------------------

STEERS = {
    "anchor": (lambda s: s.add_anchor(BETA), None, "anchor_count"),
    "trigger keyword": (
        lambda s: s.create_resonance_trigger(keyword="bet"),
        lambda s: s.clear_resonance_triggers(),
        "resonance_trigger_count",
    ),
    "trigger object": (
        lambda s: s.add_resonance_trigger(ResonanceTrigger(trigger_embedding=BETA)),
        lambda s: s.clear_resonance_triggers(),
        "resonance_trigger_count",
    ),
    "negative attractor": (
        lambda s: s.add_negative_attractor(ALPHA),
        lambda s: s.clear_negative_attractors(),
        "negative_attractor_count",
    ),
}


@pytest.mark.parametrize("steer, clear, count", STEERS.values(), ids=STEERS.keys())
def test_steering_reaches_the_memorys_retrieval(ranked, steer, clear, count):
    assert order(ranked) == ["alpha", "beta"]
    steer(ranked)
    assert order(ranked) == ["beta", "alpha"]
    assert getattr(ranked, count) == 1
    if clear is not None:
        assert clear(ranked) is None
        assert getattr(ranked, count) == 0
        assert order(ranked) == ["alpha", "beta"]


def test_anchor_is_normalised_when_its_norm_allows(state):
    state.semantic_state = [0.6, 0.8, 0.0, 0.0]
    state.add_anchor([3.0, 4.0, 0.0, 0.0])
    # Stored as [0.6, 0.8]: its cosine with the unit state is 1 (5 unnormalised).
    assert state.anchor_score == pytest.approx(1.0, abs=1e-15)
    for kept in ([0.0, 0.0, 0.0, 0.0], [], [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]):
        state.add_anchor(kept)
    assert state.anchor_count == 4


@pytest.mark.parametrize(
    "embedding, message",
    [
        ([1.0, NAN], "anchor embedding must hold finite values, got NaN at index 1"),
        ([INF, 1.0], "anchor embedding must hold finite values, got inf at index 0"),
        ([0.0, 0.0, -INF], "anchor embedding must hold finite values, got -inf at index 2"),
        ([1e300, 1e300], "anchor embedding has a norm too large to represent"),
    ],
)
def test_non_finite_anchor_is_refused_before_anything_changes(ranked, embedding, message):
    with pytest.raises(ValueError) as e:
        ranked.add_anchor(embedding)
    assert str(e.value) == message
    assert ranked.anchor_count == 0 and ranked.anchor_score == 1.0
    assert order(ranked) == ["alpha", "beta"]  # the memory got no anchor either


# ---- triggers ---------------------------------------------------------------------


def test_stored_triggers_are_copies(ranked):
    made = ranked.create_resonance_trigger(keyword="bet", threshold=0.5, weight=2.0)
    assert (made.keyword, made.trigger_embedding, made.threshold, made.weight) == ("bet", None, 0.5, 2.0)
    given = ResonanceTrigger(keyword="bet")
    assert ranked.add_resonance_trigger(given) is None
    for t in (made, given):
        t.keyword, t.weight = "zzz", 0.0
    assert order(ranked) == ["beta", "alpha"]
    # The state's copies still fire in the update: beta falls back to beta_basis.
    assert ranked.update([0.0, 0.0, 0.0, 1.0], "a beta input")["beta"] == 0.05


@pytest.mark.parametrize(
    "kwargs, stored",
    [
        ({"weight": 10.0}, True),
        ({"weight": 0.0}, True),
        ({"weight": -0.0}, True),
        ({"threshold": NAN}, True),
        ({}, True),  # neither keyword nor embedding: stored, never fires
        ({"embedding": [1.0, 2.0, 3.0, 4.0, 5.0]}, True),
        ({"weight": 10.5}, "ResonanceTrigger weight must be a finite number in [0, 10], got 10.5"),
        ({"weight": NAN}, "ResonanceTrigger weight must be a finite number in [0, 10], got NaN"),
        ({"weight": -1.0}, "ResonanceTrigger weight must be a finite number in [0, 10], got -1"),
        ({"weight": INF}, "ResonanceTrigger weight must be a finite number in [0, 10], got inf"),
    ],
)
def test_create_resonance_trigger_checks_the_weight(ranked, kwargs, stored):
    if stored is True:
        made = ranked.create_resonance_trigger(**kwargs)
        assert isinstance(made, ResonanceTrigger)
        assert ranked.resonance_trigger_count == 1
    else:
        with pytest.raises(ValueError) as e:
            ranked.create_resonance_trigger(keyword="bet", **kwargs)
        assert str(e.value) == stored
        assert ranked.resonance_trigger_count == 0
        assert order(ranked) == ["alpha", "beta"]


def test_clear_resonance_triggers_on_an_empty_state(state):
    assert state.clear_resonance_triggers() is None
    assert state.resonance_trigger_count == 0


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda s: s.add_resonance_trigger("bet"), "trigger"),
        (lambda s: s.create_resonance_trigger(threshold=None), "threshold"),
        (lambda s: s.create_resonance_trigger(weight=None), "weight"),
        (lambda s: s.create_resonance_trigger(keyword=5), "keyword"),
        (lambda s: s.add_anchor("abc"), "embedding"),
        (lambda s: s.add_negative_attractor(ALPHA, description=None), "description"),
        (lambda s: s.add_negative_attractor(ALPHA, source=None), "source"),
        (lambda s: s.add_negative_attractor(ALPHA, severity=None), "severity"),
        (lambda s: s.set_isolation_filter(None), "filter_"),
        (lambda s: s.set_retrieval_projection_weights(5), "matrix"),
    ],
)
def test_argument_kinds(state, call, name):
    with pytest.raises(TypeError) as e:
        call(state)
    assert str(e.value).startswith(f"argument '{name}': ")
    assert (state.anchor_count, state.resonance_trigger_count, state.negative_attractor_count) == (0, 0, 0)


# ---- negative attractors ----------------------------------------------------------


@pytest.mark.parametrize(
    "severity, error",
    [
        (0.0, None),
        (1.0, None),
        (1.5, "severity must be a finite number in [0, 1], got 1.5"),
        (-0.5, "severity must be a finite number in [0, 1], got -0.5"),
        (NAN, "severity must be a finite number in [0, 1], got NaN"),
    ],
)
def test_negative_attractor_severity(ranked, severity, error):
    if error is None:
        assert ranked.add_negative_attractor(ALPHA, "loops", "test", severity=severity) is None
        assert ranked.negative_attractor_count == 1
        # Severity 0 scales the penalty away.
        assert order(ranked) == (["alpha", "beta"] if severity == 0.0 else ["beta", "alpha"])
    else:
        with pytest.raises(ValueError) as e:
            ranked.add_negative_attractor(ALPHA, severity=severity)
        assert str(e.value) == error
        assert ranked.negative_attractor_count == 0


def test_clearing_attractors_leaves_anchors_and_triggers(state):
    state.add_anchor(ALPHA)
    state.create_resonance_trigger(keyword="x")
    state.add_negative_attractor(ALPHA)
    state.add_negative_attractor(BETA, description="d", source="s", severity=0.5)
    assert state.negative_attractor_count == 2
    state.clear_negative_attractors()
    assert (state.anchor_count, state.resonance_trigger_count, state.negative_attractor_count) == (1, 1, 0)


# ---- isolation filter -------------------------------------------------------------


def test_release_quarantine_count(state):
    assert state.release_quarantine_count() == 0
    f = InputIsolationFilter("quarantine", 0.8)
    f.add_exclusion_criterion(ALPHA)
    assert not f.check(ALPHA, "one") and not f.check(ALPHA, "two")
    state.set_isolation_filter(f)
    assert state.release_quarantine_count() == 2
    assert state.release_quarantine_count() == 0
    assert len(f.release_quarantine()) == 2  # the caller's filter keeps its own entries


def test_installed_filter_guards_the_update_and_quarantines_into_the_states_copy(state):
    f = InputIsolationFilter("quarantine", 0.8)
    f.add_exclusion_criterion(ALPHA)
    state.set_isolation_filter(f)
    assert state.update(ALPHA, "blocked")["filtered"] is True
    assert state.interaction_count == 0
    assert "filtered" not in state.update(BETA, "passes")
    assert f.release_quarantine() == []
    assert state.release_quarantine_count() == 1


def test_filter_is_copied_when_installed(state):
    f = InputIsolationFilter("open")
    state.set_isolation_filter(f)
    f.level = "lockdown"
    assert "filtered" not in state.update(ALPHA, "a")
    state.set_isolation_filter(f)  # replaces the earlier copy
    assert state.update(ALPHA, "a")["filtered"] is True


# ---- retrieval projection ---------------------------------------------------------


def test_projection_weights_round_trip_exactly(state):
    assert state.get_retrieval_projection_w_up() == [[0.0] * 4, [0.0] * 4]
    m = [[0.1, -0.2], [1e-300, 3.0], [-0.0, 0.5], [7.25, 1.0 / 3.0]]
    assert state.set_retrieval_projection_weights(np.array(m)) is None
    assert state.get_retrieval_projection_weights() == m
    assert state.get_retrieval_projection_w_up() == [[0.0] * 4, [0.0] * 4]


@pytest.mark.parametrize(
    "matrix, message",
    [
        ([[0.0, 0.0]] * 3, "W_down row count mismatch: expected dim=4, got 3"),
        ([[0.0, 0.0]] * 5, "W_down row count mismatch: expected dim=4, got 5"),
        ([[0.0, 0.0]] * 2 + [[0.0, 0.0, 0.0]] + [[0.0]], "W_down rank mismatch at row 2: expected rank=2, got 3"),
        ([[0.0, 0.0]] * 3 + [[]], "W_down rank mismatch at row 3: expected rank=2, got 0"),
        ([[0.0, 0.0], [0.0, NAN], [INF, 0.0], [0.0, 0.0]], "W_down holds a non-finite value at row 1"),
    ],
)
def test_projection_weights_refusals_leave_w_down_alone(state, matrix, message):
    before = state.get_retrieval_projection_weights()
    with pytest.raises(ValueError) as e:
        state.set_retrieval_projection_weights(matrix)
    assert str(e.value) == message
    assert state.get_retrieval_projection_weights() == before


def test_projection_row_count_at_the_default_dimension():
    s = OmbrixState()
    with pytest.raises(ValueError, match=r"^W_down row count mismatch: expected dim=384, got 3$"):
        s.set_retrieval_projection_weights([[1.0, 0.0]] * 3)
    with pytest.raises(ValueError, match=r"^W_down rank mismatch at row 5: expected rank=2, got 3$"):
        s.set_retrieval_projection_weights([[1.0, 0.0]] * 5 + [[1.0, 0.0, 0.0]] + [[1.0, 0.0]] * 378)


def test_replaced_w_down_is_what_the_update_trains_with():
    inputs = [[1.0, 0.2, 0.0, 0.3], [0.1, 1.0, 0.3, 0.0], [0.5, 0.5, 0.5, 0.1], [0.0, 0.3, 1.0, 0.2], [0.9, 0.1, 0.4, 0.7]]
    trained, zeroed = OmbrixState(OmbrixConfig(dimension=4)), OmbrixState(OmbrixConfig(dimension=4))
    zeroed.set_retrieval_projection_weights([[0.0, 0.0]] * 4)
    for k, x in enumerate(inputs):
        trained.update(x, f"t{k}")
        zeroed.update(x, f"t{k}")
    # With W_down zero the projected query is zero, so the gradient is too.
    assert any(v != 0.0 for row in trained.get_retrieval_projection_w_up() for v in row)
    assert zeroed.get_retrieval_projection_w_up() == [[0.0] * 4, [0.0] * 4]
    assert all(math.isfinite(v) for v in zeroed.semantic_state)
