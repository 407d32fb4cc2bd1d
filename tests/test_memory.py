import math

import numpy as np
import pytest

from ombrix._core import MemoryUnit, MultiResolutionMemory, OmbrixConfig, OmbrixState

NAN = float("nan")
U64_MAX = 2**64 - 1
DIM = 32


def axis(i, scale=1.0, dim=DIM):
    v = [0.0] * dim
    v[i] = scale
    return v


def mix(*parts, dim=DIM):
    """A vector with the given (axis, weight) components."""
    v = [0.0] * dim
    for i, w in parts:
        v[i] = w
    return v


def unit(vec, text="u", ts=0.0, importance=0.5, access=0):
    return MemoryUnit(vec, text, ts, importance, access)


def ids(units):
    return [id(u) for u in units]


def clustered(memory, u):
    return any(any(m is u for m in members) for members in memory.semantic_clusters.values())


def fill_long(memory, units):
    """Files `units` (importance above 0.65) so that they end in the long tier, in
    order, through a memory whose medium tier holds one unit: each promotion moves
    the previous one down. A last unit on its own axis pushes the final one."""
    for u in units:
        memory.add(u)
    memory.add(unit(axis(DIM - 1), "pusher", importance=1.0))


# ---- class surface ---------------------------------------------------------------


def test_class_shape_and_defaults():
    assert MultiResolutionMemory.__text_signature__ == (
        "(short_term_size=..., medium_term_size=..., long_term_size=..., compression_ratio=..., "
        "use_selective_forgetting=True, consolidation_threshold=0.5, kmeans_max_iter=20)"
    )
    assert MultiResolutionMemory.get_relevant_memories.__text_signature__ == (
        "($self, query_embedding, top_k=10, *, meta_filter=None)"
    )
    assert MultiResolutionMemory.add.__text_signature__ == "($self, memory_unit)"
    assert MultiResolutionMemory.consolidate_long_term.__text_signature__ == "($self)"
    with pytest.raises(TypeError):
        type("Sub", (MultiResolutionMemory,), {})

    m = MultiResolutionMemory()
    assert (m.short_term_size, m.medium_term_size, m.long_term_size) == (15, 50, 200)
    assert (m.short_term, m.medium_term, m.long_term, m.semantic_clusters) == ([], [], [], {})
    assert repr(m) == "MultiResolutionMemory(short=0, medium=0, long=0, clusters=0)"
    for name in ("short_term", "long_term_size", "semantic_clusters"):
        with pytest.raises(AttributeError):
            setattr(m, name, [])


def test_constructor_takes_positions_and_keywords():
    m = MultiResolutionMemory(3, 4, 5, 0.9, np.bool_(False), -1.0, 0)
    assert (m.short_term_size, m.medium_term_size, m.long_term_size) == (3, 4, 5)
    m = MultiResolutionMemory(long_term_size=U64_MAX, kmeans_max_iter=U64_MAX)
    assert m.long_term_size == U64_MAX


@pytest.mark.parametrize(
    "kwargs, error, prefix",
    [
        ({"short_term_size": -1}, OverflowError, None),
        ({"long_term_size": 2**64}, OverflowError, None),
        ({"medium_term_size": "3"}, TypeError, "argument 'medium_term_size': "),
        ({"kmeans_max_iter": None}, TypeError, "argument 'kmeans_max_iter': "),
        ({"compression_ratio": "x"}, TypeError, "argument 'compression_ratio': "),
        ({"use_selective_forgetting": 1}, TypeError, "argument 'use_selective_forgetting': "),
        # The sizes and the iteration cap are converted before the floats and the flag.
        ({"compression_ratio": "x", "kmeans_max_iter": "y"}, TypeError, "argument 'kmeans_max_iter': "),
        ({"use_selective_forgetting": 1, "consolidation_threshold": "z"}, TypeError,
         "argument 'consolidation_threshold': "),
    ],
)
def test_constructor_refuses_bad_arguments(kwargs, error, prefix):
    with pytest.raises(error) as info:
        MultiResolutionMemory(**kwargs)
    if prefix:
        assert str(info.value).startswith(prefix)


@pytest.mark.parametrize("value", [5, None, [1.0]])
def test_add_takes_only_memory_units(value):
    m = MultiResolutionMemory()
    with pytest.raises(TypeError, match="^argument 'memory_unit': "):
        m.add(value)
    assert repr(m) == "MultiResolutionMemory(short=0, medium=0, long=0, clusters=0)"


# ---- tiers, forgetting, promotion ------------------------------------------------


@pytest.mark.parametrize("selective", [True, False])
@pytest.mark.parametrize("victim_promoted", [False, True])
def test_full_short_tier_forgets_one_unit(selective, victim_promoted):
    m = MultiResolutionMemory(use_selective_forgetting=selective)
    units = [unit(axis(i), f"u{i}", ts=1.0, importance=0.1 if i == 3 else 0.5) for i in range(16)]
    victim = units[3] if selective else units[0]
    if victim_promoted:
        victim.access_count = 4  # promotes, and its retention still stays lowest
    for u in units[:15]:
        m.add(u)
    assert ids(m.short_term) == ids(units[:15])

    m.add(units[15])
    assert ids(m.short_term) == ids([u for u in units if u is not victim])
    # A victim that still sits in another tier keeps its cluster; otherwise it leaves.
    assert clustered(m, victim) is victim_promoted
    assert any(u is victim for u in m.medium_term) is victim_promoted
    assert len(m.semantic_clusters) == (16 if victim_promoted else 15)


@pytest.mark.parametrize(
    "importance, access, promoted",
    [
        (0.65, 3, False),
        (math.nextafter(0.65, 1.0), 0, True),
        (0.0, 4, True),
        (NAN, 0, False),
    ],
)
def test_promotion_thresholds(importance, access, promoted):
    m = MultiResolutionMemory()
    u = unit(axis(0), importance=importance, access=access)
    m.add(u)
    assert m.short_term[0] is u
    assert ids(m.medium_term) == (ids([u]) if promoted else [])


def test_medium_tier_overflow_moves_its_victim_down():
    m = MultiResolutionMemory()
    units = [unit(axis(i % DIM), f"p{i}", ts=float(i), importance=1.0) for i in range(51)]
    for u in units[:50]:
        m.add(u)
    assert m.long_term == []
    m.add(units[50])
    # The oldest promoted unit has the lowest retention; it stays in nothing but the
    # long tier, since the short tier let it go long ago.
    assert ids(m.long_term) == ids(units[:1])
    assert ids(m.medium_term) == ids(units[1:])
    assert repr(m) == f"MultiResolutionMemory(short=15, medium=50, long=1, clusters={len(m.semantic_clusters)})"


def test_the_same_object_may_be_filed_twice():
    m = MultiResolutionMemory()
    u = unit(axis(0), importance=1.0)
    m.add(u)
    m.add(u)
    assert ids(m.short_term) == ids([u, u]) and ids(m.medium_term) == ids([u, u])
    assert ids(m.semantic_clusters[0]) == ids([u, u])


@pytest.mark.parametrize("sizes", [{}, {"short_term_size": 1, "medium_term_size": 1}], ids=["short", "long"])
def test_another_unit_under_a_held_id_is_refused(sizes):
    m = MultiResolutionMemory(**sizes)
    held = unit(axis(0), importance=1.0)
    fill_long(m, [held])
    assert any(u is held for u in m.short_term) == (sizes == {})  # else the long tier alone holds it

    def contents():
        return [u.id for u in m.short_term + m.medium_term + m.long_term], {
            k: [u.id for u in v] for k, v in m.semantic_clusters.items()}

    before = contents()
    for second in (MemoryUnit.from_dict(dict(held.to_dict(), embedding=axis(1))), m._compress_memory(held, 0.5)):
        with pytest.raises(ValueError) as info:
            m.add(second)
        assert str(info.value) == f'id "{held.id}" is already held by another memory unit'
        assert contents() == before
    m.add(held)
    assert ids(m.short_term)[-1] == id(held)


def test_zero_capacities_keep_the_newest_unit():
    m = MultiResolutionMemory(0, 0, 0)
    units = [unit(axis(i), f"z{i}", importance=1.0) for i in range(5)]
    for u in units:
        m.add(u)
    assert ids(m.short_term) == ids(units[4:])
    assert ids(m.medium_term) == ids(units[4:])
    assert ids(m.long_term) == ids(units[3:4])
    assert m.semantic_clusters == {}  # the cluster limit is 0


# ---- online clustering -----------------------------------------------------------


def test_first_unit_opens_cluster_zero():
    m = MultiResolutionMemory()
    u = unit([3.0, 4.0])
    m.add(u)
    assert list(m.semantic_clusters) == [0] and m.semantic_clusters[0][0] is u


@pytest.mark.parametrize(
    "second",
    [axis(1), axis(0, -1.0), [0.0] * DIM, mix((0, 1.0), (1, NAN)), []],
    ids=["orthogonal", "opposite", "zero", "nan", "empty"],
)
def test_units_without_positive_similarity_open_new_clusters(second):
    m = MultiResolutionMemory()
    a, b = unit(axis(0), "a"), unit(second, "b")
    m.add(a)
    m.add(b)
    assert {k: ids(v) for k, v in m.semantic_clusters.items()} == {0: ids([a]), 1: ids([b])}


def test_similar_unit_joins_and_ties_go_to_the_smaller_id():
    m = MultiResolutionMemory()
    a, b = unit(axis(0), "a"), unit(axis(1), "b")
    between = unit(mix((0, 1.0), (1, 1.0)), "between")  # cosine 0.7071 to both
    for u in (a, b, between):
        m.add(u)
    assert {k: ids(v) for k, v in m.semantic_clusters.items()} == {0: ids([a, between]), 1: ids([b])}


@pytest.mark.parametrize(
    "history_sim, history_len, final_sim, joins",
    [
        (0.5, 3, 0.6, False),  # four values: the stored 0.7 decides
        (0.5, 4, 0.6, True),  # five values: the 0.75 quantile, 0.5
        (0.95, 4, 0.92, True),  # the quantile 0.95 is capped at 0.9
        (0.2, 4, 0.25, False),  # the quantile 0.2 is raised to 0.3
    ],
)
def test_join_threshold_adapts_to_recent_similarities(history_sim, history_len, final_sim, joins):
    # One base cluster per axis 0..n; each later unit leans toward one base (its
    # similarity to it) and otherwise points along an axis of its own, so the base
    # is its only similar cluster.
    m = MultiResolutionMemory()
    n = history_len
    bases = [unit(axis(i), f"base{i}") for i in range(n + 1)]
    for b in bases:
        m.add(b)  # orthogonal: no best cluster, no history
    for j, s in enumerate([history_sim] * n + [final_sim]):
        u = unit(mix((j, s), (10 + j, math.sqrt(1.0 - s * s))), f"lean{j}")
        m.add(u)
    assert (m.semantic_clusters[n][-1] is u) is joins


@pytest.mark.parametrize("first_twice, remaining", [(False, [1]), (True, [0])])
def test_cluster_count_is_capped_by_the_total_capacity(first_twice, remaining):
    # Capacities 1, 0 and 0 allow one cluster, while the three tiers still hold a
    # unit each. With equal member counts the smaller id goes; a new cluster that
    # has fewer members than every other goes itself.
    m = MultiResolutionMemory(1, 0, 0)
    first = unit(axis(0), "first", importance=1.0)
    second = unit(axis(1), "second", importance=1.0)
    m.add(first)
    if first_twice:
        m.add(first)
    m.add(second)
    assert sorted(m.semantic_clusters) == remaining
    assert m.long_term[0] is first  # a dropped cluster's units stay in their tiers


def test_cluster_limit_saturates_instead_of_wrapping():
    # 2^64 - 1 + 2 + 0 would wrap to 1.
    m = MultiResolutionMemory(U64_MAX, 2, 0)
    for i in range(3):
        m.add(unit(axis(i)))
    assert sorted(m.semantic_clusters) == [0, 1, 2]


# ---- retrieval -------------------------------------------------------------------


def test_retrieval_returns_the_stored_objects_by_score_and_counts_access():
    m = MultiResolutionMemory()
    far = unit(mix((0, 0.2), (1, 1.0)), "far")
    near = unit(mix((0, 1.0), (1, 0.1)), "near")
    mid = unit(mix((0, 1.0), (1, 1.0)), "mid")
    other = unit(axis(2), "other")
    for u in (far, near, mid, other):
        m.add(u)
    got = m.get_relevant_memories(np.array(axis(0)), 2)
    assert ids(got) == ids([near, mid])
    assert [u.access_count for u in (far, near, mid, other)] == [0, 1, 1, 0]
    got = m.get_relevant_memories(axis(0))  # top_k 10: everything, zero scores last
    assert ids(got) == ids([near, mid, far, other])
    assert [u.access_count for u in (far, near, mid, other)] == [1, 2, 2, 1]
    assert m.get_relevant_memories(axis(0), top_k=0) == []


def test_retrieval_copes_with_any_query():
    m = MultiResolutionMemory()
    assert m.get_relevant_memories(axis(0)) == []
    a, b = unit([1.0, 0.0], "a"), unit([0.0, 1.0, 5.0], "b")
    m.add(a)
    m.add(b)
    assert ids(m.get_relevant_memories([0.0, 0.0])) == ids([a, b])  # all scores 0: stable
    assert ids(m.get_relevant_memories([0.0, 1.0, 5.0, 7.0])) == ids([b, a])
    assert ids(m.get_relevant_memories([NAN, 1.0])) == ids([a, b])
    assert ids(m.get_relevant_memories([])) == ids([a, b])


def test_tier_weights_rank_equal_similarities():
    # a ends in the long tier only, b in the medium tier only, c and d in the short
    # tier; a, b and c point along the query, d at cosine 0.92.
    m = MultiResolutionMemory(2, 1, 100)
    a = unit(axis(0), "a", importance=1.0)
    b = unit(axis(0), "b", importance=1.0)
    c = unit(axis(0), "c", ts=10.0)
    d = unit(mix((0, 0.92), (1, math.sqrt(1 - 0.92**2))), "d", ts=10.0)
    for u in (a, b, c, d):
        m.add(u)
    assert (ids(m.long_term), ids(m.medium_term), ids(m.short_term)) == (ids([a]), ids([b]), ids([c, d]))
    # Weights 1.0, 0.95 and 0.9: c (1.0) > b (0.95) > d (0.92) > a (0.9).
    assert ids(m.get_relevant_memories(axis(0))) == ids([c, b, d, a])


@pytest.mark.parametrize("text", ["u", ""])
def test_unit_in_two_tiers_comes_back_once(text):
    m = MultiResolutionMemory()
    u = unit(axis(0), text, importance=1.0)
    m.add(u)
    assert ids(m.get_relevant_memories(axis(0))) == ids([u])
    assert u.access_count == 1


@pytest.mark.parametrize(
    "first, second, both",
    [
        ("x" * 80 + "1", "x" * 80 + "2", False),
        ("x" * 79 + "1", "x" * 79 + "2", True),
        ("é" * 80 + "a", "é" * 80 + "b", False),
        # The same first 80 bytes, but not the same first 80 characters.
        ("é" * 40 + "a" * 40, "é" * 40 + "b" * 40, True),
        # Units without text count by their ids.
        ("", "", True),
    ],
)
def test_texts_sharing_their_first_80_characters_count_once(first, second, both):
    m = MultiResolutionMemory()
    weaker = unit(mix((0, 1.0), (1, 1.0)), first)
    stronger = unit(axis(0), second)
    m.add(weaker)
    m.add(stronger)
    got = m.get_relevant_memories(axis(0))
    assert ids(got) == (ids([stronger, weaker]) if both else ids([stronger]))
    assert weaker.access_count == (1 if both else 0)


def test_units_without_text_are_told_apart_by_id():
    m = MultiResolutionMemory()
    blank = [unit(axis(0), "") for _ in range(3)]
    named = unit(axis(0), blank[0].id)  # a text equal to an id is still a text
    for u in blank + [named]:
        m.add(u)
    assert ids(m.get_relevant_memories(axis(0))) == ids(blank + [named])


def as_fed(state):
    return state


def reloaded_from_dict(state):
    return OmbrixState.from_dict(state.to_dict(include_memory_text=False))


def reloaded_from_bytes(state):
    return OmbrixState.from_bytes(state.to_bytes(include_memory_text=False))


@pytest.mark.parametrize(
    "text, reload, count",
    [
        ("", as_fed, 5),
        ("same text", as_fed, 1),
        ("same text", reloaded_from_dict, 5),
        ("same text", reloaded_from_bytes, 5),
    ],
)
def test_state_retrieves_every_memory_without_text(text, reload, count):
    state = OmbrixState(OmbrixConfig(dimension=DIM))
    for i in range(5):
        state.update(axis(i), text)
    got = reload(state).memory.get_relevant_memories(mix(*[(i, 1.0) for i in range(5)]))
    assert len(got) == count


def test_deduplication_tie_keeps_the_earlier_unit():
    m = MultiResolutionMemory()
    a, b = unit(axis(0), "same"), unit(axis(0), "same")
    m.add(a)
    m.add(b)
    assert ids(m.get_relevant_memories(axis(0))) == ids([a])


def test_access_count_saturates():
    m = MultiResolutionMemory()
    u = unit(axis(0), access=U64_MAX)
    m.add(u)
    assert ids(m.get_relevant_memories(axis(0))) == ids([u])
    assert u.access_count == U64_MAX


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"query_embedding": "abc"}, TypeError, "argument 'query_embedding': "),
        ({"query_embedding": [1.0], "top_k": -1}, OverflowError, None),
        ({"query_embedding": [1.0], "top_k": "3"}, TypeError, "argument 'top_k': "),
    ],
)
def test_retrieval_argument_errors(kwargs, error, message):
    m = MultiResolutionMemory()
    m.add(unit([1.0]))
    with pytest.raises(error) as info:
        m.get_relevant_memories(**kwargs)
    if message:
        assert str(info.value).startswith(message)


# ---- the caller's filter ---------------------------------------------------------


@pytest.fixture
def ranked_memory():
    """A memory whose units rank a, b, c, d for the query axis(0)."""
    m = MultiResolutionMemory()
    units = [unit(mix((0, w), (1, 1.0)), t) for t, w in (("d", 0.1), ("c", 0.5), ("b", 1.0), ("a", 4.0))]
    for u in units:
        m.add(u)
    return m, units[::-1]


@pytest.mark.parametrize("top_k", [0, 1, 10])
def test_filter_sees_every_candidate_in_order_before_the_cut(ranked_memory, top_k):
    m, (a, b, c, d) = ranked_memory
    calls = []

    def keep_not_b(u):
        calls.append(u)
        return u is not b

    got = m.get_relevant_memories(axis(0), top_k, meta_filter=keep_not_b)
    assert ids(calls) == ids([a, b, c, d])
    assert ids(got) == ids([a, c, d][:top_k])
    assert [u.access_count for u in (a, b, c, d)] == [1 if u in got else 0 for u in (a, b, c, d)]


@pytest.mark.parametrize(
    "verdict, kept",
    [("yes", True), ("", False), (1, True), (0, False), ([], False), (None, False), (np.bool_(True), True)],
)
def test_filter_result_is_judged_by_truth(ranked_memory, verdict, kept):
    m, units = ranked_memory
    got = m.get_relevant_memories(axis(0), meta_filter=lambda u: verdict)
    assert ids(got) == (ids(units) if kept else [])


class _Untruthy:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


@pytest.mark.parametrize(
    "flt, error",
    [
        (lambda u: 1 / 0, ZeroDivisionError),
        (lambda u: _Untruthy(), ZeroDivisionError),
        (lambda: True, TypeError),
    ],
    ids=["raises", "truth-raises", "wrong-arity"],
)
def test_failing_filter_propagates_and_changes_no_count(ranked_memory, flt, error):
    m, units = ranked_memory
    with pytest.raises(error):
        m.get_relevant_memories(axis(0), meta_filter=flt)
    assert [u.access_count for u in units] == [0, 0, 0, 0]


@pytest.mark.parametrize("populated", [False, True])
def test_non_callable_filter_is_refused(populated):
    m = MultiResolutionMemory()
    u = unit(axis(0))
    if populated:
        m.add(u)
    with pytest.raises(TypeError) as info:
        m.get_relevant_memories(axis(0), meta_filter="text")
    assert str(info.value) == "meta_filter must be callable: takes one MemoryUnit, returns bool"
    assert u.access_count == 0
    with pytest.raises(TypeError):
        m.get_relevant_memories(axis(0), 10, None)  # meta_filter is keyword-only
    assert ids(m.get_relevant_memories(axis(0), meta_filter=None)) == ids([u] if populated else [])


def test_filter_may_read_and_change_the_same_memory(ranked_memory):
    m, (a, b, c, d) = ranked_memory
    newcomer = unit(axis(0), "newcomer")
    seen = []

    def meddle(u):
        seen.append((u.access_count, len(m.short_term), repr(m)))
        inner = m.get_relevant_memories(axis(0), 1)
        if u is a:
            m.add(newcomer)
            m.consolidate_long_term()
        return inner[0] is not u

    got = m.get_relevant_memories(axis(0), meta_filter=meddle)
    # The outer ranking was fixed before the filter ran: the newcomer is not in it.
    assert ids(got) == ids([b, c, d])
    assert seen[0][:2] == (0, 4) and seen[1][1] == 5
    assert any(u is newcomer for u in m.short_term)
    # Each inner retrieval returned the best unit once: a, then newcomer three times.
    assert (a.access_count, newcomer.access_count) == (1, 3)
    assert [u.access_count for u in (b, c, d)] == [1, 1, 1]


# ---- the long tier through its clusters ------------------------------------------


def _clustered_long_tier(directions):
    """A memory whose long tier, after one consolidation, holds one merged unit per
    direction, each indexed under that direction's cluster (the members stay in the
    short tier, so their clusters survive)."""
    m = MultiResolutionMemory(500, 1, 1000)
    units = [unit(axis(d), f"d{d}c{c}", importance=1.0) for d in range(directions) for c in range(3)]
    fill_long(m, units)
    m.consolidate_long_term()
    assert len(m.long_term) == directions
    return m


@pytest.mark.parametrize(
    "directions, query, reached",
    [
        # The best cluster (direction 5) is similar enough: only the three best
        # clusters (5, 7, 8) are searched, and direction 9's merged unit is missed.
        (22, mix((5, 0.9), (7, 0.3), (8, 0.2), (9, 0.1)), False),
        # Best cluster below 0.85: the whole long tier is scanned.
        (22, mix((5, 0.8), (9, 0.6)), True),
        # A long tier of 19 units is always scanned in full.
        (19, mix((5, 0.9), (7, 0.3), (8, 0.2), (9, 0.1)), True),
    ],
)
def test_large_indexed_long_tier_is_searched_through_its_best_clusters(directions, query, reached):
    m = _clustered_long_tier(directions)
    merged9 = next(u for u in m.long_term if u.text == "d9c0 | d9c1 | d9c2")
    merged5 = next(u for u in m.long_term if u.text == "d5c0 | d5c1 | d5c2")
    got = m.get_relevant_memories(query, 1000)
    assert any(u is merged5 for u in got)
    assert any(u is merged9 for u in got) is reached


# ---- consolidation ---------------------------------------------------------------


def _long(units, **kwargs):
    m = MultiResolutionMemory(500, 1, 1000, **kwargs)
    fill_long(m, units)
    assert ids(m.long_term) == ids(units)
    return m


@pytest.mark.parametrize("n", [0, 1])
def test_consolidating_fewer_than_two_units_changes_nothing(n):
    units = [unit(axis(0), importance=1.0)][:n]
    m = _long(units)
    before = (repr(m), m.semantic_clusters)
    m.consolidate_long_term()
    assert ids(m.long_term) == ids(units) and (repr(m), m.semantic_clusters) == before


def test_consolidation_merges_identical_units_and_keeps_singles():
    a = unit([3.0, 4.0], "a", ts=2.0, importance=0.7, access=2)
    b = unit([3.0, 4.0], "b", ts=5.0, importance=NAN, access=4)
    lone = unit([0.0, 0.0, 1.0], "lone", ts=1.0, importance=0.9)
    lone.meta = {"keep": [1, "x"]}
    lone.protection_score = 0.4
    for u in (a, b):
        u.protection_score = 0.5
        u.meta = {"k": 1}
    m = _long([a, lone, b])
    m.consolidate_long_term()

    assert len(m.long_term) == 2
    assert any(u is lone for u in m.long_term)  # a group of one keeps its own object
    merged = next(u for u in m.long_term if u is not lone)
    assert merged.text == "a | b"
    assert merged.embedding.tolist() == [0.6, 0.8]
    assert (merged.timestamp, merged.importance, merged.access_count) == (5.0, 0.7, 6)
    assert (merged.protection_score, merged.meta) == (0.0, {})
    assert merged.semantic_hash == MemoryUnit([0.6, 0.8], "", 0.0).semantic_hash
    assert len(merged.id) == 36 and merged.id not in (a.id, b.id)
    assert (lone.meta, lone.protection_score) == ({"keep": [1, "x"]}, 0.4)


def test_orthogonal_units_stay_as_they_are():
    units = [unit(axis(i), f"o{i}", importance=1.0) for i in range(2)]
    m = _long(units)
    m.consolidate_long_term()
    assert sorted(ids(m.long_term)) == sorted(ids(units))


@pytest.mark.parametrize("n", [2, 10])
def test_identical_units_become_one(n):
    units = [unit([1.0, 1.0], f"t{i}", importance=1.0, access=i) for i in range(n)]
    m = _long(units)
    m.consolidate_long_term()
    assert len(m.long_term) == 1
    merged = m.long_term[0]
    assert merged.text == " | ".join(f"t{i}" for i in range(n))
    assert merged.access_count == n * (n - 1) // 2


def test_consolidation_is_deterministic():
    def run():
        units = [
            unit(mix((i % 4, 1.0), (4 + i % 3, 0.3 * (i % 5)), (8, 0.01 * i)), f"r{i}", importance=1.0)
            for i in range(30)
        ]
        m = _long(units)
        m.consolidate_long_term()
        return [(u.text, u.embedding.tolist()) for u in m.long_term]

    first = run()
    assert len(first) <= 10 and first == run()


def test_merged_members_leave_clusters_when_no_tier_holds_them():
    m = MultiResolutionMemory(1, 1, 1000)
    a, b = unit(axis(0), "a", importance=1.0), unit(axis(0), "b", importance=1.0)
    fill_long(m, [a, b])
    assert (ids(m.long_term), ids(m.short_term)) == (ids([a, b]), ids([m.medium_term[0]]))
    assert ids(m.semantic_clusters[0]) == ids([a, b])
    m.consolidate_long_term()
    assert 0 not in m.semantic_clusters  # both members left every tier
    assert len(m.long_term) == 1 and m.long_term[0].text == "a | b"


def test_non_finite_embeddings_stay_out_of_consolidation():
    a, b = unit(axis(0), "a", importance=1.0), unit(axis(0), "b", importance=1.0)
    bad = unit(mix((0, 1.0), (1, NAN)), "bad", importance=1.0)
    huge = unit(mix((0, 1e300), (1, 1e300)), "huge", importance=1.0)
    m = _long([a, bad, b, huge])
    m.consolidate_long_term()
    merged, *rest = m.long_term
    assert merged.text == "a | b" and np.isfinite(merged.embedding).all()
    assert ids(rest) == ids([bad, huge])


def test_no_iterations_lose_no_unit():
    units = [unit(axis(i % 3), f"n{i}", importance=1.0) for i in range(9)]
    m = _long(units, kmeans_max_iter=0)
    m.consolidate_long_term()
    texts = sorted(t for u in m.long_term for t in u.text.split(" | "))
    assert texts == sorted(f"n{i}" for i in range(9))


@pytest.mark.parametrize(
    "capacity, adds, consolidated", [(10, 8, False), (10, 9, True), (200, 160, False), (200, 161, True)]
)
def test_add_consolidates_when_the_long_tier_reaches_80_percent(capacity, adds, consolidated):
    # Consolidation starts once a move leaves 8 (of 10) or 160 (of 200) long-term units.
    m = MultiResolutionMemory(500, 1, capacity)
    for i in range(adds):
        m.add(unit([1.0, 2.0], f"s{i}", importance=1.0))
    assert len(m.long_term) == (1 if consolidated else adds - 1)
    if consolidated:
        assert m.long_term[0].text == " | ".join(f"s{i}" for i in range(adds - 1))
