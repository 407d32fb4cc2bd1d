"""Snapshot dicts of a default state after the update benchmark's 2,000 real-embedding
updates: `to_dict` and `from_dict`, against the JSON round trip (`json.dumps` +
`json.loads`) and the pickle round trip of the same dict."""
import json
import pickle

from common import median_us, time_calls, updated_state

import ombrix

UPDATES = 2000
REPEAT = 30


def main():
    state = updated_state(UPDATES)
    snapshot = state.to_dict()
    floats = len(json.dumps(snapshot).split(","))

    write = median_us(time_calls(state.to_dict, REPEAT))
    read = median_us(time_calls(lambda: ombrix.OmbrixState.from_dict(snapshot), REPEAT))
    dumps = median_us(time_calls(lambda: json.dumps(snapshot), REPEAT))
    text = json.dumps(snapshot)
    loads = median_us(time_calls(lambda: json.loads(text), REPEAT))
    pickled = pickle.dumps(snapshot)
    pickle_round = median_us(time_calls(lambda: pickle.loads(pickle.dumps(snapshot)), REPEAT))

    ours, reference = write + read, dumps + loads
    print(f"snapshot of {len(snapshot['memories'])} memory entries, {len(snapshot['clusters'])} clusters, "
          f"about {floats} values; JSON {len(text) / 1e6:.1f} MB, pickle {len(pickled) / 1e6:.1f} MB")
    print(f"to_dict: {write:.0f} us median; from_dict: {read:.0f} us median")
    print(f"json.dumps: {dumps:.0f} us; json.loads: {loads:.0f} us")
    print(f"to_dict + from_dict: {ours:.0f} us; json round trip: {reference:.0f} us; ratio {ours / reference:.2f}x "
          f"(target at most 0.50x)")
    print(f"pickle round trip: {pickle_round:.0f} us; ratio {ours / pickle_round:.2f}x")


if __name__ == "__main__":
    main()
