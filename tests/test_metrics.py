import math

import numpy as np
import pytest

from ombrix import _core as core

NAN = float("nan")


class Memory:
    """Anything with a `short_term` that supports len() serves as a memory."""

    def __init__(self, short_count):
        self.short_term = [object()] * short_count


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        (([1.0, 2.0], 3), {}, 0.0),  # fewer norms than the window
        (([1.0, 1.0, 1.0], 3), {}, 0.0),  # no variance
        (([1.0, 3.0], 2), {}, 0.125),
        (([1.0, 3.0] * 10,), {}, 0.125),  # window 20 by default
        (([1.0, 3.0] * 9 + [1.0],), {}, 0.0),  # 19 norms < 20
        (([0.0, 0.0, 0.0], 3), {}, 0.0),  # mean below 1e-8
        (([-1.0, -3.0], 2), {}, 0.0),  # a negative mean also gives no norm term
        (([1.0, 2.0], 0), {}, 0.0),
        (([1.0, 2.0], 0), {"similarity_history": [0.3, 0.9]}, 0.25),
        (([], 0), {"similarity_history": []}, 0.25),
        (([2.0, 2.0], 2), {"similarity_history": [1.0, 1.0]}, 0.0),
        (([2.0, 2.0], 2), {"similarity_history": [0.0, 0.0]}, 0.25),
        (([2.0, 2.0], 2), {"similarity_history": [0.5]}, 0.0),  # too few similarities
        (([2.0, 2.0], 2), {"similarity_history": [-1.0, -1.0]}, 0.0),  # |s|
        (
            ([1.0, 3.0], 2),
            {"similarity_history": [0.9, 0.5, -0.5]},
            0.5 * 1.0 / (2.0 * 2.0) + ((1 - 0.0) * 0.5 + 0.5 * 0.25) * 0.5,
        ),
        (([1.0, 3.0], 2), {"beta_history": "ignored, whatever it is"}, 0.125),
        ((np.array([1.0, 3.0]), 2), {"similarity_history": np.array([0.0, 0.0])}, 0.375),
    ],
)
def test_calculate_fsm(args, kwargs, expected):
    assert core.calculate_fsm(*args, **kwargs) == expected


def test_calculate_fsm_propagates_non_finite_values():
    assert math.isnan(core.calculate_fsm([NAN, 1.0], 2))
    assert math.isnan(core.calculate_fsm([1.0, 3.0], 2, similarity_history=[NAN, 0.0]))


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: core.calculate_fsm("abc"), TypeError,
         "argument 'norm_history': expected a sequence of numbers, got str (a text cannot be read as a vector)"),
        (lambda: core.calculate_fsm([1.0], None), TypeError, "argument 'history_length': "),
        (lambda: core.calculate_fsm([1.0], -1), OverflowError, None),
        (lambda: core.calculate_fsm([1.0], 2, None, "x"), TypeError, "argument 'similarity_history': "),
        (lambda: core.calculate_fsm(), TypeError, "calculate_fsm() missing 1 required positional argument: 'norm_history'"),
    ],
)
def test_calculate_fsm_argument_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    if message is not None:
        assert str(info.value).startswith(message)


def test_calculate_metrics_of_nothing_has_three_keys_in_order():
    result = core.calculate_metrics([], [], [], Memory(0), {}, short_term_size=0)
    assert list(result.items()) == [("FSM", 0.0), ("cluster_count", 0.0), ("short_term_usage", 0.0)]


def test_calculate_metrics_full_map_in_name_order():
    norms = [1.0, 2.0, 3.0]
    sims = [0.0] * 8 + [0.5, 1.0]
    betas = [0.1, 0.2, 0.4]
    result = core.calculate_metrics(norms, sims, betas, Memory(3), {1: [], 2: [], 7: []}, history_length=2)
    assert list(result) == [
        "BE_mean", "BE_trend", "FSM", "SRS", "TC", "cluster_count",
        "convergence_rate", "current_norm", "norm_variance", "short_term_usage",
    ]
    assert result == {
        "BE_mean": (0.2 + 0.4) / 2,
        "BE_trend": 0.4 - 0.2,
        "FSM": 0.5 * 0.25 / (2.5 * 2.5) + ((1 - 0.75) * 0.5 + 0.5 * 0.0625) * 0.5,
        "SRS": 1.0,
        "TC": (0.0 + 0.0 + 0.0 + 0.5 + 1.0) / 5.0,
        "cluster_count": 3.0,
        "convergence_rate": 0.25,
        "current_norm": 3.0,
        "norm_variance": 0.25,
        "short_term_usage": 3 / 15,
    }
    assert all(type(v) is float for v in result.values())


@pytest.mark.parametrize(
    "count, present",
    [
        (1, set()),
        (2, {"SRS"}),
        (4, {"SRS"}),
        (5, {"SRS", "TC"}),
        (9, {"SRS", "TC"}),
        (10, {"SRS", "TC", "convergence_rate"}),
    ],
)
def test_calculate_metrics_similarity_keys_follow_the_full_list_length(count, present):
    # The window (3) is shorter than the list: the presence tests still read the length.
    result = core.calculate_metrics([], [0.5] * count, [], Memory(0), {}, history_length=3)
    assert {"SRS", "TC", "convergence_rate"} & set(result) == present


def test_calculate_metrics_window_rules():
    one_beta = core.calculate_metrics([], [], [0.3], Memory(0), {})
    assert one_beta["BE_mean"] == 0.3 and "BE_trend" not in one_beta

    # A window of 0: variance, mean and deviation are 0.0, no trend, FSM is the bare 0.25.
    zero = core.calculate_metrics([1.0, 2.0], [0.1, 0.7] * 5, [0.1, 0.2], Memory(0), {}, history_length=0)
    assert zero["norm_variance"] == 0.0
    assert zero["BE_mean"] == 0.0 and "BE_trend" not in zero
    assert zero["convergence_rate"] == 0.0
    assert zero["FSM"] == 0.25

    # A window longer than the lists uses the whole lists.
    wide = core.calculate_metrics([1.0, 3.0], [], [0.1, 0.3], Memory(0), {}, history_length=50)
    assert wide["norm_variance"] == 1.0
    assert wide["BE_mean"] == (0.1 + 0.3) / 2 and wide["BE_trend"] == 0.3 - 0.1
    assert wide["FSM"] == 0.0  # fewer norms than the window


def test_calculate_metrics_reads_the_callers_objects_after_the_conversions():
    class NoShortTerm:
        pass

    class BadLen:
        short_term = None

    with pytest.raises(TypeError, match="^argument 'beta_history': "):
        core.calculate_metrics([], [], "x", NoShortTerm(), {})
    with pytest.raises(AttributeError):
        core.calculate_metrics([], [], [], NoShortTerm(), {})
    with pytest.raises(TypeError):
        core.calculate_metrics([], [], [], BadLen(), {})
    with pytest.raises(TypeError):
        core.calculate_metrics([], [], [], Memory(0), 5)
    # memory.short_term is read before len(semantic_clusters).
    with pytest.raises(AttributeError):
        core.calculate_metrics([], [], [], NoShortTerm(), 5)
    with pytest.raises(TypeError, match="^argument 'short_term_size': "):
        core.calculate_metrics([], [], [], Memory(0), {}, short_term_size=None)


def adaptive():
    return {"beta_max": 0.35, "decay_rate": 0.02, "learning_rate": 0.15}


@pytest.mark.parametrize(
    "clusters, expected",
    [
        ({0: [1], 1: [1, 2]}, -(1 / 3 * math.log(1 / 3) + 2 / 3 * math.log(2 / 3))),
        ({0: [1, 2], 5: [3, 4]}, math.log(2)),
        ({0: [1, 2], 1: [], 2: [3, 4]}, math.log(2)),  # empty clusters are skipped
        ({0: [1, 2, 3]}, 0.0),
        ({0: [], 1: []}, None),
        ({}, None),
    ],
)
def test_advanced_metrics_cluster_entropy(clusters, expected):
    result = core.calculate_advanced_metrics({}, clusters, [], adaptive())
    if expected is None:
        assert "OC" not in result
    else:
        assert result["OC"] == expected


@pytest.mark.parametrize(
    "phases, expected",
    [
        (["a", "a", "a", "a"], None),
        (["a"] * 5, 1.0),
        (["a", "b", "a", "b", "a"], 0.0),
        (["a", "a", "b", "b", "b"], 0.75),
        (["x", "y", "x", "y"] + ["a"] * 5, 1.0),  # only the last five count
        (["é", "e\u0301", "é", "é", "é"], 0.5),  # compared byte for byte
        (("a", "a", "a", "b", "a"), 0.5),
    ],
)
def test_advanced_metrics_phase_stability(phases, expected):
    result = core.calculate_advanced_metrics({}, {}, phases, adaptive())
    if expected is None:
        assert "phase_stability" not in result
    else:
        assert result["phase_stability"] == expected


def test_advanced_metrics_dict_order_and_health():
    result = core.calculate_advanced_metrics(
        {"z": 1, "A": 2.5}, {0: [1], 1: [2]}, ["a"] * 5, {"learning_rate": 0.5, "other": 9.0}
    )
    assert list(result) == ["A", "z", "OC", "phase_stability", "adaptive_health"]
    assert result["A"] == 2.5 and type(result["z"]) is float
    assert result["adaptive_health"] == {"beta_max": 0.0, "decay_rate": 0.0, "learning_rate": 0.5}
    assert list(result["adaptive_health"]) == ["beta_max", "decay_rate", "learning_rate"]

    empty = core.calculate_advanced_metrics({}, {}, [], {})
    assert empty == {"adaptive_health": {"beta_max": 0.0, "decay_rate": 0.0, "learning_rate": 0.0}}


def test_advanced_metrics_callers_keys_keep_their_place():
    given = {"OC": 7.0, "phase_stability": 8.0, "adaptive_health": 9.0, "a": 1.0}
    replaced = core.calculate_advanced_metrics(given, {0: [1], 1: [2]}, ["p"] * 5, {})
    assert list(replaced) == ["OC", "a", "adaptive_health", "phase_stability"]
    assert replaced["OC"] == math.log(2) and replaced["phase_stability"] == 1.0
    assert isinstance(replaced["adaptive_health"], dict)
    # Without an entropy or a stability the caller's entries stay as given.
    kept = core.calculate_advanced_metrics(given, {}, [], {})
    assert kept["OC"] == 7.0 and kept["phase_stability"] == 8.0


def test_advanced_metrics_argument_errors_come_before_the_values_walk():
    class NoValues:
        pass

    class BadValues:
        def values(self):
            raise LookupError("boom")

    with pytest.raises(TypeError, match="^argument 'state_metrics': "):
        core.calculate_advanced_metrics({1: 0.5}, NoValues(), [], {})
    with pytest.raises(TypeError, match="^argument 'state_metrics': "):
        core.calculate_advanced_metrics({"a": "0.5"}, NoValues(), [], {})
    with pytest.raises(TypeError, match="^argument 'state_metrics': "):
        core.calculate_advanced_metrics([("a", 0.5)], NoValues(), [], {})
    with pytest.raises(TypeError, match="^argument 'phase_history': "):
        core.calculate_advanced_metrics({}, NoValues(), "stability", {})
    with pytest.raises(TypeError, match="^argument 'adaptive_params': "):
        core.calculate_advanced_metrics({}, NoValues(), [], None)
    with pytest.raises(AttributeError):
        core.calculate_advanced_metrics({}, NoValues(), [], {})
    with pytest.raises(LookupError, match="boom"):
        core.calculate_advanced_metrics({}, BadValues(), [], {})
    with pytest.raises(TypeError):
        core.calculate_advanced_metrics({}, {0: 5}, [], {})  # an item without len()


@pytest.mark.parametrize(
    "fn, signature",
    [
        (core.calculate_fsm, "(norm_history, history_length=..., beta_history=None, similarity_history=None)"),
        (core.calculate_metrics,
         "(norm_history, similarity_history, beta_history, memory, semantic_clusters, "
         "history_length=..., short_term_size=...)"),
        (core.calculate_advanced_metrics, "(state_metrics, semantic_clusters, phase_history, adaptive_params)"),
    ],
)
def test_metric_function_signatures(fn, signature):
    assert fn.__text_signature__ == signature
    assert fn.__module__ == "ombrix._core"
