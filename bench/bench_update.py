"""One `OmbrixState.update` on real 384-dimensional sentence embeddings, against
NumPy's brute-force similarity product over the same number of stored vectors, and
against the yardstick of an update's own dot work: NumPy's `M @ q` + `argpartition`
over the stored vectors stacked twice (about the rows one update multiplies: the
stored units, the cluster centres and the context), with single-threaded BLAS."""
import re
import time

import numpy as np

from common import percentile_us, real_vectors

import ombrix

UPDATES = 2000
TOP_K = 15


def stored_counts(state):
    """(short, medium, long) tier lengths, read from the memory's repr."""
    m = re.match(r"MultiResolutionMemory\(short=(\d+), medium=(\d+), long=(\d+)", repr(state.memory))
    return tuple(int(g) for g in m.groups())


def main():
    vectors = real_vectors(UPDATES)
    texts = [f"turn {i}" for i in range(UPDATES)]
    state = ombrix.OmbrixState()

    plain, consolidating, stored = [], [], []
    for i in range(UPDATES):
        before = stored_counts(state)[2]
        t0 = time.perf_counter()
        state.update(vectors[i], texts[i])
        elapsed = time.perf_counter() - t0
        counts = stored_counts(state)
        # A consolidation shrinks the long tier; every other update grows it or keeps it.
        (consolidating if counts[2] < before else plain).append(elapsed)
        stored.append(sum(counts))

    # Steady state: the second half, once the tiers have filled.
    half = UPDATES // 2
    full = plain[half:]
    n = int(np.median(stored[half:]))
    matrix = vectors[:n].astype(np.float64)
    query = vectors[n % len(vectors)].astype(np.float64)
    product = []
    for _ in range(len(full)):
        t0 = time.perf_counter()
        matrix @ query
        product.append(time.perf_counter() - t0)

    stacked = np.vstack([matrix, matrix])
    yardstick = []
    for _ in range(len(full)):
        t0 = time.perf_counter()
        np.argpartition(stacked @ query, -TOP_K)[-TOP_K:]
        yardstick.append(time.perf_counter() - t0)

    a, b = np.median(full) * 1e6, np.median(product) * 1e6
    c = np.median(yardstick) * 1e6
    print(f"update (memory full, {n} stored): {a:.1f} us median, p99 {percentile_us(full, 0.99):.1f} us")
    print(f"numpy embeddings @ query over {n} vectors: {b:.1f} us median; ratio {a / b:.2f}x")
    print(f"numpy M @ q + argpartition over {2 * n} rows: {c:.1f} us median; ratio {a / c:.2f}x")
    if consolidating:
        print(
            f"updates that ran a consolidation: {len(consolidating)}, "
            f"{np.median(consolidating) * 1e6:.1f} us median, max {max(consolidating) * 1e6:.1f} us"
        )


if __name__ == "__main__":
    main()
