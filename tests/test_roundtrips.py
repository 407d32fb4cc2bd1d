"""Property-based round trips of the records' dict forms, and hostile dicts."""
import math

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from ombrix._core import CodeEntity, LiteralCache, MemoryUnit, NegativeAttractor, NegativeAttractorSet

SETTINGS = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])

finite = st.floats(allow_nan=False, allow_infinity=False)
any_float = st.floats()
texts = st.text()
vectors = st.lists(any_float, max_size=12)
json_values = st.recursive(
    st.none() | st.booleans() | st.integers(min_value=-(2**63), max_value=2**63 - 1) | finite | texts,
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(texts, inner, max_size=4),
    max_leaves=20,
)
metas = st.dictionaries(texts, json_values, max_size=6)


def same_floats(a, b):
    return len(a) == len(b) and all(x == y or (math.isnan(x) and math.isnan(y)) for x, y in zip(a, b))


@SETTINGS
@given(
    embedding=vectors,
    text=texts,
    timestamp=any_float,
    importance=any_float,
    access_count=st.integers(min_value=0, max_value=2**64 - 1),
    protection=any_float,
    meta=metas,
)
def test_memory_unit_round_trip(embedding, text, timestamp, importance, access_count, protection, meta):
    unit = MemoryUnit(embedding, text, timestamp, importance, access_count, protection_score=protection)
    unit.meta = meta
    back = MemoryUnit.from_dict(unit.to_dict())
    assert back.id == unit.id and back.text == text and back.semantic_hash == unit.semantic_hash
    assert back.access_count == access_count and back.meta == meta
    assert same_floats(list(back.embedding), list(unit.embedding))
    assert same_floats([back.timestamp, back.importance, back.protection_score], [timestamp, importance, protection])


@SETTINGS
@given(error_vector=st.lists(finite, max_size=8), description=texts, source=texts, severity=finite, created_at=finite)
def test_negative_attractor_round_trip(error_vector, description, source, severity, created_at):
    a = NegativeAttractor(error_vector, description, source, severity, created_at)
    b = NegativeAttractor.from_dict(a.to_dict())
    assert b.to_dict() == a.to_dict()


@SETTINGS
@given(
    capacity=st.integers(min_value=0, max_value=6),
    entries=st.lists(st.tuples(st.lists(finite, max_size=4), texts, finite), max_size=8),
)
def test_negative_attractor_set_round_trip_keeps_what_fits(capacity, entries):
    s = NegativeAttractorSet(capacity=capacity)
    for vector, text, severity in entries:
        s.add(vector, text, "src", severity)
    back = NegativeAttractorSet.from_dict(s.to_dict())
    strip = lambda d: [(a["error_vector"], a["description"], a["source"], a["severity"]) for a in d["attractors"]]
    assert strip(back.to_dict()) == strip(s.to_dict())
    assert back.capacity == s.capacity


kinds = st.sampled_from(["variable", "function", "class", "path", "error", "signature", "constant", "type", "import",
                         "test_result", "error_pattern", "decision", "invariant", "numeric", "date", "identifier",
                         "other"])


@SETTINGS
@given(key=texts, kind=kinds, value=texts, context=texts, timestamp=finite, access_count=st.integers(0, 2**64 - 1),
       importance=finite)
def test_code_entity_round_trip(key, kind, value, context, timestamp, access_count, importance):
    e = CodeEntity(key, kind, value, context, timestamp, access_count, importance)
    assert CodeEntity.from_dict(e.to_dict()).to_dict() == e.to_dict()


hostile = st.dictionaries(
    st.sampled_from(["id", "embedding", "text", "timestamp", "importance", "access_count", "semantic_hash",
                     "protection_score", "meta", "error_vector", "description", "source", "severity",
                     "created_at", "key", "kind", "value", "context", "capacity", "attractors", "pattern",
                     "text", "checkpoint", "failed_tests", "name", "path", "functions", "classes"]) | texts,
    json_values | vectors | st.integers(),
    max_size=12,
)


@SETTINGS
@given(data=hostile)
def test_dict_readers_refuse_hostile_dicts_cleanly(data):
    for reader in (MemoryUnit.from_dict, NegativeAttractor.from_dict, NegativeAttractorSet.from_dict,
                   CodeEntity.from_dict, LiteralCache.from_dict):
        try:
            reader(data)
        except (KeyError, TypeError, ValueError, OverflowError):
            pass


# ---- the literal cache's dict form ---------------------------------------------------------

int64s = st.integers(min_value=-(2**63), max_value=2**63 - 1)
uint64s = st.integers(min_value=0, max_value=2**64 - 1)
linenos = st.integers(min_value=0, max_value=2**32 - 1)
text_lists = st.lists(texts, max_size=3)
functions = st.fixed_dictionaries({"name": texts, "args": text_lists, "returns": st.none() | texts,
                                   "is_method": st.booleans(), "decorators": text_lists, "lineno": linenos})
classes = st.fixed_dictionaries({"name": texts, "bases": text_lists, "methods": text_lists,
                                 "decorators": text_lists, "lineno": linenos})
structures = st.fixed_dictionaries({"path": texts, "imports": text_lists, "globals": text_lists,
                                    "functions": st.lists(functions, max_size=3),
                                    "classes": st.lists(classes, max_size=2)})
operations = st.lists(
    st.one_of(
        st.tuples(st.just("store"), texts, kinds, texts, texts, finite, uint64s, finite),
        st.tuples(st.just("remove"), st.integers(0, 15)),
        st.tuples(st.just("tests"), int64s, text_lists, st.lists(st.tuples(texts, texts), max_size=4)),
        st.tuples(st.just("pattern"), texts, texts, texts, int64s),
        st.tuples(st.just("decision"), texts, int64s),
        st.tuples(st.just("invariant"), texts),
        st.tuples(st.just("structures"), st.lists(structures, max_size=3)),
        st.tuples(st.just("query"), texts),
    ),
    max_size=12,
)


def apply(cache, op):
    name, *args = op
    if name == "store":
        cache.store(CodeEntity(*args))
    elif name == "tests":
        cache.record_test_results(*args)
    elif name == "pattern":
        cache.record_error_pattern(*args)
    elif name == "decision":
        cache.record_decision(*args)
    elif name == "invariant":
        cache.add_invariant(*args)
    elif name == "structures":
        cache.update_code_structures(*args)
    elif name == "remove":
        keys = list(cache._entities)
        if keys:
            cache.remove(keys[args[0] % len(keys)])
    else:
        cache.query(*args)


@SETTINGS
@given(ops=operations, capacity=st.integers(0, 6) | uint64s, budget=uint64s)
def test_literal_cache_round_trip(ops, capacity, budget):
    cache = LiteralCache(capacity=capacity, context_budget=budget)
    for op in ops:
        apply(cache, op)
    d = cache.to_dict()
    back = LiteralCache.from_dict(d)
    assert back.to_dict() == d
    assert back.build_handoff_context(0) == cache.build_handoff_context(0)
    assert LiteralCache.from_dict(back.to_dict()).to_dict() == d


hostile_values = json_values | st.lists(hostile, max_size=3) | st.dictionaries(texts, hostile, max_size=3) | uint64s
literal_cache_dicts = st.dictionaries(
    st.sampled_from(["capacity", "context_budget", "w_importance", "w_recency", "w_access", "entities",
                     "test_history", "error_patterns", "decisions", "invariants", "code_structures"]),
    hostile_values | st.lists(hostile_values, max_size=3),
    max_size=11,
)


@SETTINGS
@given(data=literal_cache_dicts)
def test_literal_cache_reader_refuses_hostile_dicts_cleanly(data):
    try:
        cache = LiteralCache.from_dict(data)
    except (KeyError, TypeError, ValueError, OverflowError):
        return
    cache.build_handoff_context(0)
    assert LiteralCache.from_dict(cache.to_dict()).to_dict().keys() == cache.to_dict().keys()
