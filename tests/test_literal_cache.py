import gc
import math
import time

import pytest

from ombrix import _core
from ombrix._core import CodeEntity, LiteralCache

KINDS = [
    "variable", "function", "class", "path", "error", "signature", "constant", "type", "import",
    "test_result", "error_pattern", "decision", "invariant", "numeric", "date", "identifier", "other",
]

ENTITY_KEYS = ["key", "kind", "value", "context", "timestamp", "access_count", "importance"]

GETTERS = ["size", "capacity", "all_entities", "_entities", "test_history", "latest_test_summary", "error_patterns",
           "decisions", "invariants", "code_structures"]


def entity(key, timestamp=1.0, importance=1.0, access_count=0, kind="variable", value="v"):
    return CodeEntity(key, kind, value, timestamp=timestamp, importance=importance, access_count=access_count)


def cache_of(*entities, **settings):
    cache = LiteralCache(**settings)
    for e in entities:
        cache.store(e)
    return cache


def keys(cache):
    return [e.key for e in cache.all_entities]


# ---- CodeEntity -------------------------------------------------------------------


def test_entity_defaults_and_repr():
    before = time.time()
    e = CodeEntity("k", "function", "v")
    after = time.time()
    assert (e.key, e.kind, e.value, e.context, e.access_count, e.importance) == ("k", "function", "v", "", 0, 1.0)
    assert before - 1.0 <= e.timestamp <= after + 1.0
    assert repr(e) == 'CodeEntity(key="k", kind="function", value="v")'


def test_entity_takes_every_argument_by_keyword():
    e = CodeEntity(key="k", kind="path", value="/a", context="c", timestamp=5.5, access_count=2**64 - 1,
                   importance=-2.0)
    assert e.to_dict() == {"key": "k", "kind": "path", "value": "/a", "context": "c", "timestamp": 5.5,
                           "access_count": 2**64 - 1, "importance": -2.0}


@pytest.mark.parametrize("kind", KINDS)
def test_every_kind_round_trips(kind):
    e = CodeEntity("k", kind, "v", timestamp=0.0)
    assert e.kind == kind
    assert CodeEntity.from_dict(e.to_dict()).kind == kind
    other = CodeEntity("k", "other" if kind != "other" else "date", "v", timestamp=0.0)
    other.kind = kind
    assert other.kind == kind


@pytest.mark.parametrize(
    "name, message",
    [
        ("Function", 'unknown EntityKind: "Function"'),
        (" function", 'unknown EntityKind: " function"'),
        ("", 'unknown EntityKind: ""'),
        ("func\ttion\n", 'unknown EntityKind: "func\\ttion\\n"'),
        ('say "hi" \\', 'unknown EntityKind: "say \\"hi\\" \\\\"'),
        ("e\u0301\u200b\x7f\x00", 'unknown EntityKind: "e\\u{301}\\u{200b}\\u{7f}\\0"'),
        ("日本 é", 'unknown EntityKind: "日本 é"'),
    ],
)
def test_unknown_kind_message_quotes_the_name(name, message):
    with pytest.raises(ValueError) as info:
        CodeEntity("k", name, "v")
    assert str(info.value) == message
    e = CodeEntity("k", "class", "v")
    with pytest.raises(ValueError) as info:
        e.kind = name
    assert str(info.value) == message
    assert e.kind == "class"
    with pytest.raises(ValueError) as info:
        CodeEntity.from_dict({"kind": name, "key": "k", "value": "v"})
    assert str(info.value) == message


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"key": None}, TypeError, "argument 'key': expected str, got NoneType"),
        ({"value": 3}, TypeError, "argument 'value': expected str, got int"),
        ({"context": None}, TypeError, "argument 'context': expected str, got NoneType"),
        ({"timestamp": "now"}, TypeError, "argument 'timestamp': must be real number, not str"),
        ({"access_count": "3"}, TypeError, None),
        ({"importance": "high"}, TypeError, "argument 'importance': must be real number, not str"),
        # Conversions come before the kind is parsed.
        ({"kind": "bad", "access_count": -1}, OverflowError, None),
        ({"kind": "bad", "access_count": 2**64}, OverflowError, None),
        ({"kind": "bad", "context": 1}, TypeError, "argument 'context': expected str, got int"),
    ],
)
def test_entity_constructor_errors(kwargs, error, message):
    args = {"key": "k", "kind": "function", "value": "v", **kwargs}
    with pytest.raises(error) as info:
        CodeEntity(**args)
    if message is not None:
        assert str(info.value) == message
    if error is TypeError:
        assert str(info.value).startswith("argument '")


def test_entity_timestamp_none_and_nan():
    before = time.time()
    assert CodeEntity("k", "date", "v", "", None).timestamp >= before - 1.0
    assert CodeEntity("k", "date", "v", timestamp=None).timestamp >= before - 1.0
    assert math.isnan(CodeEntity("k", "date", "v", timestamp=float("nan")).timestamp)


@pytest.mark.parametrize(
    "field, value",
    [("key", "k2"), ("value", "x"), ("context", "ctx"), ("timestamp", 7.25), ("access_count", 2**64 - 1),
     ("importance", float("-inf")), ("kind", "numeric")],
)
def test_entity_setters(field, value):
    e = CodeEntity("k", "class", "v", timestamp=1.0)
    setattr(e, field, value)
    assert getattr(e, field) == value


@pytest.mark.parametrize(
    "field, value, error",
    [
        ("key", None, TypeError),
        ("context", b"x", TypeError),
        ("timestamp", None, TypeError),
        ("importance", "1", TypeError),
        ("access_count", 1.5, TypeError),
        ("access_count", -1, OverflowError),
        ("access_count", 2**64, OverflowError),
        ("kind", "Class", ValueError),
        ("kind", 3, TypeError),
    ],
)
def test_entity_setter_refusals_change_nothing(field, value, error):
    e = CodeEntity("k", "class", "v", timestamp=1.0)
    before = e.to_dict()
    with pytest.raises(error) as info:
        setattr(e, field, value)
    if error is TypeError:
        assert str(info.value).startswith("argument 'v': ")
    assert e.to_dict() == before


@pytest.mark.parametrize("field", ENTITY_KEYS)
def test_entity_attributes_cannot_be_deleted(field):
    e = CodeEntity("k", "class", "v")
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        delattr(e, field)


@pytest.mark.parametrize(
    "key, value, shown_key, shown_value",
    [
        ("a\tb\"c\\d", "x\ry\nz\x00", 'a\\tb\\"c\\\\d', "x\\ry\\nz\\0"),
        ("é日本 'q'", "🙂", "é日本 'q'", "🙂"),
        ("zero\u200bwidth", "e\u0301", "zero\\u{200b}width", "e\\u{301}"),
        ("\x7f\u2028\u00a0", "\ue000\U000e0001", "\\u{7f}\\u{2028}\\u{a0}", "\\u{e000}\\u{e0001}"),
    ],
)
def test_entity_repr_quotes_texts(key, value, shown_key, shown_value):
    e = CodeEntity(key, "error", value, context="not shown", importance=3.0)
    assert repr(e) == f'CodeEntity(key="{shown_key}", kind="error", value="{shown_value}")'


def test_entity_dict_form():
    e = CodeEntity("k", "signature", "def f()", context="m.py", timestamp=12.5, access_count=3, importance=0.5)
    d = e.to_dict()
    assert list(d) == ENTITY_KEYS
    assert d == {"key": "k", "kind": "signature", "value": "def f()", "context": "m.py", "timestamp": 12.5,
                 "access_count": 3, "importance": 0.5}
    assert d is not e.to_dict()
    again = CodeEntity.from_dict(d)
    assert again.to_dict() == d


def test_entity_from_dict_defaults_and_extra_keys():
    e = CodeEntity.from_dict({"kind": "path", "key": "k", "value": "v", "other": object()})
    assert e.to_dict() == {"key": "k", "kind": "path", "value": "v", "context": "", "timestamp": 0.0,
                           "access_count": 0, "importance": 1.0}


def test_entity_from_dict_reads_a_dict_subclass_plainly():
    class Shadow(dict):
        def __getitem__(self, key):
            return "shadow"

        def get(self, key, default=None):
            return "shadow"

    e = CodeEntity.from_dict(Shadow(kind="date", key="k", value="v"))
    assert (e.kind, e.key, e.value) == ("date", "k", "v")


@pytest.mark.parametrize(
    "data, error, arg",
    [
        ({"key": "k", "value": "v"}, KeyError, "kind"),
        ({"kind": "bad", "value": "v"}, KeyError, "key"),  # the key is read before the kind is parsed
        ({"kind": "bad", "key": "k"}, ValueError, 'unknown EntityKind: "bad"'),  # parsed before "value"
        ({"kind": "path", "key": "k"}, KeyError, "value"),
        ({"kind": None, "key": "k", "value": "v"}, TypeError, "expected str, got NoneType"),
        ({"kind": "path", "key": 1, "value": "v"}, TypeError, "expected str, got int"),
        ({"kind": "path", "key": "k", "value": "v", "context": None}, TypeError, "expected str, got NoneType"),
        ({"kind": "path", "key": "k", "value": "v", "timestamp": None}, TypeError, None),
        ({"kind": "path", "key": "k", "value": "v", "access_count": -1}, OverflowError, None),
        ({"kind": "path", "key": "k", "value": "v", "access_count": 2.0}, TypeError, None),
        ({"kind": "path", "key": "k", "value": "v", "importance": "1"}, TypeError, None),
    ],
)
def test_entity_from_dict_errors(data, error, arg):
    with pytest.raises(error) as info:
        CodeEntity.from_dict(data)
    if error is KeyError:
        assert info.value.args == (arg,)
    elif arg is not None:
        assert str(info.value) == arg
    if error is TypeError:
        assert "argument" not in str(info.value)


@pytest.mark.parametrize("data", [[("kind", "path")], None, "kind"])
def test_entity_from_dict_refuses_non_dicts(data):
    with pytest.raises(TypeError, match="^argument 'data': "):
        CodeEntity.from_dict(data)


# ---- LiteralCache: construction and getters ----------------------------------------


def test_empty_cache():
    cache = LiteralCache()
    assert repr(cache) == "LiteralCache(size=0, capacity=200)"
    assert (len(cache), cache.size, cache.capacity) == (0, 0, 200)
    assert not cache
    assert cache.latest_test_summary is None
    assert cache.all_entities == []
    assert cache._entities == {}
    assert cache.test_history == []
    assert cache.error_patterns == []
    assert cache.decisions == []
    assert cache.invariants == []
    assert cache.code_structures == {}
    cache.store(entity("a"))
    assert cache
    assert repr(cache) == "LiteralCache(size=1, capacity=200)"


def test_cache_constructor_arguments():
    cache = LiteralCache(2**64 - 1, 0, float("nan"), -1.0, 5)
    assert cache.capacity == 2**64 - 1
    assert repr(cache) == f"LiteralCache(size=0, capacity={2**64 - 1})"
    assert LiteralCache(capacity=0).capacity == 0


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"capacity": "2"}, TypeError, None),
        ({"capacity": None}, TypeError, None),
        ({"capacity": 2.0}, TypeError, None),
        ({"capacity": -1}, OverflowError, None),
        ({"context_budget": 2**64}, OverflowError, None),
        ({"w_importance": "0.4"}, TypeError, "argument 'w_importance': must be real number, not str"),
        ({"w_access": None}, TypeError, None),
    ],
)
def test_cache_constructor_errors(kwargs, error, message):
    with pytest.raises(error) as info:
        LiteralCache(**kwargs)
    if error is TypeError:
        assert str(info.value).startswith(f"argument '{next(iter(kwargs))}': ")
    else:
        assert "argument" not in str(info.value)
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("name", GETTERS)
def test_cache_attributes_are_read_only(name):
    cache = LiteralCache()
    with pytest.raises(AttributeError):
        setattr(cache, name, 1)


@pytest.mark.parametrize(
    "cls, text_signature",
    [
        (CodeEntity, "(key, kind, value, context=..., timestamp=None, access_count=0, importance=1.0)"),
        (LiteralCache, "(capacity=..., context_budget=..., w_importance=..., w_recency=..., w_access=...)"),
    ],
)
def test_class_shape(cls, text_signature):
    assert cls.__text_signature__ == text_signature
    assert cls.__module__ == "ombrix._core"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_registered_between_the_attractor_classes():
    names = list(vars(_core))
    order = ["NegativeAttractor", "CodeEntity", "LiteralCache", "NegativeAttractorSet"]
    assert [names.index(n) for n in order] == sorted(names.index(n) for n in order)


CACHE_METHODS = {
    "store": "($self, entity)",
    "retention_score": "($self, entity)",
    "remove": "($self, key)",
    "clear": "($self)",
    "query": "($self, text, max_results=10)",
    "query_by_kind": "($self, kind, max_results=20)",
    "to_context_block": "(entities)",
    "build_handoff_context": "($self, next_checkpoint)",
    "record_test_results": "($self, checkpoint, passed_tests, failed_tests, test_groups=None)",
    "record_error_pattern": "($self, pattern, example, fix, checkpoint=0)",
    "record_decision": "($self, text, checkpoint=0)",
    "add_invariant": "($self, description)",
    "remove_invariant": "($self, description)",
    "update_code_structures": "($self, structures)",
    "to_dict": "($self)",
    "from_dict": "(data)",
}


def test_method_docs():
    for name, signature in CACHE_METHODS.items():
        assert getattr(LiteralCache, name).__text_signature__ == signature, name
    assert CodeEntity.from_dict.__text_signature__ == "(data)"
    assert CodeEntity.to_dict.__text_signature__ == "($self)"
    assert LiteralCache._entities.__doc__ == (
        "Dict-like snapshot of the underlying entity storage; matches\n"
        "`qor.literal_cache.LiteralCache._entities` access in tests.")


def test_entity_getters_hand_out_copies():
    original = entity("a", kind="constant", value="1")
    cache = cache_of(original)
    original.value = "changed after store"
    listed = cache.all_entities[0]
    mapped = cache._entities["a"]
    listed.value = "x"
    mapped.value = "y"
    mapped.access_count = 9
    again = cache.all_entities
    assert again[0].value == "1" and again[0].access_count == 0
    assert again[0] is not listed
    assert cache._entities["a"].to_dict() == entity("a", kind="constant", value="1").to_dict()


def test_entities_dict_maps_key_to_entity_in_order():
    cache = cache_of(entity("b", 1.0), entity("a", 2.0), entity("c", 3.0))
    entities = cache._entities
    assert list(entities) == ["b", "a", "c"]
    assert all(entities[k].key == k for k in entities)


# ---- LiteralCache: retention score ------------------------------------------------


@pytest.mark.parametrize(
    "timestamp, expected",
    [(1.0, 0.4), (2.0, 0.575), (3.0, 0.75)],
)
def test_retention_score_golden_values(timestamp, expected):
    cache = cache_of(entity("a", 1.0), entity("b", 2.0), entity("c", 3.0))
    assert cache.retention_score(entity("x", timestamp)) == expected
    assert cache.retention_score(cache._entities[{1.0: "a", 2.0: "b", 3.0: "c"}[timestamp]]) == expected


@pytest.mark.parametrize(
    "importance, access_count, same_as",
    [
        (-3.0, 0, (0.0, 0)),
        (float("nan"), 0, (0.0, 0)),
        (-0.0, 4, (0.0, 4)),
        (2.0, 25, (2.0, 10)),
        (1.0, 2**64 - 1, (1.0, 10)),
    ],
)
def test_retention_score_clamps(importance, access_count, same_as):
    cache = cache_of(entity("a", 100.0), entity("b", 200.0))
    score = cache.retention_score(entity("x", 150.0, importance, access_count))
    assert score == cache.retention_score(entity("x", 150.0, *same_as))
    assert not math.isnan(score)


def test_retention_score_terms_and_order():
    # (importance * w_i + recency * w_r) + min(access / 10, 1) * w_a, in that order.
    cache = cache_of(entity("a", 100.0), entity("b", 200.0), w_importance=0.1, w_recency=0.2, w_access=0.3)
    got = cache.retention_score(entity("x", 130.0, importance=0.7, access_count=3))
    assert got == (0.7 * 0.1 + ((130.0 - 100.0) / (200.0 - 100.0)) * 0.2) + (3 / 10.0) * 0.3


@pytest.mark.parametrize(
    "stored, timestamp, expected",
    [
        ([], 12345.0, 0.75),  # empty cache: recency 1.0 whatever the timestamp
        ([5.0, 5.0], -1e9, 0.75),  # one distinct timestamp
        ([float("nan"), 7.0], 0.0, 0.75),  # NaN timestamps take no part
        ([100.0, 200.0], 300.0, 0.4 + 2.0 * 0.35),  # recency 2.0: not clamped
        ([100.0, 200.0], 50.0, 0.4 + -0.5 * 0.35),
    ],
)
def test_retention_score_recency_range(stored, timestamp, expected):
    cache = cache_of(*[entity(f"e{i}", t) for i, t in enumerate(stored)])
    assert cache.retention_score(entity("x", timestamp)) == expected


def test_retention_score_of_nan_timestamp():
    assert cache_of().retention_score(entity("x", float("nan"))) == 0.75
    assert math.isnan(cache_of(entity("a", 1.0), entity("b", 2.0)).retention_score(entity("x", float("nan"))))


def test_retention_score_changes_nothing():
    cache = cache_of(entity("a", 1.0), capacity=1)
    before = [e.to_dict() for e in cache.all_entities]
    cache.retention_score(entity("b", 0.0))
    assert [e.to_dict() for e in cache.all_entities] == before


@pytest.mark.parametrize("method", ["store", "retention_score"])
@pytest.mark.parametrize("arg", [None, "a", {"key": "a", "kind": "path", "value": "v"}, LiteralCache()])
def test_entity_argument_must_be_a_code_entity(method, arg):
    cache = cache_of(entity("a"))
    with pytest.raises(TypeError, match=r"^argument 'entity': "):
        getattr(cache, method)(arg)
    assert keys(cache) == ["a"]


# ---- LiteralCache: store and eviction ---------------------------------------------


def test_eviction_removes_the_lowest_score():
    cache = cache_of(entity("t1", 1.0), entity("t2", 2.0), entity("t3", 3.0), capacity=2)
    assert keys(cache) == ["t2", "t3"]
    assert len(cache) == 2


@pytest.mark.parametrize(
    "entities, capacity, remaining",
    [
        # Ties: the first in map order among equal scores goes.
        ([("a", 5.0, 1.0), ("b", 5.0, 1.0), ("c", 5.0, 1.0)], 2, ["b", "c"]),
        # The newcomer can be the one evicted (0.35 against 2.0).
        ([("a", 1.0, 5.0), ("b", 2.0, 0.0)], 1, ["a"]),
        # A lower score later in the order wins over an earlier tie.
        ([("a", 2.0, 1.0), ("b", 2.0, 1.0), ("c", 1.0, 1.0)], 2, ["a", "b"]),
        # Capacity 0 keeps nothing.
        ([("a", 1.0, 1.0), ("b", 2.0, 9.0)], 0, []),
        # A NaN score (NaN timestamp against a spread of timestamps) is never chosen.
        ([("nan", float("nan"), 0.0), ("b", 1.0, 1.0), ("c", 2.0, 1.0)], 2, ["nan", "c"]),
        # Nor is +inf; with no candidate at all nothing is evicted.
        ([("inf", 1.0, float("inf")), ("b", 1.0, 0.0)], 1, ["inf"]),
        ([("inf", 1.0, float("inf")), ("inf2", 1.0, float("inf"))], 1, ["inf", "inf2"]),
    ],
)
def test_eviction_order(entities, capacity, remaining):
    cache = LiteralCache(capacity=capacity)
    for key, timestamp, importance in entities:
        cache.store(entity(key, timestamp, importance))
    assert keys(cache) == remaining


def test_nan_weight_never_evicts():
    cache = LiteralCache(capacity=1, w_importance=float("nan"))
    for i in range(4):
        cache.store(entity(f"e{i}", float(i)))
    assert len(cache) == 4
    assert repr(cache) == "LiteralCache(size=4, capacity=1)"


def test_restore_under_present_key_replaces_every_field_in_place():
    cache = cache_of(entity("a", 1.0), entity("b", 2.0), entity("c", 3.0), capacity=3)
    fresh = CodeEntity("b", "decision", "new", context="ctx", timestamp=0.5, access_count=0, importance=0.25)
    cache.store(CodeEntity("b", "date", "mid", timestamp=9.0, access_count=7, importance=9.0))
    cache.store(fresh)
    assert len(cache) == 3
    assert keys(cache) == ["a", "b", "c"]
    assert cache._entities["b"].to_dict() == fresh.to_dict()


def test_insertion_order_across_restore_and_remove():
    cache = cache_of(entity("a"), entity("b"), entity("c"))
    cache.store(entity("a", value="again"))
    assert keys(cache) == ["a", "b", "c"]
    assert cache.remove("a") is True
    cache.store(entity("a"))
    assert keys(cache) == ["b", "c", "a"]
    assert list(cache._entities) == ["b", "c", "a"]


def test_eviction_tie_follows_map_order_not_store_order():
    # "a" was stored first but removed and stored again, so it is now last in order.
    cache = cache_of(entity("a"), entity("b"), entity("c"), capacity=3)
    cache.remove("a")
    cache.store(entity("a"))
    cache.store(entity("d"))
    assert keys(cache) == ["c", "a", "d"]


# ---- LiteralCache: remove and clear -----------------------------------------------


def test_remove():
    cache = cache_of(entity("a"), entity("b"))
    assert cache.remove("missing") is False
    assert cache.remove("a") is True
    assert cache.remove("a") is False
    assert keys(cache) == ["b"]
    assert len(cache) == 1


@pytest.mark.parametrize("key", [None, 1, b"a"])
def test_remove_needs_a_str(key):
    with pytest.raises(TypeError, match=r"^argument 'key': expected str, got "):
        cache_of(entity("a")).remove(key)


def test_clear_keeps_settings():
    cache = cache_of(entity("a", 1.0), entity("b", 2.0), capacity=2)
    cache.clear()
    assert len(cache) == 0 and cache.capacity == 2
    assert repr(cache) == "LiteralCache(size=0, capacity=2)"
    cache.store(entity("c", 1.0))
    cache.store(entity("d", 2.0))
    cache.store(entity("e", 3.0))
    assert keys(cache) == ["d", "e"]


def test_caches_are_independent():
    one, two = LiteralCache(), LiteralCache()
    one.store(entity("a"))
    assert len(two) == 0



def test_a_gc_callback_can_use_the_cache_while_its_getters_build_results():
    # Getters build their Python objects after releasing the cache, so a collection
    # triggered by those allocations may call back into the same cache.
    cache = cache_of(*[entity(f"e{i}", float(i)) for i in range(20)])
    seen = []

    def callback(phase, info):
        if phase == "start":
            try:
                cache.store(entity("gc", 0.5))
                seen.append(len(cache))
            except RuntimeError as error:  # the cache was left held while building
                seen.append(error)

    kept = []  # results stay alive so that the allocation count keeps reaching the threshold
    old = gc.get_threshold()
    gc.callbacks.append(callback)
    gc.set_threshold(1, 1, 1)
    try:
        for _ in range(100):  # enough to drain the interpreter's free lists of lists and dicts
            for name in GETTERS:
                kept.append(getattr(cache, name))
    finally:
        gc.set_threshold(*old)
        gc.callbacks.remove(callback)
    assert seen and seen == [21] * len(seen)
