"""What a binary snapshot load may cost. A blob of a few kilobytes can name one large
embedding many times over, or inflate to a JSON text that builds gigabytes of Python
objects; everything a load derives beyond its carried bytes is counted against one
budget of 64 MiB + 8 x the inflated payload and refused before it is made. Each load
runs in a fresh interpreter whose address space is capped at 64 MiB + 16 x the
inflated payload above its size after the imports, and its processor time at 20 s: a
load that goes on to make or walk what it should have refused runs out of memory or
time there instead. The blobs are built by hand in snapshot_layout.py from the layout
tables. Running out of memory part way through any snapshot call raises MemoryError
and changes nothing."""
import json
import os

import numpy as np
import pytest

from ombrix import OmbrixConfig, OmbrixState
from snapshot_layout import (context_references_blob, derived_centres_blob, empty_lists_json, inflated_size,
                             json_lists_blob, json_text, large_memory, loadable_blob, shared_id_blob)

DASH = "\u2014"
MIB = 1 << 20


def budget_message(blob):
    n = inflated_size(blob)
    return f"snapshot payload of {n} bytes would load to more than {64 * MIB + 8 * n} bytes {DASH} the blob is corrupt"


# Reads the blob, caps the address space at `allowance` bytes above the interpreter's
# size after the imports and the processor time at 20 s, loads, and prints the outcome as JSON: the exception's type
# and message, or "loaded" and the loaded state's checksum (read with the cap lifted).
LOAD_UNDER_CAP = """
import json
import resource

import numpy
import ombrix

blob = open({path!r}, "rb").read()
with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
_, hard = resource.getrlimit(resource.RLIMIT_AS)
cap = size + {allowance}
resource.setrlimit(resource.RLIMIT_AS, (cap if hard == resource.RLIM_INFINITY else min(cap, hard), hard))
_, cpu_hard = resource.getrlimit(resource.RLIMIT_CPU)
resource.setrlimit(resource.RLIMIT_CPU, (20 if cpu_hard == resource.RLIM_INFINITY else min(20, cpu_hard), cpu_hard))
try:
    state = ombrix.OmbrixState.from_bytes(blob)
except BaseException as e:
    outcome = [type(e).__name__, str(e)]
else:
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    outcome = ["loaded", state.to_dict()["checksum"]]
print(json.dumps(outcome))
"""


def load_under_cap(run_python, tmp_path, blob):
    path = tmp_path / "blob"
    path.write_bytes(blob)
    done = run_python(LOAD_UNDER_CAP.format(path=str(path), allowance=64 * MIB + 16 * inflated_size(blob)))
    assert done.returncode == 0, f"the loading interpreter ended with {done.returncode}: {done.stderr[-500:]}"
    return json.loads(done.stdout.splitlines()[-1])


def meta_text_blob():
    return loadable_blob(10, memories=large_memory(meta=json_text(empty_lists_json("a", 100 * MIB))))


def literal_cache_blob():
    return loadable_blob(10, memories=large_memory(), literal_cache=json_text(empty_lists_json("a", 100 * MIB)))


# ---- refusals -----------------------------------------------------------------------------------

CASES = [
    # (name, builder, its arguments)
    ("1,000 derived cluster centres", derived_centres_blob, (1000,)),
    # One unit in many tier slots: the checksum walks its embedding once for each.
    ("440 entries of one id", shared_id_blob, (440,)),
    ("200,000 entries of one id", shared_id_blob, (200_000,)),
    ("4,500 context references", context_references_blob, (4500,)),
    ("version 1 text of 64 MiB", json_lists_blob, (64 * MIB,)),
    ("version 1 text of 256 MiB", json_lists_blob, (256 * MIB,)),
    ("memory meta text of 100 MiB", meta_text_blob, ()),
    ("literal cache text of 100 MiB", literal_cache_blob, ()),
]


@pytest.mark.parametrize("make, args", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_load_stays_within_its_budget(subprocess_python, tmp_path, make, args):
    blob = make(*args)
    kind, message = load_under_cap(subprocess_python, tmp_path, blob)
    assert kind == "ValueError", f"{kind}: {message[:200]}"
    assert message == budget_message(blob)


def test_real_state_loads_under_the_cap(subprocess_python, tmp_path):
    rng = np.random.default_rng(3)
    state = OmbrixState(OmbrixConfig())
    topics = rng.standard_normal((4, 384))
    for i in range(60):
        state.update(topics[i % 4] + 0.1 * rng.standard_normal(384), f"turn {i}", meta={"i": i})
    blob = state.to_bytes()
    assert load_under_cap(subprocess_python, tmp_path, blob) == ["loaded", state.to_dict()["checksum"]]


def test_the_writer_writes_out_what_a_reader_would_derive_past_its_budget():
    """A state put together by hand whose 1,500 clusters all take their centre from one
    memory: were every centre left to be derived, its blob would be refused. The writer
    stores them instead, and the blob loads."""
    from test_snapshot_dict import load_resigned

    embedding = [0.5] * 8192
    state = load_resigned({
        "config": {"dimension": len(embedding)},
        "memories": [{"id": "m", "embedding": embedding}],
        "clusters": [{"cluster_id": i, "center": embedding, "member_ids": ["m"]} for i in range(1500)],
    })
    blob = state.to_bytes(False)
    assert len(blob) > 1500 * len(embedding) * 8
    assert OmbrixState.from_bytes(blob).to_dict()["checksum"] == state.to_dict()["checksum"]


def test_one_unit_in_many_slots_round_trips_and_a_dict_that_drops_its_values_is_refused():
    """One unit added 2,300 times to a large short tier: the checksum walks its 4,096
    values once per slot, more than the budget of a blob that keeps them once. The
    writer writes every slot's values out instead, and the blob loads. A snapshot
    dict's budget counts the values its entries carry, read or not, as lists the dict
    really holds: a dict whose entries carry their own lists loads; one whose later
    entries drop their values, name one shared list, or give an object claiming a
    huge length is refused."""
    from ombrix import MemoryUnit
    from test_snapshot_dict import load_resigned

    dim, slots = 4096, 2300
    state = OmbrixState(OmbrixConfig(dimension=dim, short_term_size=slots))
    unit = MemoryUnit(np.full(dim, 0.5), "the one unit", 0.0, importance=0.5)
    for _ in range(slots):
        state.memory.add(unit)
    blob = state.to_bytes(False)
    assert len(blob) > slots * dim * 8
    assert OmbrixState.from_bytes(blob).to_dict()["checksum"] == state.to_dict()["checksum"]

    values = [0.5] * dim
    carried = [{"id": "m", "embedding": list(values)} for _ in range(slots)]
    assert len(load_resigned({"config": {"dimension": dim}, "memories": carried}).memory.short_term) == slots
    del carried
    first = [{"id": "m", "embedding": values}]
    for later, n in [({"id": "m"}, dim * 8), ({"id": "m", "embedding": values}, dim * 16),
                     ({"id": "m", "embedding": range(2**62)}, dim * 8)]:  # fmt: skip
        with pytest.raises(ValueError) as refused:
            OmbrixState.from_dict({"config": {"dimension": dim}, "memories": first + [later] * (slots - 1),
                                   "checksum": "x"})  # fmt: skip
        assert str(refused.value) == (f"snapshot payload of {n} bytes would load to more than {64 * MIB + 8 * n} "
                                      f"bytes {DASH} the dict is corrupt")


# Each call runs again and again on a fresh thread (its first call into the module),
# with the address space capped at 0, 128 KiB, ... above the process's size and every
# thread allocating from the one arena the cap bounds. Prints each run's outcome, and
# after each call's runs whether the state kept its checksum.
CALLS_UNDER_CAPS = """
import json
import threading

import numpy as np
import ombrix
from memory_caps import short_of_memory

rng = np.random.default_rng(5)
state = ombrix.OmbrixState(ombrix.OmbrixConfig())
topics = rng.standard_normal((4, 384))
for i in range(400):
    state.update(topics[i % 4] + 0.1 * rng.standard_normal(384), f"turn {i}", meta={"i": i, "tags": ["t" * 20, {"n": [i]}]})
checksum = state.to_dict()["checksum"]
blob, snapshot = state.to_bytes(), state.to_dict()
calls = [state.to_dict, state.to_bytes, lambda: ombrix.OmbrixState.from_bytes(blob),
         lambda: ombrix.OmbrixState.from_dict(snapshot)]
outcomes = []

def attempt(call, allowance):
    try:
        with short_of_memory(allowance):
            call()
        outcomes.append("done")
    except BaseException as e:
        outcomes.append(type(e).__name__)

for call in calls:
    for allowance in range(0, 4 << 20, 128 << 10):
        thread = threading.Thread(target=attempt, args=(call, allowance))
        thread.start()
        thread.join()
    outcomes.append(state.to_dict()["checksum"] == checksum)
print(json.dumps(outcomes))
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator ends the process when the address space runs out")
def test_snapshot_calls_raise_memory_error_when_memory_runs_out(subprocess_python):
    done = subprocess_python(CALLS_UNDER_CAPS)
    assert done.returncode == 0, f"the interpreter ended with {done.returncode}: {done.stderr[-500:]}"
    outcomes = json.loads(done.stdout.splitlines()[-1])
    assert set(outcomes) == {"MemoryError", "done", True}
