import math
import time

import numpy as np
import pytest

from ombrix._core import (
    ConfigurationError,
    LocalQORInstance,
    OmbrixAgent,
    OmbrixConfig,
    OmbrixState,
    _internal_cortex_score,
)

NO_EMBEDDER = (
    "LocalQORInstance has no embedder and there is no hash-based fallback (random-noise vectors invalidate QOR "
    "metrics). Either pass an explicit `embedder=` in the constructor \u2014 any object exposing "
    "`get_embedding(text) -> np.ndarray` and `get_dimension() -> int` (e.g. a SentenceTransformer wrapper) "
    "\u2014 or bypass text embedding entirely by calling `process_input_embedding(precomputed_vector, text)`."
)
RESULT_KEYS = [
    "instance_id", "result", "local_coherence", "global_influence", "state_vector", "interaction_count",
    "similarity", "beta", "norm",
]


def clamp01(x):
    return min(1.0, max(0.0, x))


def coherence(s, b, m, n):
    return clamp01(((0.4 * s + 0.3 * m / max(m + 1, 1)) + 0.2 * b) + 0.1 * min(n / 10, 1))


def unit(seed, dim=384):
    v = np.random.default_rng(seed).standard_normal(dim)
    return v / np.linalg.norm(v)


class Embedder:
    """Maps each text to a fixed vector and records what it was asked."""

    def __init__(self, dim=384, hook=None):
        self.dim, self.hook, self.texts = dim, hook, []

    def get_embedding(self, text):
        self.texts.append(text)
        if self.hook:
            self.hook()
        return unit(len(text), self.dim).astype(np.float32)


def snapshot(agent):
    return (agent.interaction_count, agent.local_coherence, agent.global_influence, agent.last_update_time,
            agent.get_state_vector().tolist(), agent.qor_state.interaction_count)


# ---- construction and attributes ------------------------------------------------------


def test_new_agent():
    before = time.time()
    a = OmbrixAgent("alpha")
    assert LocalQORInstance is OmbrixAgent
    assert OmbrixAgent.__text_signature__ == "(instance_id, embedder=None, dimension=...)"
    assert (a.instance_id, a.local_coherence, a.interaction_count, a.global_influence) == ("alpha", 0.0, 0, 0.0)
    assert a.min_coherence_threshold == 0.05
    assert before - 1 <= a.last_update_time <= time.time() + 1
    state = a.qor_state
    assert type(state) is OmbrixState and a.qor_state is state
    assert state.config.dimension == 384 and state.config.model_name == "all-MiniLM-L6-v2"
    v = a.get_state_vector()
    assert v.dtype == np.float64 and v.tolist() == [0.0] * 384
    assert OmbrixAgent("", dimension=3).get_state_vector().tolist() == [0.0] * 3


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"instance_id": "a", "dimension": 0}, ConfigurationError,
         r"^configuration error: dimension must be positive, got 0$"),
        ({"instance_id": "a", "dimension": -1}, OverflowError, None),
        ({"instance_id": "a", "dimension": 2**62}, MemoryError, None),
        ({"instance_id": "a", "dimension": 3.0}, TypeError, r"^argument 'dimension': "),
        ({"instance_id": 3}, TypeError, r"^argument 'instance_id': expected str, got int$"),
        ({}, TypeError, r"missing 1 required positional argument: 'instance_id'"),
    ],
)
def test_construction_errors(kwargs, error, message):
    with pytest.raises(error, match=message):
        OmbrixAgent(**kwargs)


def test_settable_attributes_store_any_float():
    a = OmbrixAgent("a", dimension=4)
    for name in ["local_coherence", "global_influence", "min_coherence_threshold"]:
        setattr(a, name, 7)
        assert getattr(a, name) == 7.0 and type(getattr(a, name)) is float
        setattr(a, name, float("-inf"))
        assert getattr(a, name) == float("-inf")
        with pytest.raises(TypeError, match=r"^argument 'v': must be real number, not str$"):
            setattr(a, name, "0.5")
        with pytest.raises(AttributeError, match=r"^property has no deleter$"):
            delattr(a, name)
    for name in ["instance_id", "interaction_count", "last_update_time"]:
        with pytest.raises(AttributeError):
            setattr(a, name, 1)
    with pytest.raises(AttributeError):
        a.embedder
    with pytest.raises(AttributeError):
        a.dimension


def test_qor_state_is_replaceable_by_another_state_only():
    a = OmbrixAgent("a", dimension=4)
    with pytest.raises(TypeError, match=r"^argument 'value': expected OmbrixState, got int$"):
        a.qor_state = 3
    with pytest.raises(AttributeError, match=r"^property has no deleter$"):
        del a.qor_state
    other = OmbrixState(OmbrixConfig(dimension=5))
    a.qor_state = other
    assert a.qor_state is other
    assert a.get_state_vector().tolist() == [0.0] * 5
    # The agent keeps its own dimension, so the next input fails in the engine update.
    with pytest.raises(ValueError, match=r"^OmbrixState.update\(\): embedding dimension mismatch \(got 4, expected 5\)"):
        a.process_input_embedding([1.0, 0.0, 0.0, 0.0], "x")
    assert a.interaction_count == 0


# ---- inputs ------------------------------------------------------------------------------


def test_first_input():
    a = OmbrixAgent("alpha")
    a.min_coherence_threshold = 0.0
    created = a.last_update_time
    time.sleep(0.001)
    r = a.process_input_embedding(unit(1), "first")
    assert list(r) == RESULT_KEYS
    result = r["result"]
    assert list(result)[:3] == ["similarity", "beta", "pattern_strength"]
    s, b, m = result["similarity"], result["beta"], result["norm"]
    assert (r["similarity"], r["beta"], r["norm"]) == (s, b, m)
    assert r["instance_id"] == "alpha" and r["interaction_count"] == 1 == a.interaction_count
    assert r["local_coherence"] == a.local_coherence == coherence(s, b, m, 1)
    c = a.local_coherence
    assert a.global_influence == r["global_influence"]
    assert math.isclose(a.global_influence, 0.715 * c, rel_tol=1e-6)
    assert a.last_update_time > created
    assert r["state_vector"].tolist() == a.get_state_vector().tolist() == a.qor_state.semantic_state.tolist()
    assert a.qor_state.interaction_count == 1


def test_influence_is_zero_below_the_threshold_and_grows_with_the_count():
    a = OmbrixAgent("a", dimension=8)
    a.min_coherence_threshold = 1.5
    for i in range(3):
        assert a.process_input_embedding(unit(i, 8), "x")["global_influence"] == 0.0
    a.min_coherence_threshold = 0.0
    for i in range(3, 25):
        r = a.process_input_embedding(unit(i, 8), "x")
        n = r["interaction_count"]
        assert math.isclose(r["global_influence"], r["local_coherence"] * (0.7 + 0.3 * min(n / 20, 1)), rel_tol=1e-6)


def test_feedback_is_mixed_in_before_the_update():
    x = unit(2)
    a = OmbrixAgent("a")
    twin = OmbrixState()
    a.process_input_embedding(x, "t", global_feedback=np.zeros(384))
    twin.update(0.9 * x, "t")
    assert a.get_state_vector().tolist() == twin.semantic_state.tolist()
    # Feedback longer than the embedding is cut to it.
    f = unit(3, 400)
    a.process_input_embedding(x, "t", global_feedback=f)
    twin.update([0.1 * f[i] + 0.9 * x[i] for i in range(384)], "t")
    assert a.get_state_vector().tolist() == twin.semantic_state.tolist()


@pytest.mark.parametrize(
    "embedding, feedback, message",
    [
        ([1.0, 2.0, 3.0], None, r"^embedding dimension mismatch: agent expects 384, got 3$"),
        (np.ones(384), [0.5, 0.5], r"^OmbrixState.update\(\): embedding dimension mismatch \(got 2, expected 384\)\. "
         r"Configure your embedder to produce 384-dimensional vectors or rebuild the state with "
         r"OmbrixConfig\(dimension=2\)\.$"),
        (np.ones(384), [], r"^OmbrixState.update\(\): input_embedding must not be empty\.$"),
    ],
)
def test_refused_inputs_change_nothing(embedding, feedback, message):
    a = OmbrixAgent("a")
    a.process_input_embedding(unit(5), "warm-up")
    before = snapshot(a)
    with pytest.raises(ValueError, match=message):
        a.process_input_embedding(embedding, "x", global_feedback=feedback)
    assert snapshot(a) == before


@pytest.mark.parametrize("kind", ["nan", "filtered"])
def test_no_op_inputs_still_count(kind):
    from ombrix._core import InputIsolationFilter

    a = OmbrixAgent("a", dimension=4)
    x = [1.0, 0.0, 0.0, 0.0]
    if kind == "filtered":
        a.qor_state.set_isolation_filter(InputIsolationFilter("lockdown"))
    else:
        x[2] = float("nan")
    r = a.process_input_embedding(x, "x")
    assert r["result"].get("filtered", False) is (kind == "filtered")
    assert r["similarity"] == 0.0 and a.interaction_count == 1 and a.qor_state.interaction_count == 0
    assert a.local_coherence == coherence(0.0, r["beta"], r["norm"], 1)


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda a: a.process_input_embedding("abc", "t"), "embedding"),
        (lambda a: a.process_input_embedding([1.0], 3), "text"),
        (lambda a: a.process_input_embedding([1.0], "t", global_feedback="ab"), "global_feedback"),
        (lambda a: a.process_input(b"t"), "text"),
        (lambda a: a.process_input("t", global_feedback=3), "global_feedback"),
    ],
)
def test_argument_errors_name_the_argument(call, name):
    with pytest.raises(TypeError, match=rf"^argument '{name}': "):
        call(OmbrixAgent("a", dimension=1))


# ---- text input through the caller's embedder ------------------------------------------


def test_text_input_without_an_embedder():
    a = OmbrixAgent("a")
    with pytest.raises(RuntimeError) as info:
        a.process_input("hello")
    assert str(info.value) == NO_EMBEDDER
    assert a.interaction_count == 0


def test_text_input_through_the_embedder():
    e = Embedder()
    a = OmbrixAgent("a", embedder=e)
    r = a.process_input("hello there")
    assert e.texts == ["hello there"] and r["interaction_count"] == 1
    twin = OmbrixState()
    twin.update(unit(len("hello there")).astype(np.float32), "hello there")
    assert a.get_state_vector().tolist() == twin.semantic_state.tolist()
    assert a.qor_state.memory.short_term[0].text == "hello there"


class Boom(Exception):
    pass


@pytest.mark.parametrize(
    "result, error, message",
    [
        (Boom("from the embedder"), Boom, r"^from the embedder$"),
        ("a text", TypeError, r"^expected a sequence of numbers, got str"),
        (None, TypeError, r"^expected a sequence of numbers, got NoneType$"),
        ([1.0, 2.0], ValueError, r"^embedding dimension mismatch: agent expects 384, got 2$"),
    ],
)
def test_a_failing_embedder_changes_nothing(result, error, message):
    class Odd:
        calls = 0

        def get_embedding(self, text):
            Odd.calls += 1
            if isinstance(result, Exception):
                raise result
            return result

    a = OmbrixAgent("a", embedder=Odd())
    before = snapshot(a)
    with pytest.raises(error, match=message) as info:
        a.process_input("x")
    if isinstance(result, Exception):
        assert info.value is result
    assert Odd.calls == 1 and snapshot(a) == before


def test_an_embedder_without_get_embedding_raises_attribute_error():
    a = OmbrixAgent("a", embedder=object())
    with pytest.raises(AttributeError, match="get_embedding"):
        a.process_input("x")


def test_an_embedder_may_use_the_same_agent():
    seen = []

    def hook():
        seen.append((a.interaction_count, a.local_coherence))
        a.local_coherence = 0.25
        if len(e.texts) == 1:
            a.process_input_embedding(unit(9), "nested")  # completes before the outer input
            a.process_input("inner")

    e = Embedder(hook=hook)
    a = OmbrixAgent("a", embedder=e)
    r = a.process_input("outer")
    assert e.texts == ["outer", "inner"]
    assert seen[0] == (0, 0.0) and seen[1][0] == 1
    assert r["interaction_count"] == 3 == a.interaction_count
    assert a.qor_state.interaction_count == 3


def test_an_embedder_that_replaces_the_state_sends_the_input_to_the_new_one():
    replacement = OmbrixState()
    e = Embedder(hook=lambda: setattr(a, "qor_state", replacement))
    a = OmbrixAgent("a", embedder=e)
    original = a.qor_state
    a.process_input("x")
    assert a.qor_state is replacement
    assert replacement.interaction_count == 1 and original.interaction_count == 0


# ---- the stand-alone score --------------------------------------------------------------


@pytest.mark.parametrize(
    "args, expected",
    [
        ((0, 5.0, [1.0]), (0.0, 0.0)),
        ((20, 1.0, []), (0.5, 0.38)),
        ((50, 2.0, [1, 1, 1, 1, 1, 1]), (1.0, 1.0)),
        # Only the last five similarities count.
        ((10, 0.0, [-100.0, 0.2, 0.2, 0.2, 0.2, 0.2]), (0.15 + 0.1, (0.6 + 0.4 * 0.2) * 0.25)),
        ((10, float("nan"), []), (0.15 + 0.2, (0.6 + 0.4 * 0.2) * (0.15 + 0.2))),
        ((1, 0.0, [-9.0]), (0.0, 0.0)),
    ],
)
def test_cortex_score(args, expected):
    got = _internal_cortex_score(*args)
    assert type(got) is tuple and got == expected


def test_cortex_score_signature_and_errors():
    assert _internal_cortex_score.__text_signature__ == "(interaction_count, norm, recent_similarities)"
    assert _internal_cortex_score.__doc__.startswith("Cortex coherence + influence aggregation kernel.")
    with pytest.raises(OverflowError):
        _internal_cortex_score(-1, 1.0, [])
    with pytest.raises(TypeError, match=r"^argument 'norm': "):
        _internal_cortex_score(1, "1", [])
    with pytest.raises(TypeError, match=r"^argument 'recent_similarities': "):
        _internal_cortex_score(1, 1.0, "ab")
