"""Binary snapshots of a default state after the update benchmark's 2,000 real-embedding
updates: `to_bytes` + `from_bytes` (with and without gzip) against the path a user would
otherwise take, `pickle.dumps(state.to_dict())` + `OmbrixState.from_dict(pickle.loads(...))`."""
import pickle

from common import median_us, time_calls, updated_state

import ombrix

UPDATES = 2000
REPEAT = 20


def main():
    state = updated_state(UPDATES)
    cls = ombrix.OmbrixState

    pickled = pickle.dumps(state.to_dict())
    pickle_write = median_us(time_calls(lambda: pickle.dumps(state.to_dict()), REPEAT))
    pickle_read = median_us(time_calls(lambda: cls.from_dict(pickle.loads(pickled)), REPEAT))
    reference = pickle_write + pickle_read
    print(f"pickle of to_dict: {len(pickled) / 1e6:.2f} MB; write {pickle_write:.0f} us, read {pickle_read:.0f} us, "
          f"round trip {reference:.0f} us")
    for compress, target in ((False, "time at most 0.50x"), (True, "size at most 0.80x")):
        blob = state.to_bytes(compress)
        write = median_us(time_calls(lambda: state.to_bytes(compress), REPEAT))
        read = median_us(time_calls(lambda: cls.from_bytes(blob), REPEAT))
        ours = write + read
        print(f"to_bytes(compress={compress}): {len(blob) / 1e6:.2f} MB ({len(blob) / len(pickled):.2f}x the pickle); "
              f"write {write:.0f} us, read {read:.0f} us, round trip {ours:.0f} us ({ours / reference:.2f}x the "
              f"pickle round trip; target: {target})")


if __name__ == "__main__":
    main()
