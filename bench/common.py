"""Shared helpers of the benchmarks: timing and the demo conversation's real vectors."""
import pathlib
import statistics
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))

from conversation import load  # noqa: E402


def real_vectors(count: int) -> np.ndarray:
    """`count` real 384-dimensional sentence embeddings, cycling the demo conversation."""
    vectors, _, _ = load()
    reps = -(-count // len(vectors))
    return np.tile(vectors, (reps, 1))[:count].copy()


def updated_state(count: int = 2000):
    """A default state after `count` updates with real embeddings, as the update
    benchmark leaves it (imported late: the module is what the benchmarks measure)."""
    import ombrix

    vectors = real_vectors(count)
    state = ombrix.OmbrixState()
    for i in range(count):
        state.update(vectors[i], f"turn {i}")
    return state


def time_calls(fn, repeat: int, warmup: int = 3) -> list:
    """Wall-clock seconds of `repeat` calls of fn(), after a few warm-up calls."""
    for _ in range(warmup):
        fn()
    out = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        out.append(time.perf_counter() - t0)
    return out


def median_us(samples) -> float:
    return statistics.median(samples) * 1e6


def percentile_us(samples, q: float) -> float:
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))] * 1e6


def report(name: str, ours, reference, reference_name: str) -> None:
    """Prints both medians and their ratio, measured side by side."""
    a, b = median_us(ours), median_us(reference)
    print(f"{name}: {a:.1f} us median; {reference_name}: {b:.1f} us; ratio {a / b:.2f}x")
