import hashlib
import inspect
import math
import struct
import uuid

import numpy as np
import pytest

from ombrix._core import MemoryUnit

NAN = float("nan")
INF = float("inf")
ID_DOC = (
    "Stable per-memory identifier (`UUIDv7`). Read-only \u2014 auto-generated\n"
    "at construction. Used by `dedup_signal.matched_id` so callers can\n"
    "correlate a high-similarity insert with the existing memory."
)
NUMBER_MESSAGE = "meta values must be JSON-compatible numbers (no NaN/Inf)"
KIND_MESSAGE = "meta values must be JSON-compatible (str, int, float, bool, None, list, dict); got "
TOO_DEEP = "meta values must be nested at most 500 levels deep (the meta dict is level 1)"


def md5_hash(values):
    return hashlib.md5(b"".join(struct.pack("<d", v) for v in values)).hexdigest()[:8]


def full_dict(**changes):
    d = {
        "id": "0190a0b0-0000-7000-8000-000000000001",
        "embedding": [0.5, -1.5],
        "text": "hello",
        "timestamp": 7.0,
        "importance": 0.75,
        "access_count": 3,
        "semantic_hash": "cafef00d",
        "protection_score": 0.125,
        "meta": {"k": [1, "two", None]},
    }
    d.update(changes)
    return d


@pytest.fixture
def unit():
    return MemoryUnit([1.0, 2.0], "x", 5.0)


# ---- class shape and construction -------------------------------------------------


def test_class_shape():
    assert MemoryUnit.__module__ == "ombrix._core"
    assert str(inspect.signature(MemoryUnit)) == (
        "(embedding, text, timestamp, importance=1.0, access_count=0, semantic_hash=Ellipsis, protection_score=0.0)"
    )
    assert MemoryUnit.__text_signature__ == (
        "(embedding, text, timestamp, importance=1.0, access_count=0, semantic_hash=..., protection_score=0.0)"
    )
    assert MemoryUnit.to_dict.__text_signature__ == "($self)"
    assert MemoryUnit.from_dict.__text_signature__ == "(data)"
    assert MemoryUnit.id.__doc__ == ID_DOC
    with pytest.raises(TypeError):
        type("Sub", (MemoryUnit,), {})
    with pytest.raises(AttributeError):
        MemoryUnit([], "", 0.0).other = 1


def test_defaults(unit):
    assert (unit.importance, unit.access_count, unit.protection_score, unit.timestamp) == (1.0, 0, 0.0, 5.0)
    assert type(unit.access_count) is int and type(unit.timestamp) is float
    assert unit.meta == {} and unit.text == "x"
    assert unit.semantic_hash == "a0e3efbd" == md5_hash([1.0, 2.0])
    assert len(unit.id) == 36 and unit.id[14] == "7"
    parsed = uuid.UUID(unit.id)
    assert str(parsed) == unit.id and parsed.version == 7 and parsed.variant == uuid.RFC_4122
    emb = unit.embedding
    assert isinstance(emb, np.ndarray) and emb.dtype == np.float64 and emb.shape == (2,)
    emb[0] = 99.0  # a copy: the unit keeps its own values
    assert unit.embedding.tolist() == [1.0, 2.0]


def test_all_arguments_by_keyword_and_stored_unvalidated():
    u = MemoryUnit(
        protection_score=NAN,
        semantic_hash="mine",
        access_count=2**64 - 1,
        importance=-3.0,
        timestamp=INF,
        text="",
        embedding=np.array([NAN, 1e300, -0.0]),
    )
    assert u.semantic_hash == "mine" and u.access_count == 2**64 - 1 and u.importance == -3.0
    assert math.isnan(u.protection_score) and u.timestamp == INF and u.text == ""
    emb = u.embedding
    assert math.isnan(emb[0]) and emb[1] == 1e300 and math.copysign(1.0, emb[2]) == -1.0


@pytest.mark.parametrize(
    "embedding, expected",
    [
        ([1.0, 2.0], "a0e3efbd"),
        ([], "d41d8cd9"),
        ([0.0], md5_hash([0.0])),
        ([-0.0], md5_hash([-0.0])),
        ([0.1] * 1000, md5_hash([0.1] * 1000)),
    ],
)
def test_default_semantic_hash(embedding, expected):
    assert MemoryUnit(embedding, "t", 0.0).semantic_hash == expected
    assert MemoryUnit(embedding, "t", 0.0, semantic_hash="").semantic_hash == expected


def test_semantic_hash_set_once(unit):
    assert md5_hash([0.0]) != md5_hash([-0.0])
    unit.embedding = [3.0, 4.0, 5.0]
    assert unit.semantic_hash == "a0e3efbd" and unit.embedding.tolist() == [3.0, 4.0, 5.0]
    # The empty text sets the default of the embedding the unit has now, kept from then on.
    unit.semantic_hash = ""
    unit.embedding = [1.0]
    assert unit.semantic_hash == md5_hash([3.0, 4.0, 5.0]) == unit.to_dict()["semantic_hash"]


def test_ids_differ_and_never_go_back():
    units = [MemoryUnit([1.0, 2.0], "same", 0.0) for _ in range(2000)]
    ids = [u.id for u in units]
    assert len(set(ids)) == len(ids)
    assert {u.semantic_hash for u in units} == {"a0e3efbd"}
    times = [i[:8] + i[9:13] for i in ids]
    assert times == sorted(times)


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (([1.0], "t"), {}, TypeError, "MemoryUnit() missing 1 required positional argument: 'timestamp'"),
        (([1.0], "t", 1.0, None), {}, TypeError, "argument 'importance': must be real number, not NoneType"),
        (([1.0], "t", 1.0), {"semantic_hash": None}, TypeError, "argument 'semantic_hash': expected str, got NoneType"),
        (([1.0], "t", 1.0), {"protection_score": "0"}, TypeError, "argument 'protection_score': must be real number, not str"),
        (([1.0], 5, 1.0), {}, TypeError, "argument 'text': expected str, got int"),
        (([1.0], "t", "1"), {}, TypeError, "argument 'timestamp': must be real number, not str"),
        (("ab", "t", 1.0), {}, TypeError,
         "argument 'embedding': expected a sequence of numbers, got str (a text cannot be read as a vector)"),
        (([1.0], "t", 1.0), {"access_count": -1}, OverflowError, None),
        (([1.0], "t", 1.0), {"access_count": 2**64}, OverflowError, None),
        (([1.0], "t", 1.0), {"access_count": 1.0}, TypeError, None),
        (([1.0], "\ud800", 1.0), {}, UnicodeEncodeError, None),
        (([1.0], "t", 1.0), {"weight": 1.0}, TypeError, None),
    ],
)
def test_constructor_refusals(args, kwargs, error, message):
    with pytest.raises(error) as info:
        MemoryUnit(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message


# ---- dict form --------------------------------------------------------------------------


def test_to_dict_shape(unit):
    unit.meta = {"b": 1, "a": {"z": 1, "y": 2}}
    d = unit.to_dict()
    assert list(d) == [
        "id", "embedding", "text", "timestamp", "importance", "access_count", "semantic_hash", "protection_score",
        "meta",
    ]
    assert type(d["embedding"]) is list and d["embedding"] == [1.0, 2.0]
    assert all(type(x) is float for x in d["embedding"])
    assert d["id"] == unit.id and d["semantic_hash"] == "a0e3efbd"
    assert d["meta"] == {"b": 1, "a": {"y": 2, "z": 1}} and list(d["meta"]["a"]) == ["y", "z"]
    d["meta"]["b"] = 2  # a fresh dict
    assert unit.meta["b"] == 1


def test_round_trip_every_field():
    u = MemoryUnit.from_dict(full_dict())
    assert u.to_dict() == full_dict()
    again = MemoryUnit.from_dict(u.to_dict())
    assert again is not u and again.to_dict() == u.to_dict()
    generated = MemoryUnit([1.0], "t", 2.0, importance=NAN, access_count=9)
    copy = MemoryUnit.from_dict(generated.to_dict())
    assert copy.id == generated.id and math.isnan(copy.importance) and copy.access_count == 9


def test_from_dict_optional_keys():
    d = full_dict()
    for key in ("id", "semantic_hash", "protection_score", "meta"):
        del d[key]
    d["unknown"] = object()  # other keys are ignored
    u = MemoryUnit.from_dict(d)
    assert u.semantic_hash == md5_hash([0.5, -1.5]) and u.protection_score == 0.0 and u.meta == {}
    assert uuid.UUID(u.id).version == 7
    assert MemoryUnit.from_dict(full_dict(id="")).id != ""
    assert MemoryUnit.from_dict(full_dict(semantic_hash="")).semantic_hash == md5_hash([0.5, -1.5])

    class Sub(dict):
        pass

    assert MemoryUnit.from_dict(Sub(full_dict())).id == full_dict()["id"]


@pytest.mark.parametrize("key", ["embedding", "text", "timestamp", "importance", "access_count"])
def test_from_dict_missing_required_key(key):
    d = full_dict()
    del d[key]
    with pytest.raises(KeyError) as info:
        MemoryUnit.from_dict(d)
    assert info.value.args == (key,)


@pytest.mark.parametrize(
    "data, error, message",
    [
        ([1], TypeError, "argument 'data': expected dict, got list"),
        (full_dict(id=None), TypeError, "expected str, got NoneType"),
        (full_dict(meta=None), TypeError, "expected dict, got NoneType"),
        (full_dict(meta=[]), TypeError, "expected dict, got list"),
        (full_dict(text=None), TypeError, "expected str, got NoneType"),
        (full_dict(semantic_hash=None), TypeError, "expected str, got NoneType"),
        (full_dict(protection_score=None), TypeError, "must be real number, not NoneType"),
        (full_dict(access_count=-1), OverflowError, None),
        (full_dict(meta={"x": (1, 2)}), ValueError, KIND_MESSAGE + "tuple"),
        # Keys are read in order: "meta" first, "id" last.
        ({"meta": None}, TypeError, "expected dict, got NoneType"),
        ({"embedding": [1.0], "id": None}, KeyError, None),
        (full_dict(id=5, text=5), TypeError, "expected str, got int"),
    ],
)
def test_from_dict_refusals(data, error, message):
    with pytest.raises(error) as info:
        MemoryUnit.from_dict(data)
    if message is not None:
        assert str(info.value) == message


# ---- repr ----------------------------------------------------------------------------------


def test_repr_example():
    u = MemoryUnit([1.0], 'say "hi"\\\t', 3.0, importance=0.25, access_count=2)
    assert repr(u) == 'MemoryUnit(text="say \\"hi\\"\\\\\\t", timestamp=3, importance=0.25, access_count=2)'
    assert repr(MemoryUnit([1.0, 2.0], "x", 5.0)) == 'MemoryUnit(text="x", timestamp=5, importance=1, access_count=0)'


@pytest.mark.parametrize(
    "text, quoted",
    [
        ("\a", "\\u{7}"),
        ("\u00a0", "\\u{a0}"),
        ("e\u0301", "e\\u{301}"),
        ("\x00\r\n\t", "\\0\\r\\n\\t"),
        ("\x1b\x7f", "\\u{1b}\\u{7f}"),
        ("\u200b\u2028\u2029\u3000", "\\u{200b}\\u{2028}\\u{2029}\\u{3000}"),
        ("\ue000\U0010ffff", "\\u{e000}\\u{10ffff}"),
        ("it's a b", "it's a b"),
        ("é中😀", "é中😀"),
    ],
)
def test_repr_quotes_text(text, quoted):
    assert repr(MemoryUnit([], text, 0.0)) == f'MemoryUnit(text="{quoted}", timestamp=0, importance=1, access_count=0)'


@pytest.mark.parametrize(
    "value, text",
    [
        (1e20, "100000000000000000000"),
        (1e-7, "0.0000001"),
        (-0.0, "-0"),
        (NAN, "NaN"),
        (INF, "inf"),
        (-INF, "-inf"),
        (0.1, "0.1"),
        (-2.5, "-2.5"),
    ],
)
def test_repr_floats(value, text):
    u = MemoryUnit([], "", value, importance=value, access_count=2**64 - 1)
    assert repr(u) == f'MemoryUnit(text="", timestamp={text}, importance={text}, access_count=18446744073709551615)'


# ---- attributes -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, value",
    [
        ("text", "new text"),
        ("timestamp", -1.5),
        ("importance", 2.0),
        ("access_count", 2**64 - 1),
        ("semantic_hash", "0123abcd"),
        ("protection_score", 0.5),
    ],
)
def test_setters(unit, name, value):
    setattr(unit, name, value)
    assert getattr(unit, name) == value
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        delattr(unit, name)


def test_setters_take_number_protocols(unit):
    unit.importance = np.float32(0.5)
    unit.timestamp = 3  # an int through the float protocol
    unit.access_count = np.uint8(7)
    unit.embedding = (1, 2.5)
    assert (unit.importance, unit.timestamp, unit.access_count) == (0.5, 3.0, 7)
    assert type(unit.timestamp) is float and unit.embedding.tolist() == [1.0, 2.5]
    unit.embedding = []
    assert unit.embedding.shape == (0,)


@pytest.mark.parametrize(
    "name, value, error, message",
    [
        ("text", 1, TypeError, "argument 'value': expected str, got int"),
        ("semantic_hash", None, TypeError, "argument 'value': expected str, got NoneType"),
        ("importance", None, TypeError, "argument 'value': must be real number, not NoneType"),
        ("timestamp", "1", TypeError, "argument 'value': must be real number, not str"),
        ("access_count", -1, OverflowError, None),
        ("access_count", 2**64, OverflowError, None),
        ("embedding", "ab", TypeError,
         "argument 'value': expected a sequence of numbers, got str (a text cannot be read as a vector)"),
        ("meta", [("a", 1)], TypeError, "argument 'value': expected dict, got list"),
        ("meta", None, TypeError, "argument 'value': expected dict, got NoneType"),
    ],
)
def test_setter_refusals_keep_old_value(unit, name, value, error, message):
    unit.meta = {"old": True}
    before = unit.to_dict()
    with pytest.raises(error) as info:
        setattr(unit, name, value)
    if message is not None:
        assert str(info.value) == message
    assert unit.to_dict() == before


def test_id_is_read_only(unit):
    before = unit.id
    with pytest.raises(AttributeError):
        unit.id = "other"
    with pytest.raises(AttributeError):
        del unit.id
    assert unit.id == before


# ---- meta conversion --------------------------------------------------------------------------


def test_meta_round_trip_types(unit):
    unit.meta = {"b": [1, 2.5, None, True], "a": {"z": 1, "y": 2}}
    meta = unit.meta
    assert meta == {"b": [1, 2.5, None, True], "a": {"y": 2, "z": 1}}
    assert list(meta["a"]) == ["y", "z"]
    assert [type(v) for v in meta["b"]] == [int, float, type(None), bool]
    meta["b"].append(5)  # the getter returns a new dict each time
    assert unit.meta["b"] == [1, 2.5, None, True]


def test_meta_nested_keys_sorted_by_utf8_bytes(unit):
    unit.meta = {"z": 0, "outer": {"\u00e9": 1, "e": 2, "Z": 3, "\U0001f600": 4, "\uff41": 5}}
    assert list(unit.meta) == ["z", "outer"]
    assert list(unit.meta["outer"]) == ["Z", "e", "\u00e9", "\uff41", "\U0001f600"]


class Index:
    def __index__(self):
        return -7


class Floaty:
    def __float__(self):
        return 0.25


class Text(str):
    pass


class Items(list):
    pass


class Mapping(dict):
    pass


@pytest.mark.parametrize(
    "value, expected, kind",
    [
        (True, True, bool),
        (np.bool_(False), False, bool),
        ([True, {"k": False}], [True, {"k": False}], list),
        (2**63 - 1, 2**63 - 1, int),
        (-(2**63), -(2**63), int),
        (2**63, 9.223372036854776e18, float),
        (2**64 - 1, 1.8446744073709552e19, float),
        (10**300, 1e300, float),
        (np.int64(-5), -5, int),
        (np.uint64(5), 5, int),
        (Index(), -7, int),
        (np.float64(1.5), 1.5, float),
        (Floaty(), 0.25, float),
        (-0.0, -0.0, float),
        (Text("s"), "s", str),
        (Items([1, Items([2])]), [1, [2]], list),
        (Mapping(b=1), {"b": 1}, dict),
        ("", "", str),
        ([], [], list),
        ({}, {}, dict),
    ],
)
def test_meta_value_kinds(unit, value, expected, kind):
    unit.meta = {"v": value}
    got = unit.meta["v"]
    assert got == expected and type(got) is kind
    if kind is float:
        assert math.copysign(1.0, got) == math.copysign(1.0, expected)


@pytest.mark.parametrize(
    "value, error, message",
    [
        (NAN, ValueError, NUMBER_MESSAGE),
        (-INF, ValueError, NUMBER_MESSAGE),
        ([1, {"deep": [INF]}], ValueError, NUMBER_MESSAGE),
        (np.float64("nan"), ValueError, NUMBER_MESSAGE),
        ((1, 2), ValueError, KIND_MESSAGE + "tuple"),
        ({1}, ValueError, KIND_MESSAGE + "set"),
        (b"x", ValueError, KIND_MESSAGE + "bytes"),
        (10**400, ValueError, KIND_MESSAGE + "int"),
        (object(), ValueError, KIND_MESSAGE + "object"),
        (np.array([1.0, 2.0]), ValueError, KIND_MESSAGE + "ndarray"),
        ({"ok": 1, 2: "x"}, TypeError, "argument 'value': expected str, got int"),
        ("\udc80", UnicodeEncodeError, None),
    ],
)
def test_meta_refusals_keep_old_map(unit, value, error, message):
    unit.meta = {"old": [1]}
    with pytest.raises(error) as info:
        unit.meta = {"first": 1, "v": value}
    if message is not None:
        assert str(info.value) == message
    assert unit.meta == {"old": [1]}


def test_meta_top_level_key_must_be_str(unit):
    with pytest.raises(TypeError, match="^argument 'value': expected str, got int$"):
        unit.meta = {1: 2}
    with pytest.raises(TypeError, match="^expected str, got bytes$"):
        MemoryUnit.from_dict(full_dict(meta={b"k": 1}))


def nested_meta(levels, kind="list"):
    """A meta map nested `levels` deep, the map itself being level 1: lists, dicts, or
    the two taking turns below it."""
    x = 1
    for i in range(levels - 1):
        x = [x] if kind == "list" or (kind == "mixed" and i % 2) else {"k": x}
    return {"deep": x}


def self_holding():
    meta = {}
    meta["again"] = [meta]
    return meta


@pytest.mark.parametrize("kind", ["list", "dict"])
def test_meta_nests_at_most_500_levels(unit, kind):
    at_limit = nested_meta(500, kind)
    unit.meta = at_limit
    assert unit.meta == at_limit and MemoryUnit.from_dict(unit.to_dict()).meta == at_limit
    for too_deep in (nested_meta(501, kind), self_holding()):
        with pytest.raises(ValueError) as info:
            unit.meta = too_deep
        assert str(info.value) == TOO_DEEP
        with pytest.raises(ValueError) as info:
            MemoryUnit.from_dict(full_dict(meta=too_deep))
        assert str(info.value) == TOO_DEEP
    assert unit.meta == at_limit


def test_meta_key_repeated_by_a_str_subclass_keeps_first_place_and_last_value(unit):
    unit.meta = {"a": 1, "b": 2, Text("a"): 3, "c": 4, Text("b"): 5}
    assert list(unit.meta.items()) == [("a", 3), ("b", 5), ("c", 4)]


# The state holding the unit is updated while a getter builds its result. The
# update's retrieval borrows the unit exclusively, so the getter must have released
# it; the update is then whole, and the next one reports only its own mutations.
UNIT_IN_A_STATE = """
s = c.OmbrixState(c.OmbrixConfig(dimension=4))
s.update([1.0, 0.0, 0.0, 0.0], "first", meta={"lists": [[i] for i in range(300)]})
u = s.memory.short_term[0]
"""
UPDATES_ARE_WHOLE = """
assert s.interaction_count == 1 + changes[0], (s.interaction_count, changes[0])
last = s.update([0.0, 0.0, 1.0, 0.0], "last", include_mutations=True)
added = [m["id"] for m in last["mutations"] if m["kind"] == "added"]
assert added == [s.memory.short_term[-1].id] and s.memory.short_term[-1].text == "last", last["mutations"]
"""


@pytest.mark.parametrize("read", ["u.meta", "u.to_dict()", "u.embedding"])
def test_getters_build_with_the_unit_free_for_a_reentrant_update(reentrant_reads, read):
    reentrant_reads(UNIT_IN_A_STATE, read, 's.update([0.0, 1.0, 0.0, 0.0], "reentrant")', UPDATES_ARE_WHOLE)
