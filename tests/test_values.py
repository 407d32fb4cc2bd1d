import math
import time

import numpy as np
import pytest

from ombrix._core import (
    InputIsolationFilter,
    NegativeAttractor,
    NegativeAttractorSet,
    PolicyVector,
    ResonanceTrigger,
)

VALUE_CLASSES = [PolicyVector, ResonanceTrigger, InputIsolationFilter, NegativeAttractor, NegativeAttractorSet]
NEXT_ABOVE_10 = math.nextafter(10.0, 11.0)
NAN = float("nan")
INF = float("inf")


@pytest.mark.parametrize(
    "cls, text_signature",
    [
        (PolicyVector, "(embedding, weight=1.0, promote=True)"),
        (ResonanceTrigger, "(keyword=None, trigger_embedding=None, threshold=0.7, weight=1.0)"),
        (InputIsolationFilter, "(level=..., exclusion_threshold=0.8)"),
        (NegativeAttractor, "(error_vector, description, source, severity=1.0, created_at=None)"),
        (NegativeAttractorSet, "(capacity=..., min_severity=...)"),
    ],
)
def test_class_shape(cls, text_signature):
    assert cls.__text_signature__ == text_signature
    assert cls.__module__ == "ombrix._core"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_registration_order():
    import ombrix._core as core

    names = list(vars(core))
    order = ["OmbrixConfig", "PolicyVector", "ResonanceTrigger", "InputIsolationFilter", "safe_cosine_similarity",
             "NegativeAttractor", "NegativeAttractorSet", "__version__"]
    assert [names.index(n) for n in order] == sorted(names.index(n) for n in order)


# ---- PolicyVector -------------------------------------------------------------


def test_policy_vector_defaults_and_stored_values():
    p = PolicyVector([0.5, 0.5])
    assert (p.weight, p.promote) == (1.0, True)
    assert p.embedding.tolist() == [0.5, 0.5]
    empty = PolicyVector([])
    assert empty.embedding.dtype == np.float64 and empty.embedding.shape == (0,)
    q = PolicyVector(np.array([1, 2]), weight=NAN, promote=np.False_)
    assert math.isnan(q.weight) and q.promote is False
    assert q.embedding.tolist() == [1.0, 2.0]


def test_policy_vector_embedding_is_a_read_only_copy():
    p = PolicyVector([1.0, 2.0])
    p.embedding[0] = 99.0
    assert p.embedding.tolist() == [1.0, 2.0]
    with pytest.raises(AttributeError):
        p.embedding = [3.0]


def test_policy_vector_setters():
    p = PolicyVector([1.0])
    p.weight = 3
    assert p.weight == 3.0 and type(p.weight) is float
    p.promote = False
    assert p.promote is False
    with pytest.raises(TypeError, match=r"^argument 'v': must be real number, not str$"):
        p.weight = "x"
    with pytest.raises(TypeError, match=r"^argument 'v': "):
        p.promote = 1
    assert (p.weight, p.promote) == (3.0, False)
    for name in ["weight", "promote"]:
        with pytest.raises(AttributeError, match=r"^property has no deleter$"):
            delattr(p, name)


@pytest.mark.parametrize(
    "args, kwargs, prefix",
    [
        (("abc",), {}, "argument 'embedding': "),
        (([1.0],), {"weight": None}, "argument 'weight': "),
        (([1.0],), {"promote": 1}, "argument 'promote': "),
        ((), {}, ""),
    ],
)
def test_policy_vector_refuses_wrong_kinds(args, kwargs, prefix):
    with pytest.raises(TypeError) as info:
        PolicyVector(*args, **kwargs)
    assert str(info.value).startswith(prefix)


# ---- ResonanceTrigger ---------------------------------------------------------


def test_trigger_defaults():
    t = ResonanceTrigger()
    assert t.keyword is None and t.trigger_embedding is None
    assert (t.threshold, t.weight) == (0.7, 1.0)


def test_trigger_positional_arguments():
    t = ResonanceTrigger("bug", [1, 0], 0.25, 2)
    assert t.keyword == "bug"
    assert t.trigger_embedding.dtype == np.float64 and t.trigger_embedding.tolist() == [1.0, 0.0]
    assert (t.threshold, t.weight) == (0.25, 2.0)


@pytest.mark.parametrize("weight", [0, 10, 10.0, -0.0, 5.5])
def test_trigger_weight_accepted(weight):
    t = ResonanceTrigger(weight=weight)
    assert t.weight == weight and math.copysign(1, t.weight) == math.copysign(1, weight)
    t = ResonanceTrigger()
    t.weight = weight
    assert t.weight == weight


@pytest.mark.parametrize(
    "weight, written",
    [
        (NEXT_ABOVE_10, "10.000000000000002"),
        (-0.1, "-0.1"),
        (11, "11"),
        (10.5, "10.5"),
        (-0.5, "-0.5"),
        (NAN, "NaN"),
        (INF, "inf"),
        (-INF, "-inf"),
    ],
)
def test_trigger_weight_refused(weight, written):
    message = f"ResonanceTrigger weight must be a finite number in [0, 10], got {written}"
    with pytest.raises(ValueError) as info:
        ResonanceTrigger(keyword="k", weight=weight)
    assert str(info.value) == message
    t = ResonanceTrigger(weight=3.0)
    with pytest.raises(ValueError) as info:
        t.weight = weight
    assert str(info.value) == message
    assert t.weight == 3.0


def test_trigger_absent_and_empty_halves_stay_distinct():
    t = ResonanceTrigger(keyword="", trigger_embedding=[])
    assert t.keyword == ""
    assert t.trigger_embedding.dtype == np.float64 and t.trigger_embedding.shape == (0,)
    t.keyword = None
    t.trigger_embedding = None
    assert t.keyword is None and t.trigger_embedding is None
    t.keyword = "x"
    t.trigger_embedding = np.array([0.5, NAN])
    assert t.keyword == "x"
    stored = t.trigger_embedding
    assert stored[0] == 0.5 and math.isnan(stored[1])


def test_trigger_embedding_is_a_copy():
    source = [1.0, 2.0]
    t = ResonanceTrigger(trigger_embedding=source)
    t.trigger_embedding[0] = 7.0
    source[1] = 9.0
    assert t.trigger_embedding.tolist() == [1.0, 2.0]


@pytest.mark.parametrize("threshold", [-3.0, 1.5, NAN, INF])
def test_trigger_threshold_takes_any_float(threshold):
    t = ResonanceTrigger(threshold=threshold)
    assert t.threshold == threshold or (math.isnan(threshold) and math.isnan(t.threshold))
    t.threshold = 0.1
    t.threshold = threshold
    assert t.threshold == threshold or (math.isnan(threshold) and math.isnan(t.threshold))


@pytest.mark.parametrize(
    "kwargs, prefix",
    [
        ({"keyword": 1}, "argument 'keyword': "),
        ({"keyword": b"k"}, "argument 'keyword': "),
        ({"trigger_embedding": "abc"}, "argument 'trigger_embedding': "),
        ({"threshold": None}, "argument 'threshold': "),
        ({"weight": None}, "argument 'weight': "),
        ({"weight": "1"}, "argument 'weight': "),
    ],
)
def test_trigger_constructor_refuses_wrong_kinds(kwargs, prefix):
    with pytest.raises(TypeError) as info:
        ResonanceTrigger(**kwargs)
    assert str(info.value).startswith(prefix)


@pytest.mark.parametrize(
    "name, value",
    [("keyword", 3), ("trigger_embedding", "abc"), ("threshold", None), ("threshold", "0.5"), ("weight", None)],
)
def test_trigger_setters_refuse_wrong_kinds(name, value):
    t = ResonanceTrigger(keyword="k", trigger_embedding=[1.0], threshold=0.5, weight=2.0)
    with pytest.raises(TypeError, match=r"^argument 'v': "):
        setattr(t, name, value)
    assert (t.keyword, t.trigger_embedding.tolist(), t.threshold, t.weight) == ("k", [1.0], 0.5, 2.0)
    with pytest.raises(AttributeError, match=r"^property has no deleter$"):
        delattr(t, name)


def test_trigger_has_no_other_attributes():
    t = ResonanceTrigger()
    with pytest.raises(AttributeError):
        t.extra = 1
    assert not hasattr(t, "to_dict")


# ---- NegativeAttractor --------------------------------------------------------


def test_attractor_defaults():
    before = time.time()
    a = NegativeAttractor([1.0, 0.0], "timeout", "tests")
    after = time.time()
    assert a.error_vector.tolist() == [1.0, 0.0]
    assert (a.description, a.source, a.severity) == ("timeout", "tests", 1.0)
    assert before - 1 <= a.created_at <= after + 1
    assert NegativeAttractor([1.0], "d", "s", created_at=5.0).created_at == 5.0
    assert NegativeAttractor([1.0], "d", "s", 0.5, None).created_at >= before - 1


def test_attractor_accepts_empty_values():
    a = NegativeAttractor([], "", "")
    assert a.error_vector.shape == (0,) and a.error_vector.dtype == np.float64
    assert (a.description, a.source) == ("", "")


@pytest.mark.parametrize("severity", [NAN, -1.0, 7.0, INF])
def test_attractor_severity_is_not_validated(severity):
    def same(x):
        return x == severity or (math.isnan(x) and math.isnan(severity))

    assert same(NegativeAttractor([1.0], "d", "s", severity).severity)
    a = NegativeAttractor([1.0], "d", "s")
    a.severity = severity
    assert same(a.severity)


def test_attractor_attributes():
    a = NegativeAttractor([1.0, 2.0], "d", "s", 0.5, 3.0)
    a.error_vector[0] = 9.0
    assert a.error_vector.tolist() == [1.0, 2.0]
    for name in ["error_vector", "description", "source", "created_at"]:
        with pytest.raises(AttributeError):
            setattr(a, name, getattr(a, name))
    with pytest.raises(AttributeError, match=r"^property has no deleter$"):
        del a.severity
    with pytest.raises(TypeError, match=r"^argument 'v': "):
        a.severity = "high"
    assert a.severity == 0.5


@pytest.mark.parametrize(
    "args, kwargs, prefix",
    [
        (("abc", "d", "s"), {}, "argument 'error_vector': "),
        (([1.0], None, "s"), {}, "argument 'description': "),
        (([1.0], "d", 3), {}, "argument 'source': "),
        (([1.0], "d", "s"), {"severity": None}, "argument 'severity': "),
        (([1.0], "d", "s"), {"created_at": "now"}, "argument 'created_at': "),
        (([1.0], "d"), {}, ""),
    ],
)
def test_attractor_constructor_refuses_wrong_kinds(args, kwargs, prefix):
    with pytest.raises(TypeError) as info:
        NegativeAttractor(*args, **kwargs)
    assert str(info.value).startswith(prefix)


def test_attractor_dict_round_trip():
    a = NegativeAttractor([1.0, -2.5], "loop", "agent", 0.25, 42.0)
    d = a.to_dict()
    assert list(d) == ["error_vector", "description", "source", "severity", "created_at"]
    assert d == {"error_vector": [1.0, -2.5], "description": "loop", "source": "agent", "severity": 0.25,
                 "created_at": 42.0}
    assert type(d["error_vector"]) is list
    assert NegativeAttractor.from_dict(d).to_dict() == d
    assert a.from_dict(d).to_dict() == d  # also callable on an instance


def test_attractor_from_dict_optional_keys():
    before = time.time()
    a = NegativeAttractor.from_dict({"error_vector": (1, 2), "description": "d", "source": "s", "other": None})
    assert a.severity == 1.0 and a.created_at >= before - 1
    b = NegativeAttractor.from_dict({"error_vector": [1], "description": "d", "source": "s", "created_at": 12.5,
                                     "severity": 3})
    assert (b.created_at, b.severity) == (12.5, 3.0)


@pytest.mark.parametrize(
    "data, missing",
    [
        ({}, "error_vector"),
        ({"error_vector": [1.0]}, "description"),
        ({"error_vector": [1.0], "source": "s"}, "description"),
        ({"error_vector": [1.0], "description": "d"}, "source"),
    ],
)
def test_attractor_from_dict_missing_keys(data, missing):
    with pytest.raises(KeyError) as info:
        NegativeAttractor.from_dict(data)
    assert info.value.args == (missing,)


class MissingReturnsDefaults(dict):
    def __missing__(self, key):
        return "fallback"


@pytest.mark.parametrize(
    "data, error",
    [
        ({"error_vector": [1.0], "description": "d", "source": "s", "severity": None}, TypeError),
        ({"error_vector": [1.0], "description": "d", "source": "s", "created_at": None}, TypeError),
        ({"error_vector": "abc", "description": "d", "source": "s"}, TypeError),
        ({"error_vector": [1.0], "description": 5, "source": "s"}, TypeError),
        (MissingReturnsDefaults(error_vector=[1.0], description="d"), KeyError),
    ],
)
def test_attractor_from_dict_refusals(data, error):
    with pytest.raises(error):
        NegativeAttractor.from_dict(data)


def test_attractor_from_dict_needs_a_dict():
    with pytest.raises(TypeError, match=r"^argument 'data': "):
        NegativeAttractor.from_dict([("error_vector", [1.0]), ("description", "d"), ("source", "s")])
    sub = MissingReturnsDefaults(error_vector=[1.0], description="d", source="s")
    assert NegativeAttractor.from_dict(sub).source == "s"


class EmptiesDict:
    """A number whose conversion empties the dict that holds the vector it sits in."""

    def __init__(self, d):
        self.d = d

    def __float__(self):
        self.d.clear()
        return 1.0


@pytest.mark.parametrize(
    "load",
    [NegativeAttractor.from_dict, lambda entry: NegativeAttractorSet.from_dict({"attractors": [entry]})],
)
def test_attractor_from_dict_survives_a_dict_emptied_while_read(load):
    # The vector is read in full even though the dict no longer holds it; the next
    # key is then missing.
    for _ in range(20):
        entry = {"description": "d", "source": "s"}
        entry["error_vector"] = [EmptiesDict(entry)] + [float(i) for i in range(64)]
        with pytest.raises(KeyError) as info:
            load(entry)
        assert info.value.args == ("description",)


# ---- NegativeAttractorSet -----------------------------------------------------


def descriptions(attractors):
    return [a.description for a in attractors]


def test_set_defaults():
    s = NegativeAttractorSet()
    assert (s.size, s.capacity, s.all_attractors) == (0, 30, [])
    assert s.to_dict() == {"capacity": 30, "min_severity": 0.01, "attractors": []}
    assert s.check([1.0, 0.0]) == []
    huge = NegativeAttractorSet(capacity=2**64 - 1)
    assert huge.capacity == 2**64 - 1


@pytest.mark.parametrize(
    "kwargs, error",
    [({"capacity": -1}, OverflowError), ({"capacity": 2**64}, OverflowError), ({"capacity": 1.5}, TypeError),
     ({"capacity": None}, TypeError), ({"min_severity": None}, TypeError)],
)
def test_set_constructor_refusals(kwargs, error):
    with pytest.raises(error):
        NegativeAttractorSet(**kwargs)


def test_set_drops_the_oldest_when_full():
    s = NegativeAttractorSet(capacity=2)
    for name in "ABC":
        s.add([1.0, 0.0], name, "src")
    assert s.size == 2 and descriptions(s.all_attractors) == ["B", "C"]


def test_set_capacity_zero_keeps_one():
    s = NegativeAttractorSet(capacity=0)
    for name in "AB":
        s.add([1.0], name, "src")
        assert s.size == 1 and descriptions(s.all_attractors) == [name]
    assert s.capacity == 0


def test_set_add_arguments():
    before = time.time()
    s = NegativeAttractorSet()
    s.add(error_vector=np.array([1.0, 2.0]), description="d", source="s", severity=0.5)
    s.add([3.0], "e", "t")
    a, b = s.all_attractors
    assert (a.error_vector.tolist(), a.description, a.source, a.severity) == ([1.0, 2.0], "d", "s", 0.5)
    assert b.severity == 1.0 and a.created_at >= before - 1
    for args in [("abc", "d", "s"), ([1.0], None, "s"), ([1.0], "d", "s", None)]:
        with pytest.raises(TypeError, match=r"^argument '"):
            s.add(*args)
    assert s.size == 2


@pytest.fixture
def ranked():
    """Attractors at decreasing similarity to [1, 0], plus a twin, an opposite and an empty one."""
    s = NegativeAttractorSet()
    s.add([1.0, 1.0], "diag", "s")        # 0.7071...
    s.add([1.0, 0.0], "same", "s")        # 1.0
    s.add([1.0, 0.0], "same-again", "s")  # 1.0, added later
    s.add([-1.0, 0.0], "opposite", "s")   # -1.0
    s.add([], "empty", "s")               # 0.0
    s.add([0.0, 1.0], "orthogonal", "s")  # 0.0
    return s


@pytest.mark.parametrize(
    "threshold, expected",
    [
        (0.7, ["same", "same-again", "diag"]),
        (1.0, ["same", "same-again"]),
        (1.0000001, []),
        (0.0, ["same", "same-again", "diag", "empty", "orthogonal"]),
        (1e-300, ["same", "same-again", "diag"]),
        (-1.0, ["same", "same-again", "diag", "empty", "orthogonal", "opposite"]),
        (NAN, []),
    ],
)
def test_set_check_orders_by_similarity(ranked, threshold, expected):
    assert descriptions(ranked.check([1.0, 0.0], threshold)) == expected


def test_set_check_default_threshold_and_nan_query(ranked):
    assert descriptions(ranked.check(proposal_vector=[2.0, 0.0])) == ["same", "same-again", "diag"]
    # A query with a NaN component compares as 0.0 with everything.
    assert descriptions(ranked.check([NAN, 1.0], 0.0)) == ["diag", "same", "same-again", "opposite", "empty",
                                                            "orthogonal"]


def test_set_check_returns_copies(ranked):
    found = ranked.check([1.0, 0.0], 0.9)
    found[0].severity = 0.0
    assert [a.severity for a in ranked.all_attractors] == [1.0] * 6
    snapshot = ranked.all_attractors
    snapshot[0].severity = 5.0
    assert ranked.all_attractors[0].severity == 1.0


def severities(s):
    return [a.severity for a in s.all_attractors]


@pytest.mark.parametrize(
    "min_severity, start, factor, left",
    [
        (0.01, [1.0, 0.01], None, [0.95]),
        (0.01, [1.0, 0.005, 0.01], 1.0, [1.0, 0.01]),
        (0.01, [1.0, 0.5], 0.0, []),
        (0.0, [1.0, 0.5, INF], 0.0, [0.0, 0.0]),
        (-1.0, [1.0, -0.5], 0.0, [0.0, -0.0]),
        (0.01, [NAN, 1.0], 1.0, [1.0]),
        (NAN, [1.0, 2.0], 1.0, []),
        (0.5, [1.0, 0.6], 2.0, [2.0, 1.2]),
    ],
)
def test_set_decay(min_severity, start, factor, left):
    s = NegativeAttractorSet(min_severity=min_severity)
    for i, severity in enumerate(start):
        s.add([1.0], str(i), "s", severity)
    if factor is None:
        s.decay()
    else:
        s.decay(factor=factor)
    assert severities(s) == left


def test_set_nan_severity_is_checked_then_decayed():
    s = NegativeAttractorSet()
    s.add([1.0, 0.0], "nan", "s", NAN)
    assert descriptions(s.check([1.0, 0.0])) == ["nan"]
    s.decay()
    assert s.size == 0


def test_set_dict_round_trip():
    s = NegativeAttractorSet(capacity=5, min_severity=0.2)
    s.add([1.0, 0.0], "A", "x", 0.5)
    s.add([], "B", "", 3.0)
    s.add([0.0, NAN], "C", "z", -1.0)
    d = s.to_dict()
    assert list(d) == ["capacity", "min_severity", "attractors"]
    assert (d["capacity"], d["min_severity"]) == (5, 0.2)
    assert [list(e) for e in d["attractors"]] == [
        ["error_vector", "description", "source", "severity", "created_at"]] * 3
    for entry in d["attractors"]:
        entry["created_at"] = 12.5
    loaded = NegativeAttractorSet.from_dict(d).to_dict()
    assert (loaded["capacity"], loaded["min_severity"]) == (5, 0.2)
    assert [(e["description"], e["source"], e["severity"]) for e in loaded["attractors"]] == [
        ("A", "x", 0.5), ("B", "", 3.0), ("C", "z", -1.0)]
    assert [e["error_vector"][:1] for e in loaded["attractors"]] == [[1.0], [], [0.0]]
    assert math.isnan(loaded["attractors"][2]["error_vector"][1])
    # Loading stamps the load time.
    assert all(e["created_at"] > 12.5 for e in loaded["attractors"])


def test_set_from_dict_defaults_and_capacity():
    assert NegativeAttractorSet.from_dict({}).to_dict() == {"capacity": 30, "min_severity": 0.01, "attractors": []}
    entries = [{"error_vector": [float(i)], "description": str(i), "source": "s"} for i in range(3)]
    s = NegativeAttractorSet.from_dict({"capacity": 2, "attractors": entries})
    assert descriptions(s.all_attractors) == ["1", "2"] and s.capacity == 2
    zero = NegativeAttractorSet().from_dict({"capacity": 0, "attractors": (e for e in entries)})
    assert descriptions(zero.all_attractors) == ["2"] and zero.capacity == 0


@pytest.mark.parametrize(
    "data, error",
    [
        ([("capacity", 2)], TypeError),
        ({"capacity": -1}, OverflowError),
        ({"capacity": None}, TypeError),
        ({"min_severity": None}, TypeError),
        ({"min_severity": "0.1"}, TypeError),
        ({"attractors": 5}, TypeError),
        ({"attractors": [5]}, TypeError),
        ({"attractors": [{"error_vector": [1.0], "description": "d"}]}, KeyError),
        ({"attractors": [{"error_vector": [1.0], "description": "d", "source": "s", "created_at": "x"}]}, TypeError),
        ({"attractors": [{"error_vector": [1.0], "description": "d", "source": "s", "severity": None}]}, TypeError),
    ],
)
def test_set_from_dict_refusals(data, error):
    with pytest.raises(error) as info:
        NegativeAttractorSet.from_dict(data)
    if error is KeyError:
        assert info.value.args == ("source",)


def test_set_from_dict_needs_a_dict():
    with pytest.raises(TypeError, match=r"^argument 'data': "):
        NegativeAttractorSet.from_dict(None)


def test_set_attributes_are_read_only():
    s = NegativeAttractorSet()
    for name in ["size", "capacity", "all_attractors"]:
        with pytest.raises(AttributeError):
            setattr(s, name, 1)
    assert not hasattr(s, "min_severity")


# ---- InputIsolationFilter -----------------------------------------------------


def test_filter_defaults():
    f = InputIsolationFilter()
    assert (f.level, f.exclusion_threshold) == ("open", 0.8)
    f.add_exclusion_criterion([1.0, 0.0])
    assert f.check([1.0, 0.0], "same direction") is True
    assert f.release_quarantine() == []


@pytest.mark.parametrize("level", ["filter", "quarantine"])
def test_filter_middle_levels(level):
    f = InputIsolationFilter(level, 0.8)
    assert f.check([1.0, 0.0], "no exclusions yet") is True
    f.add_exclusion_criterion(embedding=[1.0, 0.0])
    assert f.check([1.0, 0.1], "close") is False
    assert f.check([0.0, 1.0], "far") is True
    f.exclusion_threshold = 1.0
    assert f.check([1.0, 0.0], "exact") is False  # the comparison is inclusive
    f.exclusion_threshold = NAN
    assert f.check([1.0, 0.0], "nan threshold") is True


def test_filter_lockdown_rejects_everything():
    f = InputIsolationFilter(level="lockdown")
    assert f.check([1.0, 0.0], "a") is False
    assert f.check([], "") is False
    assert f.release_quarantine() == []


@pytest.mark.parametrize(
    "threshold, embedding, passes",
    [
        (0.0, [0.0, 0.0], False),
        (0.0, [0.0, 1.0], False),
        (0.0, [1.0, -1.0], False),
        (0.0, [-1.0, 0.5], True),
        (0.0, [], False),
        (0.0, [NAN, 1.0], False),
        (-1.0, [-1.0, 0.0], False),
        (1.5, [1.0, 0.0], True),
        (0.5, [1.0, 0.0, 100.0], True),
        (0.5, [1.0], False),
    ],
)
def test_filter_thresholds(threshold, embedding, passes):
    f = InputIsolationFilter("filter", threshold)
    f.add_exclusion_criterion([1.0, 0.0])
    assert f.check(embedding, "t") is passes


def test_filter_first_matching_exclusion_decides():
    f = InputIsolationFilter("quarantine", 0.9)
    f.add_exclusion_criterion([0.0, 1.0])
    f.add_exclusion_criterion([1.0, 0.0])
    f.add_exclusion_criterion([1.0, 0.01])
    assert f.check([1.0, 0.0], "matches two") is False
    assert len(f.release_quarantine()) == 1


def test_filter_quarantine_keeps_and_releases_rejected_inputs():
    f = InputIsolationFilter("quarantine")
    f.add_exclusion_criterion([1.0, 0.0])
    assert f.check([0.0, 1.0], "passes") is True
    source = np.array([2.0, 0.1])
    assert f.check(source, "first") is False
    assert f.check(source, "first") is False
    source[0] = -5.0
    released = f.release_quarantine()
    assert [type(entry) for entry in released] == [tuple, tuple]
    assert [text for _, text in released] == ["first", "first"]
    for array, _ in released:
        assert array.dtype == np.float64 and array.tolist() == [2.0, 0.1]
    assert f.release_quarantine() == []


def test_filter_allowlist_changes_nothing():
    f = InputIsolationFilter("quarantine")
    f.add_exclusion_criterion([1.0, 0.0])
    assert f.add_allowlist([1.0, 0.0]) is None
    assert f.check([1.0, 0.0], "still excluded") is False
    with pytest.raises(TypeError, match=r"^argument 'embedding': "):
        f.add_allowlist("abc")


@pytest.mark.parametrize("name", ["Open", "FILTER", " open", "", "lock down", 'a"b\\c\n'])
def test_filter_unknown_level(name):
    quoted = '"' + name.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'
    message = "unknown IsolationLevel " + quoted
    with pytest.raises(ValueError) as info:
        InputIsolationFilter(name)
    assert str(info.value) == message
    f = InputIsolationFilter("filter")
    with pytest.raises(ValueError) as info:
        f.level = name
    assert str(info.value) == message
    assert f.level == "filter"


@pytest.mark.parametrize("level", ["open", "filter", "quarantine", "lockdown"])
def test_filter_level_setter(level):
    f = InputIsolationFilter()
    f.level = level
    assert f.level == level


@pytest.mark.parametrize(
    "call, prefix",
    [
        (lambda: InputIsolationFilter(None), "argument 'level': "),
        (lambda: InputIsolationFilter(exclusion_threshold=None), "argument 'exclusion_threshold': "),
        (lambda: InputIsolationFilter().add_exclusion_criterion("abc"), "argument 'embedding': "),
        (lambda: InputIsolationFilter().check([1.0], None), "argument 'text': "),
        (lambda: InputIsolationFilter().check(None, "t"), "argument 'embedding': "),
        (lambda: setattr(InputIsolationFilter(), "level", 1), "argument 'v': "),
        (lambda: setattr(InputIsolationFilter(), "exclusion_threshold", "high"), "argument 'v': "),
    ],
)
def test_filter_refuses_wrong_kinds(call, prefix):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value).startswith(prefix)


def test_filter_attributes_cannot_be_deleted():
    f = InputIsolationFilter()
    for name in ["level", "exclusion_threshold"]:
        with pytest.raises(AttributeError, match=r"^property has no deleter$"):
            delattr(f, name)


def test_set_to_dict_builds_its_result_with_the_set_free(subprocess_python):
    # A collection during to_dict runs finalizers that add to the same set: none of
    # them may meet the set locked.
    out = subprocess_python(
        """
        import gc, sys
        from ombrix._core import NegativeAttractorSet
        s = NegativeAttractorSet()
        for i in range(5):
            s.add([1.0, float(i)], "d", "src")
        errors = []
        sys.unraisablehook = lambda u: errors.append(repr(u.exc_value))
        class Finalizer:
            def __del__(self):
                s.add([9.0, 9.0], "from-finalizer", "gc")
        gc.collect()
        gc.set_threshold(1)
        for _ in range(50):
            f = Finalizer(); f.cycle = f
            del f
            s.to_dict()
        gc.set_threshold(700)
        gc.collect()
        print(len(errors))
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["0"]


@pytest.mark.parametrize(
    "make, read, write",
    [
        ("ResonanceTrigger(trigger_embedding=[1.0, 2.0])", "o.trigger_embedding", "o.threshold = 0.5"),
        ("PolicyVector([1.0, 2.0])", "o.embedding", "o.weight = 2.0"),
        ("NegativeAttractor([1.0] * 50, 'd', 's')", "o.error_vector", "o.severity = 0.5"),
        ("NegativeAttractor([1.0] * 50, 'd', 's')", "o.to_dict()", "o.severity = 0.5"),
        ("CodeEntity('k', 'variable', 'v')", "o.to_dict()", "o.importance = 2.0"),
        ("AdaptiveParameters()", "o._internal_dict()", "o.adapt({'FSM': 0.5})"),
    ],
)
def test_getters_build_with_the_object_free_for_a_reentrant_change(reentrant_reads, make, read, write):
    # The change borrows the object exclusively: the getter must have released it.
    reentrant_reads("o = c." + make, read, write)
