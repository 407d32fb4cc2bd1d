"""The agent layer on real 384-dimensional sentence embeddings: attention aggregation of
eight agents' states and one cortex-observer step over eight agents, each beside the
same arithmetic written directly in NumPy (single-threaded BLAS), and an agent's input
beside a bare OmbrixState.update of the same vectors."""
import time

import numpy as np

from common import median_us, real_vectors, report, time_calls

import ombrix

AGENTS = 8
DIMENSION = 384
ATTENTION = 64
REPEAT = 2000


def numpy_attention(q, k, v):
    def aggregate(states):
        x = np.asarray(states, dtype=np.float64)
        query = x.mean(axis=0) @ q
        scores = (x @ k) @ query
        e = np.exp(scores - scores.max())
        return (e / e.sum()) @ (x @ v)

    return aggregate


def numpy_observer_step(global_state, beta):
    """The observer's step over the same agents: read them, weigh, average, fold, and
    the mean pairwise cosine."""

    def step(agents):
        coherences = np.array([a.local_coherence for a in agents])
        active = [a for a, c in zip(agents, coherences) if c > 0.1]
        influences = np.array([a.global_influence for a in active])
        states = np.stack([a.get_state_vector() for a in active])
        total = influences.sum()
        weights = influences / total if total > 0 else np.full(len(active), 1 / len(active))
        aggregate = weights @ states
        global_state[:] = (1 - beta) * aggregate + beta * global_state
        norms = np.linalg.norm(states, axis=1)
        cosines = (states @ states.T) / np.outer(norms, norms)
        upper = cosines[np.triu_indices(len(active), 1)]
        return float((coherences[: len(active)] * weights).sum()), float(upper.mean())

    return step


def fed_agents(vectors):
    agents = []
    for i in range(AGENTS):
        agent = ombrix.OmbrixAgent(f"agent-{i}")
        agent.min_coherence_threshold = 0.0
        for j in range(6):
            agent.process_input_embedding(vectors[(i * 20 + j) % len(vectors)], "turn")
        agents.append(agent)
    return agents


def bench_attention(vectors):
    states = vectors[:AGENTS].copy()
    ours = ombrix.AttentionAggregation(attention_dim=ATTENTION, dimension=DIMENSION)
    rng = np.random.default_rng(0)
    q, k = rng.standard_normal((2, DIMENSION, ATTENTION)) * 0.1
    v = rng.standard_normal((DIMENSION, DIMENSION)) * 0.1
    reference = numpy_attention(q, k, v)
    a = time_calls(lambda: ours.aggregate(states), REPEAT)
    b = time_calls(lambda: reference(states), REPEAT)
    report(f"AttentionAggregation.aggregate, {AGENTS} states of {DIMENSION} (attention {ATTENTION})", a, b, "numpy")
    lists = states.tolist()
    a = time_calls(lambda: ours.aggregate(lists), REPEAT)
    b = time_calls(lambda: reference(lists), REPEAT)
    report("  the same with the states as lists of floats", a, b, "numpy")


def bench_observer(vectors):
    agents = fed_agents(vectors)
    for name, strategy in [("weighted average", None), ("attention", ombrix.AttentionAggregation())]:
        observer = ombrix.OmbrixCortexObserver(strategy)
        a = time_calls(lambda: observer.update_global_state(agents), REPEAT)
        step = numpy_observer_step(np.zeros(DIMENSION), 0.7)
        if strategy is None:
            b = time_calls(lambda: step(agents), REPEAT)
            report(f"OmbrixCortexObserver.update_global_state, {AGENTS} agents ({name})", a, b, "numpy")
        else:
            print(f"OmbrixCortexObserver.update_global_state, {AGENTS} agents ({name}): {median_us(a):.1f} us median")


def bench_agent_input(vectors):
    count = 1500
    agent = ombrix.OmbrixAgent("bench")
    state = ombrix.OmbrixState()
    ours, bare = [], []
    for i in range(count):
        x = vectors[i % len(vectors)]
        t0 = time.perf_counter()
        agent.process_input_embedding(x, "turn")
        t1 = time.perf_counter()
        state.update(x, "turn")
        t2 = time.perf_counter()
        ours.append(t1 - t0)
        bare.append(t2 - t1)
    half = count // 2  # steady state, once the memory tiers have filled
    a, b = median_us(ours[half:]), median_us(bare[half:])
    print(f"OmbrixAgent.process_input_embedding: {a:.1f} us median; OmbrixState.update: {b:.1f} us; "
          f"agent overhead {100 * (a - b) / b:+.1f}%")


def main():
    vectors = real_vectors(200)
    bench_attention(vectors)
    bench_observer(vectors)
    bench_agent_input(vectors)


if __name__ == "__main__":
    main()
