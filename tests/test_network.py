import numpy as np
import pytest

from ombrix._core import (
    ConfigurationError,
    OmbrixAgent,
    OmbrixAgentNetwork,
    OmbrixCortexObserver,
    QORNetwork,
)

from test_agents import NO_EMBEDDER

STATE_KEYS = [
    "total_instances", "active_instances", "global_coherence", "network_resonance", "network_stability",
    "coupling_efficiency", "global_update_count", "instance_states", "feedback_enabled",
]


def test_new_network():
    n = OmbrixAgentNetwork()
    assert QORNetwork is OmbrixAgentNetwork
    assert OmbrixAgentNetwork.__text_signature__ == (
        "(aggregation_strategy=None, enable_feedback=True, feedback_strength=0.3, max_instances=100, dimension=...)"
    )
    assert n.local_instances == {} and n.local_instances is not n.local_instances
    assert (n.max_instances, n.enable_feedback, n.feedback_strength) == (100, True, 0.3)
    observer = n.meta_qor
    assert type(observer) is OmbrixCortexObserver and n.meta_qor is observer
    assert observer.global_state.tolist() == [0.0] * 384
    for name in ["meta_qor", "local_instances", "max_instances", "enable_feedback", "feedback_strength"]:
        with pytest.raises(AttributeError):
            setattr(n, name, 1)


def test_agents_are_kept_in_the_byte_order_of_their_ids():
    n = OmbrixAgentNetwork(dimension=4)
    assert [n.add_instance("b"), n.add_instance("a"), n.add_instance("a")] == [True, True, False]
    assert list(n.local_instances) == ["a", "b"]
    ids = ["z", "\U0001f600", "ab", "", "Z", "\uffff", "é", "a"]
    for i in ids:
        n.add_local_instance(i)
    expected = sorted(set(ids) | {"b"}, key=lambda s: s.encode())
    assert list(n.local_instances) == expected == list(n.get_network_state()["instance_states"])
    agents = n.local_instances
    assert all(type(a) is OmbrixAgent and a.instance_id == i for i, a in agents.items())
    assert n.local_instances["a"] is agents["a"]
    assert agents["a"].qor_state.config.dimension == 4


def test_max_instances():
    n = OmbrixAgentNetwork(max_instances=1, dimension=4)
    assert n.add_instance("first") and not n.add_instance("second")
    assert n.remove_local_instance("first")
    assert n.add_instance("second") and list(n.local_instances) == ["second"]
    assert not OmbrixAgentNetwork(max_instances=0, dimension=4).add_instance("x")


def test_a_removed_agent_keeps_working():
    n = OmbrixAgentNetwork(dimension=4)
    assert not n.remove_local_instance("x")
    n.add_instance("x")
    agent = n.local_instances["x"]
    assert n.remove_local_instance("x") and not n.remove_local_instance("x")
    assert n.local_instances == {}
    assert agent.process_input_embedding([1.0, 0.0, 0.0, 0.0], "still here")["interaction_count"] == 1


def test_network_state():
    n = OmbrixAgentNetwork(dimension=4, enable_feedback=False)
    n.add_instance("one")
    before = n.local_instances["one"].last_update_time
    s = n.get_network_state()
    assert list(s) == STATE_KEYS
    assert s == {
        "total_instances": 1, "active_instances": 0, "global_coherence": 0.0, "network_resonance": 0.0,
        "network_stability": 0.0, "coupling_efficiency": 0.0, "global_update_count": 0,
        "instance_states": {"one": {"local_coherence": 0.0, "global_influence": 0.0, "interaction_count": 0,
                                    "last_update": before}},
        "feedback_enabled": False,
    }
    assert list(s["instance_states"]["one"]) == ["local_coherence", "global_influence", "interaction_count",
                                                 "last_update"]


@pytest.mark.parametrize("coherence, active", [(0.31, 1), (0.3, 0)])
def test_network_activity_threshold(coherence, active):
    n = OmbrixAgentNetwork(dimension=4)
    n.add_instance("a")
    n.add_instance("b")
    n.local_instances["a"].local_coherence = coherence
    assert n.get_network_state()["active_instances"] == active


def test_network_state_reads_the_observer_driven_directly():
    n = OmbrixAgentNetwork(dimension=4)
    for i in "ab":
        n.add_instance(i)
    agents = n.local_instances
    for k, a in enumerate(agents.values()):
        a.process_input_embedding(np.eye(4)[k], "x")
    step = n.meta_qor.update_global_state(list(agents.values()))
    s = n.get_network_state()
    assert (s["global_coherence"], s["network_resonance"], s["global_update_count"]) == (
        step["global_coherence"], step["network_resonance"], 1)
    assert s["instance_states"]["a"]["interaction_count"] == 1


def test_process_input():
    n = OmbrixAgentNetwork(dimension=4)
    with pytest.raises(ValueError, match=r"^Instance missing not found in network$"):
        n.process_input("missing", "hi")
    n.add_instance("a")
    n.meta_qor.update_global_state(list(n.local_instances.values()))  # the feedback path is taken too
    before = n.get_network_state()
    with pytest.raises(RuntimeError) as info:
        n.process_input("a", "hi")
    assert str(info.value) == NO_EMBEDDER
    assert n.get_network_state() == before


def test_a_network_of_dimension_zero():
    n = OmbrixAgentNetwork(dimension=0)
    assert n.meta_qor.global_state.tolist() == []
    with pytest.raises(ConfigurationError, match=r"^configuration error: dimension must be positive, got 0$"):
        n.add_instance("a")
    assert n.local_instances == {}


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"enable_feedback": 1}, TypeError, r"^argument 'enable_feedback': expected bool, got int$"),
        ({"feedback_strength": "x"}, TypeError, r"^argument 'feedback_strength': "),
        ({"max_instances": -1}, OverflowError, None),
        ({"dimension": 2.5}, TypeError, r"^argument 'dimension': "),
        ({"dimension": 2**62}, MemoryError, None),
    ],
)
def test_construction_errors(kwargs, error, message):
    with pytest.raises(error, match=message):
        OmbrixAgentNetwork(**kwargs)


def test_settings_are_stored_as_given():
    n = OmbrixAgentNetwork(enable_feedback=np.False_, feedback_strength=-2, max_instances=7, dimension=3)
    assert (n.enable_feedback, n.feedback_strength, n.max_instances) == (False, -2.0, 7)
    assert n.get_network_state()["feedback_enabled"] is False


def test_the_strategy_goes_to_the_observer():
    calls = []

    class Strategy:
        def aggregate(self, states, weights):
            calls.append(weights)
            return [9.0, 9.0]

    n = OmbrixAgentNetwork(Strategy(), dimension=2)
    n.add_instance("a")
    agent = n.local_instances["a"]
    agent.local_coherence, agent.global_influence = 0.5, 1.0
    assert n.meta_qor.update_global_state([agent])["global_state"] == [(1 - 0.7) * 9.0] * 2
    assert calls == [[1.0]]


def test_a_strategy_may_use_the_network_it_serves():
    seen = []

    class Strategy:
        def aggregate(self, states, weights):
            net.add_instance("late")
            seen.append((list(net.local_instances), net.get_network_state()["global_update_count"]))
            net.remove_local_instance("a")
            return states[0]

    net = OmbrixAgentNetwork(Strategy(), dimension=2)
    net.add_instance("a")
    agents = list(net.local_instances.values())
    agents[0].local_coherence = 0.5
    r = net.meta_qor.update_global_state(agents)
    assert seen == [(["a", "late"], 0)]
    assert r["update_count"] == 1 and list(net.local_instances) == ["late"]
    assert net.get_network_state()["global_update_count"] == 1


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda n: n.add_instance(1), "instance_id"),
        (lambda n: n.add_local_instance(None), "instance_id"),
        (lambda n: n.remove_local_instance(b"a"), "instance_id"),
        (lambda n: n.process_input("a", 3), "text"),
    ],
)
def test_ids_and_texts_must_be_str(call, name):
    with pytest.raises(TypeError, match=rf"^argument '{name}': "):
        call(OmbrixAgentNetwork(dimension=2))


def test_finalizers_meet_no_record_locked(subprocess_python):
    # Collections during the agent layer's calls run finalizers that use the same
    # agent, observer and network: none may meet a record locked or a borrow taken.
    done = subprocess_python(
        """
        import gc, sys
        import numpy as np
        from ombrix._core import OmbrixAgentNetwork

        errors = []
        sys.unraisablehook = lambda u: errors.append(repr(u.exc_value))
        net = OmbrixAgentNetwork(dimension=8)
        for i in range(4):
            net.add_instance(f"a{i}")
        agents = list(net.local_instances.values())
        observer = net.meta_qor
        rng = np.random.default_rng(1)
        counter = [0]

        class Finalizer:
            def __init__(self):
                self.cycle = self
            def __del__(self):
                counter[0] += 1
                k = counter[0]
                a = agents[k % 4]
                a.local_coherence = 0.5
                a.global_influence = 0.2
                a.process_input_embedding(rng.standard_normal(8), "from a finalizer")
                a.get_state_vector()
                observer.update_global_state(agents)
                observer.beta_global = 0.6
                net.add_instance(f"f{k}")
                net.remove_local_instance(f"f{k - 1}")
                net.local_instances
                net.get_network_state()

        # Holding many dicts and lists keeps their free lists empty, so the results a
        # call builds are fresh allocations that may start a collection.
        held = []

        def before_call():
            held.append(([{} for _ in range(100)], [[] for _ in range(100)]))
            Finalizer()

        gc.set_threshold(1, 1, 1)
        for i in range(150):
            before_call()
            agents[i % 4].process_input_embedding(rng.standard_normal(8), "outer")
            before_call()
            agents[i % 4].get_state_vector()
            before_call()
            observer.update_global_state(agents)
            before_call()
            net.get_network_state()
            before_call()
            net.local_instances
            before_call()
            net.add_instance(f"o{i}")
            net.remove_local_instance(f"o{i}")
        gc.set_threshold(700, 10, 10)
        gc.collect()
        assert not errors, errors[:3]
        assert counter[0] > 100, counter[0]
        assert observer.update_count > 150
        print("ok")
        """,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["ok"]
