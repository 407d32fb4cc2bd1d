import math

import numpy as np
import pytest

from ombrix._core import ConfigurationError, OmbrixConfig

DEFAULTS = {
    "model_name": "all-MiniLM-L6-v2", "dimension": 384, "device": "cpu", "debug": False, "beta_basis": 0.05,
    "beta_max_default": 0.35, "alpha_attention_scalar": 0.3, "short_term_size": 15, "medium_term_size": 50,
    "long_term_size": 200, "compression_ratio": 0.3, "use_selective_forgetting": True,
    "phase_detection_window": 50, "context_window": 20, "history_length": 20, "enable_topic_switch": True,
    "topic_switch_threshold": 0.3, "topic_switch_window": 5, "short_term_weight": 1.0,
    "medium_term_weight": 0.95, "long_term_weight": 0.9, "cluster_fallback_threshold": 0.85,
    "anchor_retrieval_boost": 0.6, "trigger_retrieval_boost": 0.3, "negative_attractor_penalty": 0.5,
    "negative_attractor_threshold": 0.3, "state_norm_setpoint": 1.2, "auto_anchor_on_topic_switch": False,
    "max_auto_anchors": 8, "dedup_update_threshold": 0.85,
}


def test_defaults_and_types():
    cfg = OmbrixConfig()
    for name, value in DEFAULTS.items():
        got = getattr(cfg, name)
        assert got == value and type(got) is type(value), name


def test_positional_arguments_follow_field_order():
    cfg = OmbrixConfig("m", 8, "gpu", True)
    assert (cfg.model_name, cfg.dimension, cfg.device, cfg.debug) == ("m", 8, "gpu", True)


def test_only_the_threshold_property_has_a_doc():
    assert OmbrixConfig.dedup_update_threshold.__doc__ == (
        "Cosine-similarity threshold used by `OmbrixState.update()` when\n"
        "deriving the `dedup_signal.is_update` boolean. See the field\n"
        "docs on `QORConfig::dedup_update_threshold` for details."
    )
    assert OmbrixConfig.dimension.__doc__ is None


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"dimension": 0}, "dimension must be positive, got 0"),
        ({"beta_basis": float("nan")}, "beta_basis must be in [0, 1], got NaN"),
        ({"beta_basis": 2}, "beta_basis must be in [0, 1], got 2"),
        ({"beta_max_default": -0.5}, "beta_max_default must be in [0, 1], got -0.5"),
        ({"short_term_weight": -1}, "short_term_weight must be in [0, 10], got -1"),
        ({"medium_term_weight": 11.5}, "medium_term_weight must be in [0, 10], got 11.5"),
        ({"long_term_weight": float("inf")}, "long_term_weight must be in [0, 10], got inf"),
        ({"cluster_fallback_threshold": 1.5}, "cluster_fallback_threshold must be in [0, 1], got 1.5"),
        ({"dedup_update_threshold": 1.0000001}, "dedup_update_threshold must be in [0, 1] and finite, got 1.0000001"),
        ({"anchor_retrieval_boost": 10.5}, "anchor_retrieval_boost must be in [0, 10], got 10.5"),
        ({"trigger_retrieval_boost": float("-inf")}, "trigger_retrieval_boost must be in [0, 10], got -inf"),
        ({"negative_attractor_penalty": 2}, "negative_attractor_penalty must be in [0, 1], got 2"),
        ({"negative_attractor_threshold": float("nan")}, "negative_attractor_threshold must be in [0, 1], got NaN"),
        ({"state_norm_setpoint": 0.0}, "state_norm_setpoint must be finite and in (0, 10], got 0"),
        ({"state_norm_setpoint": -0.0}, "state_norm_setpoint must be finite and in (0, 10], got -0"),
        ({"state_norm_setpoint": 1000}, "state_norm_setpoint must be finite and in (0, 10], got 1000"),
        # Floats print their shortest round-trip digits without exponent, not the exact binary value.
        ({"long_term_weight": 1e300}, "long_term_weight must be in [0, 10], got 1" + "0" * 300),
        ({"state_norm_setpoint": 1e23}, "state_norm_setpoint must be finite and in (0, 10], got 1" + "0" * 23),
        ({"beta_basis": -1.5e-7}, "beta_basis must be in [0, 1], got -0.00000015"),
        # The first failed check in table order wins.
        ({"dimension": 0, "beta_basis": 2}, "dimension must be positive, got 0"),
        ({"beta_basis": 2, "beta_max_default": 2}, "beta_basis must be in [0, 1], got 2"),
    ],
)
def test_validation_messages(kwargs, message):
    with pytest.raises(ConfigurationError) as info:
        OmbrixConfig(**kwargs)
    assert str(info.value) == "configuration error: " + message


@pytest.mark.parametrize(
    "kwargs",
    [
        {"beta_basis": -0.0},
        {"medium_term_weight": 10},
        {"dedup_update_threshold": 1.0},
        {"state_norm_setpoint": 10.0},
        {"state_norm_setpoint": 5e-324},
        {"alpha_attention_scalar": float("nan"), "topic_switch_threshold": -5},
        {"debug": np.bool_(True), "beta_basis": np.float64(0.5), "dimension": np.int64(3)},
    ],
)
def test_accepted_edges(kwargs):
    cfg = OmbrixConfig(**kwargs)
    for name, value in kwargs.items():
        got = getattr(cfg, name)
        assert got == value or (math.isnan(got) and math.isnan(value))


def test_negative_zero_reads_back():
    assert math.copysign(1.0, OmbrixConfig(beta_basis=-0.0).beta_basis) == -1.0


@pytest.mark.parametrize(
    "kwargs, error, prefix",
    [
        ({"dimension": -1}, OverflowError, None),
        ({"dimension": 2**64}, OverflowError, None),
        ({"debug": 1}, TypeError, "argument 'debug': "),
        ({"dimension": None}, TypeError, "argument 'dimension': "),
        ({"dimension": 1.5}, TypeError, "argument 'dimension': "),
        ({"model_name": b"x"}, TypeError, "argument 'model_name': "),
        ({"beta_basis": "0.1"}, TypeError, "argument 'beta_basis': "),
        # Every conversion runs before validation.
        ({"dimension": 0, "beta_basis": "x"}, TypeError, "argument 'beta_basis': "),
    ],
)
def test_conversion_errors(kwargs, error, prefix):
    with pytest.raises(error) as info:
        OmbrixConfig(**kwargs)
    if prefix:
        assert str(info.value).startswith(prefix)


def test_huge_dimension_is_only_a_number():
    # A configuration is a record of values: no size in it reserves memory.
    assert OmbrixConfig(dimension=2**64 - 1).dimension == 2**64 - 1
