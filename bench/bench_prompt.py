"""Code-pointer retrieval against a NumPy brute-force ranking of the same vectors, and
one prompt build against the same assembly written in plain Python.

The intent vectors are the demo conversation's real 384-dimensional sentence
embeddings, each nudged by a little noise so that all differ; queries are other
sentences of the same kind.
"""
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from common import real_vectors, report, time_calls  # noqa: E402
from conversation import load  # noqa: E402

from ombrix._core import CodePointer, CodePointerIndex, NegativeAttractorSet, PromptBuilder  # noqa: E402

COUNT = 100  # a full default index
TOP_K = 10
TEXTS = load()[1]


def intent_vectors(count, seed):
    rng = np.random.default_rng(seed)
    v = real_vectors(count) + rng.normal(scale=0.02, size=(count, 384))
    return v / np.linalg.norm(v, axis=1, keepdims=True)


def full_index(vectors):
    index = CodePointerIndex()
    for i, v in enumerate(vectors):
        index.register(CodePointer(v, f"src/module_{i}.py", f"def handler_{i}(request, context)", timestamp=float(i)))
    assert len(index) == COUNT
    return index


def queries(count=64):
    state = {"i": 0, "q": intent_vectors(count, seed=2)}

    def next_query():
        state["i"] = (state["i"] + 1) % count
        return state["q"][state["i"]]

    return next_query


def bench_retrieve():
    vectors = intent_vectors(COUNT, seed=1)
    index = full_index(vectors)
    next_query = queries()

    def ours():
        index.retrieve(next_query(), TOP_K)

    def numpy_ranking():
        scores = vectors @ next_query()
        np.argsort(-scores, kind="stable")[:TOP_K]

    ours_t = time_calls(ours, repeat=3000, warmup=100)
    ref_t = time_calls(numpy_ranking, repeat=3000, warmup=100)
    report(f"CodePointerIndex.retrieve over {COUNT} pointers of dimension 384 (top {TOP_K})", ours_t, ref_t,
           "NumPy vectors @ query + argsort")


# ---- one prompt with every section ---------------------------------------------------------

BUDGET = 6000
INVARIANTS = ["Public functions keep their signatures.", "No global state outside the registry.",
              "Every request is logged before it is answered.", "Timeouts are in seconds, never milliseconds.",
              "Tests never touch the network."]
TEST_SUMMARY = "Checkpoint 41: 212 passed, 3 failed (test_retry_backoff, test_cache_expiry, test_login_redirect)"
DIFF = "\n".join(f"{'+' if i % 3 else '-'}    line {i}: {TEXTS[i % len(TEXTS)]}" for i in range(24))
MEMORIES = [TEXTS[i] for i in range(7)]
PHASE = "exploration"


def attractor_set(task):
    """Thirty attractors, a few of them close to the task."""
    rng = np.random.default_rng(3)
    s = NegativeAttractorSet()
    for i in range(30):
        v = task + rng.normal(scale=0.03 if i % 5 == 0 else 1.0, size=task.shape)
        s.add(v, f"approach {i} failed before: {TEXTS[i]}", "bench")
    return s


def python_build(index, attractors, task, invariants, test_summary, git_diff, memories, phase, budget=BUDGET):
    """The same assembly in plain Python, reading the index and set through their own methods."""
    sections = []
    used = 0

    def offer(title, body):
        nonlocal used
        text = f"### {title}\n{body}"
        size = len(text.encode())
        if used + size + 1 <= budget:
            sections.append(text)
            used += size + 1

    if invariants:
        text = "### INVARIANTS\n" + "\n".join(f"- {i}" for i in invariants)
        sections.append(text)
        used += len(text.encode()) + 1
    if attractors.size:
        matches = attractors.check(task, 0.3)
        if matches:
            offer("Anti-Resonance Warnings", "\n".join(f"- WARN: {a.description}" for a in matches[:5]))
    if len(index):
        offer("Relevant Code", "\n".join(f"- `{p.file_path}`: {p.signature}" for p in index.retrieve(task, 10)))
    if test_summary is not None:
        offer("Test Status", test_summary)
    if git_diff is not None:
        r = max(max(budget - used, 0) - 50, 0)
        offer("Recent Changes", git_diff[:max(r, 100)])
    if memories:
        offer("Context Memories", "\n".join(f"- {m}" for m in memories[:5]))
    if phase is not None:
        offer("Phase", phase)
    return "\n\n".join(sections)


def bench_build():
    vectors = intent_vectors(COUNT, seed=1)
    task = intent_vectors(1, seed=5)[0]
    builder = PromptBuilder(BUDGET)
    index, attractors = full_index(vectors), attractor_set(task)
    args = (INVARIANTS, TEST_SUMMARY, DIFF, MEMORIES, PHASE)

    ours_text = builder.build(index, attractors, task, *args)
    assert ours_text == python_build(index, attractors, task, *args)
    assert all(f"### {t}\n" in ours_text for t in ["INVARIANTS", "Anti-Resonance Warnings", "Relevant Code",
                                                   "Test Status", "Recent Changes", "Context Memories", "Phase"])

    ours_t = time_calls(lambda: builder.build(index, attractors, task, *args), repeat=3000, warmup=100)
    ref_t = time_calls(lambda: python_build(index, attractors, task, *args), repeat=3000, warmup=100)
    report(f"PromptBuilder.build, every section ({len(ours_text.encode())} bytes, {COUNT} pointers, "
           f"{attractors.size} attractors)", ours_t, ref_t, "the same assembly in plain Python")


if __name__ == "__main__":
    bench_retrieve()
    bench_build()
