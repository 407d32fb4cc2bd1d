"""Memory retrieval against a NumPy brute-force search of the same vectors, and the
cost of one consolidation of a full long tier.

The stored vectors are the demo conversation's real 384-dimensional sentence
embeddings, each nudged by a little noise and renormalised so that all 265 differ.
Adds alone never leave 200 units in a default long tier (it consolidates at 160), so
the full memory is a default one whose long tier may hold 260 units: its tiers fill
to 15/50/200 and retrieval scans them all (no cluster index before a consolidation).
"""
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from common import median_us, real_vectors, report, time_calls  # noqa: E402
from conversation import load  # noqa: E402

from ombrix._core import MemoryUnit, MultiResolutionMemory  # noqa: E402

SHORT, MEDIUM, LONG = 15, 50, 200
TOP_K = 10
TEXTS = load()[1]


def text(i):
    """The conversation's sentences, numbered so that every stored text differs."""
    return f"{i}: {TEXTS[i % len(TEXTS)]}"


def unit_vectors(count, seed):
    rng = np.random.default_rng(seed)
    v = real_vectors(count) + rng.normal(scale=0.02, size=(count, 384))
    return v / np.linalg.norm(v, axis=1, keepdims=True)


def full_memory(vectors):
    """A memory whose three tiers hold 15, 50 and 200 units. Every unit is promoted,
    so each add past the 50th moves the medium tier's weakest unit into the long tier."""
    m = MultiResolutionMemory(SHORT, MEDIUM, LONG + 60)  # consolidates from 208 on
    for i, v in enumerate(vectors):
        m.add(MemoryUnit(v, text(i), float(i), 1.0))
    assert (len(m.short_term), len(m.medium_term), len(m.long_term)) == (SHORT, MEDIUM, LONG)
    return m


def bench_retrieval():
    vectors = unit_vectors(MEDIUM + LONG, seed=1)
    m = full_memory(vectors)
    stored = np.array([u.embedding for u in m.short_term + m.medium_term + m.long_term])
    queries = unit_vectors(64, seed=2)
    state = {"i": 0}

    def next_query():
        state["i"] = (state["i"] + 1) % len(queries)
        return queries[state["i"]]

    def ours():
        m.get_relevant_memories(next_query(), TOP_K)

    def numpy_search():
        scores = stored @ next_query()
        top = np.argpartition(-scores, TOP_K)[:TOP_K]
        top[np.argsort(-scores[top])]

    ours_t = time_calls(ours, repeat=2000, warmup=50)
    ref_t = time_calls(numpy_search, repeat=2000, warmup=50)
    report(f"get_relevant_memories over {len(stored)} stored vectors (top {TOP_K})", ours_t, ref_t,
           "NumPy embeddings @ query + argpartition")

    # A default memory in its steady state: its long tier has been consolidated and
    # indexed, so large queries may go through the cluster shortcut.
    steady = MultiResolutionMemory()
    for i, v in enumerate(unit_vectors(1000, seed=3)):
        steady.add(MemoryUnit(v, text(i), float(i), 1.0))
    steady_t = time_calls(lambda: steady.get_relevant_memories(next_query(), TOP_K), repeat=2000, warmup=50)
    print(
        f"default memory after 1000 adds (short={len(steady.short_term)}, medium={len(steady.medium_term)}, "
        f"long={len(steady.long_term)}): {median_us(steady_t):.1f} us median"
    )


def bench_consolidation():
    vectors = unit_vectors(MEDIUM + LONG, seed=4)
    memories = [full_memory(vectors) for _ in range(12)]
    pending = list(memories)

    def consolidate():
        pending.pop().consolidate_long_term()

    samples = time_calls(consolidate, repeat=9, warmup=3)
    print(f"consolidate_long_term of a {LONG}-unit long tier: {median_us(samples) / 1000:.2f} ms median "
          f"(long tier after: {len(memories[-1].long_term)} units)")


if __name__ == "__main__":
    bench_retrieval()
    bench_consolidation()
