"""`OmbrixState.update_batch` over 1,000 real 384-dimensional sentence embeddings, in
fast and slow mode, against 1,000 single updates of the same vectors; and short
batches on a state that has taken 2,000 updates, where what a batch does once per
call (checking its items, keeping what a failure would undo) weighs most."""
import time

from common import median_us, real_vectors, time_calls, updated_state

import ombrix

BATCH = 1000
ROUNDS = 5
SHORT = 8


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

    state = updated_state()
    more = real_vectors(2000 + SHORT * 200)[2000:]
    for fast_mode in (True, False):
        batches = iter(range(0, len(more), SHORT))

        def short_batch():
            k = next(batches)
            state.update_batch(more[k:k + SHORT], fast_mode=fast_mode)

        took = median_us(time_calls(short_batch, repeat=150))
        mode = "fast" if fast_mode else "slow"
        print(f"update_batch {mode} mode, {SHORT} embeddings on a state after 2,000 updates: {took:.1f} us median")


if __name__ == "__main__":
    main()
