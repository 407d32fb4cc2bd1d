"""Snapshot integrity: a snapshot is checked before anything its numbers size is
built, a blob holds the state of one moment, every state the public calls can build
loads back from its own snapshots, both readers say what they raise, and refusals
quote their input whole."""
import functools
import itertools
import json
import re
import sys
import threading

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from ombrix import CodeEntity, MemoryUnit, OmbrixConfig, OmbrixState
from ombrix._core import ConsensusProposal, OmbrixAgentNetwork, StateVectorPacket
from snapshot_layout import frame
from test_memory_unit import TOO_DEEP, nested_meta
from test_snapshot_dict import RELOADS, fed_state, reference_checksum

MISMATCH = re.compile(r"checksum mismatch on deserialization: expected (.*), got ([0-9a-f]{64})")
DUPLICATE = 'id "{}" is already held by another memory unit'
LAST_ID = 2**64 - 1
NO_FRESH_ID = f"next_cluster_id {LAST_ID} leaves no fresh id for new clusters"
SWITCHES = ["include_memory_text", "include_literal_cache_text", "include_adaptive_params"]
FLAG_SETS = [dict(zip(SWITCHES, values)) for values in itertools.product([True, False], repeat=3)]


def loaded_checksum(snapshot):
    """The checksum the loader computes for `snapshot`: its mismatch message names it."""
    with pytest.raises(ValueError) as info:
        OmbrixState.from_dict({**snapshot, "checksum": "0"})
    found = MISMATCH.fullmatch(str(info.value))
    assert found, str(info.value)
    return found.group(2)


def resigned(snapshot):
    """`snapshot` with the checksum the loader computes, for dicts edited on purpose."""
    return {**snapshot, "checksum": loaded_checksum(snapshot)}


def fingerprint(state, **flags):
    return state.to_dict(**flags)["checksum"]


# ---- integrity before size -------------------------------------------------------------

HUGE = {"config": {"dimension": 10**7}, "checksum": "x"}

# Loads HUGE as a dict and as a version-2 blob with the address space capped at what
# the imports took plus 64 MiB: one vector of 10^7 floats is already 80 MB.
CAPPED_LOADS = """
import json, resource
from snapshot_layout import frame
from ombrix import OmbrixState

snapshot = {snapshot!r}
blob = frame(json.dumps(snapshot).encode(), 2)
assert len(blob) == 96

def vm_size():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

_, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (vm_size() + 64 * 2**20, hard))
for load in (lambda: OmbrixState.from_dict(snapshot), lambda: OmbrixState.from_bytes(blob)):
    try:
        load()
    except BaseException as exc:
        print(f"{{type(exc).__name__}}: {{exc}}")
    else:
        print("loaded")
"""


def test_a_wrong_checksum_is_refused_before_the_dimension_is_allocated(subprocess_python):
    done = subprocess_python(CAPPED_LOADS.format(snapshot=HUGE), timeout=120)
    assert done.returncode == 0, done.stderr
    from_dict, from_bytes = done.stdout.splitlines()
    assert re.fullmatch(r"ValueError: checksum mismatch on deserialization: expected x, got [0-9a-f]{64}", from_dict), (
        done.stdout)
    assert from_bytes == from_dict


def test_a_large_dimension_with_its_own_checksum_loads():
    snapshot = resigned({"config": {"dimension": 10**5}})
    for state in (OmbrixState.from_dict(snapshot), OmbrixState.from_bytes(frame(json.dumps(snapshot).encode(), 2))):
        assert state.config.dimension == 10**5
        assert len(state.semantic_state) == 10**5


# ---- a blob holds one moment ----------------------------------------------------------


def test_a_blob_holds_the_cache_and_the_state_of_one_moment():
    """One thread adds an invariant, then updates, again and again; another writes
    blobs meanwhile. The state's interaction count c and the cache's invariant count
    n always satisfy c <= n <= c + 1, so every blob must too: a blob whose cache was
    taken before its state breaks n >= c."""
    blobs_wanted, most_updates = 100, 2000
    state = OmbrixState(OmbrixConfig(dimension=8))
    cache = state.literal_cache
    vectors = np.random.default_rng(3).standard_normal((most_updates, 8)).tolist()
    blobs = []
    start = threading.Barrier(2)

    def writer():
        start.wait()
        for i in range(most_updates):
            if len(blobs) >= blobs_wanted:
                break
            cache.add_invariant(f"invariant {i}")  # unique: the cache drops repeats
            state.update(vectors[i], f"turn {i}")

    def reader():
        start.wait()
        for _ in range(blobs_wanted):
            blobs.append(state.to_bytes())

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=writer), threading.Thread(target=reader)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(interval)

    counts = []
    for blob in blobs:
        loaded = OmbrixState.from_bytes(blob)
        counts.append((loaded.interaction_count, len(loaded.literal_cache.invariants)))
    out_of_step = [(c, n) for c, n in counts if not c <= n <= c + 1]
    assert not out_of_step, f"{len(out_of_step)} of {len(counts)} blobs, (count, invariants): {out_of_step[:5]}"


# ---- lenient vectors of another length --------------------------------------------------


@pytest.fixture(scope="module")
def used_dict():
    return fed_state().to_dict()


@pytest.mark.parametrize(
    "key, value",
    [
        ("context_embeddings", [[0.5]]),
        ("context_embeddings", [[1.0] * 8, [1.0]]),  # one bad row drops the whole history
        ("context_embeddings", [[1.0] * 8, [1.0] * 9]),
        ("context_embeddings", [[]]),
        ("prev_input_embedding", [1.0]),
        ("prev_input_embedding", [1.0] * 9),
    ],
    ids=["one short row", "a short row after a good one", "a long row", "an empty row", "one value", "nine values"],
)
def test_a_vector_of_another_length_counts_as_not_converting(used_dict, key, value):
    loaded = OmbrixState.from_dict(resigned({**used_dict, key: value}))
    for compress in (True, False):
        again = OmbrixState.from_bytes(loaded.to_bytes(compress))
        assert fingerprint(again) == fingerprint(loaded)
    assert loaded.to_dict()[key] == []


# ---- cluster ids ----------------------------------------------------------------------------


@pytest.fixture(scope="module")
def clustered():
    """A full snapshot dict of one memory "m" in cluster 5, of dimension 2."""
    d = {
        "config": {"dimension": 2},
        "memories": [{"id": "m", "embedding": [1.0, 0.0]}],
        "clusters": [{"cluster_id": 5, "center": [1.0, 0.0], "member_ids": ["m"]}],
    }
    return OmbrixState.from_dict(resigned(d)).to_dict()


def with_clusters(snapshot, ids, next_id):
    return {**snapshot, "next_cluster_id": next_id,
            "clusters": [{"cluster_id": i, "center": [1.0, 0.0], "member_ids": ["m"]} for i in ids]}  # fmt: skip


@pytest.mark.parametrize(
    "ids, next_id",
    [([LAST_ID], 0), ([], LAST_ID), ([LAST_ID], LAST_ID), ([3, LAST_ID], 7)],
    ids=["restored last id", "given last id", "both", "last id among others"],
)
def test_a_load_that_leaves_no_fresh_cluster_id_is_refused(clustered, ids, next_id):
    d = with_clusters(clustered, ids, next_id)
    # Signed for the state the load would leave: next_cluster_id raised past the
    # largest restored id, saturating. Only the refusal can fail.
    d["checksum"] = reference_checksum({**d, "next_cluster_id": LAST_ID})
    for load in (lambda: OmbrixState.from_dict(d), lambda: OmbrixState.from_bytes(frame(json.dumps(d).encode(), 2))):
        with pytest.raises(ValueError) as info:
            load()
        assert str(info.value) == NO_FRESH_ID


def test_loads_that_restore_no_last_id_leave_a_fresh_one(clustered):
    # A cluster whose members are all gone is dropped, and restores no id.
    dropped = {**clustered, "next_cluster_id": 0,
               "clusters": [{"cluster_id": LAST_ID, "center": [], "member_ids": ["gone"]}]}  # fmt: skip
    assert OmbrixState.from_dict(resigned(dropped)).to_dict()["next_cluster_id"] == 0
    # Without "clusters" the value beside it is not read.
    without = {k: v for k, v in clustered.items() if k != "clusters"}
    assert OmbrixState.from_dict(resigned({**without, "next_cluster_id": LAST_ID})).to_dict()["next_cluster_id"] == 0


def test_an_id_below_the_last_two_leaves_a_fresh_one(clustered):
    # The last but one would leave only the last id, which saturates the counter.
    d = with_clusters(clustered, [LAST_ID - 1], 0)
    d["checksum"] = reference_checksum({**d, "next_cluster_id": LAST_ID})
    with pytest.raises(ValueError, match="^next_cluster_id 18446744073709551615 leaves"):
        OmbrixState.from_dict(d)
    state = OmbrixState.from_dict(resigned(with_clusters(clustered, [LAST_ID - 2], 0)))
    assert state.to_dict()["next_cluster_id"] == LAST_ID - 1
    state.update([0.0, 1.0], "orthogonal to the cluster's centre: opens a new cluster")
    clusters = state.memory.semantic_clusters
    assert sorted(clusters) == [LAST_ID - 2, LAST_ID - 1]
    assert [u.id for u in clusters[LAST_ID - 2]] == ["m"]
    assert [u.text for u in clusters[LAST_ID - 1]] == ["orthogonal to the cluster's centre: opens a new cluster"]


# ---- every state the public calls build survives its snapshots ------------------------------

DIM = 8
IDS = ["doc-1", "doc-2", "doc-3"]
LENIENT_EDITS = [
    ("prev_similarity", "abc"),
    ("last_context_entropy", None),
    ("topic_switch_magnitude", [1.0]),
    ("context_embeddings", [[1.0] * DIM, [0.5]]),
    ("context_embeddings", [[2.0] * (DIM + 1)]),
    ("context_embeddings", "x"),
    ("prev_input_embedding", [1.0]),
    ("prev_input_embedding", [1.0] * 3),
    ("prev_input_embedding", 5),
    ("consec_sim_history", {"a": 1}),
    ("realignment_remaining", -1),
    ("realignment_step", "abc"),
    ("pending_trigger_reset", 1),
    ("system_vector_history", 3),
    ("mrm_similarity_history", "x"),
    ("mrm_adaptive_threshold", "x"),
    ("next_cluster_id", -3),
    ("projection_w_up", [[1.0] * DIM] * 3),
    ("projection_grad", [["x"]]),
    ("projection_frozen", "yes"),
]


@functools.cache
def lenient_base():
    return fed_state(updates=12, dimension=DIM).to_dict()


finite = st.floats(-4, 4, allow_nan=False)
vectors = st.lists(finite, min_size=DIM, max_size=DIM)
any_vectors = st.lists(st.floats(width=64) | st.sampled_from([0.0, -0.0]), max_size=DIM + 2)
words = st.sampled_from(["a", "b", "a b", "\u00e9t\u00e9", ""])
steps = st.one_of(
    st.tuples(st.just("update"), vectors, words),
    st.tuples(st.just("update_batch"), st.lists(vectors, max_size=3), st.booleans()),
    st.tuples(st.just("inject"), any_vectors, st.sampled_from(["short_term", "medium_term", "long_term"]),
              st.none() | st.sampled_from(IDS)),  # fmt: skip
    st.tuples(st.just("anchor"), vectors),
    st.tuples(st.just("attractor"), st.lists(finite, max_size=DIM + 1), st.floats(0, 1)),
    st.tuples(st.just("trigger"), st.none() | words, st.none() | vectors),
    st.tuples(st.just("cache"), st.sampled_from(["invariant", "decision", "error", "tests", "store"]), words),
    # A held unit's setters, picked by index among the tier units.
    st.tuples(st.just("unit"), st.integers(0, 40), st.sampled_from(["hash", "embedding", "meta"]),
              words | any_vectors),  # fmt: skip
    # A unit built by the caller, or a copy of a held unit under its id with another
    # embedding (refused), or a held unit added again (taken).
    st.tuples(st.just("add"), st.sampled_from(["built", "copy", "again"]), st.integers(0, 40), vectors, words),
    st.tuples(st.just("structures"), st.lists(st.sampled_from(["a.py", "b.py"]), max_size=2),
              st.lists(words, max_size=2)),  # fmt: skip
    st.tuples(st.just("remove"), st.sampled_from(["class:a.py:C", "func:a.py:f", "func:b.py:f", "ka"])),
)


def held_unit(state, index):
    units = state.get_all_memories_flat()
    return units[index % len(units)] if units else None


def set_unit(state, index, what, value):
    unit = held_unit(state, index)
    if unit is None:
        return
    if what == "hash":
        unit.semantic_hash = value if isinstance(value, str) else "h"
    elif what == "embedding":
        unit.embedding = value if isinstance(value, list) else [1.0] * DIM
    else:
        value = value if isinstance(value, str) else len(value)
        unit.meta = {"v": value, "nested": [{"deep": [value]}]}


def add_unit(state, how, index, vector, text):
    held = held_unit(state, index)
    if how == "built" or held is None:
        state.memory.add(MemoryUnit(vector, text, 1.0, semantic_hash=text))
    elif how == "again":
        state.memory.add(held)
    else:
        before = state.to_dict()["checksum"]
        with pytest.raises(ValueError) as info:
            state.memory.add(MemoryUnit.from_dict(dict(held.to_dict(), embedding=vector)))
        assert str(info.value) == DUPLICATE.format(held.id)
        assert state.to_dict()["checksum"] == before


def record_in_cache(cache, what, text):
    if what == "invariant":
        cache.add_invariant(text)
    elif what == "decision":
        cache.record_decision(text, 3)
    elif what == "error":
        cache.record_error_pattern(text, "example", "fix", 2)
    elif what == "tests":
        cache.record_test_results(4, [text], [("t", "boom")])
    else:
        cache.store(CodeEntity(f"k{text}", "function", text))


def apply(state, step):
    kind, *args = step
    if kind == "update":
        state.update(args[0], args[1])
    elif kind == "update_batch":
        state.update_batch(args[0], fast_mode=args[1])
    elif kind == "inject":
        embedding, tier, unit_id = args
        held = {u.id for u in state.get_all_memories_flat()}
        if unit_id in held:
            before = [(u.id, u.text) for u in state.get_all_memories_flat()]
            with pytest.raises(ValueError) as info:
                state.inject_memory(embedding, "again", tier, id=unit_id)
            assert str(info.value) == DUPLICATE.format(unit_id)
            assert [(u.id, u.text) for u in state.get_all_memories_flat()] == before
        else:
            state.inject_memory(embedding, "injected", tier, id=unit_id)
    elif kind == "anchor":
        state.add_anchor(args[0])
    elif kind == "attractor":
        state.add_negative_attractor(args[0], "avoid", "test", args[1])
    elif kind == "trigger":
        state.create_resonance_trigger(keyword=args[0], embedding=args[1])
    elif kind == "cache":
        record_in_cache(state.literal_cache, *args)
    elif kind == "unit":
        set_unit(state, *args)
    elif kind == "add":
        add_unit(state, *args)
    elif kind == "structures":
        paths, names = args
        state.literal_cache.update_code_structures(
            [{"path": p, "classes": [{"name": "C"}], "functions": [{"name": n or "f"} for n in names]} for p in paths])
    else:
        state.literal_cache.remove(args[0])


def tier_entries(state):
    return [(m["tier"], m["id"]) for m in state.to_dict()["memories"]]


def check_snapshots_load(state):
    for flags in FLAG_SETS:
        d = state.to_dict(**flags)
        assert fingerprint(OmbrixState.from_dict(d), **flags) == d["checksum"]
        for compress in (True, False):
            loaded = OmbrixState.from_bytes(state.to_bytes(compress, **flags))
            assert fingerprint(loaded, **flags) == d["checksum"]
    for loaded in (OmbrixState.from_dict(state.to_dict()), OmbrixState.from_bytes(state.to_bytes())):
        assert loaded.literal_cache.to_dict() == state.literal_cache.to_dict()
        # One unit per id, in every tier that held it: a promoted unit is one object twice.
        assert tier_entries(loaded) == tier_entries(state)
        units = {}
        for unit in loaded.get_all_memories_flat():
            assert units.setdefault(unit.id, unit) is unit
        assert unit_values(loaded) == unit_values(state)


def unit_values(state):
    return {u.id: (u.semantic_hash, u.meta) for u in state.get_all_memories_flat()}


@settings(max_examples=50, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(edits=st.none() | st.lists(st.sampled_from(LENIENT_EDITS), max_size=3), program=st.lists(steps, max_size=20))
def test_states_built_through_public_calls_load_from_their_snapshots(edits, program):
    if edits is None:
        state = OmbrixState(OmbrixConfig(dimension=DIM))
    else:
        state = OmbrixState.from_dict(resigned({**lenient_base(), **dict(edits)}))
    check_snapshots_load(state)
    for step in program:
        apply(state, step)
    check_snapshots_load(state)


# ---- meta at the depth limit ---------------------------------------------------------------

def from_deep_stack(call, frames=100):
    """call(), made `frames` Python frames further down the stack."""
    return call() if frames == 0 else from_deep_stack(call, frames - 1)


def small_state():
    state = OmbrixState(OmbrixConfig(dimension=4))
    state.update([1.0, 0.0, 0.0, 0.0], "first", meta={"k": 1})
    return state


@pytest.mark.parametrize("reload", RELOADS.values(), ids=RELOADS)
def test_a_meta_at_the_limit_reloads_even_for_a_deep_caller(reload):
    state = small_state()
    state.update([0.0, 1.0, 0.0, 0.0], "updated", meta=nested_meta(500, "mixed"))
    state.inject_memory([0.0, 0.0, 1.0, 0.0], "injected", "long_term", meta=nested_meta(500, "mixed"))
    loaded = from_deep_stack(lambda: reload(state))
    assert fingerprint(loaded) == fingerprint(state)
    metas = {u.text: u.meta for u in loaded.get_all_memories_flat()}
    assert metas == {"first": {"k": 1}, "updated": nested_meta(500, "mixed"), "injected": nested_meta(500, "mixed")}


def with_entry_meta(snapshot, meta):
    return {**snapshot, "memories": [{**entry, "meta": meta} for entry in snapshot["memories"]]}


DOORS = {
    "update": lambda s, meta: s.update([0.0, 1.0, 0.0, 0.0], "more", meta=meta),
    "inject_memory": lambda s, meta: s.inject_memory([0.0, 1.0, 0.0, 0.0], "more", "short_term", meta=meta),
    "a unit's meta": lambda s, meta: setattr(s.memory.short_term[0], "meta", meta),
    "from_dict": lambda s, meta: OmbrixState.from_dict(with_entry_meta(s.to_dict(), meta)),
}


@pytest.mark.parametrize("door", DOORS.values(), ids=DOORS)
def test_a_meta_past_the_limit_is_refused_at_every_door(door):
    state = small_state()
    before = state.to_dict()
    with pytest.raises(ValueError) as info:
        door(state, nested_meta(501, "mixed"))
    assert str(info.value) == TOO_DEEP
    assert state.to_dict() == before


# ---- what the reader raises -----------------------------------------------------------------


@pytest.mark.parametrize("reader", [OmbrixState.from_bytes, OmbrixState.from_dict])
def test_reader_doc_names_what_a_guard_must_catch(reader):
    doc = " ".join(reader.__doc__.split())
    for name in ["ValueError", "KeyError", "TypeError", "OverflowError", "ConfigurationError", "RecursionError",
                 "MemoryError"]:  # fmt: skip
        assert name in doc, name
    if reader is OmbrixState.from_dict:
        assert "whatever its item access raises passes through unchanged" in doc


def test_from_bytes_doc_states_its_bound():
    doc = " ".join(OmbrixState.from_bytes.__doc__.split())
    assert "A compressed payload inflates to at most 2 GiB" in doc
    assert "at most 64 MiB plus eight times the inflated payload: its memory and time follow the inflated " \
           "payload, not the blob" in doc  # fmt: skip


def held_id_refusal():
    state = OmbrixState(OmbrixConfig(dimension=2))
    state.inject_memory([1.0, 0.0], "kept", "short_term", id="d\0c\n1")
    state.inject_memory([0.0, 1.0], "refused", "long_term", id="d\0c\n1")


# Texts that would cut or garble a message: each refusal writes its input whole, with
# NUL and control characters escaped. "{checksum}" stands for the one the loader computes.
QUOTED_MESSAGES = [
    (lambda base: OmbrixState.from_dict({**base, "memories": [{"embedding": [1.0, 0.0], "tier": "Sh\0ort\x1b"}]}),
     "tier must be short_term|medium_term|long_term, got Sh\\0ort\\u{1b}"),
    (lambda base: OmbrixState.from_dict({**base, "checksum": "ab\0c\td\u2028"}),
     "checksum mismatch on deserialization: expected ab\\0c\\td\\u{2028}, got {checksum}"),
    (lambda base: OmbrixState(OmbrixConfig(dimension=2)).inject_memory([1.0, 0.0], "x", "Sh\0ort\r"),
     'tier must be short_term|medium_term|long_term, got "Sh\\0ort\\r"'),
    (lambda base: held_id_refusal(), 'id "d\\0c\\n1" is already held by another memory unit'),
    (lambda base: ConsensusProposal("p", "a", "t", [], "r", "unani\0mous\x7f"),
     "unknown ConsensusLevel: unani\\0mous\\u{7f}"),
    (lambda base: StateVectorPacket.deserialize(json.dumps(
        {"packet_id": "p", "source_instance": "s", "target_instance": "t", "transfer_type": "full\0state\\"}).encode()),
     "unknown TransferType: full\\0state\\\\"),
    (lambda base: OmbrixAgentNetwork(dimension=2).process_input("agent\0\x01", "hi"),
     "Instance agent\\0\\u{1} not found in network"),
]  # fmt: skip


@pytest.mark.parametrize("refusal, message", QUOTED_MESSAGES)
def test_messages_quote_their_input_whole(refusal, message):
    base = OmbrixState(OmbrixConfig(dimension=2)).to_dict()
    with pytest.raises(ValueError) as info:
        refusal(base)
    assert str(info.value) == message.replace("{checksum}", base["checksum"])
