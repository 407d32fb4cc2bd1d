"""OmbrixState.update_batch in fast and slow mode, and preview_dedup."""
import json
import math
import os

import numpy as np
import pytest

from ombrix._core import MemoryUnit, OmbrixConfig, OmbrixState, safe_cosine_similarity

NAN = float("nan")
INF = float("inf")
SUMMARY_KEYS = [
    "total_processed", "mean_similarity", "std_similarity", "mean_beta", "mean_fsm",
    "min_similarity", "max_similarity", "fast_mode",
]
EMPTY_SIGNAL = {"is_update": False, "max_sim": 0.0, "matched_id": None}
EMPTY_INPUT = "OmbrixState.update(): input_embedding must not be empty."


def state(dim=4, **config):
    return OmbrixState(OmbrixConfig(dimension=dim, **config))


def total(values):
    """The sum from left to right, the module's order (sum() compensates since 3.12)."""
    s = 0.0
    for x in values:
        s += x
    return s


def norm(v):
    return math.sqrt(total(x * x for x in v))


def normalized(v):
    n = norm(v)
    return list(v) if n < 1e-8 else [x / n for x in v]


def filed(s):
    """The memories' texts and timestamps in flat order, without promoted repeats."""
    seen, out = set(), []
    for u in s.get_all_memories_flat():
        if u.id not in seen:
            seen.add(u.id)
            out.append((u.text, u.timestamp))
    return out


def logged_after(s):
    """What the next update reports besides the entries of its own unit."""
    mutations = s.update([0.5, 0.5, 0.5, 0.5], "probe", include_mutations=True)["mutations"]
    own = next(u.id for u in s.memory.short_term if u.text == "probe")
    return [m for m in mutations if m["id"] != own]


# ---- summary ----------------------------------------------------------------------


@pytest.mark.parametrize("fast_mode", [True, False])
def test_empty_batch(fast_mode):
    s = state()
    s.memory.add(MemoryUnit([1.0, 0.0, 0.0, 0.0], "direct", 0.0))
    assert s.update_batch([], fast_mode=fast_mode) == {"total_processed": 0}
    assert s.update_batch(np.zeros((0, 4)), fast_mode=fast_mode) == {"total_processed": 0}
    assert logged_after(s) == []  # the direct add's entries were dropped
    assert s.interaction_count == 1


def test_fast_mode_golden_values():
    """Similarities are dot products with the state before the batch; the state then
    moves once toward the beta-weighted mean; every sum runs in item order."""
    s = state()
    s0 = [0.25, 0.75, 0.0, 0.0]
    s.semantic_state = s0
    items = [[4.0, 0.0, 0.0, 0.0], [0.0, 2.0, 0.0, 0.0]]
    summary = s.update_batch(items)
    assert list(summary) == SUMMARY_KEYS

    basis, beta_max = 0.05, 0.35
    sims = [0.25, 0.75]
    betas = [basis + x * (beta_max - basis) for x in sims]
    assert summary["total_processed"] == 2
    assert summary["mean_similarity"] == 0.5
    assert summary["std_similarity"] == 0.25  # population, not 0.3536
    assert summary["mean_beta"] == (betas[0] + betas[1]) / 2
    assert summary["mean_fsm"] == 0.0
    assert (summary["min_similarity"], summary["max_similarity"], summary["fast_mode"]) == (0.25, 0.75, True)

    total = betas[0] + betas[1] + 1e-8
    units = [normalized(v) for v in items]
    mean = [0.0] * 4
    for b, u in zip(betas, units):
        w = b / total
        for j in range(4):
            mean[j] += w * u[j]
    n = norm(s0)
    k = ((1 - 0.02 * 1.0) * n) / n  # the prior under "initialization"
    nxt = [0.9 * (x * k) + 0.09999999999999998 * m for x, m in zip(s0, mean)]
    length = norm(nxt)
    assert s.semantic_state.tolist() == [x / length for x in nxt]

    short = s.memory.short_term
    assert [(u.text, u.timestamp, u.importance) for u in short] == [
        ("batch_item_0", 0.0, 0.625), ("batch_item_1", 1.0, 0.875)
    ]
    assert [u.embedding.tolist() for u in short] == units  # unit vectors, not the raw items
    assert (s.timestamp, s.interaction_count) == (2, 2)


def test_fast_mode_on_a_fresh_state():
    s = state()
    summary = s.update_batch([[2.0, 0.0, 0.0, 0.0], [0.0, 3.0, 0.0, 0.0]])
    assert summary["mean_similarity"] == summary["max_similarity"] == summary["min_similarity"] == 0.0
    assert summary["mean_beta"] == 0.05
    assert [u.importance for u in s.memory.short_term] == [0.5, 0.5]
    h = math.sqrt(0.5)
    assert s.semantic_state.tolist() == pytest.approx([h, h, 0.0, 0.0], abs=1e-15)


@pytest.mark.parametrize(
    "items, config",
    [
        ([[1.0, 0.0, 0.0, 0.0], [0.0, 1.0, 0.0, 0.0]], {"beta_basis": 0.0}),  # all weights zero
        ([[1.0, 0.0, 0.0, 0.0], [-1.0, 0.0, 0.0, 0.0]], {}),  # the items cancel out
    ],
)
def test_fast_mode_can_leave_the_zero_state(items, config):
    s = state(**config)
    s.update_batch(items)
    assert s.semantic_state.tolist() == [0.0] * 4
    assert s.interaction_count == 2


@pytest.mark.parametrize(
    "start, sims",
    [
        ([0.06, 0.08, 0.0, 0.0], [0.0, 0.0, 0.0]),  # norm 0.1: not above the floor
        ([1.2, 0.0, 0.0, 0.0], [1.0, 1.2 * math.sqrt(0.5), -1.0]),  # dot products, clamped
    ],
)
def test_fast_mode_similarity_is_a_clamped_dot_product(start, sims):
    s = state()
    s.semantic_state = start
    summary = s.update_batch([[1.0, 0.0, 0.0, 0.0], [1.0, 1.0, 0.0, 0.0], [-3.0, 0.0, 0.0, 0.0]])
    assert summary["max_similarity"] == max(sims) and summary["min_similarity"] == min(sims)
    assert summary["mean_similarity"] == pytest.approx(sum(sims) / 3, abs=1e-15)


@pytest.mark.parametrize("fast_mode", [True, False])
@pytest.mark.parametrize(
    "texts, expected",
    [
        (None, ["batch_item_0", "batch_item_1", "batch_item_2"]),
        (["t"], ["t", "batch_item_1", "batch_item_2"]),
        (("", "b", "c", "ignored"), ["", "b", "c"]),
    ],
)
def test_item_texts(fast_mode, texts, expected):
    s = state()
    items = np.eye(4)[:3] * 2.0
    s.update_batch(items, texts=texts, fast_mode=fast_mode)
    assert [t for t, _ in filed(s)] == expected


@pytest.mark.parametrize("fast_mode, stamps", [(True, [3.0, 4.0]), (False, [4.0, 5.0])])
def test_memory_timestamps_follow_the_state_clock(fast_mode, stamps):
    s = state()
    for i in range(3):
        s.update([1.0, float(i), 0.0, 0.0], f"u{i}")
    s.update_batch([[0.0, 0.0, 1.0, 0.0], [0.0, 0.0, 0.0, 1.0]], fast_mode=fast_mode)
    assert [t for text, t in filed(s) if text.startswith("batch_item_")] == stamps
    assert (s.timestamp, s.interaction_count) == (5, 5)


def test_fast_mode_leaves_the_per_update_machinery_alone():
    s = state()
    for i in range(4):
        s.update([1.0, float(i), 0.5, 0.0], f"u{i}")
    before = {
        name: getattr(s, name)
        for name in ("beta_history", "similarity_history", "norm_history", "fsm_history", "phase_history",
                     "topic_switch_history", "anchor_count", "realignment_remaining")
    }
    operator = s.operator_state_vector.tolist()
    s.update_batch([[0.0, 0.0, 1.0, 0.0]])
    assert s.interaction_count == 5
    assert {name: getattr(s, name) for name in before} == before
    assert s.operator_state_vector.tolist() == operator
    assert s.get_retrieval_projection_w_up() == [[0.0] * 4, [0.0] * 4]  # no step at the fifth
    s.update_batch([[0.0, 0.0, 1.0, 0.0]], fast_mode=False)  # a slow item is a whole update
    assert len(s.beta_history) == 5
    s2 = state()
    for i in range(4):
        s2.update([1.0, float(i), 0.5, 0.0], f"u{i}")
    s2.update_batch([[0.0, 0.0, 1.0, 0.0]], fast_mode=False)
    assert any(v != 0.0 for row in s2.get_retrieval_projection_w_up() for v in row)


def test_slow_mode_equals_single_updates_of_the_unit_vectors():
    rng = np.random.default_rng(5)
    items = rng.standard_normal((7, 8)) * 3.0
    items[3, 2] = NAN  # a no-op item: counted, with the no-op's figures
    single, batch = state(8), state(8)
    results = [single.update(normalized(v), f"batch_item_{i}") for i, v in enumerate(items.tolist())]
    summary = batch.update_batch(items, fast_mode=False)

    sims = [r["similarity"] for r in results]
    mean = total(sims) / 7
    assert summary == {
        "total_processed": 7,
        "mean_similarity": mean,
        "std_similarity": math.sqrt(total((x - mean) ** 2 for x in sims) / 7),
        "mean_beta": total(r["beta"] for r in results) / 7,
        "mean_fsm": total(r["fsm"] for r in results) / 7,
        "min_similarity": min(sims),
        "max_similarity": max(sims),
        "fast_mode": False,
    }
    assert batch.semantic_state.tolist() == single.semantic_state.tolist()
    for name in ("beta_history", "similarity_history", "norm_history", "fsm_history", "interaction_count"):
        assert getattr(batch, name) == getattr(single, name), name
    assert [(u.text, u.timestamp) for u in batch.get_all_memories_flat()] == [
        (u.text, u.timestamp) for u in single.get_all_memories_flat()
    ]


def test_fast_mode_passes_over_non_finite_items():
    items = [[1.0, 0.0, 0.0, 0.0], [NAN, 0.0, 0.0, 0.0], [0.0, 2.0, 0.0, 0.0], [0.0, -INF, 0.0, 0.0]]
    s, clean = state(), state()
    summary = s.update_batch(items)
    expected = clean.update_batch([items[0], items[2]])
    assert summary == expected and summary["total_processed"] == 2
    assert filed(s) == [("batch_item_0", 0.0), ("batch_item_2", 1.0)]
    assert s.semantic_state.tolist() == clean.semantic_state.tolist()
    assert (s.timestamp, s.interaction_count) == (2, 2)
    assert all(math.isfinite(u.importance) for u in s.get_all_memories_flat())


def test_fast_batch_of_non_finite_items_changes_nothing():
    s = state()
    s.semantic_state = [0.5, 0.5, 0.0, 0.0]
    assert s.update_batch([[NAN, 0.0, 0.0, 0.0], [INF, INF, INF, INF], [1e200, 1e200, 0.0, 0.0]]) == {
        "total_processed": 0
    }
    assert s.semantic_state.tolist() == [0.5, 0.5, 0.0, 0.0]
    assert (s.get_total_stored(), s.interaction_count, s.timestamp) == (0, 0, 0)


# ---- failures ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "bad, message",
    [
        ([], EMPTY_INPUT),
        (
            [1.0, 2.0, 3.0],
            "OmbrixState.update(): embedding dimension mismatch (got 3, expected 4). Configure your embedder to "
            "produce 4-dimensional vectors or rebuild the state with OmbrixConfig(dimension=3).",
        ),
    ],
)
@pytest.mark.parametrize("fast_mode", [True, False])
def test_a_bad_item(bad, message, fast_mode):
    s = state()
    s.memory.add(MemoryUnit([0.0, 0.0, 0.0, 1.0], "direct", 0.0))
    items = [[1.0, 0.0, 0.0, 0.0], [0.0, 1.0, 0.0, 0.0], bad, [0.0, 0.0, 1.0, 0.0], [1.0, 1.0, 0.0, 0.0]]
    with pytest.raises(ValueError) as e:
        s.update_batch(items, fast_mode=fast_mode)
    assert str(e.value) == message
    # Both modes check every item first: a batch is whole or absent.
    assert s.interaction_count == 0
    assert [t for t, _ in filed(s)] == ["direct"]
    assert logged_after(s) == []  # the log was emptied on the way out


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"embeddings": "abc"}, "embeddings"),
        ({"embeddings": 5}, "embeddings"),
        ({"embeddings": [[1.0, 0.0, 0.0, 0.0]], "texts": "abc"}, "texts"),
        ({"embeddings": [[1.0, 0.0, 0.0, 0.0]], "texts": [1]}, "texts"),
        ({"embeddings": [[1.0, 0.0, 0.0, 0.0]], "fast_mode": 1}, "fast_mode"),
        ({"embeddings": [[1.0, 0.0, 0.0, 0.0]], "fast_mode": None}, "fast_mode"),
    ],
)
def test_argument_errors_touch_nothing(kwargs, name):
    s = state()
    direct = MemoryUnit([0.0, 0.0, 0.0, 1.0], "direct", 0.0)
    s.memory.add(direct)
    with pytest.raises(TypeError) as e:
        s.update_batch(**kwargs)
    assert str(e.value).startswith(f"argument '{name}': ")
    assert s.interaction_count == 0
    assert {"kind": "added", "id": direct.id} in logged_after(s)  # the log was left alone


def test_numpy_flag_and_batch_mutations_are_never_reported():
    s = state()
    summary = s.update_batch(np.eye(4), fast_mode=np.bool_(False))
    assert summary["fast_mode"] is False and summary["total_processed"] == 4
    s.update_batch(np.eye(4) * 2.0)
    assert logged_after(s) == []


# ---- preview_dedup ----------------------------------------------------------------


def test_preview_signature():
    assert OmbrixState.preview_dedup.__text_signature__ == "($self, input_embedding, *, dedup_threshold=None)"
    assert OmbrixState.update_batch.__text_signature__ == "($self, embeddings, texts=None, fast_mode=True)"
    with pytest.raises(TypeError):
        state().preview_dedup([1.0, 0.0, 0.0, 0.0], 0.5)


def test_preview_without_candidates():
    s = state()
    assert s.preview_dedup([1.0, 0.0, 0.0, 0.0]) == EMPTY_SIGNAL  # an empty memory
    s.inject_memory([1.0, 0.0, 0.0, 0.0], "m", "short_term")
    assert s.preview_dedup([NAN, 0.0, 0.0, 0.0]) == EMPTY_SIGNAL
    assert s.preview_dedup([1.0, -INF, 0.0, 0.0]) == EMPTY_SIGNAL
    assert s.memory.short_term[0].access_count == 0  # nothing was retrieved


@pytest.mark.parametrize(
    "cosine, reported",
    [
        (0.123456, 0.1235), (0.12344, 0.1234), (0.99996, 1.0), (-0.123456, -0.1235), (0.5, 0.5),
        (0.12345, 0.1235), (0.99995, 1.0),  # exact halves round away from zero
    ],
)
def test_preview_rounds_max_sim(cosine, reported):
    s = state()
    s.inject_memory([cosine, math.sqrt(1 - cosine * cosine), 0.0, 0.0], "m", "short_term")
    if cosine in (0.12345, 0.99995):  # the stored unit meets the query at exactly the half
        assert safe_cosine_similarity([1.0, 0.0, 0.0, 0.0], s.memory.short_term[0].embedding) == cosine
    signal = s.preview_dedup([1.0, 0.0, 0.0, 0.0])
    assert signal["max_sim"] == reported
    assert signal["matched_id"] == s.memory.short_term[0].id


def test_preview_threshold_is_strict():
    s = state()
    memory = [0.9, 0.3, 0.1, 0.0]
    query = [1.0, 0.2, 0.0, 0.1]
    s.inject_memory(memory, "m", "short_term")
    best = safe_cosine_similarity(query, memory)
    assert s.preview_dedup(query, dedup_threshold=best)["is_update"] is False
    assert s.preview_dedup(query, dedup_threshold=math.nextafter(best, 0.0))["is_update"] is True
    assert s.preview_dedup(query, dedup_threshold=NAN)["is_update"] is False
    # Without an override the configuration's threshold (0.85) decides.
    assert s.preview_dedup(query)["is_update"] is (best > 0.85)
    assert state(dedup_update_threshold=0.99).preview_dedup(query)["is_update"] is False


def test_preview_changes_nothing_but_access_counts():
    s = state()
    for i in range(3):
        s.update([1.0, 0.1 * i, 0.0, 0.0], f"u{i}")
    before = (s.semantic_state.tolist(), s.interaction_count, s.timestamp, s.get_total_stored(), s.beta_history)
    counts = [u.access_count for u in s.memory.short_term]
    s.preview_dedup([1.0, 0.0, 0.0, 0.0])
    s.preview_dedup([1.0, 0.0, 0.0, 0.0])
    assert [u.access_count for u in s.memory.short_term] == [c + 2 for c in counts]
    assert (s.semantic_state.tolist(), s.interaction_count, s.timestamp, s.get_total_stored(), s.beta_history) == before
    assert logged_after(s) == []


def test_preview_retrieves_the_dynamic_top_k():
    s = state()
    for i in range(8):
        s.inject_memory([1.0, 0.1 * i, 0.0, 0.0], f"m{i}", "long_term")

    def retrieved_by_preview():
        before = [u.access_count for u in s.memory.long_term]
        s.preview_dedup([1.0, 0.0, 0.0, 0.0])
        return sum(u.access_count - b for u, b in zip(s.memory.long_term, before))

    assert retrieved_by_preview() == 5  # 5 + 0 // 20
    s.update_batch([[0.0, 0.0, 1.0, 0.0]] * 20)
    assert s.interaction_count == 20
    assert retrieved_by_preview() == 6 == s.get_dynamic_top_k()


@pytest.mark.parametrize(
    "query, message",
    [
        ([], EMPTY_INPUT),
        (
            [1.0] * 5,
            "OmbrixState.update(): embedding dimension mismatch (got 5, expected 4). Configure your embedder to "
            "produce 4-dimensional vectors or rebuild the state with OmbrixConfig(dimension=5).",
        ),
    ],
)
def test_preview_refuses_what_update_refuses(query, message):
    with pytest.raises(ValueError) as e:
        state().preview_dedup(query)
    assert str(e.value) == message


# ---- running out of memory ------------------------------------------------------------------------

# Runs the batch again and again, each time on a fresh state and short of memory by a
# margin of the sweep, and prints each run's outcome: "MemoryError" when the batch
# raised it and left the state as it was, "done" when it went through; either then
# followed by ", then another state" unless the state (after running the batch again
# with memory to spare, when it had failed) holds what a clean run gives, updates, and
# reloads from a dict and from bytes.
BATCH_SHORT_OF_MEMORY = """
import json

import numpy as np
import ombrix
from memory_caps import short_of_memory

fast_mode, take_free_space, margins = {fast_mode}, {take_free_space}, range(*{margins})
rng = np.random.default_rng(3)
inputs = (np.repeat(rng.standard_normal((4, 64)), 8, axis=0) + 0.3 * rng.standard_normal((32, 64))).tolist()
batch = (np.repeat(rng.standard_normal((8, 64)), {items} // 8, axis=0) + 0.3 * rng.standard_normal(({items}, 64))).tolist()

def sample():
    state = ombrix.OmbrixState(ombrix.OmbrixConfig(dimension=64, short_term_size=4, medium_term_size=3, long_term_size=6))
    for i, v in enumerate(inputs[:30]):
        state.update(v, f"turn {{i}}")
    return state

clean = sample()
clean.update_batch(batch, fast_mode=fast_mode)
expected = clean.to_dict()["checksum"]
outcomes = []
for margin in margins:
    state = sample()
    before = state.to_bytes(compress=False)
    try:
        with short_of_memory(margin, take_free_space):
            state.update_batch(batch, fast_mode=fast_mode)
    except MemoryError:
        if state.to_bytes(compress=False) != before:
            outcomes.append("changed")
            continue
        state.update_batch(batch, fast_mode=fast_mode)
        outcome = "MemoryError"
    else:
        outcome = "done"
    snapshot = state.to_dict()
    reloads = [ombrix.OmbrixState.from_dict(snapshot), ombrix.OmbrixState.from_bytes(state.to_bytes())]
    state.update(inputs[0], "after")
    kept = snapshot["checksum"] == expected and all(r.to_dict()["checksum"] == expected for r in reloads)
    outcomes.append(outcome if kept else outcome + ", then another state")
print(json.dumps(outcomes))
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator ends the process when the address space runs out")
@pytest.mark.parametrize("fast_mode", [True, False])
@pytest.mark.parametrize(
    "take_free_space, items, margins",
    [
        # A long batch outgrows the address space a cap leaves above the process's size.
        (False, 2000, (0, 2 << 20, 64 << 10)),
        # A short one fails only once malloc's free space is taken as well.
        (True, 8, (0, 256 << 10, 8 << 10)),
    ],
    ids=["capped", "free space taken"],
)
def test_a_batch_that_runs_out_of_memory_changes_nothing(subprocess_python, fast_mode, take_free_space, items, margins):
    done = subprocess_python(BATCH_SHORT_OF_MEMORY.format(fast_mode=fast_mode, take_free_space=take_free_space,
                                                          items=items, margins=margins))
    assert done.returncode == 0, f"the interpreter ended with {done.returncode}: {done.stderr[-500:]}"
    assert set(json.loads(done.stdout.splitlines()[-1])) == {"MemoryError", "done"}
