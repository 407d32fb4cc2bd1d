"""`OmbrixState.update_batch` over 1,000 real 384-dimensional sentence embeddings, in
fast and slow mode, against 1,000 single updates of the same vectors."""
import time

from common import real_vectors

import ombrix

BATCH = 1000
ROUNDS = 5


def timed(fn):
    """Wall-clock seconds of fn() on a fresh state, the best of ROUNDS runs."""
    best = float("inf")
    for _ in range(ROUNDS):
        state = ombrix.OmbrixState()
        t0 = time.perf_counter()
        fn(state)
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    vectors = real_vectors(BATCH)
    texts = [f"turn {i}" for i in range(BATCH)]

    def singles(state):
        for v, t in zip(vectors, texts):
            state.update(v, t)

    fast = timed(lambda s: s.update_batch(vectors, texts))
    slow = timed(lambda s: s.update_batch(vectors, texts, fast_mode=False))
    single = timed(singles)
    print(f"update_batch fast mode, {BATCH} embeddings: {fast * 1e3:.1f} ms ({fast / BATCH * 1e6:.1f} us per item)")
    print(f"update_batch slow mode, {BATCH} embeddings: {slow * 1e3:.1f} ms")
    print(f"{BATCH} single updates: {single * 1e3:.1f} ms; fast batch / singles ratio {fast / single:.3f}x")


if __name__ == "__main__":
    main()
