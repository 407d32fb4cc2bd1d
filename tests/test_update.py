import math
import textwrap

import numpy as np
import pytest

from ombrix._core import InputIsolationFilter, OmbrixConfig, OmbrixState

NAN = float("nan")
RESULT_KEYS = ["similarity", "beta", "pattern_strength", "fsm", "phase", "norm", "topic_switch", "novelty_score"]
EMPTY_SIGNAL = {"is_update": False, "max_sim": 0.0, "matched_id": None}


@pytest.fixture
def state4():
    """A fresh state of dimension 4."""
    return OmbrixState(OmbrixConfig(dimension=4))


def unit(i, dim=4):
    v = [0.0] * dim
    v[i] = 1.0
    return v


def test_first_update_golden_values(state4):
    result = state4.update([1.0, 0.0, 0.0, 0.0], "first")
    assert list(result) == RESULT_KEYS + ["dedup_signal"]

    # The filed unit is the only memory retrieved: cosine 1, importance 1, access 1.
    score = (1.0 * 1.0) * (math.log(1 + 1) * 0.1 + 1)
    # Rate: x = 0 * 0.7 + 1 * 0.3, diversity 0.5, cap 0.5 * 0.35, no rate history.
    cap = 0.5 * 0.35
    d = cap - 0.05
    raw = (0.05 + 0.5 * d) * 0.5 + (0.05 + 0.5 * (0.3 * d)) * 0.5
    raw = (0.08 - raw) * 0.05 + raw
    beta = math.tanh(raw / cap) * cap
    # New vector: context e0 with pattern strength `score`, the input, a zero prior;
    # its norm is above 1.5 x 0.8 and is cut to that.
    v0 = ((1.0 * score) * 0.3) + ((1.0 * (1 - beta)) + (0.0 * beta))
    n = math.sqrt(v0 * v0)
    s0 = v0 * ((1.5 * 0.8) / n)

    assert result == {
        "similarity": 0.0,
        "beta": beta,
        "pattern_strength": score,
        "fsm": 0.0,
        "phase": "initialization",
        "norm": math.sqrt(s0 * s0),
        "topic_switch": 0.0,
        "novelty_score": 1.0,
        "dedup_signal": EMPTY_SIGNAL,  # the unit just filed never matches itself
    }
    assert list(state4.semantic_state) == [s0, 0.0, 0.0, 0.0]
    assert (state4.interaction_count, state4.timestamp) == (1, 1)
    assert repr(state4) == "QOR_State_V4(dim=4, interactions=1, timestamp=1)"
    assert state4.beta_history == [beta] and state4.similarity_history == [0.0]
    assert state4.norm_history == [result["norm"]] and state4.fsm_history == [0.0]

    (filed,) = state4.memory.short_term
    assert (filed.text, filed.timestamp, filed.importance, filed.access_count) == ("first", 1.0, 1.0, 1)
    assert filed.protection_score == 0.0 and list(filed.embedding) == [1.0, 0.0, 0.0, 0.0]
    assert state4.memory.medium_term == [filed]  # importance 1.0 is promoted


def test_first_update_reports_what_the_memory_logged(state4):
    result = state4.update(unit(0), "first", meta={"source": "chat", "n": [1, 2.5]}, include_mutations=True)
    (filed,) = state4.memory.short_term
    assert result["mutations"] == [{"kind": "added", "id": filed.id}, {"kind": "promoted", "id": filed.id}]
    assert filed.meta == {"source": "chat", "n": [1, 2.5]}
    assert list(result)[-2:] == ["dedup_signal", "mutations"]


def test_input_errors_change_nothing(state4):
    with pytest.raises(ValueError) as info:
        state4.update([], "x")
    assert str(info.value) == "OmbrixState.update(): input_embedding must not be empty."
    with pytest.raises(ValueError) as info:
        state4.update([1.0, 2.0, 3.0], "x")
    assert str(info.value) == (
        "OmbrixState.update(): embedding dimension mismatch (got 3, expected 4). Configure your embedder to "
        "produce 4-dimensional vectors or rebuild the state with OmbrixConfig(dimension=3)."
    )
    with pytest.raises(ValueError, match="^meta values must be JSON-compatible numbers"):
        state4.update(unit(0), "x", meta={"bad": NAN})
    assert state4.interaction_count == 0 and repr(state4.memory).startswith("MultiResolutionMemory(short=0,")


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"input_embedding": "abcd", "text": "t"}, "input_embedding"),
        ({"input_embedding": [1.0] * 4, "text": 5}, "text"),
        ({"input_embedding": [1.0] * 4, "text": "t", "meta": [("a", 1)]}, "meta"),
        ({"input_embedding": [1.0] * 4, "text": "t", "dedup_threshold": "0.5"}, "dedup_threshold"),
        ({"input_embedding": [1.0] * 4, "text": "t", "include_mutations": 1}, "include_mutations"),
    ],
)
def test_argument_kinds(state4, kwargs, name):
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        state4.update(**kwargs)
    assert state4.interaction_count == 0


def test_update_signature():
    assert OmbrixState.update.__text_signature__ == (
        "($self, input_embedding, text, *, meta=None, dedup_threshold=None, include_mutations=False)"
    )
    with pytest.raises(TypeError):
        OmbrixState(OmbrixConfig(dimension=2)).update([1.0, 0.0], "t", None)  # meta is keyword-only


@pytest.mark.parametrize("bad", [NAN, float("inf"), -float("inf")])
def test_non_finite_input_is_a_no_op(state4, bad):
    first = state4.update(unit(0), "a")
    before = (state4.semantic_state.copy(), state4.beta_history, state4.fsm_history, repr(state4.memory))
    result = state4.update([bad, 0.0, 1.0, 0.0], "b", include_mutations=True)
    assert result == {
        "similarity": 0.0,
        "beta": first["beta"],
        "pattern_strength": 0.0,
        "fsm": first["fsm"],
        "phase": "initialization",
        "norm": first["norm"],
        "topic_switch": 0.0,
        "novelty_score": 0.0,
        "dedup_signal": EMPTY_SIGNAL,
        "mutations": [],
    }
    assert "filtered" not in result
    assert (state4.interaction_count, state4.timestamp) == (1, 1)
    after = (state4.semantic_state, state4.beta_history, state4.fsm_history, repr(state4.memory))
    assert np.array_equal(before[0], after[0]) and before[1:] == after[1:]


def test_no_op_on_a_fresh_state(state4):
    result = state4.update([NAN] * 4, "b")
    assert result["beta"] == 0.0 and result["fsm"] == 0.0 and result["norm"] == 0.0
    assert state4.interaction_count == 0


@pytest.mark.parametrize("bad", [None, NAN])
def test_lockdown_filter_gives_the_filtered_no_op(state4, bad):
    state4.update(unit(0), "a")
    last = state4.update([0.6, 0.8, 0.0, 0.0], "b")
    state4.set_isolation_filter(InputIsolationFilter("lockdown"))
    before = (state4.semantic_state.copy(), state4.beta_history, state4.fsm_history, repr(state4.memory))
    x = unit(2) if bad is None else [bad, 0.0, 1.0, 0.0]  # the filter comes before the finiteness test
    result = state4.update(x, "c", include_mutations=True)
    assert list(result) == RESULT_KEYS + ["filtered", "dedup_signal", "mutations"]
    assert result == {
        "similarity": 0.0,
        "beta": state4.beta_history[-1],
        "pattern_strength": 0.0,
        "fsm": state4.fsm_history[-1],
        "phase": "initialization",
        "norm": last["norm"],
        "topic_switch": 0.0,
        "novelty_score": 0.0,
        "filtered": True,
        "dedup_signal": EMPTY_SIGNAL,
        "mutations": [],
    }
    assert (state4.interaction_count, state4.timestamp) == (2, 2)
    after = (state4.semantic_state, state4.beta_history, state4.fsm_history, repr(state4.memory))
    assert np.array_equal(before[0], after[0]) and before[1:] == after[1:]


def test_dedup_signal_thresholds(state4):
    first = state4.update([1.0, 0.0, 0.0, 0.0], "a")
    assert first["dedup_signal"] == EMPTY_SIGNAL
    a_id = state4.memory.short_term[0].id

    # cos([1, 1, 1, 0], [1, 0, 0, 0]) = 1 / sqrt(3), reported to 4 places.
    probe = [1.0, 1.0, 1.0, 0.0]
    expected_sim = round(1 / math.sqrt(3), 4)
    for threshold, is_update in [(0.0, True), (0.5, True), (0.6, False), (NAN, False), (None, False)]:
        s = OmbrixState(OmbrixConfig(dimension=4))
        s.update([1.0, 0.0, 0.0, 0.0], "a")
        kwargs = {} if threshold is None else {"dedup_threshold": threshold}
        signal = s.update(probe, "b", **kwargs)["dedup_signal"]
        assert signal == {
            "is_update": is_update,
            "max_sim": expected_sim,
            "matched_id": s.memory.short_term[0].id,
        }

    # The default threshold is the configuration's 0.85: a repeat of "a" is an update.
    repeat = state4.update([2.0, 0.0, 0.0, 0.0], "a again")["dedup_signal"]
    assert repeat == {"is_update": True, "max_sim": 1.0, "matched_id": a_id}
    strict = state4.update([2.0, 0.0, 0.0, 0.0], "a thrice", dedup_threshold=1.0)["dedup_signal"]
    assert strict["is_update"] is False and strict["max_sim"] == 1.0


def test_dedup_ignores_memories_without_positive_similarity(state4):
    state4.update(unit(0), "a")
    # Orthogonal: the only other memory has similarity 0.0, which is no update at 0.0.
    signal = state4.update(unit(1), "b", dedup_threshold=0.0)["dedup_signal"]
    assert signal["is_update"] is False and signal["max_sim"] == 0.0


def test_mutations_are_drained_by_every_update(state4):
    state4.update(unit(0), "a")
    second = state4.update(unit(1), "b", include_mutations=True)["mutations"]
    b_id = state4.memory.short_term[-1].id
    assert [m["id"] for m in second] == [b_id] * len(second) and second[0] == {"kind": "added", "id": b_id}
    # A replay step neither reports nor drains: the next update reports both.
    replay = state4._internal_record_replay_step(unit(2), "c")
    assert "mutations" not in replay and list(replay) == RESULT_KEYS + ["dedup_signal"]
    c_id = state4.memory.short_term[-1].id
    d = state4.update(unit(3), "d", include_mutations=True)["mutations"]
    d_id = state4.memory.short_term[-1].id
    assert [m["id"] for m in d if m["kind"] == "added"] == [c_id, d_id]
    assert state4.update(unit(0), "e", include_mutations=False).get("mutations") is None
    assert state4.update(unit(1), "f", include_mutations=True)["mutations"][0]["kind"] == "added"


def test_replay_step_is_an_update(state4):
    assert OmbrixState._internal_record_replay_step.__text_signature__ == "($self, input_embedding, text)"
    twin = OmbrixState(OmbrixConfig(dimension=4))
    for i, v in enumerate([unit(0), [1.0, 1.0, 0.0, 0.0], unit(2)]):
        a = state4.update(v, f"t{i}")
        b = twin._internal_record_replay_step(v, f"t{i}")
        a["dedup_signal"].pop("matched_id")
        b["dedup_signal"].pop("matched_id")
        assert a == b
    assert np.array_equal(state4.semantic_state, twin.semantic_state)
    with pytest.raises(ValueError, match="must not be empty"):
        twin._internal_record_replay_step([], "x")


@pytest.mark.parametrize("count, top_k", [(0, 5), (19, 5), (20, 6), (39, 6), (40, 7), (199, 14), (200, 15), (230, 15)])
def test_dynamic_top_k(count, top_k):
    s = OmbrixState(OmbrixConfig(dimension=2))
    rng = np.random.default_rng(count)
    for _ in range(count):
        s.update(rng.standard_normal(2), "t")
    assert s.interaction_count == count
    assert s.get_dynamic_top_k() == top_k


def accumulate_gradient(grad, x, w_down, scale):
    """The projection's gradient step, in the engine's order of operations."""
    for i in range(2):
        h = 0.0
        for j in range(len(x)):
            h += x[j] * w_down[j][i]
        t = h * scale
        for j in range(len(x)):
            grad[i][j] = x[j] * t + grad[i][j]


def test_projection_steps_every_fifth_update():
    s = OmbrixState(OmbrixConfig(dimension=3))
    w_down = s.get_retrieval_projection_weights()
    inputs = [[1.0, 0.2, 0.0], [0.1, 1.0, 0.3], [0.5, 0.5, 0.5], [0.0, 0.3, 1.0], [0.9, 0.1, 0.4], [0.2, 0.8, 0.1]]
    grad = [[0.0] * 3, [0.0] * 3]
    prev = 0.0
    for k, x in enumerate(inputs[:5], start=1):
        sim = s.update(x, f"t{k}")["similarity"]
        scale, prev = sim - prev, sim
        accumulate_gradient(grad, x, w_down, scale)
        if k < 5:
            assert s.get_retrieval_projection_w_up() == [[0.0] * 3, [0.0] * 3]
    expected = [[g * 0.01 + 0.0 for g in row] for row in grad]
    assert s.get_retrieval_projection_w_up() == expected
    assert any(v != 0.0 for row in expected for v in row)
    s.update(inputs[5], "t6")
    assert s.get_retrieval_projection_w_up() == expected  # the sixth only accumulates
    assert s.get_retrieval_projection_weights() == w_down


def test_each_projection_step_starts_from_a_cleared_gradient():
    s = OmbrixState(OmbrixConfig(dimension=3))
    w_down = s.get_retrieval_projection_weights()
    rng = np.random.default_rng(11)
    w_up = [[0.0] * 3, [0.0] * 3]
    grad = [[0.0] * 3, [0.0] * 3]
    prev = 0.0
    for k in range(1, 16):
        x = [float(v) for v in rng.standard_normal(3)]
        sim = s.update(x, f"t{k}")["similarity"]
        scale, prev = sim - prev, sim
        accumulate_gradient(grad, x, w_down, scale)
        if k % 5 == 0:
            # Only the five inputs since the last step count: a gradient carried over
            # would move W_up by the earlier inputs a second time.
            w_up = [[g * 0.01 + w for g, w in zip(grow, wrow)] for grow, wrow in zip(grad, w_up)]
            grad = [[0.0] * 3, [0.0] * 3]
        assert s.get_retrieval_projection_w_up() == w_up, k


def test_histories_and_phase_over_many_updates():
    s = OmbrixState(OmbrixConfig(dimension=8, history_length=6))
    rng = np.random.default_rng(1)
    results = [s.update(rng.standard_normal(8), f"t{i}") for i in range(25)]
    assert s.beta_history == [r["beta"] for r in results[-6:]]
    assert s.similarity_history == [r["similarity"] for r in results[-6:]]
    assert s.norm_history == [r["norm"] for r in results[-6:]]
    assert s.fsm_history == [r["fsm"] for r in results[-20:]]
    assert math.isclose(float(np.linalg.norm(s.semantic_state)), results[-1]["norm"], rel_tol=1e-12)
    # "SRS" is reported from the second update on; the eleventh brings its tenth value,
    # and the first evaluation always leaves "initialization".
    assert results[9]["phase"] == "initialization" and results[10]["phase"] != "initialization"
    assert s.phase_detector.phase_transitions[0]["to"] == results[10]["phase"]
    assert s.phase_detector.current_phase == results[-1]["phase"]
    metrics = s.get_metrics()
    assert metrics["FSM"] == results[-1]["fsm"]
    assert metrics == s.calculate_metrics(
        s.norm_history, s.similarity_history, s.beta_history, s.memory, s.memory.semantic_clusters,
        history_length=6, short_term_size=15,
    )


def test_a_finalizer_that_updates_the_same_state_neither_hangs_nor_corrupts(subprocess_python):
    code = textwrap.dedent(
        """
        import gc, math
        import numpy as np
        from ombrix._core import OmbrixConfig, OmbrixState

        state = OmbrixState(OmbrixConfig(dimension=16))
        rng = np.random.default_rng(7)
        inputs = [rng.standard_normal(16) for _ in range(600)]
        nested, inside, errors = [0], [False], []

        class Reentrant:
            def __init__(self):
                self.cycle = self
            def __del__(self):
                try:
                    state.update(inputs[nested[0] % 600], "from a finalizer", include_mutations=True)
                    state.get_metrics()
                    repr(state)
                    nested[0] += 1
                    if inside[0]:
                        nested_inside[0] += 1
                except BaseException as e:
                    errors.append(repr(e))

        nested_inside = [0]
        gc.set_threshold(1, 1, 1)
        for i in range(300):
            x, text = inputs[i], "outer"
            Reentrant()
            inside[0] = True
            state.update(x, text, include_mutations=True)
            inside[0] = False
        gc.collect()
        gc.set_threshold(700, 10, 10)
        assert not errors, errors[:3]
        assert nested_inside[0] > 0, nested[0]
        assert state.interaction_count == 300 + nested[0], (state.interaction_count, nested[0])
        assert all(math.isfinite(x) for x in state.semantic_state)
        print("ok", nested[0])
        """
    )
    done = subprocess_python(code, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("ok")


def test_topic_switch_raises_the_detectors_boost():
    s = OmbrixState(OmbrixConfig(dimension=2))
    steady = [s.update([1.0, 0.0], f"a{i}")["topic_switch"] for i in range(4)]
    assert steady == [0.0] * 4
    # Consecutive similarities 1, 1, 1, then 0: drop 1 > 0.3, magnitude min(1 / 0.6, 1).
    assert s.update([0.0, 1.0], "b")["topic_switch"] == 1.0
    # The "SRS" window is far from full, so the boost waits for a later evaluation.
    assert s.phase_detector.topic_switch_boost == 1.0
    assert s.update([0.0, 1.0], "b again")["topic_switch"] == 0.0
    off = OmbrixState(OmbrixConfig(dimension=2, enable_topic_switch=False))
    assert [off.update(v, "t")["topic_switch"] for v in ([1.0, 0.0],) * 4 + ([0.0, 1.0],)] == [0.0] * 5


@pytest.mark.parametrize("threshold", [-0.3, -0.31, -5.0, -float("inf"), NAN, float("inf"), 1e-300])
def test_topic_switch_magnitude_stays_within_0_and_1(threshold):
    s = OmbrixState(OmbrixConfig(dimension=2, topic_switch_threshold=threshold))
    rng = np.random.default_rng(3)
    for i in range(40):
        x = rng.standard_normal(2) if i % 3 else [1.0, 0.0]
        magnitude = s.update(x, "t")["topic_switch"]
        assert 0.0 <= magnitude <= 1.0
    assert 0.0 <= s.phase_detector.topic_switch_boost <= 1.0


@pytest.mark.parametrize(
    "config, inputs",
    [
        ({"alpha_attention_scalar": NAN}, [[1.0, 0.5 * i] for i in range(6)]),
        ({"alpha_attention_scalar": 1e308}, [[1.0, 0.5 * i] for i in range(6)]),
    ],
)
def test_overflow_never_reaches_the_state_vector(config, inputs):
    s = OmbrixState(OmbrixConfig(dimension=2, **config))
    for i, x in enumerate(inputs):
        result = s.update(x, f"t{i}")
        assert all(math.isfinite(v) for v in s.semantic_state)
        assert math.isfinite(result["norm"])
    assert s.interaction_count == len(inputs)


@pytest.mark.parametrize("x", [[1e308, -1e308], [1.7e308, 1.0], [1e200, 1e200]])
def test_input_whose_norm_overflows_is_a_no_op(x):
    # Every component is finite but the norm is not: folding it in would collapse
    # the state to zero and file a memory of NaN importance.
    s = OmbrixState(OmbrixConfig(dimension=2))
    s.update([0.6, 0.8], "first")
    before = list(s.semantic_state)
    result = s.update(x, "huge")
    assert result["similarity"] == 0.0 and result["novelty_score"] == 0.0
    assert "filtered" not in result
    assert list(s.semantic_state) == before
    assert s.interaction_count == 1
    assert [u.text for u in s.memory.short_term] == ["first"]
