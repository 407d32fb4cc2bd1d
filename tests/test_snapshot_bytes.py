"""Binary snapshots: OmbrixState.to_bytes / from_bytes, the frame, the gzip member, the
archive of both layouts, its compaction, the conversion to the snapshot dict and the
hostile-input reader. Blobs of every version are also built by hand in
snapshot_layout.py from the layout tables, independently of the module's writer."""
import gzip
import hashlib
import inspect
import json
import re
import struct

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import ombrix
from ombrix import MemoryUnit, OmbrixConfig, OmbrixState
from snapshot_layout import (GZIP_HEADER, archive, blob_of, dedup, drop_centres, frame, gzip_member, payload_of,
                             record_of, unframe)

DASH = "\u2014"
SWITCHES = ["include_memory_text", "include_literal_cache_text", "include_adaptive_params"]


def make_state(dim=16, updates=150, seed=7):
    """Five recurring topics: promotions put units into two tiers, clusters form, and the
    last input equals a memory's embedding."""
    rng = np.random.default_rng(seed)
    state = OmbrixState(OmbrixConfig(dimension=dim))
    centres = rng.standard_normal((5, dim))
    for i in range(updates):
        vector = centres[(i // 10) % 5] + 0.1 * rng.standard_normal(dim)
        state.update(vector, f"turn {i} " + "\u00e9" * (i % 13), meta={"i": i, "z": {"b": 1, "a": [1.5, None]}})
    return state


@pytest.fixture(scope="module")
def state():
    return make_state()


def fingerprint(s, **flags):
    return s.to_dict(**flags)["checksum"]


def next_update(s, seed=99):
    vector = np.random.default_rng(seed).standard_normal(len(s.to_dict()["semantic_state"]))
    return s.update(vector, "next")


def error_of(fn):
    with pytest.raises(ValueError) as info:
        fn()
    return str(info.value)


def loaded_checksum_of(snapshot):
    """The checksum a loader computes for `snapshot`: its mismatch message names it."""
    bad = dict(snapshot, checksum="0")
    message = error_of(lambda: OmbrixState.from_dict(bad))
    return re.fullmatch(r"checksum mismatch on deserialization: expected 0, got ([0-9a-f]{64})", message).group(1)


# ---- signatures and arguments --------------------------------------------------------------


def test_signatures_and_argument_kinds(state):
    assert OmbrixState.to_bytes.__text_signature__ == (
        "($self, compress=True, *, include_memory_text=True, include_literal_cache_text=True, "
        "include_adaptive_params=True)")
    assert str(inspect.signature(OmbrixState.from_bytes)) == "(data)"
    assert state.to_bytes(np.False_)[3] == 9
    for name in ["compress"] + SWITCHES:
        with pytest.raises(TypeError, match=f"^argument '{name}': "):
            state.to_bytes(**{name: 1})
    with pytest.raises(TypeError):
        state.to_bytes(False, True)  # the switches are keyword-only
    blob = state.to_bytes()
    for wrong in (bytearray(blob), blob.decode("latin-1"), memoryview(blob)):
        with pytest.raises(TypeError, match="^argument 'data': expected bytes, got "):
            OmbrixState.from_bytes(wrong)

    class Blob(bytes):
        pass

    assert fingerprint(OmbrixState.from_bytes(Blob(blob))) == fingerprint(state)


# ---- the frame and the gzip member ------------------------------------------------------------


@pytest.mark.parametrize("compress, version", [(True, 10), (False, 9)])
def test_frame_golden_values(state, compress, version):
    blob = state.to_bytes(compress)
    length = struct.unpack_from("<I", blob, 8)[0]
    assert blob[:4] == b"OXB" + bytes([version])
    assert blob[4:8] == b"\0\0\0\0"
    assert len(blob) == length + 44
    assert blob[-32:] == hashlib.sha256(blob[:-32]).digest()
    if compress:
        assert blob[12:22] == GZIP_HEADER
        # Python's own gzip inflates it, to the archive that compress=False frames.
        assert gzip.decompress(blob[12:-32]) == state.to_bytes(False)[12:-32]


def test_writer_matches_the_layout_byte_for_byte(state):
    """The module's archive equals the one the layout tables give for the same
    snapshot, compaction included: every size, offset, padding byte and text form."""
    snapshot = state.to_dict()
    assert payload_of(state.to_bytes(False)) == payload_of(blob_of(snapshot, 9))
    assert len(payload_of(blob_of(snapshot, 9))) % 8 == 0


def test_compaction_as_written(state):
    snapshot = state.to_dict()
    written = record_of(snapshot)
    drop_centres(written)
    dedup(written)
    ids = [m["id"] for m in written["memories"]]
    duplicates = [m for i, m in enumerate(written["memories"]) if m["id"] in ids[:i]]
    assert duplicates and all(m["embedding"] == [] for m in duplicates)
    # The last input is the newest memory, the first entry of the short tier's newest.
    assert len(written["prev_input_embedding"]) == 1
    assert snapshot["memories"][int(written["prev_input_embedding"][0])]["embedding"] == snapshot["prev_input_embedding"]


FRAME_CASES = [
    ("too short", lambda b: b[:43], f"snapshot too short {DASH} expected at least header + checksum"),
    ("magic", lambda b: b"OXC" + b[3:], f"snapshot magic mismatch {DASH} not a ombrix binary snapshot"),
    ("version 0", lambda b: b[:3] + b"\0" + b[4:], "unsupported snapshot version 0; this build reads versions 1-10"),
    ("version 11", lambda b: b[:3] + b"\x0b" + b[4:], "unsupported snapshot version 11; this build reads versions 1-10"),
    ("one byte more", lambda b: b + b"\0", f"snapshot length mismatch {DASH} header length disagrees with blob size"),
    ("length word", lambda b: b[:8] + struct.pack("<I", len(b) - 43) + b[12:],
     f"snapshot length mismatch {DASH} header length disagrees with blob size"),
    ("reserved word", lambda b: b[:4] + b"\1" + b[5:], f"snapshot checksum mismatch {DASH} corrupted or tampered with"),
    ("digest", lambda b: b[:-1] + bytes([b[-1] ^ 1]), f"snapshot checksum mismatch {DASH} corrupted or tampered with"),
    # The magic is checked before the version, the version before the length.
    ("magic and version", lambda b: b"XXB\x0b" + b[4:], f"snapshot magic mismatch {DASH} not a ombrix binary snapshot"),
    ("version and length", lambda b: b[:3] + b"\x0c" + b[4:] + b"\0",
     "unsupported snapshot version 12; this build reads versions 1-10"),
]


@pytest.mark.parametrize("mutate, message", [c[1:] for c in FRAME_CASES], ids=[c[0] for c in FRAME_CASES])
def test_frame_messages(state, mutate, message):
    assert error_of(lambda: OmbrixState.from_bytes(mutate(state.to_bytes()))) == message


ARCHIVE_FAILED = f"snapshot archive decode failed {DASH} the payload is not a valid snapshot archive"
ARCHIVE_FAILED_V1 = f"snapshot archive decode failed (v1 layout) {DASH} the payload is not a valid snapshot archive"


def test_payload_messages():
    assert error_of(lambda: OmbrixState.from_bytes(frame(b"", 9))) == ARCHIVE_FAILED
    assert error_of(lambda: OmbrixState.from_bytes(frame(b"", 3))) == ARCHIVE_FAILED_V1
    not_gzip = error_of(lambda: OmbrixState.from_bytes(frame(b"{}", 1)))
    assert not_gzip.startswith("snapshot gzip-decode failed: ") and len(not_gzip) > len("snapshot gzip-decode failed: ")
    assert error_of(lambda: OmbrixState.from_bytes(frame(b"[]", 2))) == "snapshot root is not a dict"
    assert error_of(lambda: OmbrixState.from_bytes(frame(b"{\"a\xff\": 1}", 2))) == (
        "snapshot payload is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 3")
    assert error_of(lambda: OmbrixState.from_bytes(frame(b"{}", 2))).startswith("snapshot missing required `checksum`")
    with pytest.raises(json.JSONDecodeError):
        OmbrixState.from_bytes(frame(b"{", 2))


def test_gzip_members_the_reader_takes_and_refuses(state):
    plain = payload_of(state.to_bytes(False))
    # Any single member: another OS byte, a file name, Python's own gzip module.
    for member in (gzip_member(plain, os_byte=3, name=b"state.bin"), gzip.compress(plain, mtime=0)):
        assert fingerprint(OmbrixState.from_bytes(frame(member, 10))) == fingerprint(state)
    member = gzip_member(plain)
    refusals = {
        "trailing data after the gzip member": member + b"\0",
        "trailing data after the gzip member ": member + member,  # a second member
        "unexpected end of data": member[:-9],
        "incorrect data check": member[:-8] + bytes([member[-8] ^ 1]) + member[-7:],
        "incorrect length check": member[:-4] + bytes([member[-4] ^ 1]) + member[-3:],
    }
    for why, payload in refusals.items():
        assert error_of(lambda: OmbrixState.from_bytes(frame(payload, 10))) == "snapshot gzip-decode failed: " + why.strip()


# ---- round trips ------------------------------------------------------------------------------


@pytest.mark.parametrize("compress", [True, False])
@pytest.mark.parametrize("flags", [
    {}, {"include_memory_text": False}, {"include_literal_cache_text": False}, {"include_adaptive_params": False},
    {"include_memory_text": False, "include_literal_cache_text": False, "include_adaptive_params": False}])
def test_round_trip(flags, compress):
    original = make_state(updates=80)
    loaded = OmbrixState.from_bytes(original.to_bytes(compress, **flags))
    assert fingerprint(loaded, **flags) == fingerprint(original, **flags)
    dict_loaded = OmbrixState.from_dict(original.to_dict(**flags))
    assert loaded.to_dict() == dict_loaded.to_dict()
    if not flags:
        assert loaded.to_dict() == original.to_dict()
        # The next update agrees, but for the phase decision, which reads the phase
        # detector's metric history: no snapshot form carries it.
        ours, theirs = next_update(loaded), next_update(original)
        assert next_update(dict_loaded) == ours
        assert {**ours, "phase": None} == {**theirs, "phase": None}
    if flags.get("include_memory_text") is False:
        assert {m["text"] for m in loaded.to_dict()["memories"]} == {""}


def test_round_trip_changes_nothing(state):
    before = state.to_dict()
    state.to_bytes()
    assert state.to_dict() == before


def test_meta_text_is_sorted_and_compact():
    state = OmbrixState(OmbrixConfig(dimension=4))
    meta = {"zeta": 1, "Alpha": {"b": [0.00001, 1e16], "a": "\u00e9\n"}}
    state.inject_memory([1.0, 2.0, 3.0, 4.0], "t", "short_term", meta=meta)
    written = payload_of(state.to_bytes(False))
    assert b'{"Alpha":{"a":"\xc3\xa9\\n","b":[0.00001,1e+16]},"zeta":1}' in written
    assert OmbrixState.from_bytes(state.to_bytes()).memory.short_term[0].meta == meta


def test_dimension_one_round_trips():
    state = OmbrixState(OmbrixConfig(dimension=1))
    for x in (0.5, -1.0, 2.0, 0.5, 3.0):
        state.update([x], f"x={x}")
    loaded = OmbrixState.from_bytes(state.to_bytes())
    assert loaded.to_dict() == state.to_dict()


def test_memories_without_embeddings_round_trip():
    """Entries with empty embeddings, in one tier and in two, are never referred to and
    come back empty."""
    state = make_state(updates=30)
    snapshot = state.to_dict()
    extra = dict(snapshot["memories"][0], id="empty-1", embedding=[])
    snapshot["memories"] += [extra, dict(extra, tier="medium"), dict(extra, id="empty-2", tier="long")]
    snapshot["prev_input_embedding"] = []
    snapshot["checksum"] = loaded_checksum_of(snapshot)
    loaded = OmbrixState.from_dict(snapshot)
    again = OmbrixState.from_bytes(loaded.to_bytes())
    assert again.to_dict() == loaded.to_dict()


def test_a_replaced_json_dumps_cannot_change_what_the_blob_holds(monkeypatch):
    """A json.dumps that reads and changes the same state, cache included, neither
    deadlocks nor reaches the blob: the blob holds the state as it was when to_bytes
    was called (whether dumps runs at all is the writer's business)."""
    state = make_state(updates=20)
    dumps = json.dumps

    def meddling(obj, *args, **kwargs):
        state.to_dict()
        state.update(np.ones(16), "written while the cache was dumped")
        state.literal_cache.add_invariant("added while the cache was dumped")
        return dumps(obj, *args, **kwargs)

    before = state.to_dict()
    monkeypatch.setattr(json, "dumps", meddling)
    blob = state.to_bytes()
    monkeypatch.undo()
    loaded = OmbrixState.from_bytes(blob)
    assert fingerprint(loaded) == before["checksum"]
    assert loaded.to_dict() == before


# ---- blobs of every version, built from the layout tables ---------------------------------------


# What the old layout carries: everything before the cluster list, and the checksum.
OLD_KEYS = ["semantic_state", "interaction_count", "alpha_hit_count", "timestamp", "beta_history",
            "similarity_history", "norm_history", "fsm_history", "phase_history", "phase", "adaptive_params", "config",
            "memories", "operator_state_vector", "anchor_embeddings", "auto_anchor_count", "topic_switch_history",
            "negative_attractors", "literal_cache"]


def old_layout_snapshot(snapshot):
    """The keys the old layout carries, with the checksum of their short walk."""
    old = {k: snapshot[k] for k in OLD_KEYS if k in snapshot}
    old["checksum"] = loaded_checksum_of(old)
    return old


@pytest.mark.parametrize("version", range(1, 11))
def test_every_version_loads(state, version):
    snapshot = state.to_dict()
    if version in (3, 4):
        old = old_layout_snapshot(snapshot)
        expected = OmbrixState.from_dict(old).to_dict()
        snapshot["checksum"] = old["checksum"]
    else:
        expected = OmbrixState.from_dict(snapshot).to_dict()
    assert OmbrixState.from_bytes(blob_of(snapshot, version)).to_dict() == expected


def test_old_layout_upgrade_values(state):
    snapshot = state.to_dict()
    snapshot["checksum"] = old_layout_snapshot(snapshot)["checksum"]
    loaded = OmbrixState.from_bytes(blob_of(snapshot, 4)).to_dict()
    assert loaded["clusters"] == [] and loaded["next_cluster_id"] == 0
    assert loaded["mrm_adaptive_threshold"] == 0.7 and loaded["prev_input_embedding"] == []
    assert loaded["memories"] == snapshot["memories"]


# ---- archive checks -------------------------------------------------------------------------------


def empty_record():
    snapshot = OmbrixState(OmbrixConfig(dimension=2)).to_dict(include_adaptive_params=False)
    r = record_of(snapshot)
    for key, value in r.items():
        if isinstance(value, list):
            r[key] = []
    r.update(literal_cache="{}", phase="", checksum="", reserved_bytes=b"")
    return r


def root_only():
    """A 432-byte payload: the root alone, every RelVec empty and pointing at position 0."""
    payload = bytearray(archive(empty_record()))
    assert len(payload) == 432
    return payload


RELVEC_FIELDS = [0, 32, 40, 48, 56, 64, 176, 184, 192, 208, 216, 232, 240, 256, 272, 288, 312, 328, 340, 348, 356, 364]


def archive_error(payload, version=9):
    return error_of(lambda: OmbrixState.from_bytes(frame(bytes(payload), version)))


def test_root_alone_passes_the_checks():
    payload = root_only()
    assert all(struct.unpack_from("<iI", payload, at) == (-at, 0) for at in RELVEC_FIELDS)
    # It passes the archive checks and fails later: it gives no dimension.
    with pytest.raises(ombrix.ConfigurationError, match="dimension must be positive, got 0"):
        OmbrixState.from_bytes(frame(bytes(payload), 9))


@pytest.mark.parametrize("field", RELVEC_FIELDS[1:])
def test_empty_vector_pointing_into_the_root_is_refused(field):
    payload = root_only()
    struct.pack_into("<i", payload, field, 0)
    assert archive_error(payload) == ARCHIVE_FAILED


@pytest.mark.parametrize("cut", [1, 7, 8, 431])
def test_short_or_misaligned_payloads_are_refused(state, cut):
    payload = payload_of(state.to_bytes(False))
    assert archive_error(payload[cut:]) == ARCHIVE_FAILED
    assert archive_error(payload[:240 - (cut % 8 or 1)], 3) == ARCHIVE_FAILED_V1


def with_texts(**texts):
    r = empty_record()
    r.update(texts)
    return archive(r)


def test_text_forms():
    payload = with_texts(phase="12345678", checksum="123456789")
    root = len(payload) - 432
    assert payload[root + 72:root + 80] == b"12345678"
    assert payload[root + 424:root + 428] == bytes([0x89, 0, 0, 0])
    for length, word in ((9, b"\x89\0\0\0"), (64, b"\x80\x01\0\0"), (100, b"\xa4\x01\0\0"), (1000, b"\xa8\x0f\0\0")):
        p = with_texts(checksum="x" * length)
        assert p[len(p) - 8:len(p) - 4] == word
    # An out-of-line length of 8 or less is refused.
    bad = bytearray(with_texts(checksum="123456789"))
    bad[len(bad) - 8] = 0x88
    assert archive_error(bad) == ARCHIVE_FAILED


@pytest.mark.parametrize("case", ["bool 2", "option tag 2", "params tag 2", "invalid utf-8 inline",
                                  "invalid utf-8 out of line", "blocks out of order", "text after its array"])
def test_archive_refusals(case):
    r = empty_record()
    r.update(semantic_state=[1.0], beta_history=[2.0], phase_history=["a phase name"], checksum="c" * 64)
    payload = bytearray(archive(r))
    root = len(payload) - 432
    if case == "bool 2":
        payload[root + 336] = 2
    elif case == "option tag 2":
        payload[root + 392] = 2
    elif case == "params tag 2":
        payload[root + 80] = 2
    elif case == "invalid utf-8 inline":
        payload[root + 72:root + 80] = b"\xc3\x28" + b"\xff" * 6
    elif case == "invalid utf-8 out of line":
        at = payload.index(b"cccc")
        payload[at] = 0xFF
    elif case == "blocks out of order":
        # semantic_state and beta_history swap their blocks.
        s, b = (root + o + struct.unpack_from("<i", payload, root + o)[0] for o in (0, 32))
        struct.pack_into("<i", payload, root, b - root)
        struct.pack_into("<i", payload, root + 32, s - root - 32)
    elif case == "text after its array":
        array = root + 64 + struct.unpack_from("<i", payload, root + 64)[0]
        text = array + struct.unpack_from("<i", payload, array + 4)[0]
        struct.pack_into("<i", payload, array + 4, text - array + 200)
    assert archive_error(payload) == ARCHIVE_FAILED


def test_bytes_outside_blocks_are_ignored(state):
    """Bytes before the first block and the root's padding are never read."""
    r = record_of(state.to_dict())
    dedup(r)
    clean = archive(r)
    assert struct.unpack_from("<i", clean, len(clean) - 432)[0] == -(len(clean) - 432)  # the first block at 0
    dirty = bytearray(b"\xaa" * 8 + clean)  # every offset is relative: all still hold
    root = len(dirty) - 432
    for at in (337, 338, 339, 373, 377, 383, 393, 409):  # padding after bools and option tags
        dirty[root + at] = 0xAA
    assert fingerprint(OmbrixState.from_bytes(frame(bytes(dirty), 9))) == fingerprint(state)


# ---- compaction and conversion messages -----------------------------------------------------------

DANGLING = (" resolves to no embedding the snapshot carries {} the blob is truncated or corrupt. Refusing beats "
            "restoring a memory with an empty embedding, which scores against nothing and still looks like a state"
            ).format(DASH)


def small_snapshot():
    return make_state(dim=8, updates=12).to_dict()


@pytest.mark.parametrize("version", [1, 5, 10])
def test_memories_carry_the_hash_their_first_entry_holds(version):
    """An empty hash, as hand-made blobs write it, is the default of the embedding; any
    other is the unit's own, and the checksum walks it."""
    snapshot = small_snapshot()
    first, second = snapshot["clusters"][0]["member_ids"][:2]
    for m in snapshot["memories"]:
        m["semantic_hash"] = {first: "", second: "own hash, out of line"}.get(m["id"], m["semantic_hash"])
    snapshot["checksum"] = loaded_checksum_of(snapshot)
    loaded = {u.id: u for u in OmbrixState.from_bytes(blob_of(snapshot, version)).get_all_memories_flat()}
    assert loaded[first].semantic_hash == hashlib.md5(struct.pack("<8d", *loaded[first].embedding)).hexdigest()[:8]
    assert loaded[second].semantic_hash == "own hash, out of line"


def cluster_without_centre_from_dict():
    snapshot = small_snapshot()
    member = snapshot["memories"][0]["id"]
    snapshot["clusters"] = [{"cluster_id": 3, "center": [], "member_ids": [member, snapshot["memories"][1]["id"]]}]
    snapshot["checksum"] = loaded_checksum_of(snapshot)
    return OmbrixState.from_dict(snapshot)


def cluster_of_a_unit_given_its_embedding_later():
    state = OmbrixState(OmbrixConfig(dimension=3))
    unit = MemoryUnit([], "no embedding yet", 0.0)
    state.memory.add(unit)  # clustered with an empty centre
    unit.embedding = [1.0, 2.0, 3.0]
    return state


@pytest.mark.parametrize("make", [cluster_without_centre_from_dict, cluster_of_a_unit_given_its_embedding_later])
def test_a_cluster_whose_empty_centre_the_compacted_form_would_derive_is_written_whole(make):
    """The compacted versions derive the empty centre of a cluster with members from
    its first member; where that is not the centre, the blob is written in the full
    form (versions 5 and 6), which stores it as it is."""
    state = make()
    for compress, version in ((False, 5), (True, 6)):
        blob = state.to_bytes(compress)
        assert blob[3] == version
        loaded = OmbrixState.from_bytes(blob)
        assert loaded.to_dict()["checksum"] == state.to_dict()["checksum"]
        assert loaded.to_dict()["clusters"] == state.to_dict()["clusters"]


def test_a_cluster_of_units_without_embedding_keeps_the_compacted_form():
    state = OmbrixState(OmbrixConfig(dimension=3))
    state.memory.add(MemoryUnit([], "no embedding", 0.0))
    blob = state.to_bytes()
    assert blob[3] == 10
    assert OmbrixState.from_bytes(blob).to_dict()["clusters"] == state.to_dict()["clusters"]


def test_dangling_references():
    snapshot = small_snapshot()
    r = record_of(snapshot)
    r["memories"] = r["memories"][:5]
    r["prev_input_embedding"] = [7.0]
    assert archive_error(archive(r), 9) == "context/previous-input reference to memory index 7" + DANGLING
    r["prev_input_embedding"] = []
    r["context_embeddings"] = [[-1.0], [2.9], [float("nan")]]
    # Resolved (to memories 0, 2 and 0): the load then stands or falls by its checksum.
    assert archive_error(archive(r), 9).startswith("checksum mismatch on deserialization")
    assert archive_error(archive(r), 5).startswith("checksum mismatch on deserialization")


@pytest.mark.parametrize("copies_into", ["entries", "references"])
def test_restored_copies_are_bounded(copies_into):
    """One embedding of 60000 values named by 4500 references would restore to 2.16 GB
    from a payload of 1.5 MB: refused before any copy. Named by 4500 entries of one id
    it is one memory, loaded once, that the checksum would walk 4501 times: refused
    before the walk."""
    r = empty_record()
    r["semantic_state"] = r["operator_state_vector"] = [0.0] * 60000
    r["checksum"] = "0" * 64
    memory = {"id": "m", "embedding": [0.0] * 60000, "text": "", "timestamp": 0.0, "importance": 1.0,
              "access_count": 0, "semantic_hash": "", "protection_score": 0.0, "meta": "{}", "tier": "short"}
    r["memories"] = [memory]
    if copies_into == "entries":
        r["memories"] += [dict(memory, embedding=[])] * 4500
    else:
        r["context_embeddings"] = [[0.0]] * 4500
    payload = archive(r)
    n = len(payload)
    assert archive_error(payload, 9) == f"snapshot payload of {n} bytes would load to more than " \
                                        f"{67108864 + 8 * n} bytes {DASH} the blob is corrupt"


def test_centres_derived_from_version_seven_on():
    snapshot = small_snapshot()
    r = record_of(snapshot)
    r["clusters"] = [{"cluster_id": 4, "center": [], "member_ids": ["missing-id"]}]
    missing = f"cluster 4 takes its centre from memory missing-id, which the snapshot does not contain {DASH} " \
              "the blob is truncated or corrupt"
    for version in (7, 8, 9, 10):
        payload = archive(r)
        assert archive_error(gzip_member(payload) if version % 2 == 0 else payload, version) == missing
    for version in (5, 6):
        payload = archive(r)
        message = archive_error(gzip_member(payload) if version == 6 else payload, version)
        assert message.startswith("checksum mismatch on deserialization")


@pytest.mark.parametrize("meta, literal_cache, error", [
    ("[]", "{}", "memory meta is not a JSON object"),
    ("{}", "null", "literal_cache is not a JSON object"),
    ("[]", "null", "memory meta is not a JSON object"),  # memories come first
])
def test_conversion_messages(meta, literal_cache, error):
    r = record_of(small_snapshot())
    r["memories"][3]["meta"] = meta
    r["literal_cache"] = literal_cache
    assert archive_error(archive(r)) == error
    r["memories"][3]["meta"] = "{not json"
    with pytest.raises(json.JSONDecodeError):
        OmbrixState.from_bytes(frame(archive(r), 9))


# ---- hostile input ----------------------------------------------------------------------------------

HOSTILE_SETTINGS = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
KNOWN_PREFIXES = (
    "snapshot ", "unsupported snapshot version", "checksum mismatch on deserialization", "cluster ",
    "context/previous-input reference", "memory meta is not a JSON object", "literal_cache is not a JSON object",
    "tier must be short_term|medium_term|long_term", "meta values must be JSON-compatible",
    "W_down holds a non-finite value", "W_up holds a non-finite value", "grad_accumulator holds a non-finite value",
    "next_cluster_id ", "semantic_state has a norm too large to represent",
)
SOURCES = {}


def source_blobs():
    if not SOURCES:
        for name, s in (("topics", make_state(dim=8, updates=40)), ("fresh", OmbrixState(OmbrixConfig(dimension=3))),
                        ("one", make_state(dim=1, updates=6))):
            SOURCES[name + "-9"] = s.to_bytes(False)
            SOURCES[name + "-10"] = s.to_bytes(True, include_adaptive_params=False)
    return SOURCES


def check_outcome(blob):
    try:
        OmbrixState.from_bytes(blob)
    except (KeyError, TypeError, OverflowError, ombrix.OmbrixError):
        pass  # the dict loader's refusal of a value a mutated JSON text carries
    except ValueError as e:
        if not isinstance(e, json.JSONDecodeError):
            assert str(e).startswith(KNOWN_PREFIXES) or "must" in str(e), str(e)


@HOSTILE_SETTINGS
@given(st.sampled_from(sorted(["topics-9", "fresh-9", "one-9", "topics-10", "fresh-10", "one-10"])), st.data())
def test_mutated_blobs_load_or_refuse_cleanly(name, data):
    blob = bytearray(source_blobs()[name])
    mode = data.draw(st.sampled_from(["flip", "truncate", "extend", "length", "payload", "reframe-flip",
                                      "reframe-word", "reframe-cut"]))
    if mode == "flip":
        for at in data.draw(st.lists(st.integers(0, len(blob) - 1), min_size=1, max_size=4)):
            blob[at] ^= data.draw(st.integers(1, 255))
    elif mode == "truncate":
        blob = blob[:data.draw(st.integers(0, len(blob) - 1))]
    elif mode == "extend":
        blob += data.draw(st.binary(min_size=1, max_size=16))
    elif mode == "length":
        struct.pack_into("<I", blob, 8, data.draw(st.integers(0, 2**32 - 1)))
    else:
        # Past the frame digest: a changed payload, framed again with a correct digest.
        version, payload = unframe(bytes(blob))
        payload = bytearray(payload_of(bytes(blob)) if mode != "payload" else payload)
        if mode in ("payload", "reframe-flip"):
            for at in data.draw(st.lists(st.integers(0, len(payload) - 1), min_size=1, max_size=4)):
                payload[at] ^= data.draw(st.integers(1, 255))
        elif mode == "reframe-word":
            at = data.draw(st.integers(0, len(payload) // 4 - 1)) * 4
            struct.pack_into("<I", payload, at, data.draw(st.sampled_from([0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF])))
        else:
            payload = payload[:data.draw(st.integers(0, len(payload)))]
        if mode != "payload" and version == 10:
            payload = gzip_member(bytes(payload))
        blob = bytearray(frame(bytes(payload), version))
    check_outcome(bytes(blob))


@HOSTILE_SETTINGS
@given(st.binary(max_size=600), st.sampled_from(range(1, 11)))
def test_arbitrary_payloads_refuse_cleanly(payload, version):
    check_outcome(frame(payload, version))
    check_outcome(frame(gzip_member(payload), version))


def test_huge_counts_are_refused_before_allocation():
    """Counts and lengths that the payload cannot hold never reach an allocation."""
    payload = root_only()
    for field in (0, 176, 192, 240):
        p = bytearray(payload)
        struct.pack_into("<iI", p, field, -field, 0xFFFFFFFF)
        assert archive_error(p) == ARCHIVE_FAILED
    p = bytearray(payload)
    struct.pack_into("<Ii", p, 424, 0xFFFFFFBF, -424)  # a text of 2^30 - 1 bytes
    assert archive_error(p) == ARCHIVE_FAILED
