"""Direct injection into a tier, _compress_memory, and the state's memory queries."""
import hashlib
import math
import struct

import numpy as np
import pytest

from ombrix._core import MemoryUnit, MultiResolutionMemory, OmbrixConfig, OmbrixState

NAN = float("nan")
TIERS = ["short_term", "medium_term", "long_term"]


def default_hash(values):
    return hashlib.md5(b"".join(struct.pack("<d", v) for v in values)).hexdigest()[:8]


def axis(i, dim=16, scale=1.0):
    v = [0.0] * dim
    v[i] = scale
    return v


def tiers(memory):
    return {t: [u.text for u in getattr(memory, t)] for t in TIERS}


def clustered_ids(memory):
    return {u.id for members in memory.semantic_clusters.values() for u in members}


def standalone():
    return MultiResolutionMemory(), None


def owned():
    s = OmbrixState(OmbrixConfig(dimension=4))
    return s.memory, s


HOLDERS = {"memory": standalone, "state": owned}


@pytest.mark.parametrize("tier", TIERS)
@pytest.mark.parametrize("holder", HOLDERS.values(), ids=HOLDERS.keys())
def test_injection_files_into_one_tier_only(holder, tier):
    memory, s = holder()
    memory.add(MemoryUnit([1.0, 0.0, 0.0, 0.0], "added", 1.0, importance=0.9))
    before = tiers(memory)
    clusters = {k: [u.id for u in v] for k, v in memory.semantic_clusters.items()}
    target = s if s is not None else memory
    assert target.inject_memory([0.0, 1.0, 0.0, 0.0], "injected", tier) is None
    after = tiers(memory)
    assert after[tier] == before[tier] + ["injected"]
    assert {t: v for t, v in after.items() if t != tier} == {t: v for t, v in before.items() if t != tier}
    # No clustering for the injected unit.
    assert {k: [u.id for u in v] for k, v in memory.semantic_clusters.items()} == clusters
    if s is not None:
        assert s.get_total_stored() == 3  # the promoted unit counts twice
        assert s.interaction_count == 0 and s.timestamp == 0


def test_injection_writes_no_log_entry():
    s = OmbrixState(OmbrixConfig(dimension=4))
    for tier in TIERS:
        s.inject_memory([1.0, 0.0, 0.0, 0.0], tier, tier)
    mutations = s.update([0.0, 1.0, 0.0, 0.0], "probe", include_mutations=True)["mutations"]
    probe = next(u.id for u in s.memory.short_term if u.text == "probe")
    assert {m["id"] for m in mutations} == {probe}


def test_injected_unit_fields():
    m = MultiResolutionMemory()
    m.inject_memory([0.5, -1.5], "defaults", "short_term")
    m.inject_memory(
        embedding=np.array([1.0, 2.0]), text="given", tier="short_term", importance=0.25, timestamp=7.5,
        access_count=3, meta={"k": [1, "v", None]}, protection_score=0.75, id="my-id",
    )
    m.inject_memory([1.0], "empty id", "short_term", id="")
    m.inject_memory([1.0], "none id", "short_term", id=None, meta=None)
    d, g, e, n = m.short_term
    assert (d.importance, d.timestamp, d.access_count, d.protection_score, d.meta) == (1.0, 0.0, 0, 0.0, {})
    assert d.semantic_hash == default_hash([0.5, -1.5])
    assert (g.id, g.importance, g.timestamp, g.access_count, g.protection_score) == ("my-id", 0.25, 7.5, 3, 0.75)
    assert g.meta == {"k": [1, "v", None]} and g.semantic_hash == default_hash([1.0, 2.0])
    assert len(e.id) == 36 and len(n.id) == 36 and e.id != n.id


@pytest.mark.parametrize(
    "tier, quoted",
    [
        ("Short_term", '"Short_term"'),
        ("short", '"short"'),
        ("short_term ", '"short_term "'),
        ("", '""'),
        ('a"b\\c\n', '"a\\"b\\\\c\\n"'),
    ],
)
def test_unknown_tier_names(tier, quoted):
    s = OmbrixState(OmbrixConfig(dimension=2))
    s.inject_memory([1.0, 0.0], "kept", "short_term")
    for target in (s, s.memory):
        with pytest.raises(ValueError) as e:
            target.inject_memory([0.0, 1.0], "refused", tier)
        assert str(e.value) == "tier must be short_term|medium_term|long_term, got " + quoted
    assert tiers(s.memory) == {"short_term": ["kept"], "medium_term": [], "long_term": []}


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"meta": {"x": NAN}}, ValueError, "meta values must be JSON-compatible numbers (no NaN/Inf)"),
        ({"meta": [1]}, TypeError, "argument 'meta': "),
        ({"access_count": -1}, OverflowError, None),
        ({"id": 5}, TypeError, "argument 'id': "),
        ({"importance": "1"}, TypeError, "argument 'importance': "),
        ({"text": None}, TypeError, "argument 'text': "),
        # Every argument's kind is checked before the meta values are converted.
        ({"meta": {"x": NAN}, "protection_score": "0"}, TypeError, "argument 'protection_score': "),
        ({"meta": {"x": NAN}, "id": 5}, TypeError, "argument 'id': "),
        ({"meta": [1], "id": 5}, TypeError, "argument 'meta': "),
    ],
)
def test_argument_errors_come_before_the_tier_check(kwargs, error, message):
    s = OmbrixState(OmbrixConfig(dimension=2))
    args = {"embedding": [1.0, 0.0], "text": "t", "tier": "nowhere", **kwargs}
    for target in (s, s.memory):
        with pytest.raises(error) as e:
            target.inject_memory(**args)
        if message:
            assert str(e.value).startswith(message)
    assert s.get_total_stored() == 0


@pytest.mark.parametrize("given, quoted", [("doc-1", '"doc-1"'), ('a"b\\c\n', '"a\\"b\\\\c\\n"')])
def test_an_id_another_unit_holds_is_refused(given, quoted):
    s = OmbrixState(OmbrixConfig(dimension=2))
    s.inject_memory([1.0, 0.0], "first", "short_term", id=given)
    (first,) = s.memory.short_term
    for target in (s, s.memory):
        for tier in TIERS:
            with pytest.raises(ValueError) as e:
                target.inject_memory([0.0, 1.0], "second", tier, id=given)
            assert str(e.value) == f"id {quoted} is already held by another memory unit"
    assert tiers(s.memory) == {"short_term": ["first"], "medium_term": [], "long_term": []}
    assert s.memory.short_term[0] is first and first.embedding.tolist() == [1.0, 0.0]


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"tier": "nowhere"}, ValueError, 'tier must be short_term|medium_term|long_term, got "nowhere"'),
        ({"meta": {"x": NAN}}, ValueError, "meta values must be JSON-compatible numbers (no NaN/Inf)"),
        ({"importance": "1"}, TypeError, "argument 'importance': "),
    ],
)
def test_argument_and_tier_errors_come_before_the_id_check(kwargs, error, message):
    s = OmbrixState(OmbrixConfig(dimension=2))
    s.inject_memory([1.0, 0.0], "first", "long_term", id="doc-1")
    args = {"embedding": [0.0, 1.0], "text": "second", "tier": "short_term", "id": "doc-1", **kwargs}
    for target in (s, s.memory):
        with pytest.raises(error) as e:
            target.inject_memory(**args)
        assert str(e.value).startswith(message)
    assert s.get_total_stored() == 1


def test_ids_of_units_filed_otherwise_are_held_and_forgotten_ones_are_free():
    s = OmbrixState(OmbrixConfig(dimension=2))
    s.memory.add(MemoryUnit([1.0, 1.0], "both", 0.0, importance=0.9))  # short and medium
    s.update([0.0, 1.0], "updated")
    held = [u.id for u in s.get_all_memories_flat()]
    assert len(set(held)) == 2 < len(held)  # a unit in two tiers is listed twice
    for unit_id in held:
        with pytest.raises(ValueError, match="is already held by another memory unit$"):
            s.inject_memory([1.0, 0.0], "copy", "long_term", id=unit_id)
    assert [u.id for u in s.get_all_memories_flat()] == held
    # A unit that left every tier holds its id no more.
    m = MultiResolutionMemory(short_term_size=1)
    m.inject_memory([1.0], "first", "short_term", id="doc-1")
    m.inject_memory([2.0], "second", "short_term", id="doc-2")  # forgets doc-1
    m.inject_memory([3.0], "back", "short_term", id="doc-1")
    assert [(u.id, u.text) for u in m.short_term] == [("doc-1", "back")]


@pytest.mark.parametrize("selective, victim", [(True, "promoted"), (False, "u0")])
def test_a_full_tier_gives_up_one_victim_which_leaves_its_clusters(selective, victim):
    m = MultiResolutionMemory(use_selective_forgetting=selective)
    # Fifteen orthogonal units, each its own cluster. "promoted" (importance 0.66, also in
    # the medium tier) has the lowest retention; "u0" is the oldest.
    for i in range(15):
        text, importance = ("promoted", 0.66) if i == 2 else (f"u{i}", 0.9)
        m.add(MemoryUnit(axis(i), text, float(i), importance=importance))
    assert len(m.semantic_clusters) == 15 and "promoted" in [u.text for u in m.medium_term]
    gone = next(u for u in m.short_term if u.text == victim)
    medium_before = [u.text for u in m.medium_term]

    m.inject_memory(axis(15), "new", "short_term")
    texts = [u.text for u in m.short_term]
    assert len(texts) == 15 and victim not in texts and texts[-1] == "new"
    assert gone.id not in clustered_ids(m) and len(m.semantic_clusters) == 14
    assert [u.text for u in m.medium_term] == medium_before  # a promoted victim stays there


def test_capacity_zero_keeps_the_newest_unit():
    m = MultiResolutionMemory(short_term_size=0, medium_term_size=0, long_term_size=0)
    for tier in TIERS:
        m.inject_memory([1.0], "first", tier)
        m.inject_memory([1.0], "second", tier)
    assert tiers(m) == {t: ["second"] for t in TIERS}


def test_meta_is_converted_before_the_state_is_locked():
    s = OmbrixState(OmbrixConfig(dimension=2))

    class Reentrant:
        def __float__(self):
            s.inject_memory([0.0, 1.0], "from inside", "short_term")
            return 1.5 + s.get_total_stored()

    s.inject_memory([1.0, 0.0], "outer", "long_term", meta={"x": Reentrant()})
    (outer,) = s.memory.long_term
    assert outer.meta == {"x": 2.5}
    assert [u.text for u in s.memory.short_term] == ["from inside"]


# ---- _compress_memory -------------------------------------------------------------


def test_compress_memory_copies_any_unit():
    m = MultiResolutionMemory()
    unit = MemoryUnit([1.0, 2.0], "text", 3.0, importance=0.5, access_count=2, semantic_hash="cafef00d",
                      protection_score=0.25)
    unit.meta = {"a": 1}
    copy = m._compress_memory(unit, 0.5)
    assert copy is not unit and copy.to_dict() == unit.to_dict()
    copy.text = "changed"
    copy.meta = {}
    assert unit.text == "text" and unit.meta == {"a": 1}
    assert m.short_term == [] and OmbrixState.get_total_stored.__text_signature__ == "($self)"
    assert MultiResolutionMemory._compress_memory.__text_signature__ == "($self, memory_unit, ratio)"


@pytest.mark.parametrize("args, name", [((1, 0.5), "memory_unit"), (None, "ratio")])
def test_compress_memory_argument_kinds(args, name):
    m = MultiResolutionMemory()
    args = args or (MemoryUnit([1.0], "t", 0.0), "0.5")
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        m._compress_memory(*args)


# ---- queries ----------------------------------------------------------------------


def test_query_similarities_kernel():
    s = OmbrixState(OmbrixConfig(dimension=2))
    empty = s.query_similarities_vectorized([3.0, 4.0])
    assert isinstance(empty, np.ndarray) and empty.dtype == np.float64 and empty.shape == (0,)
    for e in ([6.0, 8.0], [-3.0, -4.0], [3.0, 4.0, 12.0], [1e-9, 0.0], [], [NAN, 1.0]):
        s.inject_memory(e, "m", "long_term")
    scores = s.query_similarities_vectorized([3.0, 4.0]).tolist()
    # Dot over the common prefix, norms over the whole vectors, a tiny norm taken as 1,
    # no clamp, NaN passed through.
    assert scores[:5] == [1.0, -1.0, 5 / 13, (1e-9 * 3.0) / (1.0 * 5.0), 0.0]
    assert math.isnan(scores[5])
    assert s.query_similarities_vectorized([0.0, 0.0]).tolist() == [0.0] * 6
    assert s.query_similarities_vectorized([1e-9]).tolist() == [0.0] * 6
    assert all(u.access_count == 0 for u in s.get_all_memories_flat())


def test_flat_order_and_promoted_units():
    s = OmbrixState(OmbrixConfig(dimension=2))
    s.inject_memory([1.0, 0.0], "long", "long_term")
    s.inject_memory([0.0, 1.0], "medium", "medium_term")
    s.memory.add(MemoryUnit([1.0, 1.0], "both", 0.0, importance=0.9))  # short and medium
    s.inject_memory([1.0, -1.0], "short", "short_term")
    flat = s.get_all_memories_flat()
    assert [u.text for u in flat] == ["both", "short", "medium", "both", "long"]
    assert flat[0] is flat[3] is s.memory.short_term[0]
    assert s.get_total_stored() == 5
    scores = s.query_similarities_vectorized([1.0, 1.0]).tolist()
    assert len(scores) == 5 and scores[0] == scores[3] == pytest.approx(1.0)


def test_state_consolidation_reports_through_the_next_update():
    s = OmbrixState(OmbrixConfig(dimension=2))
    for i in range(3):
        s.inject_memory([1.0, 0.0], f"same {i}", "long_term")
    ids = [u.id for u in s.memory.long_term]
    assert s.consolidate_long_term() is None
    (merged,) = s.memory.long_term
    mutations = s.update([0.0, 1.0], "probe", include_mutations=True)["mutations"]
    assert {"kind": "merged", "id": merged.id, "sources": ids} in mutations
    assert OmbrixState.query_similarities_vectorized.__text_signature__ == "($self, query_embedding)"
    assert OmbrixState.inject_memory.__text_signature__ == MultiResolutionMemory.inject_memory.__text_signature__ == (
        "($self, embedding, text, tier, importance=1.0, timestamp=0.0, access_count=0, meta=None, "
        "protection_score=0.0, id=None)"
    )
