import math

import numpy as np
import pytest

from ombrix._core import safe_cosine_similarity as cos


@pytest.mark.parametrize(
    "a, b, expected",
    [
        ([1, 0], [0, 1], 0.0),
        ([1, 2, 3], [2, 4, 6], 1.0),
        ([1, 1], [1], 0.7071067811865475),
        ([1, 0], [-1, 0], -1.0),
        ([0, 0], [1, 1], 0.0),
        ([], [1, 2], 0.0),
        ([float("nan"), 1], [1, 1], 0.0),
        ([1, 1], [float("inf"), 1], 0.0),
        (np.array([3.0, 4.0]), (3, 4), 1.0),
        (np.array([3, 4], dtype=np.float32), [3.0, 4.0], 1.0),
    ],
)
def test_safe_cosine(a, b, expected):
    assert cos(a, b) == expected


def test_eps_rules():
    assert math.isnan(cos([0.0, 0.0], [0.0, 0.0], eps=0.0))
    # A norm equal to eps passes; one below it gives 0.
    assert cos([1e-3], [1.0], eps=1e-3) == 1.0
    assert cos([1e-3], [1.0], eps=2e-3) == 0.0
    assert cos([2.0], [1.0], eps=float("nan")) == 1.0
    # The finiteness test comes first: a non-finite component gives 0.0 even where
    # the norms alone would give NaN.
    assert cos([float("nan")], [0.0], eps=0.0) == 0.0
    assert cos([0.0], [0.0, float("-inf")], eps=0.0) == 0.0


@pytest.mark.parametrize(
    "array",
    [
        np.array([0.1, -3.4e38, 1e-45, 0.0, -0.0, 16777217.0], dtype=np.float32),
        np.array([0.1, 2.5, -1e-45], dtype=">f4"),  # foreign byte order: read item by item
        np.array([0.1, 2.5, 7.0, 1.0], dtype=np.float32)[::2],  # not contiguous
    ],
)
def test_float32_vectors_are_widened_exactly(array):
    from ombrix._core import PolicyVector

    stored = PolicyVector(array).embedding
    assert stored.dtype == np.float64
    assert stored.tolist() == [float(x) for x in array]
    assert [math.copysign(1.0, x) for x in stored] == [math.copysign(1.0, float(x)) for x in array]


def test_strided_and_non_float_inputs_use_the_sequence_path():
    arr = np.arange(6, dtype=np.float64)[::2]  # not contiguous
    assert cos(arr, [1.0, 2.0, 3.0]) == cos([0.0, 2.0, 4.0], [1.0, 2.0, 3.0])


@pytest.mark.parametrize(
    "kwargs, prefix",
    [
        ({"a": "ab", "b": [1.0]}, "argument 'a': "),
        ({"a": [1.0], "b": 5}, "argument 'b': "),
        ({"a": [1.0], "b": ["x"]}, "argument 'b': "),
        ({"a": [1.0], "b": [1.0], "eps": None}, "argument 'eps': "),
        ({"a": [1.0], "b": [1.0], "eps": "1"}, "argument 'eps': "),
    ],
)
def test_argument_type_errors_name_the_argument(kwargs, prefix):
    with pytest.raises(TypeError) as info:
        cos(**kwargs)
    assert str(info.value).startswith(prefix)


def test_lying_sequence_length_does_not_reserve():
    class Liar:
        def __len__(self):
            return 2**62

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError(i)
            return 1.0

    with pytest.raises(IndexError):
        cos(Liar(), [1.0])


@pytest.mark.parametrize(
    "array, expected",
    [
        # What a sentence encoder returns for one text.
        (np.zeros((1, 384)), "a one-dimensional vector of 384 values, got an array of shape (1, 384)"),
        (np.zeros((1, 384), dtype=np.float32), "a one-dimensional vector of 384 values, got an array of shape (1, 384)"),
        (np.zeros((3, 1), order="F"), "a one-dimensional vector of 3 values, got an array of shape (3, 1)"),
        (np.zeros((1, 1, 2), dtype=np.int64), "a one-dimensional vector of 2 values, got an array of shape (1, 1, 2)"),
        (np.zeros((1, 1)), "a one-dimensional vector of 1 value, got an array of shape (1, 1)"),
        (np.zeros((2, 3))[:, ::2], "a one-dimensional vector, got an array of shape (2, 2)"),
        (np.array(5.0), "a one-dimensional vector, got an array of shape ()"),
        (memoryview(bytes(8)).cast("B", (2, 4)), "a one-dimensional vector, got an array of shape (2, 4)"),
    ],
)
def test_arrays_of_another_dimension_are_refused_with_their_shape(array, expected):
    from ombrix._core import OmbrixConfig, OmbrixState

    with pytest.raises(TypeError) as info:
        cos(array, [1.0])
    assert str(info.value) == "argument 'a': expected " + expected
    state = OmbrixState(OmbrixConfig(dimension=4))
    with pytest.raises(TypeError) as info:
        state.update(array, "t")
    assert str(info.value) == "argument 'input_embedding': expected " + expected
    assert state.interaction_count == 0


def test_a_numpy_scalar_is_refused_as_a_non_sequence():
    with pytest.raises(TypeError, match=r"^argument 'a': expected a sequence of numbers, got float64$"):
        cos(np.float64(1.0), [1.0])
