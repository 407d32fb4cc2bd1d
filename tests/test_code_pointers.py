import math
import time

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from ombrix._core import CodePointer, CodePointerIndex

POINTER_KEYS = ["intent_vector", "file_path", "signature", "importance", "access_count", "timestamp",
                "semantic_hash"]
MAX_U64 = 2**64 - 1


def pointer(name, vector=(1.0, 0.0), timestamp=1.0, importance=1.0, access_count=0, semantic_hash=None):
    return CodePointer(list(vector), f"{name}.py", f"def {name}()", importance, access_count, timestamp,
                       semantic_hash if semantic_hash is not None else name)


def index_of(*pointers, **settings):
    index = CodePointerIndex(**settings)
    for p in pointers:
        index.register(p)
    return index


def hashes(index):
    return [p.semantic_hash for p in index.all_pointers]


# An index of twenty pointers, as a constructor expression for a fresh interpreter.
INDEX = ("CodePointerIndex.from_dict({'pointers': [{'intent_vector': [1.0, float(i), 0.0, 1.0], "
         "'file_path': f'p{i}.py', 'signature': 's', 'timestamp': float(i)} for i in range(20)]})")


def counts(index):
    return {p.semantic_hash: p.access_count for p in index.all_pointers}


# ---- CodePointer --------------------------------------------------------------------


@pytest.mark.parametrize(
    "vector, expected",
    [
        ([], "d41d8cd9"),
        ([1.0, 0.0], "cc7e9977"),
        (np.array([1.0, 0.0]), "cc7e9977"),
        (np.array([1.0, 0.0], dtype=np.float32), "cc7e9977"),
        ((1, 0), "cc7e9977"),
    ],
)
def test_default_semantic_hash(vector, expected):
    assert CodePointer(vector, "a", "b").semantic_hash == expected
    assert CodePointer(vector, "a", "b", semantic_hash="").semantic_hash == expected
    assert CodePointer(vector, "a", "b", semantic_hash="given").semantic_hash == "given"


def test_hash_reads_bit_patterns():
    assert CodePointer([-0.0, 0.0], "a", "b").semantic_hash != CodePointer([0.0, 0.0], "a", "b").semantic_hash


def test_pointer_defaults():
    before = time.time()
    p = CodePointer([1.0, 2.0], "src/a.py", "def f(x)")
    assert before - 1.0 <= p.timestamp <= time.time() + 1.0
    assert (p.file_path, p.signature, p.importance, p.access_count) == ("src/a.py", "def f(x)", 1.0, 0)
    assert isinstance(p.intent_vector, np.ndarray) and p.intent_vector.dtype == np.float64
    assert p.intent_vector.tolist() == [1.0, 2.0]
    p.intent_vector[0] = 9.0  # a fresh array at each read
    assert p.intent_vector.tolist() == [1.0, 2.0]
    assert repr(p).startswith("<ombrix._core.CodePointer object at 0x")


def test_pointer_takes_every_argument_by_keyword():
    p = CodePointer(intent_vector=[0.5], file_path="f", signature="s", importance=-2.0, access_count=MAX_U64,
                    timestamp=float("nan"), semantic_hash="h")
    d = p.to_dict()
    assert list(d) == POINTER_KEYS
    assert math.isnan(d.pop("timestamp"))
    assert d == {"intent_vector": [0.5], "file_path": "f", "signature": "s", "importance": -2.0,
                 "access_count": MAX_U64, "semantic_hash": "h"}


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"intent_vector": "1.0"}, TypeError, None),
        ({"intent_vector": None}, TypeError, None),
        ({"intent_vector": [1.0, "x"]}, TypeError, None),
        ({"file_path": None}, TypeError, "argument 'file_path': expected str, got NoneType"),
        ({"signature": b"s"}, TypeError, "argument 'signature': expected str, got bytes"),
        ({"importance": "1"}, TypeError, "argument 'importance': must be real number, not str"),
        ({"access_count": 1.5}, TypeError, None),
        ({"access_count": -1}, OverflowError, None),
        ({"access_count": 2**64}, OverflowError, None),
        ({"timestamp": "now"}, TypeError, "argument 'timestamp': must be real number, not str"),
        ({"semantic_hash": None}, TypeError, "argument 'semantic_hash': expected str, got NoneType"),
    ],
)
def test_pointer_constructor_errors(kwargs, error, message):
    args = {"intent_vector": [1.0], "file_path": "f", "signature": "s", **kwargs}
    with pytest.raises(error) as info:
        CodePointer(**args)
    if error is TypeError:
        assert str(info.value).startswith(f"argument '{next(iter(kwargs))}': ")
    else:
        assert "argument" not in str(info.value)
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("field, value", [("importance", -0.5), ("access_count", MAX_U64), ("timestamp", 7.25)])
def test_pointer_setters(field, value):
    p = CodePointer([1.0], "f", "s")
    setattr(p, field, value)
    assert getattr(p, field) == value


@pytest.mark.parametrize(
    "field, value, error",
    [
        ("importance", "1", TypeError),
        ("timestamp", None, TypeError),
        ("access_count", 1.5, TypeError),
        ("access_count", -1, OverflowError),
        ("access_count", 2**64, OverflowError),
    ],
)
def test_pointer_setter_refusals_change_nothing(field, value, error):
    p = CodePointer([1.0], "f", "s", timestamp=1.0)
    before = p.to_dict()
    with pytest.raises(error) as info:
        setattr(p, field, value)
    if error is TypeError:
        assert str(info.value).startswith("argument 'v': ")
    assert p.to_dict() == before


@pytest.mark.parametrize("field", ["intent_vector", "file_path", "signature", "semantic_hash"])
def test_pointer_read_only_attributes(field):
    p = CodePointer([1.0], "f", "s")
    with pytest.raises(AttributeError):
        setattr(p, field, getattr(p, field))


@pytest.mark.parametrize("field", ["importance", "access_count", "timestamp"])
def test_pointer_attributes_cannot_be_deleted(field):
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        delattr(CodePointer([1.0], "f", "s"), field)


def test_pointer_from_dict_defaults_and_extra_keys():
    before = time.time()
    p = CodePointer.from_dict({"intent_vector": [1.0, 0.0], "file_path": "a", "signature": "b", "other": None})
    assert (p.semantic_hash, p.importance, p.access_count) == ("cc7e9977", 1.0, 0)
    assert p.timestamp >= before - 1.0  # the time of loading
    assert CodePointer.from_dict({"intent_vector": [], "file_path": "a", "signature": "b",
                                  "semantic_hash": ""}).semantic_hash == "d41d8cd9"


def test_pointer_dict_round_trip():
    p = CodePointer(np.arange(3.0), "f", "s", 0.5, 4, 12.5, "h")
    d = p.to_dict()
    assert d == {"intent_vector": [0.0, 1.0, 2.0], "file_path": "f", "signature": "s", "importance": 0.5,
                 "access_count": 4, "timestamp": 12.5, "semantic_hash": "h"}
    assert d is not p.to_dict()
    assert CodePointer.from_dict(d).to_dict() == d


@pytest.mark.parametrize(
    "data, error, arg",
    [
        ({"file_path": "a", "signature": "b"}, KeyError, "intent_vector"),
        ({"intent_vector": [1.0], "signature": "b"}, KeyError, "file_path"),
        ({"intent_vector": [1.0], "file_path": "a"}, KeyError, "signature"),
        # Read in order: a bad vector is reported before a missing signature.
        ({"intent_vector": "x", "file_path": "a"}, TypeError, None),
        ({"intent_vector": [1.0], "file_path": None, "signature": "b"}, TypeError, "expected str, got NoneType"),
        ({"intent_vector": [1.0], "file_path": "a", "signature": "b", "importance": None}, TypeError, None),
        ({"intent_vector": [1.0], "file_path": "a", "signature": "b", "access_count": -1}, OverflowError, None),
        ({"intent_vector": [1.0], "file_path": "a", "signature": "b", "timestamp": None}, TypeError, None),
        ({"intent_vector": [1.0], "file_path": "a", "signature": "b", "semantic_hash": None}, TypeError,
         "expected str, got NoneType"),
    ],
)
def test_pointer_from_dict_errors(data, error, arg):
    with pytest.raises(error) as info:
        CodePointer.from_dict(data)
    if error is KeyError:
        assert info.value.args == (arg,)
    elif arg is not None:
        assert str(info.value) == arg
    if error is TypeError:
        assert "argument" not in str(info.value)


@pytest.mark.parametrize("reader", [CodePointer.from_dict, CodePointerIndex.from_dict])
@pytest.mark.parametrize("data", [None, [("capacity", 1)], "x"])
def test_from_dict_refuses_non_dicts(reader, data):
    with pytest.raises(TypeError, match="^argument 'data': expected dict, got "):
        reader(data)


# ---- CodePointerIndex: construction and attributes ------------------------------------


def test_empty_index():
    index = CodePointerIndex()
    assert (len(index), index.size, index.capacity, index.all_pointers) == (0, 0, 100, [])
    assert not index
    assert index.retrieve([1.0]) == []
    assert repr(index).startswith("<ombrix._core.CodePointerIndex object at 0x")
    assert CodePointerIndex(MAX_U64, float("nan"), -1.0, 5).capacity == MAX_U64


@pytest.mark.parametrize(
    "kwargs, error",
    [({"capacity": -1}, OverflowError), ({"capacity": "1"}, TypeError), ({"w_recency": None}, TypeError),
     ({"w_access": "0.2"}, TypeError)],
)
def test_index_constructor_errors(kwargs, error):
    with pytest.raises(error) as info:
        CodePointerIndex(**kwargs)
    if error is TypeError:
        assert str(info.value).startswith(f"argument '{next(iter(kwargs))}': ")


@pytest.mark.parametrize("name", ["size", "capacity", "all_pointers"])
def test_index_attributes_are_read_only(name):
    with pytest.raises(AttributeError):
        setattr(CodePointerIndex(), name, 1)


@pytest.mark.parametrize(
    "cls, text_signature",
    [
        (CodePointer, "(intent_vector, file_path, signature, importance=1.0, access_count=0, timestamp=None, "
                      "semantic_hash=...)"),
        (CodePointerIndex, "(capacity=..., w_importance=..., w_recency=..., w_access=...)"),
    ],
)
def test_class_signatures(cls, text_signature):
    assert cls.__text_signature__ == text_signature


def test_method_signatures():
    assert CodePointerIndex.retrieve.__text_signature__ == "($self, query_vector, top_k=10)"
    assert CodePointerIndex.register.__text_signature__ == "($self, pointer)"
    assert CodePointerIndex.retention_score.__text_signature__ == "($self, pointer)"
    assert CodePointer.from_dict.__text_signature__ == CodePointerIndex.from_dict.__text_signature__ == "(data)"


@pytest.mark.parametrize("method", ["register", "retention_score"])
@pytest.mark.parametrize("arg", [None, {"intent_vector": [1.0], "file_path": "a", "signature": "b"},
                                 CodePointerIndex()])
def test_pointer_argument_must_be_a_code_pointer(method, arg):
    index = index_of(pointer("a"))
    with pytest.raises(TypeError, match=r"^argument 'pointer': expected CodePointer, got "):
        getattr(index, method)(arg)
    assert hashes(index) == ["a"]


# ---- retention score, registration and eviction ---------------------------------------


def test_empty_index_retention_score():
    assert CodePointerIndex().retention_score(CodePointer([1.0], "a", "b")) == 0.75


@pytest.mark.parametrize("timestamp, expected", [(1.0, 0.4), (2.0, 0.575), (3.0, 0.75), (5.0, 0.4 + 2.0 * 0.35)])
def test_retention_score_golden_values(timestamp, expected):
    index = index_of(pointer("a", timestamp=1.0), pointer("b", timestamp=2.0), pointer("c", timestamp=3.0))
    assert index.retention_score(pointer("x", timestamp=timestamp)) == expected


def test_retention_score_terms_clamps_and_order():
    index = index_of(pointer("a", timestamp=100.0), pointer("b", timestamp=200.0), w_importance=0.1,
                     w_recency=0.2, w_access=0.3)
    got = index.retention_score(pointer("x", timestamp=130.0, importance=0.7, access_count=3))
    assert got == (0.1 * 0.7 + 0.2 * ((130.0 - 100.0) / (200.0 - 100.0))) + 0.3 * (3 / 10.0)
    base = index.retention_score(pointer("x", timestamp=130.0, importance=0.0, access_count=10))
    for importance, access in [(-3.0, 10), (float("nan"), 10), (0.0, 25), (0.0, MAX_U64)]:
        assert index.retention_score(pointer("x", timestamp=130.0, importance=importance,
                                             access_count=access)) == base
    assert math.isnan(index.retention_score(pointer("x", timestamp=float("nan"))))


def test_register_stores_a_copy():
    p = pointer("a")
    index = index_of(p)
    p.importance = 9.0
    p.access_count = 4
    stored = index.all_pointers[0]
    assert (stored.importance, stored.access_count) == (1.0, 0)
    stored.importance = 5.0
    assert index.all_pointers[0].importance == 1.0
    assert index.all_pointers[0] is not index.all_pointers[0]


def test_same_hash_replaces_in_place():
    index = index_of(pointer("a"), pointer("b"), pointer("c"))
    fresh = CodePointer([0.0, 1.0], "new.py", "def new()", 0.25, 7, 0.5, "b")
    index.register(fresh)
    assert hashes(index) == ["a", "b", "c"] and len(index) == 3
    assert index.all_pointers[1].to_dict() == fresh.to_dict()
    # Two pointers whose default hashes agree: the later one is kept.
    twins = index_of(CodePointer([1.0, 0.0], "first.py", "f"), CodePointer([1.0, 0.0], "second.py", "g"))
    assert [p.file_path for p in twins.all_pointers] == ["second.py"]


@pytest.mark.parametrize(
    "entries, capacity, remaining",
    [
        # (hash, timestamp, importance)
        ([("t1", 1.0, 1.0), ("t2", 2.0, 1.0), ("t3", 3.0, 1.0)], 2, ["t2", "t3"]),
        # Ties: the first in index order goes.
        ([("a", 5.0, 1.0), ("b", 5.0, 1.0), ("c", 5.0, 1.0)], 2, ["b", "c"]),
        # The newcomer can be the one removed (0.35 against 2.0).
        ([("a", 1.0, 5.0), ("b", 2.0, 0.0)], 1, ["a"]),
        # Capacity 0 keeps nothing.
        ([("a", 1.0, 1.0), ("b", 2.0, 9.0)], 0, []),
        # A NaN score is never chosen, nor +inf; with no candidate nothing is removed.
        ([("nan", float("nan"), 0.0), ("b", 1.0, 1.0), ("c", 2.0, 1.0)], 2, ["nan", "c"]),
        ([("inf", 1.0, float("inf")), ("inf2", 1.0, float("inf"))], 1, ["inf", "inf2"]),
    ],
)
def test_eviction(entries, capacity, remaining):
    index = CodePointerIndex(capacity=capacity)
    for name, timestamp, importance in entries:
        index.register(pointer(name, timestamp=timestamp, importance=importance))
    assert hashes(index) == remaining


def test_eviction_tie_follows_index_order_after_replacement():
    # Re-registering "a" keeps its place, so it is still first among equal scores.
    index = index_of(pointer("a"), pointer("b"), capacity=2)
    index.register(pointer("a"))
    index.register(pointer("c"))
    assert hashes(index) == ["b", "c"]


# ---- retrieval --------------------------------------------------------------------------


def test_retrieve_ranks_by_cosine_and_raises_access_counts():
    index = index_of(pointer("x", [1.0, 0.0]), pointer("diag", [1.0, 1.0]), pointer("y", [0.0, 1.0]))
    got = index.retrieve([0.0, 2.0], top_k=50)
    assert [p.semantic_hash for p in got] == ["y", "diag", "x"]
    assert [p.access_count for p in got] == [1, 1, 1]
    assert counts(index) == {"x": 1, "diag": 1, "y": 1}
    top = index.retrieve([0.0, 2.0], 1)
    assert [p.semantic_hash for p in top] == ["y"] and top[0].access_count == 2
    assert counts(index) == {"x": 1, "diag": 1, "y": 2}
    assert index.retrieve([0.0, 2.0], top_k=0) == []
    assert counts(index) == {"x": 1, "diag": 1, "y": 2}


def test_retrieve_matches_safe_cosine_over_common_prefix():
    from ombrix._core import safe_cosine_similarity

    rng = np.random.default_rng(5)
    vectors = [rng.normal(size=n) for n in (3, 5, 4, 5, 2, 5, 5, 5, 5, 1, 5)]
    index = index_of(*[CodePointer(v, f"{i}", "s", semantic_hash=f"p{i}") for i, v in enumerate(vectors)],
                     capacity=100)
    query = rng.normal(size=5)
    got = [p.semantic_hash for p in index.retrieve(query, top_k=100)]
    scores = [safe_cosine_similarity(query, v, 1e-8) for v in vectors]
    expected = sorted(range(len(vectors)), key=lambda i: -scores[i])  # Python's sort is stable
    assert got == [f"p{i}" for i in expected]


def test_equal_scores_keep_index_order():
    index = index_of(pointer("b", [1.0, 0.0]), pointer("a", [1.0, 0.0]))
    assert [p.semantic_hash for p in index.retrieve([1.0, 0.0])] == ["b", "a"]
    index.register(pointer("b", [1.0, 0.0]))
    assert [p.semantic_hash for p in index.retrieve([1.0, 0.0])] == ["b", "a"]


@pytest.mark.parametrize(
    "query", [[float("nan"), 0.0], [float("inf"), 1.0], [0.0, 0.0], [1e-9, 0.0], []],
)
def test_degenerate_queries_score_zero_and_keep_index_order(query):
    index = index_of(pointer("b", [0.0, 1.0]), pointer("a", [1.0, 0.0]), pointer("c", [-1.0, 0.0]))
    assert [p.semantic_hash for p in index.retrieve(query)] == ["b", "a", "c"]


def test_nan_similarities_rank_last_and_are_still_returned():
    # Against the huge vectors both the dot product and the norm overflow to inf,
    # and inf / inf is NaN. Such pointers go after every number, in index order.
    index = index_of(pointer("huge1", [1e200, 1e200]), pointer("neg", [-1.0, 0.0]), pointer("huge2", [1e200, 1e200]),
                     pointer("pos", [1.0, 1.0]))
    got = index.retrieve([1e150, 1e150], top_k=10)
    assert [p.semantic_hash for p in got] == ["pos", "neg", "huge1", "huge2"]
    assert all(p.access_count == 1 for p in got)


def test_access_counts_saturate():
    index = index_of(pointer("a", access_count=MAX_U64), pointer("b", access_count=MAX_U64 - 1))
    for _ in range(3):
        index.retrieve([1.0, 0.0])
    assert counts(index) == {"a": MAX_U64, "b": MAX_U64}


@pytest.mark.parametrize(
    "args, error",
    [(("x",), TypeError), (([1.0], -1), OverflowError), (([1.0], 2**64), OverflowError), (([1.0], 1.0), TypeError),
     ((None,), TypeError)],
)
def test_retrieve_argument_errors_change_nothing(args, error):
    index = index_of(pointer("a"))
    with pytest.raises(error):
        index.retrieve(*args)
    assert counts(index) == {"a": 0}


# ---- dict forms ---------------------------------------------------------------------------


def test_index_to_dict_writes_fixed_weights_and_pointers_in_order():
    index = index_of(pointer("b", timestamp=2.0), pointer("a", timestamp=1.0), capacity=7, w_importance=0.9,
                     w_recency=0.0, w_access=5.0)
    d = index.to_dict()
    assert list(d) == ["capacity", "w_importance", "w_recency", "w_access", "pointers"]
    assert (d["capacity"], d["w_importance"], d["w_recency"], d["w_access"]) == (7, 0.4, 0.35, 0.25)
    assert d["pointers"] == [p.to_dict() for p in index.all_pointers]
    back = CodePointerIndex.from_dict(d)
    assert back.to_dict() == d
    # The weights read back are the fixed ones: the newest pointer scores 0.4 + 0.35.
    assert back.retention_score(pointer("x", timestamp=2.0)) == 0.75


def test_index_from_dict_registers_in_order_with_eviction():
    d1 = pointer("one", timestamp=1.0).to_dict()
    d2 = pointer("two", timestamp=2.0).to_dict()
    assert hashes(CodePointerIndex.from_dict({"capacity": 1, "pointers": [d1, d2]})) == ["two"]
    assert hashes(CodePointerIndex.from_dict({"capacity": 1, "pointers": iter([d2, d1])})) == ["two"]
    empty = CodePointerIndex.from_dict({})
    assert (len(empty), empty.capacity) == (0, 100)
    assert empty.retention_score(pointer("x")) == 0.75
    # A huge capacity reserves nothing.
    assert CodePointerIndex.from_dict({"capacity": MAX_U64, "pointers": (d1,)}).capacity == MAX_U64


@pytest.mark.parametrize(
    "data, error, message",
    [
        ({"capacity": None}, TypeError, None),
        ({"capacity": -1}, OverflowError, None),
        ({"w_importance": None}, TypeError, None),
        ({"w_access": "0.2"}, TypeError, None),
        ({"pointers": None}, TypeError, None),
        ({"pointers": [1]}, TypeError, "pointer entries: expected dict, got int"),
        ({"pointers": [{"intent_vector": [], "file_path": "a"}]}, KeyError, "'signature'"),
    ],
)
def test_index_from_dict_errors(data, error, message):
    with pytest.raises(error) as info:
        CodePointerIndex.from_dict(data)
    if message is not None:
        assert str(info.value) == message


# ---- Python code meeting the index while it works ---------------------------------------------


@pytest.mark.parametrize(
    "make, read, write",
    [
        ("CodePointer([1.0] * 50, 'f', 's')", "o.intent_vector", "o.importance = 2.0"),
        ("CodePointer([1.0] * 50, 'f', 's')", "o.to_dict()", "o.access_count = 3"),
        # The index's lock is released before its results are built.
        (INDEX, "o.to_dict()", "o.register(c.CodePointer([0.5] * 4, 'g', 's'))"),
        (INDEX, "o.all_pointers", "o.register(c.CodePointer([0.5] * 4, 'g', 's'))"),
        (INDEX, "o.retrieve([1.0] * 4, 20)", "o.retrieve([0.0, 1.0, 0.0, 0.0], 1)"),
    ],
)
def test_reads_build_with_the_object_free_for_a_reentrant_change(reentrant_reads, make, read, write):
    reentrant_reads("o = c." + make, read, write)


# ---- property-based round trips and hostile dicts ---------------------------------------------

SETTINGS = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
any_float = st.floats()


def same(a, b):
    """Dict equality in which NaN equals NaN."""
    if isinstance(a, float) and isinstance(b, float):
        return a == b or (math.isnan(a) and math.isnan(b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


@SETTINGS
@given(vector=st.lists(any_float, max_size=8), path=st.text(), signature=st.text(), importance=any_float,
       access_count=st.integers(0, MAX_U64), timestamp=any_float, semantic_hash=st.text())
def test_pointer_round_trip(vector, path, signature, importance, access_count, timestamp, semantic_hash):
    p = CodePointer(vector, path, signature, importance, access_count, timestamp, semantic_hash)
    assert same(CodePointer.from_dict(p.to_dict()).to_dict(), p.to_dict())


@SETTINGS
@given(capacity=st.integers(0, 5),
       entries=st.lists(st.tuples(st.lists(st.floats(-1e3, 1e3), max_size=3), st.floats(0, 10),
                                  st.sampled_from(["a", "b", "c", "d", ""])), max_size=8))
def test_index_round_trip_keeps_what_was_kept(capacity, entries):
    index = CodePointerIndex(capacity)
    for vector, timestamp, semantic_hash in entries:
        index.register(CodePointer(vector, "f", "s", timestamp=timestamp, semantic_hash=semantic_hash))
    assert len(index) <= capacity
    d = index.to_dict()
    assert CodePointerIndex.from_dict(d).to_dict() == d


vectors = st.lists(any_float, max_size=6)
hostile = st.dictionaries(
    st.sampled_from(POINTER_KEYS + ["capacity", "w_importance", "w_recency", "w_access", "pointers"]) | st.text(),
    st.none() | st.booleans() | st.integers() | any_float | st.text() | vectors
    | st.lists(st.dictionaries(st.sampled_from(POINTER_KEYS), st.none() | st.text() | vectors | st.integers()),
               max_size=3),
    max_size=10,
)


@SETTINGS
@given(data=hostile)
def test_dict_readers_refuse_hostile_dicts_cleanly(data):
    for reader in (CodePointer.from_dict, CodePointerIndex.from_dict):
        try:
            reader(data)
        except (KeyError, TypeError, OverflowError):
            pass
