import math
import struct

import numpy as np
import pytest

from ombrix._core import AttentionAggregation, WeightedAverageAggregation

# ---- an independent model of the attention matrices -------------------------------
#
# ChaCha12 keystream from the module's fixed seed, 64-bit draws, and the 256-layer
# ziggurat, written out plainly so the matrices can be rebuilt entry by entry.

SEED = b"ombrix/deterministic-generator/1"
MASK = 0xFFFFFFFF


def _rotl(v, n):
    return ((v << n) & MASK) | (v >> (32 - n))


def _quarter(x, a, b, c, d):
    x[a] = (x[a] + x[b]) & MASK; x[d] = _rotl(x[d] ^ x[a], 16)
    x[c] = (x[c] + x[d]) & MASK; x[b] = _rotl(x[b] ^ x[c], 12)
    x[a] = (x[a] + x[b]) & MASK; x[d] = _rotl(x[d] ^ x[a], 8)
    x[c] = (x[c] + x[d]) & MASK; x[b] = _rotl(x[b] ^ x[c], 7)


def _block(counter):
    state = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574, *struct.unpack("<8I", SEED),
             counter & MASK, counter >> 32, 0, 0]
    x = list(state)
    for _ in range(6):
        for a, b, c, d in ((0, 4, 8, 12), (1, 5, 9, 13), (2, 6, 10, 14), (3, 7, 11, 15),
                           (0, 5, 10, 15), (1, 6, 11, 12), (2, 7, 8, 13), (3, 4, 9, 14)):
            _quarter(x, a, b, c, d)
    return [(x[i] + state[i]) & MASK for i in range(16)]


def draws():
    counter = 0
    while True:
        words = _block(counter)
        counter += 1
        for i in range(0, 16, 2):
            yield words[i] | words[i + 1] << 32


ZIG_R = 3.654152885361009
ZIG_V = 0.00492867323399


def _tables():
    f = lambda x: math.exp(-x * x / 2)  # noqa: E731
    xs = [0.0] * 257
    xs[0] = ZIG_V / f(ZIG_R)
    xs[1] = ZIG_R
    for i in range(1, 255):
        xs[i + 1] = math.sqrt(-2 * math.log(ZIG_V / xs[i] + f(xs[i])))
    fs = [f(v) for v in xs]
    fs[0], fs[3], fs[94] = 0.000477467764586655, 0.004037972593371872, 0.2064054063986793
    return xs, fs


ZIG_X, ZIG_F = _tables()


def _with_mantissa(bits, exponent_of):
    e = struct.unpack("<Q", struct.pack("<d", exponent_of))[0] & 0xFFF0000000000000
    return struct.unpack("<d", struct.pack("<Q", e | (bits & 0x000FFFFFFFFFFFFF)))[0]


def normals(source):
    while True:
        b = next(source)
        i = b & 0xFF
        u = _with_mantissa(b >> 12, 2.0) - 3.0
        x = u * ZIG_X[i]
        if abs(x) < ZIG_X[i + 1]:
            yield x
        elif i == 0:
            while True:
                p = _with_mantissa(next(source) >> 12, 1.0) - (1.0 - 2.0 ** -53)
                r = _with_mantissa(next(source) >> 12, 1.0) - (1.0 - 2.0 ** -53)
                xt, yt = math.log(p) / ZIG_R, math.log(r)
                if xt * xt <= -2.0 * yt:
                    break
            yield xt - ZIG_R if u < 0 else ZIG_R - xt
        else:
            g = (next(source) >> 11) * 2.0 ** -53
            if g * (ZIG_F[i] - ZIG_F[i + 1]) + ZIG_F[i + 1] < math.exp(x * x * -0.5):
                yield x


def reference_matrices(attention_dim, dimension):
    z = normals(draws())
    matrix = lambda rows, cols: [[0.1 * next(z) for _ in range(cols)] for _ in range(rows)]  # noqa: E731
    q = matrix(dimension, attention_dim)
    k = matrix(dimension, attention_dim)
    v = matrix(dimension, dimension)
    return q, k, v


def project(matrix, vectors):
    cols = len(matrix[0]) if matrix else 0
    out = []
    for v in vectors:
        p = [0.0] * cols
        for r in range(min(len(v), len(matrix))):
            for c in range(cols):
                p[c] += v[r] * matrix[r][c]
        out.append(p)
    return out


def reference_attention(q_m, k_m, v_m, states):
    n, length = len(states), len(states[0])
    mean = []
    for k in range(length):
        s = 0.0
        for st in states:
            if k < len(st):
                s += st[k]
        mean.append(s / n)
    (q,) = project(q_m, [mean])
    keys, values = project(k_m, states), project(v_m, states)
    scores = []
    for key in keys:
        s = 0.0
        for c in range(min(len(key), len(q))):
            s += key[c] * q[c]
        scores.append(s)
    top = -math.inf
    for s in scores:
        if s > top:
            top = s
    e = [math.exp(s - top) for s in scores]
    total = 0.0
    for x in e:
        total += x
    a = [x / total if total != 0 else x for x in e]
    out = [0.0] * length
    for j, value in enumerate(values):
        for k in range(min(length, len(value))):
            out[k] = a[j] * value[k] + out[k]
    return out


def bits(values):
    return [float(x).hex() for x in values]


# ---- weighted average ---------------------------------------------------------------

PAIR = [[1, 2], [3, 4]]


@pytest.mark.parametrize(
    "weights, expected",
    [
        (None, [2.0, 3.0]),
        ([1, 3], [2.5, 3.5]),
        ([1, 1, 2], [1.0, 1.5]),  # the extra weight only enlarges the total
        ([0, 0], [2.0, 3.0]),
        ([], [2.0, 3.0]),
        ([-1, -1], [2.0, 3.0]),
        ([float("nan"), 1.0], [2.0, 3.0]),
        ([2, -1], [-1.0, 0.0]),
        ([0], [2.0, 3.0]),  # too few weights, but no positive total: the plain mean
    ],
)
def test_weighted_average_golden_values(weights, expected):
    out = WeightedAverageAggregation().aggregate(PAIR, weights)
    assert out.dtype == np.float64 and out.tolist() == expected


def test_weighted_average_lengths_follow_the_first_state():
    agg = WeightedAverageAggregation(dimension=5)
    assert agg.aggregate([[1, 2, 3], [10]]).tolist() == [5.5, 1.0, 1.5]
    assert agg.aggregate([[], [1.0, 2.0]]).tolist() == []
    assert agg.aggregate([]).tolist() == [0.0] * 5
    assert WeightedAverageAggregation(dimension=0).aggregate([]).tolist() == []


def test_weighted_average_without_weights_divides_by_the_rounded_total():
    states = [[float(i + 1)] for i in range(10)]
    share = 1 / 10
    total = 0.0
    for _ in range(10):
        total += share
    assert total == 0.9999999999999999
    expected = 0.0
    for s in states:
        expected = s[0] * (share / total) + expected
    assert WeightedAverageAggregation().aggregate(states).tolist() == [expected]


def test_weighted_average_with_too_few_weights_and_a_positive_total_is_refused():
    with pytest.raises(ValueError, match=r"^weights has 1 entries but local_states has 2$"):
        WeightedAverageAggregation().aggregate(PAIR, [1.0])


# ---- attention ------------------------------------------------------------------------


def test_attention_of_no_state_and_of_one_state():
    agg = AttentionAggregation(dimension=5)
    assert agg.aggregate([]).tolist() == [0.0] * 5
    single = [0.1, float("inf"), -3.0, 7.0]  # any length, not projected
    assert AttentionAggregation().aggregate([single]).tolist() == single


def test_two_identical_one_hot_states_give_a_row_of_the_value_matrix():
    # The query and key matrices are drawn first, then the value matrix, row by row:
    # equal scores weigh the two copies of value row r by 0.5 each.
    attention_dim, dimension = 2, 3
    _, _, v = reference_matrices(attention_dim, dimension)
    agg = AttentionAggregation(attention_dim=attention_dim, dimension=dimension)
    for r in range(dimension):
        one_hot = np.eye(dimension)[r]
        assert bits(agg.aggregate(np.stack([one_hot, one_hot]))) == bits(v[r])


def test_attention_matches_the_reference_entry_for_entry():
    # Sizes that run the wide kernel with tails: 19 value columns, 6 states (a group of
    # four and one of two), states shorter and longer than the dimension.
    attention_dim, dimension = 9, 19
    q, k, v = reference_matrices(attention_dim, dimension)
    rng = np.random.default_rng(3)
    states = [rng.standard_normal(n).tolist() for n in (19, 23, 7, 19, 0, 19)]
    agg = AttentionAggregation(attention_dim=attention_dim, dimension=dimension)
    assert bits(agg.aggregate(states)) == bits(reference_attention(q, k, v, states))
    # The first state sets the length: shorter than the dimension, then longer.
    for order in ([2, 0, 1, 3, 5], [1, 0, 3]):
        picked = [states[i] for i in order]
        assert bits(agg.aggregate(picked)) == bits(reference_attention(q, k, v, picked))


def test_attention_matrices_are_the_same_for_every_instance_and_process(subprocess_python):
    states = np.random.default_rng(11).standard_normal((8, 384))
    a = AttentionAggregation().aggregate(states)
    assert bits(AttentionAggregation().aggregate(states)) == bits(a)
    done = subprocess_python(
        """
        import numpy as np
        from ombrix._core import AttentionAggregation
        states = np.random.default_rng(11).standard_normal((8, 384))
        print(" ".join(x.hex() for x in AttentionAggregation().aggregate(states).tolist()))
        """
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == bits(a)


def test_attention_with_degenerate_sizes():
    states = [[1.0, 2.0, 3.0], [0.5, -1.0, 4.0], [2.0, 0.0, 0.0]]
    # No attention columns: every score is zero and the weights are 1/n each.
    _, _, v = reference_matrices(0, 3)
    values = project(v, states)
    expected = [0.0] * 3
    for value in values:
        for i in range(3):
            expected[i] = (1 / 3) * value[i] + expected[i]
    assert bits(AttentionAggregation(attention_dim=0, dimension=3).aggregate(states)) == bits(expected)
    # No rows: zeros of the first state's length.
    assert AttentionAggregation(dimension=0).aggregate(states).tolist() == [0.0, 0.0, 0.0]


def test_attention_converts_and_ignores_weights():
    states = np.random.default_rng(5).standard_normal((3, 384))
    agg = AttentionAggregation()
    assert bits(agg.aggregate(states, [5.0, -1.0, 0.0])) == bits(agg.aggregate(states))
    with pytest.raises(TypeError, match=r"^argument 'weights': "):
        agg.aggregate(states, "abc")


@pytest.mark.parametrize("cls", [WeightedAverageAggregation, AttentionAggregation])
@pytest.mark.parametrize("states", ["abc", ["abc"], [[1.0], 3], 7])
def test_local_states_must_be_a_sequence_of_vectors(cls, states):
    with pytest.raises(TypeError, match=r"^argument 'local_states': "):
        cls(dimension=2).aggregate(states)


def test_signatures():
    assert WeightedAverageAggregation.__text_signature__ == "(dimension=...)"
    assert AttentionAggregation.__text_signature__ == "(attention_dim=..., dimension=...)"
    for cls in (WeightedAverageAggregation, AttentionAggregation):
        assert cls.aggregate.__text_signature__ == "($self, local_states, weights=None)"


@pytest.mark.parametrize(
    "build",
    [
        lambda: AttentionAggregation(dimension=2**32),
        lambda: AttentionAggregation(attention_dim=2**63, dimension=2),
        lambda: AttentionAggregation(attention_dim=2**62, dimension=3),
        lambda: AttentionAggregation(dimension=2**40).aggregate([]),
        lambda: WeightedAverageAggregation(dimension=2**62).aggregate([]),
        lambda: WeightedAverageAggregation(dimension=2**64 - 1).aggregate([]),
    ],
)
def test_sizes_that_cannot_be_held_raise_memory_error(build):
    with pytest.raises(MemoryError):
        build()


@pytest.mark.parametrize("cls", [WeightedAverageAggregation, AttentionAggregation])
def test_size_arguments_are_unsigned_integers(cls):
    with pytest.raises(OverflowError):
        cls(dimension=-1)
    with pytest.raises(OverflowError):
        cls(dimension=2**64)
    with pytest.raises(TypeError, match=r"^argument 'dimension': "):
        cls(dimension=2.0)
