"""OmbrixState snapshots as dicts: the checksum, to_dict and from_dict."""
import copy
import hashlib
import json
import math
import re
import struct

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from ombrix._core import (CodeEntity, ConfigurationError, InputIsolationFilter, MemoryUnit, OmbrixConfig,
                          OmbrixState)

KEYS = [
    "semantic_state", "interaction_count", "alpha_hit_count", "timestamp", "beta_history",
    "similarity_history", "norm_history", "fsm_history", "phase_history", "phase", "adaptive_params",
    "config", "memories", "operator_state_vector", "anchor_embeddings", "auto_anchor_count",
    "topic_switch_history", "negative_attractors", "clusters", "next_cluster_id", "mrm_similarity_history",
    "mrm_adaptive_threshold", "context_embeddings", "last_context_entropy", "prev_input_embedding",
    "topic_switch_magnitude", "prev_similarity", "consec_sim_history", "realignment_remaining",
    "realignment_step", "pending_trigger_reset", "system_vector_history", "projection_w_down",
    "projection_w_up", "projection_grad", "projection_frozen", "literal_cache", "checksum",
]  # fmt: skip
PARAM_KEYS = ["beta_max", "decay_rate", "reinforcement_threshold", "diversity_penalty", "learning_rate"]
DEFAULT_PARAMS = dict(zip(PARAM_KEYS, [0.35, 0.02, 0.7, 0.8, 0.15]))
MEMORY_KEYS = [
    "id", "embedding", "text", "timestamp", "importance", "access_count", "semantic_hash",
    "protection_score", "meta", "tier",
]  # fmt: skip

MISSING = (
    "snapshot missing required `checksum` field \u2014 refusing to deserialize a state whose integrity cannot be "
    "verified"
)
EMPTY = "snapshot has empty `checksum` field \u2014 refusing to deserialize"
NOT_STR = "checksum field must be a string"
MISMATCH = re.compile(r"checksum mismatch on deserialization: expected (.*), got ([0-9a-f]{64})")


# ---- an independent walk of the checksum over a written dict ----------------------


def reference_checksum(d, adaptive=True, extended=True):
    out = bytearray(b"ombrix-snapshot1")

    def floats(xs):
        out.extend(struct.pack(f"<{len(xs)}d", *xs))

    def word(n):
        out.extend(struct.pack("<Q", n))

    floats(d["semantic_state"])
    floats(d["operator_state_vector"])
    word(d["interaction_count"])
    word(d["alpha_hit_count"])
    out.extend(struct.pack("<q", d["timestamp"]))
    for key in ("beta_history", "similarity_history", "norm_history", "fsm_history"):
        word(len(d[key]))
        floats(d[key])
    word(len(d["phase_history"]))
    for name in d["phase_history"]:
        word(len(name.encode()))
        out.extend(name.encode())
    for m in d["memories"]:
        floats(m["embedding"])
    params = d["adaptive_params"] if adaptive else DEFAULT_PARAMS
    floats([params[k] for k in PARAM_KEYS])
    if extended:
        hashes = {m["id"]: m["semantic_hash"] for m in d["memories"]}  # the last entry of an id wins
        word(len(d["clusters"]))
        for c in d["clusters"]:
            word(c["cluster_id"])
            floats(c["center"])
            for member in c["member_ids"]:
                out.extend(hashes[member].encode())
        word(d["next_cluster_id"])
        floats([d["mrm_adaptive_threshold"]])
        floats(d["mrm_similarity_history"])
        for e in d["context_embeddings"]:
            floats(e)
        floats([d["last_context_entropy"]])
        floats(d["prev_input_embedding"])
        floats([d["topic_switch_magnitude"], d["prev_similarity"]])
        floats(d["consec_sim_history"])
        word(d["realignment_remaining"])
        floats(d["realignment_step"])
        out.append(d["pending_trigger_reset"])
        for e in d["system_vector_history"]:
            floats(e)
        if adaptive:
            for key in ("projection_w_down", "projection_w_up", "projection_grad"):
                for row in d[key]:
                    floats(row)
            out.append(d["projection_frozen"])
    return hashlib.sha256(out).hexdigest()


def default_hash(vector):
    return hashlib.md5(struct.pack(f"<{len(vector)}d", *vector)).hexdigest()[:8]


# ---- states ------------------------------------------------------------------------


def fed_state(updates=30, dimension=8, seed=7, config=None):
    """A state fed from two alternating topics, with an anchor that the inputs drift
    away from and an attractor."""
    rng = np.random.default_rng(seed)
    state = OmbrixState(config or OmbrixConfig(dimension=dimension))
    a, b = rng.standard_normal(dimension), rng.standard_normal(dimension)
    state.add_anchor(rng.standard_normal(dimension))
    for i in range(updates):
        centre = a if (i // 10) % 2 == 0 else b
        state.update(centre + 0.1 * rng.standard_normal(dimension), f"turn {i}", meta={"i": i, "tags": ["x"]})
    state.add_negative_attractor(b, "bad", "test", 0.5)
    return state


@pytest.fixture(scope="module")
def used():
    return fed_state()


@pytest.fixture(scope="module")
def used_dict(used):
    return used.to_dict()


def load_resigned(d):
    """from_dict(d), with the checksum replaced by the one the loader computes: for
    dicts edited on purpose, whose own checksum can no longer match."""
    d = {"checksum": "unsigned", **d}
    try:
        return OmbrixState.from_dict(d)
    except ValueError as exc:
        found = MISMATCH.fullmatch(str(exc))
        if not found:
            raise
        return OmbrixState.from_dict({**d, "checksum": found.group(2)})


# ---- to_dict -------------------------------------------------------------------------


def test_signatures():
    assert OmbrixState.to_dict.__text_signature__ == (
        "($self, *, include_memory_text=True, include_literal_cache_text=True, include_adaptive_params=True)"
    )
    assert OmbrixState.from_dict.__text_signature__ == "(data)"
    doc = " ".join(OmbrixState.to_dict.__doc__.split())
    assert "not strict JSON. NaN payloads and signs do not survive a JSON text" in doc


def check_types(d, adaptive=True):
    assert list(d) == (KEYS if adaptive else [k for k in KEYS if k not in ("adaptive_params", "config")])
    vectors = ["semantic_state", "beta_history", "similarity_history", "norm_history", "fsm_history",
               "operator_state_vector", "mrm_similarity_history", "prev_input_embedding", "consec_sim_history",
               "realignment_step"]  # fmt: skip
    matrices = ["anchor_embeddings", "context_embeddings", "system_vector_history", "projection_w_down",
                "projection_w_up", "projection_grad"]  # fmt: skip
    ints = ["interaction_count", "alpha_hit_count", "timestamp", "auto_anchor_count", "next_cluster_id",
            "realignment_remaining"]  # fmt: skip
    floats = ["mrm_adaptive_threshold", "last_context_entropy", "topic_switch_magnitude", "prev_similarity"]
    for k in vectors:
        assert type(d[k]) is list and all(type(x) is float for x in d[k]), k
    for k in matrices:
        assert type(d[k]) is list and all(type(r) is list and all(type(x) is float for x in r) for r in d[k]), k
    for k in ints:
        assert type(d[k]) is int, k
    for k in floats:
        assert type(d[k]) is float, k
    assert type(d["pending_trigger_reset"]) is bool and type(d["projection_frozen"]) is bool
    assert type(d["phase"]) is str and all(type(p) is str for p in d["phase_history"])
    assert type(d["checksum"]) is str and re.fullmatch("[0-9a-f]{64}", d["checksum"])
    assert type(d["literal_cache"]) is dict
    if adaptive:
        assert list(d["adaptive_params"]) == PARAM_KEYS
        assert all(type(v) is float for v in d["adaptive_params"].values())
        assert [type(v) for v in d["config"].values()] == [int] + [float] * 5 + [int] * 3
    for m in d["memories"]:
        assert list(m) == MEMORY_KEYS
        assert [type(m[k]) for k in MEMORY_KEYS] == [str, list, str, float, float, int, str, float, dict, str]
        assert m["tier"] in ("short", "medium", "long")
    for e in d["topic_switch_history"]:
        assert list(e) == ["timestamp", "magnitude", "phase", "auto_anchored"]
        assert [type(v) for v in e.values()] == [int, float, str, bool]
    for a in d["negative_attractors"]:
        assert list(a) == ["error_vector", "description", "source", "severity"]
        assert [type(v) for v in a.values()] == [list, str, str, float]
    for c in d["clusters"]:
        assert list(c) == ["cluster_id", "center", "member_ids"]
        assert type(c["cluster_id"]) is int and all(type(i) is str for i in c["member_ids"])


@pytest.mark.parametrize("adaptive", [True, False])
def test_key_order_and_types(used, adaptive):
    for state in (OmbrixState(), used):
        d = state.to_dict(include_adaptive_params=adaptive)
        check_types(d, adaptive)
    d = used.to_dict(include_adaptive_params=adaptive)
    assert d["memories"] and d["clusters"] and d["topic_switch_history"] and d["negative_attractors"]
    assert json.loads(json.dumps(d)) == d


def test_fresh_state_golden_values():
    d = OmbrixState().to_dict()
    for key in ("memories", "topic_switch_history", "negative_attractors", "clusters", "prev_input_embedding",
                "realignment_step", "phase_history"):  # fmt: skip
        assert d[key] == [], key
    assert d["phase"] == "initialization" and d["next_cluster_id"] == 0
    assert d["mrm_adaptive_threshold"] == 0.7 and d["last_context_entropy"] == 0.5
    assert d["projection_frozen"] is False
    assert d["adaptive_params"] == DEFAULT_PARAMS
    assert d["config"] == {
        "dimension": 384, "beta_basis": 0.05, "beta_max_default": 0.35, "alpha_attention_scalar": 0.3,
        "state_norm_setpoint": 1.2, "dedup_update_threshold": 0.85, "short_term_size": 15,
        "medium_term_size": 50, "long_term_size": 200,
    }  # fmt: skip
    assert d["semantic_state"] == [0.0] * 384
    assert len(d["projection_w_down"]) == 384 and all(len(r) == 2 for r in d["projection_w_down"])
    assert d["projection_w_up"] == [[0.0] * 384] * 2 == d["projection_grad"]
    assert d["literal_cache"]["capacity"] == 200 and d["literal_cache"]["entities"] == []


def test_checksum_is_the_documented_walk(used_dict, used):
    assert used_dict["checksum"] == reference_checksum(used_dict)
    short = used.to_dict(include_adaptive_params=False)
    assert short["checksum"] == reference_checksum(short, adaptive=False)
    assert short["checksum"] != used_dict["checksum"]


def test_checksum_golden_value():
    # A small state set entirely by hand (the projection included), so the digest
    # depends only on the walk and its domain tag. A change here breaks every stored
    # snapshot.
    d = {
        "semantic_state": [0.6, -0.8], "interaction_count": 3, "alpha_hit_count": 1, "timestamp": 3,
        "beta_history": [0.1, 0.2], "similarity_history": [0.5], "norm_history": [1.0, 1.2],
        "fsm_history": [0.25], "phase_history": ["exploration"], "phase": "exploration",
        "adaptive_params": {"beta_max": 0.3, "learning_rate": 0.2},
        "config": {"dimension": 2},
        "memories": [
            {"id": "a", "embedding": [1.0, 0.0], "tier": "short"},
            {"id": "b", "embedding": [0.0, -0.0], "tier": "medium"},
            {"id": "a", "tier": "long"},
        ],
        "operator_state_vector": [0.01, 0.02], "anchor_embeddings": [[1.0, 0.0]],
        "clusters": [{"cluster_id": 4, "center": [0.5, 0.5], "member_ids": ["a", "b", "a"]}],
        "next_cluster_id": 2, "mrm_similarity_history": [0.9], "mrm_adaptive_threshold": 0.65,
        "context_embeddings": [[1.0, 0.0], [0.0, 1.0]], "last_context_entropy": 0.3,
        "prev_input_embedding": [0.0, 1.0], "topic_switch_magnitude": 0.4, "prev_similarity": 0.45,
        "consec_sim_history": [0.7, 0.2], "realignment_remaining": 2, "realignment_step": [0.01, -0.01],
        "pending_trigger_reset": True, "system_vector_history": [[0.6, -0.8]],
        "projection_w_down": [[1.0, 0.0], [0.0, 1.0]], "projection_w_up": [[0.5, 0.5], [0.25, 0.0]],
        "projection_grad": [[0.0, 0.0], [0.0, 0.125]], "projection_frozen": True,
    }  # fmt: skip
    state = load_resigned(d)
    written = state.to_dict()
    assert written["checksum"] == reference_checksum(written)
    assert written["checksum"] == "86fbd5796030d8e9f776dbbccb919400cf86d246448558e1480b8e13236730b0"


def test_switches(used, used_dict):
    no_text = used.to_dict(include_memory_text=False)
    assert all(m["text"] == "" for m in no_text["memories"])
    assert {k: v for k, v in no_text.items() if k != "memories"} == {
        k: v for k, v in used_dict.items() if k != "memories"
    }
    assert [{**m, "text": ""} for m in used_dict["memories"]] == no_text["memories"]
    used.literal_cache.store(CodeEntity("k", "function", "keep the tests fast"))
    try:
        full, blank = used.to_dict(), used.to_dict(include_literal_cache_text=False)
        assert full["literal_cache"] != blank["literal_cache"]
        assert {k: v for k, v in blank.items() if k != "literal_cache"} == {
            k: v for k, v in full.items() if k != "literal_cache"
        }
    finally:
        used.literal_cache.clear()
    for name in ("include_memory_text", "include_literal_cache_text", "include_adaptive_params"):
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            used.to_dict(**{name: 1})
        used.to_dict(**{name: np.bool_(False)})
    with pytest.raises(TypeError):
        used.to_dict(True)


def test_to_dict_changes_nothing(used):
    before = [(u.id, u.access_count) for u in used.get_all_memories_flat()]
    first = used.to_dict()
    assert [(u.id, u.access_count) for u in used.get_all_memories_flat()] == before
    assert used.to_dict() == first


def test_to_dict_builds_with_the_state_free_for_a_reentrant_update(reentrant_reads):
    # Updates run while the dict is built; the dict still describes one moment, so it
    # loads with its own checksum.
    reentrant_reads(
        "s = c.OmbrixState(c.OmbrixConfig(dimension=4))\nfor i in range(20): s.update([1.0, i, 0.5, -i], str(i))",
        "s.to_dict()",
        's.update([0.0, 1.0, 0.0, 0.0], "reentrant")',
        "c.OmbrixState.from_dict(value)",
    )


def test_unit_in_two_tiers_is_written_once_per_tier():
    state = OmbrixState(OmbrixConfig(dimension=4))
    state.memory.add(MemoryUnit([1.0, 0.0, 0.0, 0.0], "promoted", 0.0, importance=0.9))
    d = state.to_dict()
    assert [(m["text"], m["tier"]) for m in d["memories"]] == [("promoted", "short"), ("promoted", "medium")]
    assert d["memories"][0]["id"] == d["memories"][1]["id"]
    loaded = OmbrixState.from_dict(d)
    assert loaded.memory.short_term[0] is loaded.memory.medium_term[0]


def test_clusters_ascending_and_only_resolved_members():
    ids = [7, 2, 5]
    d = {
        "config": {"dimension": 2},
        "memories": [{"id": f"m{i}", "embedding": [1.0, float(i)]} for i in ids],
        "clusters": [{"cluster_id": i, "center": [1.0, 0.0], "member_ids": [f"m{i}", "gone"]} for i in ids]
        + [{"cluster_id": 9, "center": [0.0, 1.0], "member_ids": ["gone"]}],
    }
    written = load_resigned(d).to_dict()
    assert [c["cluster_id"] for c in written["clusters"]] == [2, 5, 7]
    assert [c["member_ids"] for c in written["clusters"]] == [["m2"], ["m5"], ["m7"]]
    assert written["next_cluster_id"] == 8


# ---- round trips -------------------------------------------------------------------


@pytest.mark.parametrize("flags", [{}, {"include_adaptive_params": False}, {"include_memory_text": False}])
def test_round_trip_keeps_the_checksum(flags):
    original = fed_state(43)
    d = original.to_dict(**flags)
    assert d["realignment_step"] and d["topic_switch_history"], "the fixture reaches realignment and a switch"
    loaded = OmbrixState.from_dict(d)
    assert loaded.to_dict(**flags)["checksum"] == d["checksum"]
    if not flags:
        # A whole snapshot reproduces the state and its next update exactly.
        assert loaded.to_dict() == d
        vector = np.random.default_rng(11).standard_normal(8)
        assert loaded.update(vector, "next") == original.update(vector, "next")


@pytest.fixture(scope="module")
def conversation():
    import pathlib
    import sys

    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
    from conversation import load

    vectors, texts, _ = load()
    return vectors, texts


def test_round_trip_of_real_conversation(conversation):
    vectors, texts = conversation
    state = OmbrixState()
    for v, t in zip(vectors[:60], texts[:60]):
        state.update(v, t)
    d = state.to_dict()
    loaded = OmbrixState.from_dict(d)
    assert loaded.to_dict() == d
    assert loaded.update(vectors[60], texts[60]) == state.update(vectors[60], texts[60])
    for q in (5, 30, 55):
        ours = [u.id for u in loaded.memory.get_relevant_memories(vectors[q], 5)]
        assert ours == [u.id for u in state.memory.get_relevant_memories(vectors[q], 5)]


def test_dict_written_without_adaptive_params_loads_with_fresh_ones(used):
    d = used.to_dict(include_adaptive_params=False)
    loaded = OmbrixState.from_dict(d)
    assert loaded.config.dimension == 8
    assert loaded.to_dict()["adaptive_params"] == {**DEFAULT_PARAMS, "beta_max": 0.35}
    with pytest.raises(TypeError):
        OmbrixState.from_dict({**d, "adaptive_params": None})


# ---- the checksum refusals ----------------------------------------------------------


def test_checksum_refusals(used_dict):
    for data, message in [({}, MISSING), ({"checksum": ""}, EMPTY), ({"checksum": 5}, NOT_STR)]:
        with pytest.raises(ValueError) as info:
            OmbrixState.from_dict(data)
        assert str(info.value) == message
    edited = copy.deepcopy(used_dict)
    edited["semantic_state"][0] = math.nextafter(edited["semantic_state"][0], 2.0)
    with pytest.raises(ValueError) as info:
        OmbrixState.from_dict(edited)
    expected, got = MISMATCH.fullmatch(str(info.value)).groups()
    assert expected == used_dict["checksum"] and got == reference_checksum(edited)
    with pytest.raises(ValueError, match=MISMATCH):
        OmbrixState.from_dict({**used_dict, "checksum": used_dict["checksum"].upper()})
    # A longer history than the loaded configuration keeps does not reload.
    long_history = fed_state(25, config=OmbrixConfig(dimension=8, history_length=50)).to_dict()
    with pytest.raises(ValueError, match=MISMATCH):
        OmbrixState.from_dict(long_history)


def test_from_dict_takes_only_dicts():
    with pytest.raises(TypeError, match="^argument 'data': expected dict, got list$"):
        OmbrixState.from_dict([("checksum", "x")])

    class Sub(dict):
        def __getitem__(self, key):
            raise AssertionError("lookups read the dict's own storage")

    with pytest.raises(ValueError, match="^snapshot has empty"):
        OmbrixState.from_dict(Sub(checksum=""))
    assert type(OmbrixState.from_dict(Sub(OmbrixState().to_dict()))) is OmbrixState


# ---- strict keys -------------------------------------------------------------------

STRICT = [
    ({"semantic_state": "abc"}, TypeError),
    ({"semantic_state": [1.0] * 3}, ValueError),
    ({"semantic_state": [float("nan")] + [0.0] * 7}, ValueError),
    ({"interaction_count": -1}, OverflowError),
    ({"alpha_hit_count": 2**64}, OverflowError),
    ({"timestamp": 1.5}, TypeError),
    ({"beta_history": None}, TypeError),
    ({"similarity_history": [None]}, TypeError),
    ({"norm_history": 1.0}, TypeError),
    ({"fsm_history": ["x"]}, TypeError),
    ({"phase_history": "exploration"}, TypeError),
    ({"phase": 3}, TypeError),
    ({"adaptive_params": []}, TypeError),
    ({"adaptive_params": {"decay_rate": "0.1"}}, TypeError),
    ({"operator_state_vector": [0.0]}, ValueError),
    ({"anchor_embeddings": [1.0]}, TypeError),
    ({"anchor_embeddings": [[float("inf")]]}, ValueError),
    ({"auto_anchor_count": None}, TypeError),
    ({"topic_switch_history": [1]}, TypeError),
    ({"topic_switch_history": 3}, TypeError),
    ({"topic_switch_history": [{"timestamp": 1.5, "magnitude": 0.5, "phase": "p", "auto_anchored": False}]}, TypeError),
    ({"topic_switch_history": [{"timestamp": 1, "magnitude": 0.5, "phase": "p", "auto_anchored": 1}]}, TypeError),
    ({"negative_attractors": [{"error_vector": [1.0], "source": None}]}, TypeError),
    ({"negative_attractors": [{"error_vector": [1.0], "severity": "high"}]}, TypeError),
    ({"memories": [{"embedding": [1.0], "meta": None}]}, TypeError),
    ({"memories": [{"embedding": [1.0], "meta": {"x": float("nan")}}]}, ValueError),
    ({"memories": [{"embedding": [1.0], "access_count": -1}]}, OverflowError),
    ({"memories": [{"embedding": [1.0], "tier": 1}]}, TypeError),
    ({"memories": [{"embedding": [1.0], "id": 7}]}, TypeError),
    ({"memories": [{"embedding": "abc"}]}, TypeError),
    ({"memories": [{"embedding": [1.0], "text": b"x"}]}, TypeError),
    ({"memories": [{"embedding": [1.0], "importance": "high"}]}, TypeError),
    ({"clusters": 5}, TypeError),
    ({"clusters": [{"center": [], "member_ids": []}]}, KeyError),
    ({"clusters": [3]}, TypeError),
    ({"literal_cache": None}, TypeError),
    ({"config": {"dimension": "8"}}, TypeError),
    ({"config": {"beta_basis": None}}, TypeError),
]


@pytest.mark.parametrize("edit, error", STRICT, ids=lambda v: repr(v)[:60] if isinstance(v, dict) else "")
def test_strict_key_errors(used_dict, edit, error):
    with pytest.raises(error):
        OmbrixState.from_dict({**used_dict, **edit})


@pytest.mark.parametrize(
    "edit, error, message",
    [
        ({"config": {"dimension": 0}}, ConfigurationError, "configuration error: dimension must be positive, got 0"),
        ({"semantic_state": [1.0] * 3}, ValueError, "semantic_state must have 8 components, got 3"),
        ({"operator_state_vector": [0.0]}, ValueError, "operator_state_vector must have 8 components, got 1"),
        ({"topic_switch_history": [{"timestamp": 1, "magnitude": 0.5, "auto_anchored": False}]}, ValueError,
         "topic_switch_history entry missing 'phase'"),  # fmt: skip
        ({"negative_attractors": [{"description": "x"}]}, ValueError,
         "negative_attractors entry missing 'error_vector'"),  # fmt: skip
        ({"memories": [{"id": "a"}]}, KeyError, "'embedding'"),
        ({"memories": [{"embedding": [1.0], "tier": "Short"}, {"embedding": [1.0]}]}, ValueError,
         "tier must be short_term|medium_term|long_term, got Short"),  # fmt: skip
        ({"clusters": [{"cluster_id": -1, "center": [], "member_ids": []}]}, ValueError, "cluster_id must be an int"),
        ({"clusters": [{"cluster_id": "3", "center": [], "member_ids": []}]}, ValueError, "cluster_id must be an int"),
        ({"memories": [{"embedding": [1.0]}, 7]}, TypeError, "expected dict, got int"),
    ],
)
def test_strict_key_messages(used_dict, edit, error, message):
    with pytest.raises(error) as info:
        OmbrixState.from_dict({**used_dict, **edit})
    assert str(info.value) == message


def test_config_of_another_kind_means_defaults():
    d = OmbrixState().to_dict()
    assert OmbrixState.from_dict({**d, "config": "abc"}).config.dimension == 384
    without = OmbrixState(OmbrixConfig(dimension=5)).to_dict(include_adaptive_params=False)
    assert OmbrixState.from_dict(without).config.dimension == 5


# ---- lenient keys ------------------------------------------------------------------

LENIENT = [
    ("next_cluster_id", -3, 2),  # raised to one past the largest restored cluster id, 1
    ("mrm_similarity_history", "x", []),
    ("mrm_adaptive_threshold", "x", 0.7),
    ("context_embeddings", [[1.0], "x"], []),
    ("last_context_entropy", "abc", 0.0),
    ("prev_input_embedding", 5, []),
    ("topic_switch_magnitude", None, 0.0),
    ("prev_similarity", "abc", 0.0),
    ("consec_sim_history", {"a": 1}, []),
    ("realignment_remaining", 1.5, 0),
    ("realignment_step", "abc", []),
    ("pending_trigger_reset", 1, False),
    ("system_vector_history", 3, []),
    ("projection_frozen", "yes", False),
    ("projection_w_up", "x", [[0.0] * 8] * 2),  # the fresh matrix stays
    ("projection_grad", [["x"]], [[0.0] * 8] * 2),
]


@pytest.mark.parametrize("key, value, fallback", LENIENT)
def test_lenient_key_falls_back(used_dict, key, value, fallback):
    loaded = load_resigned({**used_dict, key: value})
    assert loaded.to_dict()[key] == fallback


def test_lenient_projection_and_cluster_entries(used_dict):
    three_rows = {**used_dict, "projection_w_up": [[1.0] * 8] * 3, "projection_frozen": True}
    loaded = load_resigned(three_rows).to_dict()
    fresh = OmbrixState(OmbrixConfig(dimension=8)).to_dict()
    assert loaded["projection_w_down"] == used_dict["projection_w_down"]
    assert loaded["projection_w_up"] == fresh["projection_w_up"] and loaded["projection_frozen"] is False
    nan_row = [[float("nan"), 0.0]] + used_dict["projection_w_down"][1:]
    with pytest.raises(ValueError, match="^W_down holds a non-finite value at row 0$"):
        OmbrixState.from_dict({**used_dict, "projection_w_down": nan_row})

    members = [m["id"] for m in used_dict["memories"]]
    clusters = [
        {"cluster_id": 1, "center": "x", "member_ids": members[:1]},  # taken with an empty centre
        {"cluster_id": 2, "center": [1.0], "member_ids": ["nobody"]},  # dropped
        {"cluster_id": 3, "center": [1.0], "member_ids": 5},  # dropped
    ]
    written = load_resigned({**used_dict, "clusters": clusters}).to_dict()
    assert [(c["cluster_id"], c["center"]) for c in written["clusters"]] == [(1, [])]


def test_nonfinite_realignment_step_counts_as_none(used_dict):
    loaded = load_resigned({**used_dict, "realignment_step": [float("nan")] * 8, "realignment_remaining": 3})
    assert loaded.to_dict()["realignment_step"] == []


def test_other_values_load_as_given(used_dict):
    d = {**used_dict, "phase": "dreaming", "topic_switch_history": [
        {"timestamp": i, "magnitude": 0.5, "phase": "exploration", "auto_anchored": False} for i in range(100)
    ], "negative_attractors": [{"error_vector": [1.0]}, {"error_vector": [0.0, 1.0], "severity": 0.2}]}  # fmt: skip
    loaded = load_resigned(d)
    assert loaded.get_phase() == "dreaming"
    assert len(loaded.topic_switch_history) == 100
    written = loaded.to_dict()
    assert written["negative_attractors"] == [
        {"error_vector": [1.0], "description": "", "source": "", "severity": 1.0},
        {"error_vector": [0.0, 1.0], "description": "", "source": "", "severity": 0.2},
    ]


# ---- memories and clusters ---------------------------------------------------------


def test_memory_entries_are_deduplicated_by_id():
    entries = [
        {"id": "same", "embedding": [1.0, 0.0], "text": "first", "tier": "short"},
        {"id": "same", "embedding": "never read", "text": 5, "tier": "medium_term"},
        {"embedding": [0.0, 1.0], "text": "anonymous"},
        {"embedding": [0.0, 1.0], "text": "anonymous"},
        {"id": "__no-id-2", "embedding": [1.0, 1.0], "text": "named"},
    ]
    memory = load_resigned({"config": {"dimension": 2}, "memories": entries}).memory
    short, medium = memory.short_term, memory.medium_term
    assert [u.text for u in short] == ["first", "anonymous", "anonymous", "named"]
    assert short[0] is medium[0] and short[0].id == "same"
    assert short[1] is not short[2] and short[1].id != short[2].id and not short[1].id.startswith("__")
    assert short[1].semantic_hash == default_hash([0.0, 1.0])


@pytest.mark.parametrize("entries, capacity", [(40, 40), (10, 30)])
def test_tier_capacity_rule(entries, capacity):
    d = {
        "config": {"dimension": 2, "short_term_size": 30},
        "memories": [{"embedding": [1.0, float(i)], "tier": "short"} for i in range(entries)],
    }
    state = load_resigned(d)
    assert state.memory.short_term_size == capacity and len(state.memory.short_term) == entries
    assert state.config.short_term_size == 15


def test_next_cluster_id_rule():
    base = {"config": {"dimension": 2}, "memories": [{"id": "m", "embedding": [1.0, 0.0]}]}
    for clusters, given, expected in [([9], 3, 10), ([1], 5, 5), ([2**64 - 3], 0, 2**64 - 2), ([], 3, 3)]:
        d = {**base, "next_cluster_id": given,
             "clusters": [{"cluster_id": c, "center": [1.0, 0.0], "member_ids": ["m"]} for c in clusters]}  # fmt: skip
        assert load_resigned(d).to_dict()["next_cluster_id"] == expected
    # Without "clusters" the values read alongside it are ignored.
    assert load_resigned({**base, "next_cluster_id": 3}).to_dict()["next_cluster_id"] == 0


def test_cluster_values_load_without_memories():
    d = {"config": {"dimension": 2}, "clusters": [], "next_cluster_id": 4, "mrm_similarity_history": [0.5],
         "mrm_adaptive_threshold": 0.8}
    loaded = load_resigned(d).to_dict()
    assert (loaded["next_cluster_id"], loaded["mrm_similarity_history"], loaded["mrm_adaptive_threshold"]) == (
        4, [0.5], 0.8)


# The four ways a state comes back from its own snapshots.
RELOADS = {
    "dict": lambda s: OmbrixState.from_dict(s.to_dict()),
    "dict through json": lambda s: OmbrixState.from_dict(json.loads(json.dumps(s.to_dict()))),
    "bytes": lambda s: OmbrixState.from_bytes(s.to_bytes()),
    "uncompressed bytes": lambda s: OmbrixState.from_bytes(s.to_bytes(False)),
}


@pytest.mark.parametrize("reload", RELOADS.values(), ids=RELOADS)
def test_semantic_hashes_travel_with_their_units(reload):
    state = OmbrixState(OmbrixConfig(dimension=4))
    for v in ([1.0, 0.0, 0.0, 0.0], [0.9, 0.1, 0.0, 0.0], [0.0, 0.0, 1.0, 0.0]):
        state.update(v, "t")
    state.memory.add(MemoryUnit([0.0, 0.0, 0.0, 1.0], "own", 0.0, semantic_hash="cafebabe"))
    state.inject_memory([0.0, 1.0, 0.0, 0.0], "unclustered", "long_term")
    short = state.memory.short_term
    short[0].semantic_hash = "my-key"
    short[1].embedding = [0.5, 0.5, 0.0, 0.0]  # keeps the default of its first embedding
    short[2].semantic_hash = "a hash longer than eight bytes"
    state.memory.long_term[0].semantic_hash = "free"
    before = state.to_dict()
    hashes = {m["id"]: m["semantic_hash"] for m in before["memories"]}
    clustered = {i for c in before["clusters"] for i in c["member_ids"]}
    assert hashes[short[1].id] == default_hash([0.9, 0.1, 0.0, 0.0])
    assert len(clustered) == 4 and hashes[state.memory.long_term[0].id] == "free"

    loaded = reload(state)
    assert {u.id: u.semantic_hash for u in loaded.get_all_memories_flat()} == hashes
    assert loaded.to_dict() == before


def test_a_tampered_cluster_member_hash_is_caught(used_dict):
    edited = copy.deepcopy(used_dict)
    member = edited["clusters"][-1]["member_ids"][0]
    for m in edited["memories"]:
        if m["id"] == member:
            m["semantic_hash"] = "tampered"
    with pytest.raises(ValueError) as info:
        OmbrixState.from_dict(edited)
    expected, got = MISMATCH.fullmatch(str(info.value)).groups()
    assert expected == used_dict["checksum"] and got == reference_checksum(edited)


ABSENT = object()


@pytest.mark.parametrize("given", [ABSENT, "", 5, None, ["cafebabe"], b"cafebabe", "\ud800"])
def test_a_hash_other_than_a_nonempty_str_is_the_default(given):
    entry = {"id": "m", "embedding": [0.6, 0.8]}
    if given is not ABSENT:
        entry["semantic_hash"] = given
    d = {"config": {"dimension": 2}, "memories": [entry, {"id": "m", "semantic_hash": "later", "tier": "medium"}],
         "clusters": [{"cluster_id": 0, "center": [0.6, 0.8], "member_ids": ["m"]}]}  # fmt: skip
    state = load_resigned(d)
    assert state.memory.medium_term[0].semantic_hash == default_hash([0.6, 0.8])
    written = state.to_dict()
    assert written["checksum"] == reference_checksum(written)


def hash_walk_refusal(members, hash_size, carried):
    return (f"cluster members' semantic hashes would cost the checksum {members * hash_size} bytes, more than the "
            f"{(64 << 20) + 8 * carried} bytes allowed for the {carried} bytes of hashes and member ids the snapshot "
            "carries")  # fmt: skip


def test_long_hashes_named_by_many_members_are_refused():
    """The checksum walks a member's hash once for each member id that names it, so a
    long hash named over and over would cost far more than the snapshot carries."""
    size = 1 << 20
    d = {"config": {"dimension": 2}, "memories": [{"id": "m", "embedding": [1.0, 0.0], "semantic_hash": "h" * size}],
         "clusters": [{"cluster_id": 0, "center": [1.0, 0.0], "member_ids": ["m"] * 73}], "checksum": "0"}  # fmt: skip
    with pytest.raises(ValueError) as info:
        OmbrixState.from_dict(d)
    assert str(info.value) == hash_walk_refusal(73, size, size + 73)
    d["clusters"][0]["member_ids"] = ["m"] * 72  # within: the load reaches its checksum
    with pytest.raises(ValueError, match=MISMATCH):
        OmbrixState.from_dict(d)
    # The writers refuse the same: a unit filed 73 times sits in its cluster 73 times.
    state = OmbrixState(OmbrixConfig(dimension=2))
    unit = MemoryUnit([1.0, 0.0], "t", 0.0, importance=0.1, semantic_hash="h" * size)
    for _ in range(73):
        state.memory.add(unit)
    for write in (state.to_dict, state.to_bytes):
        with pytest.raises(ValueError) as info:
            write()
        assert str(info.value) == hash_walk_refusal(73, size, size + 73 * len(unit.id))


def test_literal_cache_round_trip(used):
    used.literal_cache.store(CodeEntity("k", "function", "keep it"))
    try:
        d = used.to_dict()
        assert [e.value for e in OmbrixState.from_dict(d).literal_cache.all_entities] == ["keep it"]
    finally:
        used.literal_cache.clear()


# ---- what a reload leaves out --------------------------------------------------------

# The settings a snapshot keeps; its tier sizes set only the memory's capacities.
EXCERPT = ["dimension", "beta_basis", "beta_max_default", "alpha_attention_scalar", "state_norm_setpoint",
           "dedup_update_threshold"]  # fmt: skip
CONFIG_FIELDS = [name for name in dir(OmbrixConfig) if not name.startswith("_")]
EXCLUDED = [1.0] * 8


def steered_state():
    """A state with what no snapshot carries: a trigger, an isolation filter holding an
    input back, settings off their defaults inside and outside the excerpt, and a phase
    detector with transitions and metric windows."""
    config = OmbrixConfig(dimension=8, beta_basis=0.07, dedup_update_threshold=0.9, short_term_size=7,
                          enable_topic_switch=False, short_term_weight=0.5, negative_attractor_penalty=0.9,
                          history_length=5, phase_detection_window=30)  # fmt: skip
    state = fed_state(config=config)
    state.create_resonance_trigger(keyword="turn")
    quarantine = InputIsolationFilter("quarantine", 0.9)
    quarantine.add_exclusion_criterion(EXCLUDED)
    state.set_isolation_filter(quarantine)
    assert state.update(EXCLUDED, "held back")["filtered"]
    return state


@pytest.mark.parametrize("reload", RELOADS.values(), ids=RELOADS)
def test_a_reload_leaves_out_triggers_filter_other_settings_and_phase_history(reload):
    state = steered_state()
    loaded = reload(state)
    assert loaded.to_dict()["checksum"] == state.to_dict()["checksum"]
    assert (state.resonance_trigger_count, loaded.resonance_trigger_count) == (1, 0)
    fresh = OmbrixConfig()
    assert {k: getattr(loaded.config, k) for k in CONFIG_FIELDS} == {
        k: getattr(state.config if k in EXCERPT else fresh, k) for k in CONFIG_FIELDS}
    assert (loaded.memory.short_term_size, loaded.config.short_term_size) == (7, 15)
    detector, restarted = state.phase_detector, loaded.phase_detector
    assert detector.phase_transitions and detector.metric_history
    assert (restarted.current_phase, restarted.phase_transitions, restarted.metric_history) == (
        detector.current_phase, [], {})
    assert "filtered" not in loaded.update(EXCLUDED, "let through")


@pytest.mark.parametrize("write, read", [(OmbrixState.to_dict, OmbrixState.from_dict),
                                         (OmbrixState.to_bytes, OmbrixState.from_bytes)], ids=["dict", "bytes"])
def test_a_reload_without_literal_cache_texts_keeps_one_entity_and_one_pattern(write, read):
    state = OmbrixState(OmbrixConfig(dimension=4))
    cache = state.literal_cache
    cache.store(CodeEntity("k", "function", "keep the tests fast"))
    cache.record_error_pattern("KeyError", "KeyError: 'a'", "check the key", 1)
    cache.record_error_pattern("OSError", "OSError: disk full", "free space", 2)
    cache.add_invariant("never write to production")
    blank = state.to_dict(include_literal_cache_text=False)["literal_cache"]
    assert (len(blank["entities"]), len(blank["error_patterns"])) == (4, 2)
    loaded = read(write(state, include_literal_cache_text=False)).literal_cache
    assert [e.to_dict() for e in loaded.all_entities] == blank["entities"][-1:]
    assert loaded.error_patterns == blank["error_patterns"][-1:]
    assert loaded.invariants == []


# ---- hostile dicts -----------------------------------------------------------------

HOSTILE = {
    "huge dimension": (
        "OmbrixState.from_dict({'config': {'dimension': 2**62}, 'checksum': 'x'})",
        "MemoryError",
    ),
    "huge dimension, small vector": (
        "OmbrixState.from_dict({'config': {'dimension': 2**62}, 'semantic_state': [0.0], 'checksum': 'x'})",
        "ValueError: semantic_state must have 4611686018427387904 components, got 1",
    ),
    "deep meta": (
        """
m = {}
for _ in range(100000): m = {'x': m}
OmbrixState.from_dict({'memories': [{'embedding': [0.0], 'meta': m}], 'checksum': 'x'})
""",
        "ValueError: meta values must be nested at most 500 levels deep",
    ),
    "float empties the dict": (
        """
d = OmbrixState().to_dict()
class Evil:
    def __float__(self):
        d.clear(); return 0.5
d['beta_history'] = [Evil(), 0.2]
OmbrixState.from_dict(d)
""",
        "ValueError: snapshot missing required",
    ),
    "index empties the entries": (
        """
d = OmbrixState(OmbrixConfig(dimension=2)).to_dict()
mems = [{'embedding': [1.0, 0.0]} for _ in range(3)]
class Evil:
    def __index__(self):
        mems.clear(); d.clear(); return 1
mems[0]['access_count'] = Evil()
d['memories'] = mems
OmbrixState.from_dict(d)
""",
        "ValueError: snapshot missing required",
    ),
    "iterator mutates the entry": (
        """
d = OmbrixState(OmbrixConfig(dimension=2)).to_dict()
entry = {'embedding': [1.0, 0.0], 'text': 'x'}
class Evil:
    def __len__(self): return 2
    def __getitem__(self, i):
        if i >= 2: raise IndexError
        entry.clear(); d.pop('memories', None); return 1.0
entry['embedding'] = Evil()
d['memories'] = [entry]
OmbrixState.from_dict(d)
""",
        "ValueError: checksum mismatch",
    ),
}


@pytest.mark.parametrize("name", HOSTILE)
def test_hostile_dicts_fail_cleanly(subprocess_python, name):
    body, expected = HOSTILE[name]
    code = "from ombrix._core import *\nimport sys\nsys.setrecursionlimit(100000)\ntry:\n"
    code += "\n".join("    " + line for line in body.strip().splitlines())
    code += "\nexcept BaseException as exc:\n    print(f'{type(exc).__name__}: {exc}')\nelse:\n    print('loaded')\n"
    result = subprocess_python(code, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(expected), result.stdout


# ---- properties ----------------------------------------------------------------------

SETTINGS = settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
junk = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | st.text(max_size=5),
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(max_size=8), inner, max_size=4),
    max_leaves=12,
)


@SETTINGS
@given(edits=st.dictionaries(st.sampled_from(KEYS + ["memories", "clusters"]), junk, max_size=4))
def test_edited_snapshots_load_or_raise_cleanly(used_dict, edits):
    try:
        OmbrixState.from_dict({**used_dict, **edits})
    except (ValueError, TypeError, KeyError, OverflowError, ConfigurationError, RecursionError):
        pass


@SETTINGS
@given(
    entry=st.dictionaries(st.sampled_from(MEMORY_KEYS + ["cluster_id", "center", "member_ids"]), junk, max_size=6),
    where=st.sampled_from(["memories", "clusters", "topic_switch_history", "negative_attractors"]),
)
def test_edited_entries_load_or_raise_cleanly(used_dict, entry, where):
    try:
        OmbrixState.from_dict({**used_dict, where: used_dict[where] + [entry]})
    except (ValueError, TypeError, KeyError, OverflowError):
        pass


@SETTINGS
@given(
    steps=st.lists(
        st.tuples(st.lists(st.floats(-10, 10), min_size=4, max_size=4), st.sampled_from(["a", "b", "a b"])),
        max_size=25,
    ),
    adaptive=st.booleans(),
)
def test_round_trip_of_any_update_sequence(steps, adaptive):
    state = OmbrixState(OmbrixConfig(dimension=4))
    for vector, text in steps:
        state.update(vector, text)
    d = state.to_dict(include_adaptive_params=adaptive)
    assert OmbrixState.from_dict(d).to_dict(include_adaptive_params=adaptive) == d
