"""The literal cache's texts: queries by words and by kind, the context block and the
hand-off context."""
import math
import re

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from ombrix._core import CodeEntity, LiteralCache

NAN = float("nan")


def entity(key, value="v", kind="variable", importance=1.0, access_count=0, context="", timestamp=1.0):
    return CodeEntity(key, kind, value, context, timestamp, access_count, importance)


def cache_of(*entities, **settings):
    cache = LiteralCache(**settings)
    for e in entities:
        cache.store(e)
    return cache


def counts(cache):
    return {e.key: e.access_count for e in cache.all_entities}


# ---- query: words -------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, found",
    [
        ("config", True),
        ("PATH", True),
        ("etc", True),
        ("app.yaml", True),  # the tokens app and yaml
        ("Yaml", True),
        ("  where is the Config?  ", False),  # "config?" keeps its question mark
        ("the [config]", True),
        ("app-yaml", False),  # the hyphen does not separate
        ("conf", False),  # whole tokens only
        ("from context", False),  # the context takes no part
        ("variable", False),  # nor does the kind
    ],
)
def test_query_matches_whole_lower_cased_tokens_of_key_and_value(text, found):
    cache = cache_of(entity("config_path", "/etc/app.yaml", context="from context"))
    assert [e.key for e in cache.query(text)] == (["config_path"] if found else [])


@pytest.mark.parametrize("text", ["", "   ", " . , ", "\t\n\u3000\u2028", "_/\\()[]{}:;"])
def test_query_without_tokens_finds_nothing_and_counts_nothing(text):
    cache = cache_of(entity("a", "."), entity("b", " "))
    assert cache.query(text) == []
    assert counts(cache) == {"a": 0, "b": 0}


# Each case: the query text, then the values that it finds (out of VALUES).
VALUES = ["ας", "ασ", "σ", "β", "i\u0307", "i", "école", "a\x1cb", "a", "b", "foo-bar", "x", "y"]


@pytest.mark.parametrize(
    "text, found",
    [
        ("ΑΣ", ["ας"]),  # a capital sigma after a letter, at the end of a word: final sigma
        ("ΑΣ Β", ["ας", "β"]),  # white space ends the word
        ("ΑΣ.Β", ["ασ", "β"]),  # the full stop is case-ignorable: the sigma is not final
        ("Σ", ["σ"]),  # no cased letter before it
        ("\u0130", ["i\u0307"]),  # İ lower-cases to i and a combining dot
        ("ÉCOLE", ["école"]),
        ("A\x1cB", ["a\x1cb"]),  # U+001C is not White_Space: one token
        ("X\u00a0Y", ["x", "y"]),  # U+00A0 is White_Space
        ("x\u0085y\u2029a\u205fb", ["a", "b", "x", "y"]),
        ("FOO-BAR", ["foo-bar"]),
    ],
)
def test_tokenizer_cases(text, found):
    cache = cache_of(*[entity(f"\x00{i}", v) for i, v in enumerate(VALUES)])
    assert sorted(e.value for e in cache.query(text, 100)) == sorted(found)


# A model of the tokenizer: Python's own full lower-casing (final sigma included), then
# the White_Space characters and the thirteen marks.
WHITE_SPACE = ("\t\n\x0b\x0c\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B)))
               + "\u2028\u2029\u202f\u205f\u3000")
SPLIT = re.compile("[" + re.escape(WHITE_SPACE + ".,:;()[]{}_/\\") + "]")
ALPHABET = "aAbBxXΣσςΑΒΟοİiÉé\u0301\u0307" + ".,:;()[]{}_/\\" + WHITE_SPACE + "-'\"=<>\x1c\x1f\u200b"


def model_tokens(text):
    return {t for t in SPLIT.split(text.lower()) if t}


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(text=st.text(alphabet=ALPHABET, max_size=24), decoys=st.lists(st.text(alphabet="aAbΣσςΒi\u0307", min_size=1,
                                                                           max_size=3), max_size=6))
def test_tokenizer_agrees_with_python_lower_and_the_separator_list(text, decoys):
    expected = model_tokens(text)
    candidates = sorted(expected | {d.lower() for d in decoys if not SPLIT.search(d.lower())})
    # One entity per candidate token, whose own tokens are that token alone.
    cache = cache_of(*[entity(f"\x00{i}", c) for i, c in enumerate(candidates)])
    assert {e.value for e in cache.query(text, 1000)} == {c for c in candidates if c in expected}


def test_query_counts_every_match_before_the_cut():
    cache = cache_of(entity("a", "x", importance=0.1), entity("b", "x y", importance=0.9), entity("c", "z"))
    got = cache.query("x", max_results=1)
    assert [(e.key, e.access_count) for e in got] == [("b", 1)]
    assert counts(cache) == {"a": 1, "b": 1, "c": 0}
    assert cache.query("X", max_results=0) == []
    assert counts(cache) == {"a": 2, "b": 2, "c": 0}
    # The objects handed out earlier keep what they were given.
    assert got[0].access_count == 1


def test_query_access_count_wraps_at_the_top():
    cache = cache_of(entity("a", "x", access_count=2**64 - 1))
    assert cache.query("x")[0].access_count == 0


def test_query_results_are_copies():
    cache = cache_of(entity("a", "x"))
    cache.query("x")[0].value = "changed"
    assert cache.all_entities[0].value == "x"


@pytest.mark.parametrize(
    "stored, order",
    [
        # importance first: 0.9 with no access before 0.5 with nine
        ([("a", 0.5, 9), ("b", 0.9, 0)], ["b", "a"]),
        # equal importance: more accesses first
        ([("a", 0.5, 1), ("b", 0.5, 3)], ["b", "a"]),
        # all equal: map order
        ([("a", 0.5, 1), ("b", 0.5, 1), ("c", 0.5, 1)], ["a", "b", "c"]),
        # NaN importance ranks after every number, by access count among NaNs
        ([("n1", NAN, 0), ("a", 0.1, 0), ("n2", NAN, 5), ("b", -7.0, 0), ("n3", NAN, 5)],
         ["a", "b", "n2", "n3", "n1"]),
        ([("n1", NAN, 3), ("n2", NAN, 1), ("n3", NAN, 2)], ["n1", "n3", "n2"]),
        ([("i", math.inf, 0), ("n", NAN, 9), ("m", -math.inf, 0)], ["i", "m", "n"]),
    ],
)
def test_ranking(stored, order):
    cache = cache_of(*[entity(k, "x", "function", importance, access) for k, importance, access in stored])
    # The query raises every count by one, which keeps their order.
    assert [e.key for e in cache.query("x", 100)] == order
    assert [e.key for e in cache.query_by_kind("function", 100)] == order


def test_ranking_many_nan_importances_returns_every_entity():
    stored = [entity(f"e{i}", "x", "class", NAN if i % 3 else float(i % 7), i % 5) for i in range(300)]
    cache = cache_of(*stored, capacity=1000)
    for ranked in (cache.query_by_kind("class", 1000), cache.query("x", 1000)):
        assert sorted(e.key for e in ranked) == sorted(e.key for e in stored)
        nan = [math.isnan(e.importance) for e in ranked]
        assert nan == sorted(nan)  # every number before every NaN
        numbers = [e.importance for e in ranked if not math.isnan(e.importance)]
        assert numbers == sorted(numbers, reverse=True)


# ---- query by kind ---------------------------------------------------------------------


def test_query_by_kind_lists_one_kind_and_counts_nothing():
    cache = cache_of(*[entity(f"f{i}", kind="function", importance=i / 100) for i in range(25)],
                     entity("c", kind="class"), capacity=100)
    got = cache.query_by_kind("function")
    assert [e.key for e in got] == [f"f{i}" for i in range(24, 4, -1)]  # 20 by default, ranked
    assert [e.key for e in cache.query_by_kind("class", 5)] == ["c"]
    assert cache.query_by_kind("path") == []
    assert cache.query_by_kind("function", 0) == []
    assert set(counts(cache).values()) == {0}


# ---- argument errors -------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda c: c.query(3), TypeError, "argument 'text': expected str, got int"),
        (lambda c: c.query(None), TypeError, "argument 'text': expected str, got NoneType"),
        (lambda c: c.query("x", "3"), TypeError, None),
        (lambda c: c.query("x", max_results=None), TypeError, None),
        (lambda c: c.query("x", -1), OverflowError, None),
        (lambda c: c.query("x", 2**64), OverflowError, None),
        (lambda c: c.query(), TypeError, "query() missing 1 required positional argument: 'text'"),
        (lambda c: c.query_by_kind(b"class"), TypeError, "argument 'kind': expected str, got bytes"),
        (lambda c: c.query_by_kind("Function"), ValueError, 'unknown EntityKind: "Function"'),
        (lambda c: c.query_by_kind("bad", -1), OverflowError, None),  # converted before the kind is parsed
        (lambda c: c.query_by_kind("class", 1.0), TypeError, None),
    ],
)
def test_query_argument_errors_change_nothing(call, error, message):
    cache = cache_of(entity("x", "x"))
    with pytest.raises(error) as info:
        call(cache)
    if message is not None:
        assert str(info.value) == message
    if error is TypeError and message is None:
        assert str(info.value).startswith("argument 'max_results': ")
    if error is OverflowError:
        assert "argument" not in str(info.value)
    assert counts(cache) == {"x": 0}


# ---- context block -------------------------------------------------------------------


@pytest.mark.parametrize(
    "entities, block",
    [
        ([], ""),
        ([entity("parse", "def parse(x)", "function")], "[Code Entities]\n  function parse = def parse(x)"),
        ([entity("parse", "def parse(x)", "function", context="utils.py")],
         "[Code Entities]\n  function parse = def parse(x)  # utils.py"),
        # given order, texts unchanged (a line feed inside a value breaks the line there)
        ((entity("b", "two\nlines", "path"), entity("a", "é \"q\"", "other", context="c")),
         "[Code Entities]\n  path b = two\nlines\n  other a = é \"q\"  # c"),
    ],
)
def test_context_block(entities, block):
    assert LiteralCache.to_context_block(entities) == block
    assert LiteralCache().to_context_block(list(entities)) == block


@pytest.mark.parametrize(
    "entities, message",
    [
        ("ab", "argument 'entities': expected a sequence of CodeEntity, got str"),
        (None, "argument 'entities': expected a sequence of CodeEntity, got NoneType"),
        ({"a": 1}, "argument 'entities': expected a sequence of CodeEntity, got dict"),
        ([entity("a"), "b"], "argument 'entities': expected CodeEntity, got str"),
        ([LiteralCache()], "argument 'entities': expected CodeEntity, got LiteralCache"),
    ],
)
def test_context_block_refusals(entities, message):
    with pytest.raises(TypeError) as info:
        LiteralCache.to_context_block(entities)
    assert str(info.value) == message


# ---- hand-off context ----------------------------------------------------------------

HEADER = "### INVARIANTS \u2014 Do NOT break these:"
EXAMPLE = [
    HEADER,
    "- never Y",
    "",
    "### Test Status (CP1: 67%, 2/3)",
    "**REGRESSIONS (top 1 of 1):**",
    "- c",
    "**Failing tests (top 1 of 1):**",
    "- `c`: boom",
    "",
    "### Design Decisions",
    "- [CP1] use X",
]


def example_cache(**settings):
    cache = LiteralCache(**settings)
    cache.add_invariant("never Y")
    cache.record_test_results(1, ["a", "b"], [("c", "boom")])
    cache.record_decision("use X", 1)
    return cache


def test_handoff_example():
    assert example_cache().build_handoff_context(2) == "\n".join(EXAMPLE)


@pytest.mark.parametrize(
    "budget, lines",
    [
        (0, 2),
        (47, 2),  # 38 + 9 bytes already reach the budget
        (48, 4),  # the test-status header (79 bytes) and nothing after it
        (79, 4),
        (80, 6),  # the regressions block goes in whole (ending at 111 bytes)
        (100, 6),
        (111, 6),
        (112, 8),
    ],
)
def test_handoff_budget_gates(budget, lines):
    assert example_cache(context_budget=budget).build_handoff_context(0) == "\n".join(EXAMPLE[:lines])


def test_handoff_of_empty_and_single_section_caches():
    assert LiteralCache().build_handoff_context(1) == ""
    cache = LiteralCache(context_budget=0)
    cache.add_invariant("never Y")
    assert cache.build_handoff_context(1) == HEADER + "\n- never Y"
    only_tests = LiteralCache()
    only_tests.record_test_results(3, [], [])
    assert only_tests.build_handoff_context(1) == "\n### Test Status (CP3: 0%, 0/0)"


def test_handoff_changes_nothing_and_ignores_next_checkpoint():
    cache = example_cache()
    before = cache.to_dict()
    text = cache.build_handoff_context(5)
    assert cache.build_handoff_context(500) == text
    assert cache.build_handoff_context(next_checkpoint=-(2**63)) == text
    assert cache.to_dict() == before


@pytest.mark.parametrize(
    "arg, error",
    [("5", TypeError), (None, TypeError), (5.0, TypeError), (2**63, OverflowError), (-(2**63) - 1, OverflowError)],
)
def test_handoff_argument_errors(arg, error):
    with pytest.raises(error) as info:
        example_cache().build_handoff_context(arg)
    if error is TypeError:
        assert str(info.value).startswith("argument 'next_checkpoint': ")
    else:
        assert "argument" not in str(info.value)
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'next_checkpoint'"):
        LiteralCache().build_handoff_context()


def test_handoff_trend_and_rounding():
    cache = LiteralCache()
    cache.record_test_results(1, ["a"], [("b", "m")])
    cache.record_test_results(2, ["a"], [(f"t{i}", "m") for i in range(7)])
    lines = cache.build_handoff_context(0).split("\n")
    assert lines[:3] == ["", "### Test Status (CP2: 12%, 1/8)", "**Trend:** CP1:50% \u2192 CP2:12%"]


def loaded(summaries, **extra):
    return LiteralCache.from_dict({"test_history": summaries, **extra})


@pytest.mark.parametrize(
    "rate, shown",
    [
        (0.125, "12"),  # halves go to the even neighbour
        (0.375, "38"),
        (2 / 3, "67"),
        (1.0, "100"),
        (0.005, "0"),  # 0.5 exactly: to even
        (0.015, "2"),  # 1.5 exactly: to even
        (-0.5, "-50"),
        (12.345, "1234"),  # 1234.5 in binary is just below: rounds down
        (1e300, "%.0f" % 1e302),  # every digit of the double, as printf writes it
        (NAN, "nan"),
        (math.inf, "inf"),
        (-math.inf, "-inf"),
    ],
)
def test_handoff_percentages_round_as_printf(rate, shown):
    cache = loaded([{"checkpoint": -3, "pass_rate": rate, "passed": 1, "total": 2}, {"checkpoint": 4}])
    lines = cache.build_handoff_context(0).split("\n")
    assert lines[1] == "### Test Status (CP4: 0%, 0/0)"
    assert lines[2] == f"**Trend:** CP-3:{shown}% \u2192 CP4:0%"


def test_handoff_regressions_top_five_by_score():
    # Seven regressions; the failing tests' entities (all stamped alike, so they score
    # 0.9 x 0.4 + 0.35 = 0.71) exist for the last five only, the first two score 0.5.
    names = [f"r{i}" for i in range(7)]
    entities = [{"key": f"test_fail:1:{n}", "kind": "test_result", "value": "", "timestamp": 5.0, "importance": 0.9}
                for n in names[2:]]
    cache = loaded([{"checkpoint": 1, "regressions": names, "failed_tests": [{"name": n} for n in names]}],
                   entities=entities)
    lines = cache.build_handoff_context(0).split("\n")
    start = lines.index("**REGRESSIONS (top 5 of 7):**")
    assert lines[start + 1:start + 6] == [f"- r{i}" for i in range(2, 7)]
    assert lines[start + 6] == "**Failing tests (top 5 of 7):**"
    assert lines[start + 7:] == [f"- `r{i}`: no message" for i in range(2, 7)]
    # A recorded run files only the first five failures.
    cache = LiteralCache()
    cache.record_test_results(1, [], [(n, "m") for n in names])
    assert "**REGRESSIONS (top 5 of 7):**" in cache.build_handoff_context(0).split("\n")


def test_handoff_scores_missing_entities_as_one_half():
    # Scores from the entities' own numbers: r_hi scores above 0.5, r_lo below it.
    summary = {"checkpoint": 9, "regressions": ["r_lo", "r_none", "r_hi", "r_nan"],
               "failed_tests": [{"name": n, "error_message": n} for n in ["r_lo", "r_none", "r_hi", "r_nan"]]}
    entities = [
        {"key": "test_fail:9:r_lo", "kind": "test_result", "value": "", "timestamp": 0.0, "importance": 0.0},
        {"key": "test_fail:9:r_hi", "kind": "test_result", "value": "", "timestamp": 10.0, "importance": 1.0},
        {"key": "test_fail:9:r_nan", "kind": "test_result", "value": "", "timestamp": NAN, "importance": 1.0},
    ]
    cache = loaded([summary], entities=entities)
    lines = cache.build_handoff_context(0).split("\n")
    start = lines.index("**REGRESSIONS (top 4 of 4):**")
    # 0.75, then 0.5, then 0.0, and the NaN score last
    assert lines[start + 1:start + 5] == ["- r_hi", "- r_none", "- r_lo", "- r_nan"]
    start = lines.index("**Failing tests (top 4 of 4):**")
    assert lines[start + 1:start + 5] == ["- `r_hi`: r_hi", "- `r_none`: r_none", "- `r_lo`: r_lo", "- `r_nan`: r_nan"]


def test_handoff_nan_scores_rank_last():
    names = [f"t{i}" for i in range(40)]
    entities = [{"key": f"test_fail:1:{n}", "kind": "test_result", "value": "", "timestamp": NAN if i % 2 else i,
                 "importance": NAN} for i, n in enumerate(names)]
    cache = loaded([{"checkpoint": 1, "regressions": names}], entities=entities)
    lines = cache.build_handoff_context(0).split("\n")
    start = lines.index("**REGRESSIONS (top 5 of 40):**")
    # Numbers first (highest recency first), NaN scores after every number.
    assert lines[start + 1:start + 6] == [f"- t{i}" for i in (38, 36, 34, 32, 30)]


def test_handoff_failing_test_messages():
    long = "é" * 150
    cache = loaded([{"checkpoint": 2, "failed_tests": [{"name": "a"}, {"name": "b", "error_message": long}]}])
    lines = cache.build_handoff_context(0).split("\n")
    start = lines.index("**Failing tests (top 2 of 2):**")
    assert lines[start + 1:] == ["- `a`: no message", "- `b`: " + "é" * 100]


def test_handoff_new_passes_first_three():
    cache = LiteralCache()
    cache.record_test_results(1, [], [(n, "m") for n in "abcd"])
    cache.record_test_results(2, ["d", "c", "b", "a"], [])
    assert cache.build_handoff_context(0).split("\n")[-4:] == ["**Newly passing:**", "- d", "- c", "- b"]


def test_handoff_error_patterns():
    cache = LiteralCache()
    cache.record_error_pattern("E0", "x", "")
    assert cache.build_handoff_context(0) == ""  # no fix anywhere: not even the header
    for name, times in [("E1", 1), ("E2", 3), ("E3", 2), ("E4", 2)]:
        for _ in range(times):
            cache.record_error_pattern(name, "x", f"fix {name}")
    for _ in range(5):
        cache.record_error_pattern("E0", "x", "")  # most frequent, but without a fix
    assert cache.build_handoff_context(0).split("\n") == [
        "", "### Known Error Patterns", "- `E2` (x3): fix E2", "- `E3` (x2): fix E3", "- `E4` (x2): fix E4"]


def structure(path, classes=(), functions=(), methods=()):
    return {"path": path, "classes": [{"name": c} for c in classes],
            "functions": [{"name": f} for f in functions] + [{"name": m, "is_method": True} for m in methods]}


def test_handoff_architecture_lines():
    cache = LiteralCache()
    cache.update_code_structures([
        structure("z.py", classes=["Only"]),
        structure("b.py", functions=["f", "g"]),  # two functions and no class: no line
        structure("c.py", methods=["m1", "m2", "m3"]),  # path alone
        structure("a.py", classes=["A", "B"], functions=["f", "g"], methods=["m"]),
        structure("d.py", functions=[f"f{i}" for i in range(10)]),
    ])
    assert cache.build_handoff_context(0).split("\n") == [
        "", "### Architecture",
        "- a.py | classes: A, B | functions: f, g",
        "- c.py",
        "- d.py | functions: f0, f1, f2, f3, f4, f5, f6, f7",
        "- z.py | classes: Only",
    ]


def test_handoff_headers_alone():
    cache = LiteralCache()
    cache.update_code_structures([structure("b.py", functions=["f"])])
    assert cache.build_handoff_context(0) == "\n### Architecture"
    # The architecture header (17 bytes) reaches the budget: no line, no decisions.
    cache = LiteralCache(context_budget=17)
    cache.update_code_structures([structure("a.py", classes=["A"])])
    cache.record_decision("d")
    assert cache.build_handoff_context(0) == "\n### Architecture"
    cache = LiteralCache(context_budget=21)
    cache.record_decision("d")
    assert cache.build_handoff_context(0) == "\n### Design Decisions"


def test_handoff_gates_each_architecture_and_decision_line():
    cache = LiteralCache(context_budget=30)
    cache.update_code_structures([structure(p, classes=["A"]) for p in ["p1.py", "p2.py", "p3.py"]])
    # "- p1.py | classes: A" takes used from 17 to 37: the next file is gated out.
    assert cache.build_handoff_context(0).split("\n") == ["", "### Architecture", "- p1.py | classes: A"]
    cache = LiteralCache(context_budget=21 + 10 + 1)
    for i in range(4):
        cache.record_decision(f"d{i}", i)
    assert cache.build_handoff_context(0).split("\n") == ["", "### Design Decisions", "- [CP0] d0", "- [CP1] d1"]


def test_handoff_last_five_decisions():
    cache = LiteralCache()
    for i in range(7):
        cache.record_decision(f"d{i}", -i)
    assert cache.build_handoff_context(0).split("\n")[2:] == [f"- [CP-{i}] d{i}" for i in range(2, 7)]
