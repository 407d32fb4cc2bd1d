import math
import os

import numpy as np
import pytest

import ombrix
from ombrix._core import (
    ConfigurationError,
    LiteralCache,
    MultiResolutionMemory,
    OmbrixConfig,
    OmbrixState,
    PhaseDetector,
    QOR_State_V4,
)


def test_class_shape():
    assert QOR_State_V4 is OmbrixState
    assert OmbrixState.__text_signature__ == "(config=None)"
    assert OmbrixState.__module__ == "ombrix._core"
    with pytest.raises(TypeError):
        type("Sub", (OmbrixState,), {})


def test_default_state():
    s = OmbrixState()
    assert repr(s) == "QOR_State_V4(dim=384, interactions=0, timestamp=0)"
    state = s.semantic_state
    assert state.dtype == np.float64 and state.shape == (384,) and not state.any()
    assert s.interaction_count == 0 and s.timestamp == 0
    assert s.beta_history == [] and s.similarity_history == [] and s.norm_history == [] and s.fsm_history == []
    assert s.get_metrics() == {"FSM": 0.0, "cluster_count": 0.0, "short_term_usage": 0.0}
    assert s.get_dynamic_top_k() == 5


def test_children_are_made_once_and_handed_out_as_the_same_objects():
    s = OmbrixState()
    assert type(s.memory) is MultiResolutionMemory
    assert type(s.phase_detector) is PhaseDetector
    assert type(s.literal_cache) is LiteralCache
    assert s.memory is s.memory
    assert s.phase_detector is s.phase_detector
    assert s.literal_cache is s.literal_cache
    other = OmbrixState()
    assert other.memory is not s.memory and other.phase_detector is not s.phase_detector

    assert repr(s.memory) == "MultiResolutionMemory(short=0, medium=0, long=0, clusters=0)"
    assert repr(s.phase_detector) == 'PhaseDetector(current_phase="initialization", history=0, transitions=0)'
    assert s.phase_detector.window_size == 50
    assert (s.phase_detector.switch_cost, s.phase_detector.min_dwell) == (0.08, 3)
    assert s.phase_detector.topic_switch_boost == 0.0
    assert len(s.literal_cache) == 0

    # The children outlive the state when Python still holds them.
    memory = s.memory
    del s
    assert repr(memory) == "MultiResolutionMemory(short=0, medium=0, long=0, clusters=0)"


def test_children_follow_the_configuration():
    config = OmbrixConfig(
        dimension=8, short_term_size=4, medium_term_size=6, long_term_size=9, phase_detection_window=12,
        short_term_weight=0.5,
    )
    s = OmbrixState(config)
    assert repr(s) == "QOR_State_V4(dim=8, interactions=0, timestamp=0)"
    assert (s.memory.short_term_size, s.memory.medium_term_size, s.memory.long_term_size) == (4, 6, 9)
    assert s.phase_detector.window_size == 12
    assert len(s.semantic_state) == 8


@pytest.mark.parametrize("short_term_weight, first", [(1.0, "a"), (0.5, "b")])
def test_memory_gets_the_configurations_retrieval_weights(short_term_weight, first):
    s = OmbrixState(OmbrixConfig(dimension=2, short_term_weight=short_term_weight))
    # "a" (cosine 1) stays in the short tier; "b" (cosine 0.6) is promoted to the
    # medium tier too, where it scores 0.6 x 0.95 = 0.57, above 1 x 0.5.
    s.memory.add(ombrix.MemoryUnit([1.0, 0.0], "a", 1.0, importance=0.1))
    s.memory.add(ombrix.MemoryUnit([0.6, 0.8], "b", 1.0, importance=0.9))
    assert s.memory.get_relevant_memories([1.0, 0.0], 1)[0].text == first


def test_projection_starts_from_the_shared_draw():
    a, b = OmbrixState(), OmbrixState(OmbrixConfig(dimension=384, short_term_size=3))
    w = a.get_retrieval_projection_weights()
    assert w == b.get_retrieval_projection_weights()
    assert len(w) == 384 and all(len(row) == 2 for row in w)
    for column in (0, 1):
        assert math.isclose(math.sqrt(sum(row[column] ** 2 for row in w)), 1.0, abs_tol=1e-12)
    assert a.get_retrieval_projection_w_up() == [[0.0] * 384, [0.0] * 384]
    small = OmbrixState(OmbrixConfig(dimension=5)).get_retrieval_projection_weights()
    assert len(small) == 5


@pytest.mark.parametrize(
    "args, error, message",
    [
        (("x",), TypeError, "argument 'config': expected OmbrixConfig, got str"),
        ((OmbrixConfig(), 1), TypeError, "OmbrixState() takes from 0 to 1 positional arguments but 2 were given"),
    ],
)
def test_constructor_refuses_other_arguments(args, error, message):
    with pytest.raises(error) as info:
        OmbrixState(*args)
    assert str(info.value) == message


def test_invalid_configuration_builds_nothing():
    with pytest.raises(ConfigurationError, match="^configuration error: "):
        OmbrixState(OmbrixConfig(dimension=0))
    assert OmbrixState(None).semantic_state.shape == (384,)
    assert OmbrixState(config=None).semantic_state.shape == (384,)


def test_state_copies_the_configuration():
    config = OmbrixConfig(dimension=6)
    s = OmbrixState(config)
    del config
    assert repr(s) == "QOR_State_V4(dim=6, interactions=0, timestamp=0)"


def test_semantic_state_is_a_copy():
    s = OmbrixState(OmbrixConfig(dimension=3))
    v = s.semantic_state
    v[:] = 7.0
    assert not s.semantic_state.any()


class Memory:
    short_term = [1, 2]


@pytest.mark.parametrize(
    "method, args",
    [
        ("calculate_fsm", ([1.0, 3.0], 2)),
        ("calculate_fsm", ([1.0, 3.0, 2.0],)),
        ("calculate_metrics", ([1.0, 2.0], [0.5] * 10, [0.1, 0.2], Memory(), {0: [1]})),
        ("calculate_advanced_metrics", ({"z": 1.0, "A": 2.0}, {0: [1], 1: [2]}, ["a"] * 5, {"beta_max": 0.3})),
    ],
)
def test_metric_methods_match_the_module_functions(method, args):
    s = OmbrixState(OmbrixConfig(dimension=3))
    assert getattr(s, method)(*args) == getattr(ombrix._core, method)(*args)
    assert s.interaction_count == 0


def test_metric_method_signatures():
    assert OmbrixState.calculate_fsm.__text_signature__ == (
        "($self, norm_history, history_length=..., beta_history=None, similarity_history=None)"
    )
    assert OmbrixState.get_metrics.__text_signature__ == "($self)"
    with pytest.raises(TypeError, match="^argument 'norm_history': "):
        OmbrixState(OmbrixConfig(dimension=3)).calculate_fsm("abc")


@pytest.mark.parametrize(
    "dimension",
    [os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 16, 2**40, 2**61, 2**64 - 1],
)
def test_a_dimension_the_machine_cannot_hold_raises_memory_error(dimension):
    config = OmbrixConfig(dimension=dimension)
    with pytest.raises(MemoryError):
        OmbrixState(config)
