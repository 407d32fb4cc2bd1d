import numpy as np
import pytest

from ombrix._core import (
    AttentionAggregation,
    MetaQORInstance,
    OmbrixAgent,
    OmbrixCortexObserver,
    WeightedAverageAggregation,
    blend_global_vector,
)

RESULT_KEYS = [
    "global_state", "global_coherence", "network_resonance", "update_count", "active_instances",
    "total_instances", "beta_global",
]


class Instance:
    """A plain local instance: the three things a step reads."""

    def __init__(self, coherence, influence=0.0, state=(1.0, 0.0), on_read=None):
        self.local_coherence, self.global_influence, self.state, self.on_read = coherence, influence, state, on_read

    def get_state_vector(self):
        if self.on_read:
            self.on_read()
        return list(self.state)


class Recorder:
    """A strategy that records its calls and returns a fixed vector (or the first state)."""

    def __init__(self, result=None, hook=None):
        self.calls, self.result, self.hook = [], result, hook

    def aggregate(self, local_states, weights):
        self.calls.append((local_states, weights))
        if self.hook:
            self.hook()
        return self.result if self.result is not None else local_states[0]


def fields(o):
    return (o.global_state.tolist(), o.beta_global, o.global_coherence, o.network_resonance, o.update_count)


def test_new_observer():
    o = OmbrixCortexObserver()
    assert MetaQORInstance is OmbrixCortexObserver
    assert OmbrixCortexObserver.__text_signature__ == "(aggregation_strategy=None, dimension=...)"
    g = o.global_state
    assert g.dtype == np.float64 and g.tolist() == [0.0] * 384 and o.global_state is not g
    assert (o.beta_global, o.global_coherence, o.network_resonance, o.update_count) == (0.7, 0.0, 0.0, 0)
    assert OmbrixCortexObserver(dimension=0).global_state.tolist() == []


def test_a_step_without_instances_counts_and_decays():
    strategy = Recorder()
    o = OmbrixCortexObserver(strategy, dimension=3)
    r = o.update_global_state([])
    assert list(r) == RESULT_KEYS
    assert r == {"global_state": [0.0] * 3, "global_coherence": 0.0, "network_resonance": 0.0, "update_count": 1,
                 "active_instances": 0, "total_instances": 0, "beta_global": 0.7}
    assert strategy.calls == []
    # Inactive instances only: the fold with a zero aggregate scales the state by beta.
    o2 = OmbrixCortexObserver(Recorder(result=[1.0, 1.0, 1.0]), dimension=3)
    o2.update_global_state([Instance(0.9, 1.0, (1.0, 1.0, 1.0))])
    r = o2.update_global_state([Instance(0.1), Instance(0.05)])
    assert r["global_state"] == [0.7 * ((1 - 0.7) * 1.0)] * 3 == o2.global_state.tolist()
    assert (r["active_instances"], r["total_instances"], r["global_coherence"], r["network_resonance"]) == (0, 2, 0.0, 0.0)


@pytest.mark.parametrize("coherence, active", [(0.1, 0), (0.1000001, 1), (float("nan"), 0)])
def test_activity_threshold(coherence, active):
    r = OmbrixCortexObserver(dimension=2).update_global_state([Instance(coherence, 1.0)])
    assert r["active_instances"] == active


def test_one_active_instance():
    v = [0.5, -2.0, 3.0]
    strategy = Recorder()
    o = OmbrixCortexObserver(strategy, dimension=3)
    r = o.update_global_state([Instance(0.6, 0.5, v)])
    assert strategy.calls == [([v], [1.0])]
    assert r["global_state"] == [(1 - 0.7) * x for x in v]
    assert (r["global_coherence"], r["network_resonance"]) == (0.6, 1.0)
    # The default strategy gives the same.
    assert OmbrixCortexObserver(dimension=3).update_global_state([Instance(0.6, 0.5, v)]) == r


def test_weights_and_coherence():
    strategy = Recorder()
    o = OmbrixCortexObserver(strategy, dimension=2)
    r = o.update_global_state([Instance(0.5, 1.0), Instance(0.05, 9.0), Instance(0.9, 3.0)])
    assert strategy.calls[0][1] == [1.0 / 4.0, 3.0 / 4.0]
    assert r["global_coherence"] == 0.0 + 0.5 * (1.0 / 4.0) + 0.9 * (3.0 / 4.0)
    # No positive total influence: equal weights, and the mean coherence of every instance.
    r = o.update_global_state([Instance(0.5, 0.0), Instance(0.05, 9.0), Instance(0.9, -0.0)])
    assert strategy.calls[1][1] == [0.5, 0.5]
    assert r["global_coherence"] == (0.5 + 0.05 + 0.9) / 3


@pytest.mark.parametrize(
    "a, b, resonance",
    [((1.0, 0.0), (1.0, 0.0), 1.0), ((1.0, 0.0), (0.0, 1.0), 0.0), ((1.0, 0.0), (0.0, 0.0), 0.0),
     ((1.0, 0.0), (-2.0, 0.0), -1.0), ((1.0, float("nan")), (1.0, 0.0), 0.0)],
)
def test_network_resonance(a, b, resonance):
    r = OmbrixCortexObserver(dimension=2).update_global_state([Instance(0.5, 1.0, a), Instance(0.5, 1.0, b)])
    assert r["network_resonance"] == resonance


def test_resonance_is_the_mean_over_all_pairs():
    states = [(1.0, 0.0), (1.0, 0.0), (0.0, 1.0)]
    r = OmbrixCortexObserver(dimension=2).update_global_state([Instance(0.5, 1.0, s) for s in states])
    assert r["network_resonance"] == 1.0 / 3.0


def test_aggregates_of_other_lengths():
    o = OmbrixCortexObserver(Recorder(result=[1.0]), dimension=3)
    o.update_global_state([Instance(0.5, 1.0)])
    assert o.global_state.tolist() == [0.30000000000000004, 0.0, 0.0]
    o = OmbrixCortexObserver(Recorder(result=np.ones(5)), dimension=2)
    assert o.update_global_state([Instance(0.5, 1.0)])["global_state"] == [0.30000000000000004] * 2


def test_beta_global():
    o = OmbrixCortexObserver(Recorder(result=[2.0, 4.0]), dimension=3)
    o.beta_global = 1.0
    o.update_global_state([Instance(0.5, 1.0)])
    assert o.global_state.tolist() == [0.0, 0.0, 0.0]
    o.beta_global = 0
    r = o.update_global_state([Instance(0.5, 1.0)])
    assert r["beta_global"] == 0.0 and o.global_state.tolist() == [2.0, 4.0, 0.0]
    o.beta_global = 5  # no range check
    assert o.beta_global == 5.0
    with pytest.raises(TypeError, match=r"^argument 'v': must be real number, not str$"):
        o.beta_global = "0.5"
    with pytest.raises(AttributeError, match=r"^property has no deleter$"):
        del o.beta_global
    for name in ["global_state", "global_coherence", "network_resonance", "update_count"]:
        with pytest.raises(AttributeError):
            setattr(o, name, 1)


def test_feedback():
    o = OmbrixCortexObserver(Recorder(result=[1.0, 2.0]), dimension=2)
    o.update_global_state([Instance(0.5, 1.0)])
    a, b = o.get_feedback_for_instance("anything"), o.get_feedback_for_instance("")
    assert a.tolist() == b.tolist() == o.global_state.tolist() and a is not b
    with pytest.raises(TypeError, match=r"^argument '_instance_id': expected str, got int$"):
        o.get_feedback_for_instance(3)


@pytest.mark.parametrize(
    "current, aggregated, beta, expected",
    [
        ([], [1.0, 2.0], 0.7, [0.30000000000000004, 0.6000000000000001]),
        ([1.0, 1.0, 1.0], [0.0], 0.5, [0.5]),
        ([1.0], [1.0, 1.0], 2.0, [1.0, -1.0]),
        ([3.0], [], 0.5, []),
    ],
)
def test_blend_global_vector(current, aggregated, beta, expected):
    assert blend_global_vector(current, aggregated, beta) == expected


def test_blend_global_vector_signature_and_errors():
    assert blend_global_vector.__text_signature__ == "(current, aggregated, beta)"
    doc = blend_global_vector.__doc__
    assert doc.startswith("Fold `aggregated` into `current` with the hierarchical-resonance beta.")
    assert doc.endswith("so the first fold returns `(1 - beta) * aggregated`. The result has `aggregated`'s length.")
    for args, name in [(("a", [], 0.5), "current"), (([], 3, 0.5), "aggregated"), (([], [], "b"), "beta")]:
        with pytest.raises(TypeError, match=rf"^argument '{name}': "):
            blend_global_vector(*args)


# ---- caller code in the middle of a step -------------------------------------------------


class Boom(Exception):
    pass


def raise_boom():
    raise Boom("callback failed")


class NoState:
    local_coherence = 0.5
    global_influence = 1.0


class Coherence:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


@pytest.mark.parametrize(
    "instances, strategy, error",
    [
        ([Instance(0.5, 1.0), Instance(0.5, 1.0, on_read=raise_boom)], None, Boom),
        ([Instance(0.5, 1.0)], Recorder(hook=raise_boom), Boom),
        ([Instance(0.5, 1.0)], Recorder(result="abc"), TypeError),
        ([Instance(0.5, 1.0)], object(), AttributeError),
        ([NoState()], None, AttributeError),
        ([Instance("0.5")], None, TypeError),
        ([Instance(0.5, None)], None, TypeError),
        ([Instance(0.5, 1.0, state=None)], None, TypeError),
    ],
)
def test_a_failed_step_changes_nothing(instances, strategy, error):
    o = OmbrixCortexObserver(strategy, dimension=2)
    o.beta_global = 0.4
    before = fields(o)
    with pytest.raises(error):
        o.update_global_state(instances)
    assert fields(o) == before


def test_an_exception_from_caller_code_passes_unchanged():
    failure = Boom("x")

    def fail():
        raise failure

    with pytest.raises(Boom) as info:
        OmbrixCortexObserver(dimension=2).update_global_state([Instance(0.5, 1.0, on_read=fail)])
    assert info.value is failure


def test_callbacks_that_empty_the_callers_list_take_nothing_away():
    instances = []
    instances.extend([Instance(0.5, 1.0, (1.0, 0.0), on_read=instances.clear), Instance(0.5, 1.0, (0.0, 1.0)),
                      Instance(Coherence(0.9), 3.0, (1.0, 1.0))])
    strategy = Recorder(hook=lambda: instances.clear())
    r = OmbrixCortexObserver(strategy, dimension=2).update_global_state(instances)
    assert instances == []
    assert r["total_instances"] == 3 and r["active_instances"] == 3
    assert strategy.calls[0][0] == [[1.0, 0.0], [0.0, 1.0], [1.0, 1.0]]


def test_callbacks_may_use_the_observer_and_a_nested_step_completes_first():
    seen = []

    def reenter():
        seen.append((o.update_count, o.global_coherence, o.get_feedback_for_instance("x").tolist()))
        o.beta_global = 0.5
        if len(seen) == 1:
            o.update_global_state([Instance(0.5, 1.0, (2.0, 2.0))])

    o = OmbrixCortexObserver(Recorder(hook=reenter), dimension=2)
    r = o.update_global_state([Instance(0.5, 1.0, (4.0, 0.0))])
    assert seen[0] == (0, 0.0, [0.0, 0.0])
    # The nested step folded (2, 2) at beta 0.5; the outer fold starts from there.
    assert r["update_count"] == 2 and r["beta_global"] == 0.5
    assert r["global_state"] == [0.5 * 4.0 + 0.5 * 1.0, 0.5 * 0.0 + 0.5 * 1.0]


def test_local_instances_must_be_a_sequence():
    o = OmbrixCortexObserver(dimension=2)
    with pytest.raises(TypeError, match=r"^argument 'local_instances': expected a sequence of objects, got str$"):
        o.update_global_state("abc")
    with pytest.raises(TypeError, match=r"^argument 'local_instances': expected a sequence of objects, got int$"):
        o.update_global_state(5)
    assert o.update_global_state((Instance(0.5, 1.0),))["active_instances"] == 1


# ---- agents and the built-in strategies ---------------------------------------------------


class Delegate:
    """Hands every call to another strategy through its Python method."""

    def __init__(self, inner):
        self.inner = inner

    def aggregate(self, local_states, weights):
        assert type(local_states) is list and all(type(s) is list for s in local_states)
        return self.inner.aggregate(local_states, weights)


@pytest.mark.parametrize("make", [lambda: WeightedAverageAggregation(), lambda: AttentionAggregation()])
def test_steps_over_agents_give_the_same_bits_through_python_and_directly(make):
    rng = np.random.default_rng(4)
    agents = []
    for i in range(5):
        a = OmbrixAgent(f"a{i}")
        for _ in range(3):
            a.process_input_embedding(rng.standard_normal(384), "x")
        agents.append(a)
    agents[1].local_coherence = 0.0  # inactive
    strategy = make()
    direct, through = OmbrixCortexObserver(strategy), OmbrixCortexObserver(Delegate(strategy))
    for _ in range(2):
        r1, r2 = direct.update_global_state(agents), through.update_global_state(agents)
        assert r1["active_instances"] == 4
        assert [x.hex() for x in r1["global_state"]] == [x.hex() for x in r2["global_state"]]
        assert r1 == r2
