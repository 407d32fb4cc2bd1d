import math

import pytest

from ombrix._core import AdaptiveParameters

NAN = float("nan")
DEFAULTS = {
    "beta_max": 0.35,
    "decay_rate": 0.02,
    "reinforcement_threshold": 0.7,
    "diversity_penalty": 0.8,
    "learning_rate": 0.15,
}


def test_class_shape_and_defaults():
    assert AdaptiveParameters.__text_signature__ == (
        "(beta_max=0.35, decay_rate=0.02, reinforcement_threshold=0.7, diversity_penalty=0.8, learning_rate=0.15)"
    )
    with pytest.raises(TypeError):
        type("Sub", (AdaptiveParameters,), {})
    p = AdaptiveParameters()
    assert p._internal_dict() == DEFAULTS
    assert repr(p).startswith("<ombrix._core.AdaptiveParameters object at ")
    for name in DEFAULTS:
        assert not hasattr(p, name)


def test_constructor_stores_values_unchecked():
    p = AdaptiveParameters(5.0, -1.0, NAN, 2, learning_rate=float("inf"))
    d = p._internal_dict()
    assert (d["beta_max"], d["decay_rate"], d["diversity_penalty"], d["learning_rate"]) == (5.0, -1.0, 2.0, math.inf)
    assert math.isnan(d["reinforcement_threshold"])
    assert all(type(v) is float for v in d.values())
    # Each call builds a new dict.
    d["beta_max"] = 0.0
    assert p._internal_dict()["beta_max"] == 5.0


@pytest.mark.parametrize("name", list(DEFAULTS))
@pytest.mark.parametrize("value", [None, "0.5", [0.5]])
def test_constructor_refuses_non_numbers(name, value):
    with pytest.raises(TypeError, match=rf"^argument '{name}': "):
        AdaptiveParameters(**{name: value})


@pytest.mark.parametrize(
    "start, metrics, field, expected",
    [
        ({}, {"FSM": 0.6}, "beta_max", 0.33249999999999996),
        ({}, {"FSM": 0.05}, "beta_max", 0.357),
        ({}, {"FSM": 0.5}, "beta_max", 0.35),
        ({}, {"FSM": 0.1}, "beta_max", 0.35),
        ({}, {"FSM": NAN}, "beta_max", 0.35),
        ({}, {"convergence_rate": 0.05}, "learning_rate", 0.15 * 1.1),
        ({}, {"convergence_rate": 0.9}, "learning_rate", 0.135),
        ({}, {"convergence_rate": 0.1}, "learning_rate", 0.15),
        ({}, {"convergence_rate": 0.5}, "learning_rate", 0.15),
        ({}, {"convergence_rate": NAN}, "learning_rate", 0.15),
        # Bounds: a value on the wrong side lands on the bound at once.
        ({"beta_max": 0.9}, {"FSM": 0.0}, "beta_max", 0.45),
        ({"beta_max": 0.001}, {"FSM": 0.9}, "beta_max", 0.01),
        ({"learning_rate": 5.0}, {"convergence_rate": 0.0}, "learning_rate", 1.0),
        ({"learning_rate": 0.0001}, {"convergence_rate": 0.6}, "learning_rate", 0.001),
        # A NaN value takes the bound of the step that applies.
        ({"beta_max": NAN}, {"FSM": 0.9}, "beta_max", 0.01),
        ({"beta_max": NAN}, {"FSM": 0.0}, "beta_max", 0.45),
        ({"learning_rate": NAN}, {"convergence_rate": 0.0}, "learning_rate", 1.0),
        ({"learning_rate": NAN}, {"convergence_rate": 0.9}, "learning_rate", 0.001),
        ({"beta_max": NAN}, {"FSM": 0.3}, "beta_max", NAN),
    ],
)
def test_adapt_rule(start, metrics, field, expected):
    p = AdaptiveParameters(**start)
    before = p._internal_dict()
    assert p.adapt(metrics) is None
    after = p._internal_dict()
    assert after[field] == pytest.approx(expected, rel=0, abs=0, nan_ok=True)
    assert {k: v for k, v in after.items() if k != field} == {k: v for k, v in before.items() if k != field}


@pytest.mark.parametrize("metrics", [{}, {"SRS": 0.9}, {"fsm": 0.9, "Convergence_rate": 0.9}])
def test_adapt_ignores_other_keys(metrics):
    p = AdaptiveParameters()
    assert p.adapt(metrics) is None
    assert p._internal_dict() == DEFAULTS


def test_adapt_applies_both_steps_and_repeats():
    p = AdaptiveParameters()
    p.adapt({"FSM": 0.9, "convergence_rate": 0.9, "SRS": 1.0})
    d = p._internal_dict()
    assert (d["beta_max"], d["learning_rate"]) == (0.35 * 0.95, 0.135)

    low = AdaptiveParameters(beta_max=0.0105)
    low.adapt({"FSM": 0.9})  # 0.0105 * 0.95 = 0.009975, raised to the floor
    assert low._internal_dict()["beta_max"] == 0.01
    low.adapt({"FSM": 0.9})
    assert low._internal_dict()["beta_max"] == 0.01

    high = AdaptiveParameters()
    for _ in range(50):
        high.adapt({"FSM": 0.0})
    assert high._internal_dict()["beta_max"] == 0.45


@pytest.mark.parametrize(
    "metrics",
    [{"FSM": "0.6"}, {"FSM": None}, [("FSM", 0.6)], None, {0: 0.6}, "FSM"],
)
def test_adapt_refuses_wrong_kinds(metrics):
    p = AdaptiveParameters()
    with pytest.raises(TypeError, match=r"^argument 'metrics': "):
        p.adapt(metrics)
    assert p._internal_dict() == DEFAULTS


def test_adapt_holds_the_object_exclusively():
    p = AdaptiveParameters()
    errors = []

    class Reader:
        def __float__(self):
            try:
                p._internal_dict()
            except RuntimeError as e:
                errors.append(str(e))
            return 0.6

    p.adapt({"FSM": Reader()})
    assert errors == ["Already mutably borrowed"]
    assert p._internal_dict()["beta_max"] == 0.33249999999999996
