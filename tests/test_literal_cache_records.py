"""What a coding agent records in the literal cache beside its entities (test runs,
error patterns, decisions, invariants, code structures), and the cache's dict form."""
import math
import time

import numpy as np
import pytest

from ombrix._core import CodeEntity, LiteralCache, OmbrixConfig, OmbrixState

SUMMARY_KEYS = ["checkpoint", "total", "passed", "failed", "pass_rate", "failed_tests", "regressions", "new_passes"]
RESULT_KEYS = ["name", "passed", "error_message", "checkpoint", "group"]
CACHE_KEYS = ["capacity", "context_budget", "w_importance", "w_recency", "w_access", "entities", "test_history",
              "error_patterns", "decisions", "invariants", "code_structures"]


def entities(cache, prefix=""):
    return {e.key: e for e in cache.all_entities if e.key.startswith(prefix)}


def result(name, message, checkpoint, group="core", passed=False):
    return {"name": name, "passed": passed, "error_message": message, "checkpoint": checkpoint, "group": group}


# ---- test runs -----------------------------------------------------------------------


def test_first_run():
    cache = LiteralCache()
    before = time.time()
    summary = cache.record_test_results(1, ["a", "b"], [("c", "boom")])
    assert list(summary) == SUMMARY_KEYS
    assert list(summary["failed_tests"][0]) == RESULT_KEYS
    assert summary == {"checkpoint": 1, "total": 3, "passed": 2, "failed": 1, "pass_rate": 2 / 3,
                       "failed_tests": [result("c", "boom", 1)], "regressions": ["c"], "new_passes": []}
    assert cache.latest_test_summary == summary and cache.test_history == [summary]
    e = cache._entities["test_fail:1:c"]
    assert (e.kind, e.value, e.context, e.importance, e.access_count) == (
        "test_result", "boom", "Failed in checkpoint 1", 0.9, 0)
    assert before - 1 <= e.timestamp <= time.time() + 1


def test_runs_compare_with_the_previous_one():
    cache = LiteralCache()
    cache.record_test_results(1, ["a", "b"], [("c", "boom")])
    second = cache.record_test_results(2, ["c", "c"], [("a", "x"), ("d", "y")])
    assert (second["regressions"], second["new_passes"]) == (["a", "d"], ["c", "c"])
    assert (second["passed"], second["failed"], second["total"], second["pass_rate"]) == (2, 2, 4, 0.5)
    third = cache.record_test_results(3, [], [("a", "x"), ("d", "y")])
    assert third["regressions"] == [] and third["new_passes"] == []
    imp = {k: e.importance for k, e in entities(cache, "test_fail:").items()}
    assert imp == {"test_fail:1:c": 0.9, "test_fail:2:a": 0.9, "test_fail:2:d": 0.9, "test_fail:3:a": 0.7,
                   "test_fail:3:d": 0.7}
    assert [s["checkpoint"] for s in cache.test_history] == [1, 2, 3]


def test_empty_run_and_negative_checkpoint():
    cache = LiteralCache()
    summary = cache.record_test_results(-(2**63), [], [])
    assert (summary["total"], summary["pass_rate"], summary["checkpoint"]) == (0, 0.0, -(2**63))
    assert len(cache) == 0 and len(cache.test_history) == 1
    cache.record_test_results(-4, [], [("t", "m")])
    assert "test_fail:-4:t" in cache._entities
    assert cache._entities["test_fail:-4:t"].context == "Failed in checkpoint -4"


def test_only_the_first_five_failures_become_entities():
    cache = LiteralCache()
    summary = cache.record_test_results(1, [], [(f"t{i}", "m") for i in range(7)])
    assert len(summary["failed_tests"]) == 7 and summary["regressions"] == [f"t{i}" for i in range(7)]
    assert sorted(entities(cache, "test_fail:")) == [f"test_fail:1:t{i}" for i in range(5)]


def test_messages_are_cut_by_characters():
    cache = LiteralCache()
    long, exact = "é" * 350, "ü" * 300
    summary = cache.record_test_results(1, [], [("long", long), ("exact", exact)])
    assert [r["error_message"] for r in summary["failed_tests"]] == ["é" * 300, exact]
    assert cache._entities["test_fail:1:long"].value == "é" * 200
    assert cache._entities["test_fail:1:exact"].value == "ü" * 200


def test_repeated_failure_names():
    cache = LiteralCache()
    summary = cache.record_test_results(1, [], [("t", "m1"), ("t", "m2")])
    assert summary["failed"] == 2 and len(summary["failed_tests"]) == 2 and summary["regressions"] == ["t"]
    assert list(entities(cache, "test_fail:")) == ["test_fail:1:t"]
    assert cache._entities["test_fail:1:t"].value == "m2"


def test_groups():
    cache = LiteralCache()
    summary = cache.record_test_results(1, [], [("t", "m"), ("u", "m")], {"t": "integration", "other": "x"})
    assert [r["group"] for r in summary["failed_tests"]] == ["integration", "core"]


def test_failed_before_whatever_the_passed_flag_says():
    cache = LiteralCache.from_dict({"test_history": [
        {"checkpoint": 1, "failed_tests": [{"name": "t", "passed": True}, {"name": "u", "passed": np.bool_(True)}]}]})
    summary = cache.record_test_results(2, ["t", "u"], [("t", "m")])
    assert summary["new_passes"] == ["t", "u"] and summary["regressions"] == []


class Seq:
    """A sequence that is not a list or a tuple, with a length it only claims."""

    def __init__(self, items, claimed=None):
        self.items, self.claimed = items, claimed

    def __len__(self):
        return len(self.items) if self.claimed is None else self.claimed

    def __getitem__(self, i):
        return self.items[i]


def test_sequences_of_any_kind_are_accepted():
    cache = LiteralCache()
    summary = cache.record_test_results(np.int64(3), ("a",), Seq([("b", "m")]), test_groups={"b": "g"})
    assert (summary["checkpoint"], summary["passed"], summary["failed_tests"][0]["group"]) == (3, 1, "g")


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((1.5, [], []), TypeError, "argument 'checkpoint': 'float' object cannot be interpreted as an integer"),
        (("1", [], []), TypeError, None),
        ((2**63, [], []), OverflowError, None),
        ((1, "ab", []), TypeError, "argument 'passed_tests': expected a sequence of str, got str"),
        ((1, [1], []), TypeError, "argument 'passed_tests': expected str, got int"),
        ((1, None, []), TypeError, "argument 'passed_tests': expected a sequence of str, got NoneType"),
        ((1, [], "ab"), TypeError, "argument 'failed_tests': expected a sequence of tuple, got str"),
        ((1, [], [["a", "m"]]), TypeError, "argument 'failed_tests': expected tuple, got list"),
        ((1, [], [("a", 1)]), TypeError, "argument 'failed_tests': expected str, got int"),
        ((1, [], [("a", "m", "x")]), ValueError, "expected tuple of length 2, but got tuple of length 3"),
        ((1, [], [("a",)]), ValueError, "expected tuple of length 2, but got tuple of length 1"),
        ((1, [], [], ["a"]), TypeError, "argument 'test_groups': expected dict, got list"),
        ((1, [], [], {"a": 1}), TypeError, "argument 'test_groups': expected str, got int"),
        ((1, [], [], {1: "a"}), TypeError, "argument 'test_groups': expected str, got int"),
        # Conversions run in order: a bad checkpoint is reported before a bad list.
        (("x", "ab", "ab"), TypeError, "argument 'checkpoint': 'str' object cannot be interpreted as an integer"),
    ],
)
def test_run_argument_errors_change_nothing(args, error, message):
    cache = LiteralCache()
    cache.record_test_results(0, [], [("t", "m")])
    before = cache.to_dict()
    with pytest.raises(error) as info:
        cache.record_test_results(*args)
    if message is not None:
        assert str(info.value) == message
    if error is TypeError:
        assert str(info.value).startswith("argument '")
    else:
        assert "argument" not in str(info.value)
    assert cache.to_dict() == before


def test_test_groups_none_means_core():
    cache = LiteralCache()
    assert cache.record_test_results(1, [], [("t", "m")], None)["failed_tests"][0]["group"] == "core"


# ---- error patterns --------------------------------------------------------------------


def test_error_pattern_recording():
    cache = LiteralCache()
    cache.record_error_pattern("E1", "ex", "use f", 3)
    assert cache.error_patterns == [
        {"pattern": "E1", "example": "ex", "fix": "use f", "occurrences": 1, "last_seen_checkpoint": 3}]
    e = cache._entities["error_pattern:E1"]
    assert (e.kind, e.value, e.context, e.importance, e.access_count) == (
        "error_pattern", "ex \u2192 FIX: use f", "", 0.85, 0)
    first_stamp = e.timestamp

    cache.store(CodeEntity("error_pattern:E1", "error_pattern", "old", access_count=4))
    cache.record_error_pattern("E1", "other", "", 2)
    assert cache.error_patterns == [
        {"pattern": "E1", "example": "ex", "fix": "use f", "occurrences": 2, "last_seen_checkpoint": 2}]
    e = cache._entities["error_pattern:E1"]
    assert (e.value, e.access_count) == ("other \u2192 FIX: ", 0)
    assert e.timestamp >= first_stamp

    cache.record_error_pattern("E1", "x", "better", 5)
    assert cache.error_patterns[0]["fix"] == "better" and cache.error_patterns[0]["example"] == "ex"
    assert cache.error_patterns[0]["last_seen_checkpoint"] == 5


def test_error_pattern_cuts():
    cache = LiteralCache()
    example = "ж" * 400
    cache.record_error_pattern("p", example, "f")
    assert cache.error_patterns[0]["example"] == "ж" * 300
    assert cache.error_patterns[0]["last_seen_checkpoint"] == 0
    assert cache._entities["error_pattern:p"].value == "ж" * 150 + " \u2192 FIX: f"


def test_error_pattern_ranking():
    cache = LiteralCache()
    for name, times in [("C", 2), ("B", 5), ("A", 2), ("é", 2), ("AB", 2), ("Z", 1)]:
        for _ in range(times):
            cache.record_error_pattern(name, "x", "")
    assert [p["pattern"] for p in cache.error_patterns] == ["B", "A", "AB", "C", "é", "Z"]
    assert [p["pattern"] for p in cache.to_dict()["error_patterns"]] == ["B", "A", "AB", "C", "é", "Z"]


def test_error_pattern_occurrences_saturate():
    top = 2**64 - 1
    cache = LiteralCache.from_dict({"error_patterns": [{"pattern": "hot", "occurrences": top},
                                                       {"pattern": "cold", "occurrences": top - 1}]})
    cache.record_error_pattern("hot", "x", "f")
    cache.record_error_pattern("cold", "x", "f")
    cache.record_error_pattern("cold", "x", "f")
    assert [(p["pattern"], p["occurrences"]) for p in cache.error_patterns] == [("cold", top), ("hot", top)]


# ---- decisions -------------------------------------------------------------------------


def test_decisions():
    cache = LiteralCache()
    before = time.time()
    cache.record_decision("use X", 4)
    cache.record_decision("use X", 4)
    cache.record_decision("t")
    assert [(d["checkpoint"], d["text"]) for d in cache.decisions] == [(4, "use X"), (4, "use X"), (0, "t")]
    assert list(cache.decisions[0]) == ["checkpoint", "text", "timestamp"]
    assert all(before - 1 <= d["timestamp"] <= time.time() + 1 for d in cache.decisions)
    assert sorted(entities(cache, "decision:")) == ["decision:0:3", "decision:4:1", "decision:4:2"]
    e = cache._entities["decision:4:2"]
    assert (e.kind, e.value, e.context, e.importance) == ("decision", "use X", "", 0.8)


def test_decision_text_whole_in_record_cut_in_entity():
    cache = LiteralCache()
    cache.record_decision("ß" * 500, 1)
    assert cache.decisions[0]["text"] == "ß" * 500
    assert cache._entities["decision:1:1"].value == "ß" * 300


def test_decision_keys_are_reused_after_a_clear():
    cache = LiteralCache()
    cache.record_decision("first", 1)
    cache.clear()
    cache.store(CodeEntity("decision:1:1", "other", "kept?", access_count=3))
    cache.record_decision("second", 1)
    e = cache._entities["decision:1:1"]
    assert (e.value, e.kind, e.access_count) == ("second", "decision", 0)


# ---- invariants ------------------------------------------------------------------------


def test_invariants():
    cache = LiteralCache()
    cache.add_invariant("never Y")
    stamp = cache._entities["invariant:1"].timestamp
    cache.add_invariant("never Y")
    assert cache.invariants == ["never Y"]
    e = cache._entities["invariant:1"]
    assert (e.kind, e.value, e.importance, e.timestamp) == ("invariant", "never Y", 1.0, stamp)
    assert cache.remove_invariant("never Y") is True
    assert cache.invariants == [] and "invariant:1" in cache._entities
    assert cache.remove_invariant("never Y") is False


def test_invariant_keys_count_invariants():
    cache = LiteralCache()
    for text in ["A", "B"]:
        cache.add_invariant(text)
    cache.remove_invariant("A")
    cache.add_invariant("C")
    assert cache.invariants == ["B", "C"]
    assert {k: e.value for k, e in entities(cache, "invariant:").items()} == {"invariant:1": "A", "invariant:2": "C"}


def test_remove_invariant_takes_the_first_equal_one():
    cache = LiteralCache.from_dict({"invariants": ["x", "y", "x"]})
    assert cache.remove_invariant("x") is True
    assert cache.invariants == ["y", "x"]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: c.record_error_pattern(1, "e", "f"), "argument 'pattern': expected str, got int"),
        (lambda c: c.record_error_pattern("p", None, "f"), "argument 'example': expected str, got NoneType"),
        (lambda c: c.record_error_pattern("p", "e", b"f"), "argument 'fix': expected str, got bytes"),
        (lambda c: c.record_error_pattern("p", "e", "f", None), None),
        (lambda c: c.record_error_pattern("p", "e", "f", checkpoint="1"), None),
        (lambda c: c.record_decision(["t"]), "argument 'text': expected str, got list"),
        (lambda c: c.record_decision("t", None), None),
        (lambda c: c.add_invariant(None), "argument 'description': expected str, got NoneType"),
        (lambda c: c.remove_invariant(3), "argument 'description': expected str, got int"),
    ],
)
def test_note_argument_errors_change_nothing(call, message):
    cache = LiteralCache()
    with pytest.raises(TypeError) as info:
        call(cache)
    if message is None:
        assert str(info.value).startswith("argument 'checkpoint': ")
    else:
        assert str(info.value) == message
    assert cache.to_dict() == LiteralCache().to_dict()


@pytest.mark.parametrize("checkpoint", [2**63, -(2**63) - 1])
def test_note_checkpoint_out_of_range(checkpoint):
    cache = LiteralCache()
    for call in (lambda: cache.record_error_pattern("p", "e", "f", checkpoint),
                 lambda: cache.record_decision("t", checkpoint)):
        with pytest.raises(OverflowError) as info:
            call()
        assert "argument" not in str(info.value)
    assert len(cache) == 0 and cache.error_patterns == [] and cache.decisions == []


# ---- code structures -----------------------------------------------------------------

PARSER = {
    "path": "src/p.py",
    "imports": ["os"],
    "globals": ["LIMIT"],
    "functions": [
        {"name": "run", "args": ["a", "b"], "returns": "int", "is_method": False, "decorators": ["cache"],
         "lineno": 4294967295},
        {"name": "parse", "args": ["self"], "is_method": True},
        {"name": "bare", "returns": None},
        {"name": "odd", "args": [], "returns": 5},
    ],
    "classes": [{"name": "Parser", "bases": ["Base", "Mixin"], "methods": ["parse", "re\"set"], "lineno": 2},
                {"name": "Empty"}],
}


def test_code_structure_entities():
    cache = LiteralCache()
    before = time.time()
    assert cache.update_code_structures([PARSER]) is None
    got = {k: (e.kind, e.value, e.context, e.importance, e.access_count) for k, e in cache._entities.items()}
    assert got == {
        "class:src/p.py:Parser":
            ("class", 'class Parser(Base, Mixin): methods=["parse", "re\\"set"]', "src/p.py", 0.8, 0),
        "class:src/p.py:Empty": ("class", "class Empty(): methods=[]", "src/p.py", 0.8, 0),
        "func:src/p.py:run": ("function", "def run(a, b) -> int", "src/p.py", 0.75, 0),
        "func:src/p.py:bare": ("function", "def bare()", "src/p.py", 0.75, 0),
        "func:src/p.py:odd": ("function", "def odd()", "src/p.py", 0.75, 0),
    }
    # Classes first, then functions, in their order.
    assert list(cache._entities) == ["class:src/p.py:Parser", "class:src/p.py:Empty", "func:src/p.py:run",
                                     "func:src/p.py:bare", "func:src/p.py:odd"]
    assert all(e.timestamp >= before - 1 for e in cache.all_entities)


def test_code_structure_dict_form():
    cache = LiteralCache()
    cache.update_code_structures([PARSER])
    d = cache.code_structures["src/p.py"]
    assert list(d) == ["path", "imports", "globals", "functions", "classes"]
    assert list(d["functions"][0]) == ["name", "args", "returns", "is_method", "decorators", "lineno"]
    assert list(d["classes"][0]) == ["name", "bases", "methods", "decorators", "lineno"]
    assert d["functions"] == [
        {"name": "run", "args": ["a", "b"], "returns": "int", "is_method": False, "decorators": ["cache"],
         "lineno": 4294967295},
        {"name": "parse", "args": ["self"], "returns": None, "is_method": True, "decorators": [], "lineno": 0},
        {"name": "bare", "args": [], "returns": None, "is_method": False, "decorators": [], "lineno": 0},
        {"name": "odd", "args": [], "returns": None, "is_method": False, "decorators": [], "lineno": 0},
    ]
    assert d["classes"][1] == {"name": "Empty", "bases": [], "methods": [], "decorators": [], "lineno": 0}
    assert cache.code_structures == {"src/p.py": d}


def test_code_structures_are_replaced_entities_stay():
    cache = LiteralCache()
    cache.update_code_structures([PARSER, {"path": "b.py", "functions": [{"name": "f"}]}])
    assert list(cache.code_structures) == ["src/p.py", "b.py"]
    cache.store(CodeEntity("func:b.py:f", "function", "x", access_count=5))
    cache.update_code_structures([{"path": "b.py", "functions": [{"name": "f"}]}, {"path": "c.py"}])
    assert list(cache.code_structures) == ["b.py", "c.py"]
    assert "class:src/p.py:Parser" in cache._entities
    assert cache._entities["func:b.py:f"].access_count == 0  # no carry-over here
    cache.update_code_structures([])
    assert cache.code_structures == {} and len(cache) == 6


def test_same_path_twice_in_one_call():
    cache = LiteralCache()
    cache.update_code_structures([
        {"path": "a.py", "functions": [{"name": "f", "args": ["x"]}, {"name": "g"}]},
        {"path": "z.py"},
        {"path": "a.py", "functions": [{"name": "f", "args": ["y"]}]},
    ])
    assert list(cache.code_structures) == ["a.py", "z.py"]
    assert [f["name"] for f in cache.code_structures["a.py"]["functions"]] == ["f"]
    assert cache._entities["func:a.py:f"].value == "def f(y)"
    assert "func:a.py:g" in cache._entities


def test_code_structure_entities_are_stored_with_eviction():
    cache = LiteralCache(capacity=2)
    cache.update_code_structures([{"path": "a.py", "functions": [{"name": f"f{i}"} for i in range(5)]}])
    assert len(cache) == 2


LINENO_RANGE = "out of range integral type conversion attempted"


@pytest.mark.parametrize(
    "structures, error, message",
    [
        ("ab", TypeError, "argument 'structures': expected a sequence of dict, got str"),
        ({"path": "a"}, TypeError, "argument 'structures': expected a sequence of dict, got dict"),
        (None, TypeError, "argument 'structures': expected a sequence of dict, got NoneType"),
        ([{"path": "a"}, ["path", "b"]], TypeError, "argument 'structures': expected dict, got list"),
        # The reader's own errors carry no argument name.
        ([{"path": "a"}, {"imports": []}], KeyError, "'path'"),
        ([{"path": 1}], TypeError, "expected str, got int"),
        ([{"path": "a", "imports": "os"}], TypeError, "expected a sequence of str, got str"),
        ([{"path": "a", "globals": [1]}], TypeError, "expected str, got int"),
        ([{"path": "a", "functions": 3}], TypeError, "'int' object is not iterable"),
        ([{"path": "a", "functions": [3]}], TypeError, "expected dict, got int"),
        ([{"path": "a", "classes": [{"name": None}]}], TypeError, "expected str, got NoneType"),
        ([{"path": "a", "functions": [{"is_method": 1}]}], TypeError, "expected bool, got int"),
        ([{"path": "a", "functions": [{"lineno": "1"}]}], TypeError, None),
        ([{"path": "a", "functions": [{"lineno": -1}]}], OverflowError, LINENO_RANGE),
        ([{"path": "a", "classes": [{"lineno": 2**32}]}], OverflowError, LINENO_RANGE),
        ([{"path": "a", "classes": [{"lineno": 2**70}]}], OverflowError, LINENO_RANGE),
        # "functions" is read before "path"
        ([{"functions": [1]}], TypeError, "expected dict, got int"),
    ],
)
def test_code_structure_errors_change_nothing(structures, error, message):
    cache = LiteralCache()
    cache.update_code_structures([{"path": "old.py", "classes": [{"name": "Old"}]}])
    before = cache.to_dict()
    with pytest.raises(error) as info:
        cache.update_code_structures(structures)
    if message is not None:
        assert str(info.value) == message
    assert cache.to_dict() == before


def test_numpy_bools_and_index_integers_in_structures():
    cache = LiteralCache()
    cache.update_code_structures([{"path": "a", "functions": [{"name": "m", "is_method": np.bool_(True),
                                                                "lineno": np.uint32(7)}]}])
    assert cache.code_structures["a"]["functions"][0]["is_method"] is True
    assert cache.code_structures["a"]["functions"][0]["lineno"] == 7
    assert len(cache) == 0


# ---- dict form ---------------------------------------------------------------------------


def test_empty_cache_dict():
    d = LiteralCache(capacity=5, context_budget=7, w_importance=0.9, w_recency=float("nan")).to_dict()
    assert list(d) == CACHE_KEYS
    assert d == {"capacity": 5, "context_budget": 7, "w_importance": 0.4, "w_recency": 0.35, "w_access": 0.25,
                 "entities": [], "test_history": [], "error_patterns": [], "decisions": [], "invariants": [],
                 "code_structures": {}}


def test_from_empty_dict_takes_the_defaults():
    cache = LiteralCache.from_dict({})
    assert (cache.capacity, len(cache)) == (200, 0)
    assert cache.to_dict() == LiteralCache().to_dict()
    # The weights read back are the written ones: a cache of capacity 2 evicts by them.
    cache = LiteralCache.from_dict({"capacity": 2, "w_importance": 0.0, "w_recency": 1.0, "w_access": 0.0})
    for i, importance in enumerate([9.0, 0.0, 0.0]):
        cache.store(CodeEntity(f"e{i}", "other", "v", timestamp=float(i), importance=importance))
    assert [e.key for e in cache.all_entities] == ["e1", "e2"]


def full_cache():
    cache = LiteralCache(capacity=50, context_budget=123)
    for key in ["b", "a", "ab", "é", "B"]:
        cache.store(CodeEntity(key, "constant", f"value of {key}", "ctx", 10.0 + len(key), 2, 0.5))
    cache.query("value")  # every access count to 3
    cache.record_test_results(1, ["a", "b"], [("c", "boom")], {"c": "unit"})
    cache.record_test_results(2, ["c"], [("a", "x")])
    cache.record_error_pattern("E2", "ex2", "fix2", 7)
    cache.record_error_pattern("E1", "ex1", "", 8)
    cache.record_error_pattern("E1", "ex1", "", 9)
    cache.record_decision("use X", 3)
    cache.add_invariant("never Y")
    cache.add_invariant("always Z")
    cache.update_code_structures([{"path": "z.py", "classes": [{"name": "Z"}]}, PARSER])
    # Same texts as the generated entity, other numbers: a reload keeps these numbers.
    cache.store(CodeEntity("class:z.py:Z", "class", "class Z(): methods=[]", "z.py", 1.5, 8, 0.8))
    return cache


def test_round_trip():
    cache = full_cache()
    d = cache.to_dict()
    assert [e["key"] for e in d["entities"]] == sorted(e.key for e in cache.all_entities)
    assert list(d["code_structures"]) == ["src/p.py", "z.py"]
    assert [p["pattern"] for p in d["error_patterns"]] == ["E1", "E2"]
    assert d["test_history"] == cache.test_history and d["decisions"] == cache.decisions
    assert d["invariants"] == ["never Y", "always Z"] and d["error_patterns"] == cache.error_patterns
    assert d["entities"] == [e.to_dict() for e in sorted(cache.all_entities, key=lambda e: e.key)]

    back = LiteralCache.from_dict(d)
    assert back.to_dict() == d
    # The map now follows the written key order, the structures their path order; the
    # structure entities are the listed ones, with their numbers.
    assert [e.key for e in back.all_entities] == [e["key"] for e in d["entities"]]
    z = back._entities["class:z.py:Z"]
    assert (z.value, z.access_count, z.timestamp) == ("class Z(): methods=[]", 8, 1.5)
    assert back.build_handoff_context(0) == cache.build_handoff_context(0)
    assert (back.capacity, repr(back)) == (50, repr(cache))


def test_dict_is_new_at_each_call_and_changes_nothing():
    cache = full_cache()
    d = cache.to_dict()
    d["entities"].clear()
    d["invariants"].append("x")
    assert cache.to_dict() != d and cache.invariants == ["never Y", "always Z"]


def test_reload_without_texts_collapses_entities_and_patterns():
    # What a dict written without its texts loads as: every entity under the empty key,
    # so each replaces the one before and only the last of the list remains; likewise
    # for the error patterns.
    d = full_cache().to_dict()
    d["entities"] = [{**e, "key": "", "value": "", "context": ""} for e in d["entities"]]
    d["error_patterns"] = [{**p, "pattern": "", "example": "", "fix": ""} for p in d["error_patterns"]]
    d["invariants"], d["code_structures"] = [], {}
    back = LiteralCache.from_dict(d)
    assert [e.to_dict() for e in back.all_entities] == [d["entities"][-1]]
    assert back.error_patterns == [d["error_patterns"][-1]]


def test_dict_with_more_entities_than_capacity_evicts_on_load():
    entities = [{"key": f"e{i}", "kind": "other", "value": "v", "timestamp": float(i), "importance": 1.0 - i / 10}
                for i in range(6)]
    back = LiteralCache.from_dict({"capacity": 3, "entities": entities})
    assert len(back) == 3
    expected = LiteralCache(capacity=3)
    for e in entities:
        expected.store(CodeEntity.from_dict(e))
    assert [e.key for e in back.all_entities] == [e.key for e in expected.all_entities]


def test_from_dict_reads_other_iterables_and_keeps_duplicate_invariants():
    back = LiteralCache.from_dict({
        "entities": iter([{"key": "a", "kind": "date", "value": "v"}]),
        "decisions": ({"text": "t"},),
        "error_patterns": (p for p in [{"pattern": "p", "occurrences": 1}, {"pattern": "p", "occurrences": 4}]),
        "invariants": ("x", "x"),
        "test_history": [{"checkpoint": 4}, {"checkpoint": 5, "failed_tests": [{"name": "t"}]}],
        "unknown": object(),
    })
    assert [e.key for e in back.all_entities] == ["a"]
    assert back.decisions == [{"checkpoint": 0, "text": "t", "timestamp": 0.0}]
    assert back.error_patterns == [{"pattern": "p", "example": "", "fix": "", "occurrences": 4,
                                    "last_seen_checkpoint": 0}]
    assert back.invariants == ["x", "x"]
    assert back.test_history == [
        {"checkpoint": 4, "total": 0, "passed": 0, "failed": 0, "pass_rate": 0.0, "failed_tests": [],
         "regressions": [], "new_passes": []},
        {"checkpoint": 5, "total": 0, "passed": 0, "failed": 0, "pass_rate": 0.0,
         "failed_tests": [result("t", "", 5)], "regressions": [], "new_passes": []},
    ]


@pytest.mark.parametrize("listed, made", [({}, ["class:real.py:Old", "class:real.py:C"]), ({"entities": []}, [])])
def test_code_structures_make_their_entities_only_when_none_are_listed(listed, made):
    # Each structure's own path counts, a later one replacing an earlier in place.
    back = LiteralCache.from_dict({**listed, "code_structures": {
        "ignored": {"path": "real.py", "classes": [{"name": "Old"}]},
        "b": {"path": "b.py"},
        "again": {"path": "real.py", "classes": [{"name": "C"}]},
    }})
    assert list(back.code_structures) == ["real.py", "b.py"]
    assert back.code_structures["real.py"]["classes"][0]["name"] == "C"
    assert list(back._entities) == made


STRUCTURE = {"path": "a.py", "classes": [{"name": "A"}], "functions": [{"name": "f"}]}


def removed(cache):
    cache.update_code_structures([STRUCTURE])
    cache.remove("func:a.py:f")


def overwritten(cache):
    cache.update_code_structures([STRUCTURE])
    cache.store(CodeEntity("func:a.py:f", "other", "mine", "ctx", 1.0, 3, 0.1))


def evicted(cache):
    # A full cache of strong entities: the function, scoring lowest, is evicted as it
    # is stored. A weak entity then takes a strong one's place, so a reload that made
    # the function again would evict the weak one instead.
    now = time.time()
    for i in range(cache.capacity - 1):
        cache.store(CodeEntity(f"keep{i}", "constant", "v", timestamp=now, importance=5.0))
    cache.update_code_structures([STRUCTURE])
    assert "func:a.py:f" not in cache._entities and "class:a.py:A" in cache._entities
    cache.remove("keep0")
    cache.store(CodeEntity("weak", "constant", "v", timestamp=0.0, importance=0.0))


RELOADS = {
    "cache dict": lambda s: LiteralCache.from_dict(s.literal_cache.to_dict()),
    "state dict": lambda s: OmbrixState.from_dict(s.to_dict()).literal_cache,
    "state bytes": lambda s: OmbrixState.from_bytes(s.to_bytes()).literal_cache,
}


@pytest.mark.parametrize("reload", RELOADS.values(), ids=RELOADS)
@pytest.mark.parametrize("change", [removed, overwritten, evicted])
def test_reload_gives_back_the_structures_entities_as_they_were(change, reload):
    state = OmbrixState(OmbrixConfig(dimension=4))
    change(state.literal_cache)
    before = state.literal_cache.to_dict()
    back = reload(state)
    assert back.to_dict() == before
    f = back._entities.get("func:a.py:f")
    assert (f and (f.value, f.access_count)) == {removed: None, overwritten: ("mine", 3), evicted: None}[change]
    assert list(back.code_structures) == ["a.py"]


def test_from_dict_reads_a_dict_subclass_plainly():
    class Shadow(dict):
        def __getitem__(self, key):
            raise AssertionError("not used")

        def get(self, key, default=None):
            raise AssertionError("not used")

    back = LiteralCache.from_dict(Shadow(capacity=3, invariants=["x"]))
    assert (back.capacity, back.invariants) == (3, ["x"])


@pytest.mark.parametrize(
    "data, error, message",
    [
        ({"capacity": "1"}, TypeError, None),
        ({"capacity": None}, TypeError, None),
        ({"capacity": -1}, OverflowError, None),
        ({"context_budget": 2**64}, OverflowError, None),
        ({"w_access": "0.2"}, TypeError, "must be real number, not str"),
        ({"entities": None}, TypeError, "'NoneType' object is not iterable"),
        ({"entities": [["key", "a"]]}, TypeError, "expected dict, got list"),
        ({"entities": [{"key": "a", "kind": "nope", "value": "v"}]}, ValueError, 'unknown EntityKind: "nope"'),
        ({"entities": [{"kind": "date", "value": "v"}]}, KeyError, "'key'"),
        ({"decisions": [{"checkpoint": 1}]}, KeyError, "'text'"),
        ({"decisions": [{"text": "t", "timestamp": None}]}, TypeError, None),
        ({"error_patterns": [{}]}, KeyError, "'pattern'"),
        ({"error_patterns": [{"pattern": "p", "occurrences": -1}]}, OverflowError, None),
        ({"error_patterns": 5}, TypeError, "'int' object is not iterable"),
        ({"invariants": "ab"}, TypeError, "expected a sequence of str, got str"),
        ({"invariants": [1]}, TypeError, "expected str, got int"),
        ({"invariants": {"a": 1}}, TypeError, "expected a sequence of str, got dict"),
        ({"test_history": [{}]}, KeyError, "'checkpoint'"),
        ({"test_history": [{"checkpoint": 4, "total": -1}]}, OverflowError, None),
        ({"test_history": [{"checkpoint": 4, "regressions": None}]}, TypeError, None),
        ({"test_history": [{"checkpoint": 4, "new_passes": "ab"}]}, TypeError, "expected a sequence of str, got str"),
        ({"test_history": [{"checkpoint": 4, "failed_tests": [{}]}]}, KeyError, "'name'"),
        ({"test_history": [{"checkpoint": 4, "failed_tests": [{"name": "t", "passed": 1}]}]}, TypeError,
         "expected bool, got int"),
        ({"test_history": [{"checkpoint": 4, "failed_tests": [5]}]}, TypeError, "expected dict, got int"),
        ({"test_history": [{"checkpoint": 2**63}]}, OverflowError, None),
        ({"code_structures": []}, TypeError, "expected dict, got list"),
        ({"code_structures": {"a": ["path"]}}, TypeError, "expected dict, got list"),
        ({"code_structures": {"a": {}}}, KeyError, "'path'"),
    ],
)
def test_from_dict_errors(data, error, message):
    with pytest.raises(error) as info:
        LiteralCache.from_dict({"entities": [{"key": "ok", "kind": "date", "value": "v"}], **data})
    if error is KeyError:
        assert str(info.value) == message
    elif message is not None:
        assert str(info.value) == message
    assert "argument" not in str(info.value)


@pytest.mark.parametrize("data", [[], None, "capacity", [("capacity", 1)]])
def test_from_dict_needs_a_dict(data):
    with pytest.raises(TypeError) as info:
        LiteralCache.from_dict(data)
    assert str(info.value).startswith("argument 'data': expected dict, got ")


def test_from_dict_survives_values_that_change_the_dict():
    data = {}

    class Sneaky:
        def __index__(self):
            data.clear()  # drops everything that is still to be read
            return 3

    class Grows:
        def __float__(self):
            data["code_structures"]["b"] = {"path": "added-while-reading"}
            return 0.0

    data.update({"capacity": Sneaky(), "entities": [{"key": "a", "kind": "date", "value": "v"}]})
    back = LiteralCache.from_dict(data)
    assert (back.capacity, len(back)) == (3, 0)  # the entities were gone before they were read

    data = {"w_access": Grows(), "code_structures": {"a": {"path": "a.py"}}}
    assert list(LiteralCache.from_dict(data).code_structures) == ["a.py", "added-while-reading"]

    class Shrinks:
        def __index__(self):
            structures.clear()
            return 1

    structures = {"a": {"path": "a.py", "functions": [{"lineno": Shrinks()}]}, "b": {"path": "b.py"}}
    back = LiteralCache.from_dict({"code_structures": structures})
    assert sorted(back.code_structures) == ["a.py", "b.py"]  # read from a snapshot of the values


@pytest.mark.parametrize("key", ["entities", "invariants", "test_history", "code_structures", "decisions"])
def test_from_dict_deep_nesting_is_refused_without_recursion(key):
    deep = []
    for _ in range(100_000):
        deep = [deep]
    with pytest.raises(TypeError):
        LiteralCache.from_dict({key: deep})


def test_from_dict_never_allocates_from_the_numbers_it_reads():
    back = LiteralCache.from_dict({"capacity": 2**64 - 1, "context_budget": 2**64 - 1,
                                   "entities": [{"key": "a", "kind": "date", "value": "v"}]})
    assert back.capacity == 2**64 - 1 and len(back) == 1
    assert back.build_handoff_context(0) == ""
    assert math.isnan(LiteralCache.from_dict({"w_importance": float("nan")}).retention_score(
        CodeEntity("x", "date", "v")))


# ---- finalizers that use the cache during its own calls ----------------------------------


def test_finalizers_that_use_the_cache_during_every_call_neither_hang_nor_lose_work(subprocess_python):
    # Collections run while a call builds its Python objects or converts its arguments;
    # each finalizer records a decision in the same cache. None may meet the cache
    # locked, and every decision must be there at the end.
    done = subprocess_python(
        """
        import gc, sys
        from ombrix._core import CodeEntity, LiteralCache, OmbrixConfig, OmbrixState

        cache = LiteralCache(capacity=10_000)
        errors, ran = [], [0]
        sys.unraisablehook = lambda u: errors.append(repr(u.exc_value))

        class Finalizer:
            def __init__(self):
                self.cycle = self
            def __del__(self):
                ran[0] += 1
                cache.record_decision(f"from a finalizer {ran[0]}", -1)
                cache.query("finalizer")
                cache.to_dict()

        class Groups(dict):
            pass

        structures = [{"path": f"p{i}.py", "classes": [{"name": "C"}], "functions": [{"name": "f"}]}
                      for i in range(3)]
        calls = [
            lambda i: cache.store(CodeEntity(f"e{i}", "variable", "some value", timestamp=float(i))),
            lambda i: cache.record_test_results(i, ["a", "b"], [("c", "boom"), ("d", "bang")], Groups(c="g")),
            lambda i: cache.record_error_pattern(f"E{i % 4}", "example", "fix", i),
            lambda i: cache.record_decision(f"outer {i}", i),
            lambda i: cache.add_invariant(f"never {i}"),
            lambda i: cache.remove_invariant(f"never {i - 1}"),
            lambda i: cache.update_code_structures(structures),
            lambda i: cache.query("some value finalizer"),
            lambda i: cache.query_by_kind("decision"),
            lambda i: LiteralCache.to_context_block(cache.all_entities[:5]),
            lambda i: cache.build_handoff_context(i),
            lambda i: cache.to_dict(),
            lambda i: LiteralCache.from_dict(cache.to_dict()),
            lambda i: [cache.test_history, cache.latest_test_summary, cache.error_patterns, cache.decisions,
                       cache.invariants, cache.code_structures, cache._entities, cache.all_entities, len(cache),
                       repr(cache)],
        ]
        gc.collect()
        gc.set_threshold(1, 1, 1)
        for i in range(40):
            for call in calls:
                Finalizer()
                call(i)
        gc.set_threshold(700, 10, 10)
        gc.collect()
        texts = [d["text"] for d in cache.decisions]
        assert not errors, errors[:3]
        assert ran[0] > 0
        assert sum(t.startswith("from a finalizer") for t in texts) == ran[0], (len(texts), ran[0])
        assert sum(t.startswith("outer") for t in texts) == 40
        assert len(cache.test_history) == 40
        print("ok", ran[0])
        """,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("ok")
