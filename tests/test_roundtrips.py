"""Property-based round trips of the records' dict forms, and hostile dicts."""
import math

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from ombrix._core import CodeEntity, MemoryUnit, NegativeAttractor, NegativeAttractorSet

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
                     "created_at", "key", "kind", "value", "context", "capacity", "attractors"]) | texts,
    json_values | vectors | st.integers(),
    max_size=12,
)


@SETTINGS
@given(data=hostile)
def test_dict_readers_refuse_hostile_dicts_cleanly(data):
    for reader in (MemoryUnit.from_dict, NegativeAttractor.from_dict, NegativeAttractorSet.from_dict,
                   CodeEntity.from_dict):
        try:
            reader(data)
        except (KeyError, TypeError, ValueError, OverflowError):
            pass
