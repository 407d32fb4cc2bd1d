import math

import numpy as np
import pytest

from ombrix._core import PhaseDetector, _internal_phase_prompt

PHASES = ["initialization", "exploration", "convergence", "resonance", "stability", "instability"]
NAN = float("nan")
INF = float("inf")
I64_MAX = 2**63 - 1
I64_MIN = -(2**63)

MARKOV = {
    "initialization": [0.0, 0.8, 0.0, 0.0, 0.2, 0.0],
    "exploration": [0.0, 0.15, 0.35, 0.25, 0.0, 0.25],
    "convergence": [0.0, 0.0, 0.15, 0.35, 0.5, 0.0],
    "resonance": [0.0, 0.2, 0.0, 0.25, 0.35, 0.2],
    "stability": [0.0, 0.0, 0.15, 0.45, 0.2, 0.2],
    "instability": [0.0, 0.5, 0.0, 0.0, 0.15, 0.35],
}

# Calm metrics: flat windows favour "stability" (combined 0.68 from "initialization").
CALM = {"SRS": 0.5, "TC": 0.5, "FSM": 0.1, "BE_mean": 0.1}


def warmed(count=9, **kwargs):
    """A detector fed `count` calm updates at timestamps 1..count."""
    d = PhaseDetector(**kwargs)
    for t in range(1, count + 1):
        assert d.update(CALM, t) is None
    return d


def injected(current=None, switch_cost=0.08, **windows):
    d = PhaseDetector(switch_cost=switch_cost)
    for key, values in windows.items():
        d._inject_metric_history(key, values)
    if current is not None:
        d.current_phase = current
    return d


# ---- construction and attributes ----------------------------------------------


def test_class_shape():
    assert PhaseDetector.__text_signature__ == "(window_size=50, switch_cost=0.08, min_dwell=3)"
    assert PhaseDetector.__module__ == "ombrix._core"
    assert _internal_phase_prompt.__text_signature__ == "(phase)"
    with pytest.raises(TypeError):
        type("Sub", (PhaseDetector,), {})


def test_new_detector():
    d = PhaseDetector()
    assert (d.window_size, d.switch_cost, d.min_dwell) == (50, 0.08, 3)
    assert d.current_phase == "initialization"
    assert d.topic_switch_boost == 0.0
    assert d.metric_history == {} and d.phase_transitions == []
    assert repr(d) == 'PhaseDetector(current_phase="initialization", history=0, transitions=0)'
    v = d.phase_state_vector
    assert v.dtype == np.float64 and v.tolist() == [0.0] * 6
    v[0] = 5.0
    assert d.phase_state_vector.tolist() == [0.0] * 6

    e = PhaseDetector(window_size=0, switch_cost=-1.5, min_dwell=-7)
    assert (e.window_size, e.switch_cost, e.min_dwell) == (0, -1.5, -7)
    assert PhaseDetector(2**64 - 1).window_size == 2**64 - 1
    assert math.isnan(PhaseDetector(switch_cost=NAN).switch_cost)


@pytest.mark.parametrize(
    "kwargs, error, name",
    [
        ({"window_size": -1}, OverflowError, None),
        ({"window_size": 2**64}, OverflowError, None),
        ({"window_size": None}, TypeError, "window_size"),
        ({"window_size": 5.0}, TypeError, "window_size"),
        ({"switch_cost": None}, TypeError, "switch_cost"),
        ({"switch_cost": "0.1"}, TypeError, "switch_cost"),
        ({"min_dwell": None}, TypeError, "min_dwell"),
        ({"min_dwell": 2**63}, OverflowError, None),
    ],
)
def test_constructor_refuses_wrong_kinds(kwargs, error, name):
    with pytest.raises(error) as info:
        PhaseDetector(**kwargs)
    if name:
        assert str(info.value).startswith(f"argument '{name}': ")


def test_attributes_are_read_only_but_current_phase():
    d = PhaseDetector()
    for name in ["window_size", "switch_cost", "min_dwell", "topic_switch_boost", "metric_history",
                 "phase_transitions", "phase_state_vector"]:
        with pytest.raises(AttributeError):
            setattr(d, name, 1)
    d.current_phase = "Whatever it is "
    assert d.current_phase == "Whatever it is "
    assert repr(d) == 'PhaseDetector(current_phase="Whatever it is ", history=0, transitions=0)'
    d.current_phase = 'say "hi"\\\n'
    assert repr(d) == 'PhaseDetector(current_phase="say \\"hi\\"\\\\\\n", history=0, transitions=0)'
    with pytest.raises(TypeError, match=r"^argument 'value': "):
        d.current_phase = None
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        del d.current_phase
    assert d.current_phase == 'say "hi"\\\n'


@pytest.mark.parametrize(
    "call, error, name",
    [
        (lambda d: d.update("SRS", 1), TypeError, "metrics"),
        (lambda d: d.update([("SRS", 0.5)], 1), TypeError, "metrics"),
        (lambda d: d.update({"SRS": "0.5"}, 1), TypeError, "metrics"),
        (lambda d: d.update({1: 0.5}, 1), TypeError, "metrics"),
        (lambda d: d.update({"SRS": None}, 1), TypeError, "metrics"),
        (lambda d: d.update({}, 1.0), TypeError, "timestamp"),
        (lambda d: d.update({}, None), TypeError, "timestamp"),
        (lambda d: d.update({}, 2**63), OverflowError, None),
        (lambda d: d.signal_topic_switch(None), TypeError, "magnitude"),
        (lambda d: d.signal_topic_switch("1"), TypeError, "magnitude"),
        (lambda d: d._calculate_trend(1), TypeError, "metric"),
        (lambda d: d._inject_metric_history(b"SRS", [1.0]), TypeError, "key"),
        (lambda d: d._inject_metric_history("SRS", "1.0"), TypeError, "values"),
        (lambda d: d._inject_metric_history("SRS", [1.0, "x"]), TypeError, "values"),
        (lambda d: d._inject_metric_history("SRS", None), TypeError, "values"),
    ],
)
def test_wrong_kinds_name_the_argument(call, error, name):
    d = PhaseDetector()
    with pytest.raises(error) as info:
        call(d)
    if name:
        assert str(info.value).startswith(f"argument '{name}': ")
    assert d.metric_history == {} and d.current_phase == "initialization"


def test_arguments_by_keyword():
    d = PhaseDetector(min_dwell=0, window_size=10, switch_cost=0.0)
    assert d.update(timestamp=1, metrics={"SRS": 0.5}) is None
    d.signal_topic_switch(magnitude=0.5)
    d._inject_metric_history(values=[1.0, 2.0, 3.0, 4.0, 5.0], key="TC")
    assert d._calculate_trend(metric="TC") == 1.0


# ---- windows and the gate -----------------------------------------------------


def test_windows_trim_one_value_per_update():
    d = PhaseDetector(window_size=3)
    for t, v in enumerate([1.0, 2.0, 3.0, 4.0, 5.0]):
        d.update({"SRS": v, "other": -v}, t)
    assert d.metric_history == {"SRS": [3.0, 4.0, 5.0], "other": [-3.0, -4.0, -5.0]}

    zero = PhaseDetector(window_size=0)
    for t, v in enumerate([1.0, 2.0, 3.0]):
        zero.update({"SRS": v}, t)
    assert zero.metric_history == {"SRS": [3.0]}

    # An injected window longer than window_size keeps its length: one out, one in.
    long = PhaseDetector(window_size=50)
    long._inject_metric_history("SRS", [float(i) for i in range(80)])
    long.update({"SRS": 80.0}, 1)
    long.update({"SRS": 81.0}, 2)
    history = long.metric_history["SRS"]
    assert len(history) == 80 and history[0] == 2.0 and history[-1] == 81.0


def test_metric_history_is_a_copy():
    d = PhaseDetector()
    d.update({"SRS": 0.5}, 1)
    h = d.metric_history
    h["SRS"].append(9.0)
    h["new"] = [1.0]
    assert d.metric_history == {"SRS": [0.5]}


def test_first_nine_updates_never_change_the_phase():
    d = warmed(9)
    assert d.current_phase == "initialization"
    assert d.update(CALM, 10) == "stability"
    assert d.current_phase == "stability"
    assert repr(d) == 'PhaseDetector(current_phase="stability", history=4, transitions=1)'


@pytest.mark.parametrize("srs", [0.0, 1.0, -3.0, 0.5])
def test_tenth_update_always_leaves_initialization(srs):
    d = PhaseDetector()
    results = [d.update({"SRS": srs}, t) for t in range(1, 11)]
    assert results[:9] == [None] * 9
    assert results[9] in PHASES[1:]


def test_updates_without_srs_never_evaluate():
    d = PhaseDetector(min_dwell=0)
    d.signal_topic_switch(0.5)
    for t in range(1, 21):
        assert d.update({"TC": 0.5, "FSM": 0.9}, t) is None
    assert len(d.metric_history["TC"]) == 20 and "SRS" not in d.metric_history
    assert d.topic_switch_boost == 0.5  # never consumed


def test_small_window_never_changes_phase_through_update():
    d = PhaseDetector(window_size=9, min_dwell=0)
    for t in range(1, 30):
        assert d.update({"SRS": 0.5}, t) is None
    assert len(d.metric_history["SRS"]) == 9
    assert d._detect_transition() == "stability"
    assert d.current_phase == "initialization" and d.phase_transitions == []


def test_dwell_gate_keeps_the_boost_pending():
    d = warmed(9)
    assert d.update(CALM, 10) == "stability"
    d.signal_topic_switch(0.7)
    assert d.update(CALM, 11) is None
    assert d.update(CALM, 12) is None
    assert d.topic_switch_boost == 0.7  # not evaluated yet
    assert d.update(CALM, 13) is None
    assert d.topic_switch_boost == 0.0  # evaluated: the boost is consumed


@pytest.mark.parametrize(
    "min_dwell, timestamp, evaluates",
    [
        (0, 10, True),  # the same timestamp as the last change
        (0, 9, False),
        (-2, 8, True),  # up to two steps before the last change
        (-2, 7, False),
        (3, 12, False),
        (3, 13, True),
    ],
)
def test_dwell_distance(min_dwell, timestamp, evaluates):
    d = warmed(9, min_dwell=min_dwell)
    assert d.update(CALM, 10) == "stability"
    d.signal_topic_switch(0.25)
    d.update(CALM, timestamp)
    assert d.topic_switch_boost == (0.0 if evaluates else 0.25)


@pytest.mark.parametrize(
    "min_dwell, first, second, evaluates",
    [
        # From the initial -100 to the largest timestamp does not fit in 64 bits.
        (3, None, I64_MAX, True),
        (3, None, I64_MIN, False),
        (I64_MAX, None, I64_MAX, True),
        (I64_MAX, None, I64_MAX - 101, False),
        # From a change at the largest timestamp back to the smallest is below any dwell.
        (I64_MIN, I64_MAX, I64_MIN, False),
        (I64_MIN, I64_MAX, I64_MAX, True),
    ],
)
def test_dwell_gate_compares_exactly_at_the_extremes(min_dwell, first, second, evaluates):
    d = PhaseDetector(min_dwell=min_dwell)
    d._inject_metric_history("SRS", [0.5] * 9)
    if first is not None:
        assert d.update({"SRS": 0.5}, first) == "stability"
        assert d.phase_transitions[0]["timestamp"] == first
        d.current_phase = "initialization"
    d.signal_topic_switch(0.25)
    d.update({"SRS": 0.5}, second)
    assert d.topic_switch_boost == (0.0 if evaluates else 0.25)


# ---- transitions ----------------------------------------------------------------


def test_transition_records_every_metric():
    d = warmed(9)
    metrics = dict(CALM, cluster_count=3.0, zeta=NAN, Alpha=-1.0)
    assert d.update(metrics, 10) == "stability"
    [t] = d.phase_transitions
    assert list(t) == ["from", "to", "timestamp", "metrics"]
    assert (t["from"], t["to"], t["timestamp"]) == ("initialization", "stability", 10)
    assert type(t["timestamp"]) is int
    assert t["metrics"].keys() == metrics.keys()
    assert all(t["metrics"][k] == v or (math.isnan(v) and math.isnan(t["metrics"][k])) for k, v in metrics.items())

    # A later change appends; the list handed out is a copy.
    t["to"] = "changed"
    d._inject_metric_history("SRS", [9.0, 8.0, 7.0, 6.0, 5.0, 4.0, 3.0, 2.0, 1.0])
    assert d.update({"SRS": 0.0}, 13) == "exploration"
    assert [(x["from"], x["to"], x["timestamp"]) for x in d.phase_transitions] == [
        ("initialization", "stability", 10),
        ("stability", "exploration", 13),
    ]


def test_setting_the_phase_records_nothing():
    d = warmed(9)
    d.current_phase = "resonance"
    assert d.phase_transitions == []
    assert d._get_markov_probabilities() == dict(zip(PHASES, MARKOV["resonance"]))


# ---- Markov row, trend and rule scores ----------------------------------------------


@pytest.mark.parametrize("phase", PHASES)
def test_markov_rows(phase):
    d = PhaseDetector()
    d.current_phase = phase
    row = d._get_markov_probabilities()
    assert row == dict(zip(PHASES, MARKOV[phase]))
    assert list(row) == PHASES


@pytest.mark.parametrize("phase", ["Stability", " stability", "", "unknown"])
def test_markov_row_of_an_unknown_phase_is_zero(phase):
    d = PhaseDetector()
    d.current_phase = phase
    assert d._get_markov_probabilities() == dict.fromkeys(PHASES, 0.0)


@pytest.mark.parametrize(
    "values, trend",
    [
        ([1.0, 2.0, 3.0, 4.0, 5.0], 1.0),
        ([5.0, 4.0, 3.0, 2.0, 1.0], -1.0),
        ([1.0, 2.0, 3.0, 4.0], 0.0),  # fewer than five values
        ([], 0.0),
        ([7.0] * 6, 0.0),
        ([0.0, 0.0, 0.0, 0.0, 0.0, 3.0], 7.5 / 17.5),
        ([1.0, NAN, 1.0, 1.0, 1.0], NAN),
    ],
)
def test_trend(values, trend):
    d = PhaseDetector()
    d._inject_metric_history("m", values)
    got = d._calculate_trend("m")
    assert got == pytest.approx(trend, rel=1e-15, nan_ok=True)
    assert d._calculate_trend("absent") == 0.0


def rules(**windows):
    return injected(**windows)._get_rule_scores()


def test_rule_scores_need_five_srs_values():
    assert rules(SRS=[1.0, 2.0, 3.0, 4.0], FSM=[1.0], BE_mean=[1.0]) == dict.fromkeys(PHASES, 0.0)
    assert rules(FSM=[1.0]) == dict.fromkeys(PHASES, 0.0)
    scores = rules(SRS=[0.5] * 5)
    assert list(scores) == PHASES


@pytest.mark.parametrize(
    "windows, expected",
    [
        # Rising SRS: convergence from the trend, no stability (sd sqrt 2), missing TC counts as [0.0].
        (dict(SRS=[1.0, 2.0, 3.0, 4.0, 5.0]),
         dict(convergence=1.0, instability=0.0, exploration=0.0, resonance=0.0, stability=0.0)),
        # Falling SRS: exploration.
        (dict(SRS=[5.0, 4.0, 3.0, 2.0, 1.0]),
         dict(convergence=0.0, instability=0.0, exploration=1.0, resonance=0.0, stability=0.0)),
        # Flat windows: full stability; FSM and BE_mean means scaled.
        (dict(SRS=[0.5] * 5, TC=[0.25] * 7, FSM=[0.125, 0.375], BE_mean=[0.125]),
         dict(convergence=0.0, instability=0.5, exploration=0.0, resonance=0.375, stability=1.0)),
        # Caps at 1; negative means have no floor; an empty window has mean 0.
        (dict(SRS=[0.5] * 5, FSM=[3.0], BE_mean=[-0.5]),
         dict(convergence=0.0, instability=1.0, exploration=0.0, resonance=-1.5, stability=1.0)),
        (dict(SRS=[0.5] * 5, FSM=[], BE_mean=[2.0]),
         dict(convergence=0.0, instability=0.0, exploration=0.0, resonance=1.0, stability=1.0)),
        # TC rising with SRS flat: 3 * 0.25 = 0.75 convergence; TC's spread lowers stability.
        (dict(SRS=[0.5] * 5, TC=[0.0, 0.25, 0.5, 0.75, 1.0]),
         dict(convergence=0.75, instability=0.0, exploration=0.0, resonance=0.0, stability=0.0)),
        (dict(SRS=[0.0, 0.0625] * 3),
         dict(convergence=None, instability=0.0, exploration=0.0, resonance=0.0, stability=1 - 5 * 0.03125)),
    ],
)
def test_rule_scores(windows, expected):
    scores = rules(**windows)
    assert scores["initialization"] == 0.0
    for name, value in expected.items():
        if value is not None:
            assert scores[name] == pytest.approx(value, abs=1e-15), name


def test_topic_switch_boost_feeds_exploration():
    d = injected(SRS=[0.5] * 5)
    d.signal_topic_switch(0.3)
    assert d._get_rule_scores()["exploration"] == 0.3
    d.signal_topic_switch(NAN)
    assert d._get_rule_scores()["exploration"] == 1.0
    d2 = injected(SRS=[2.0, 1.75, 1.5, 1.25, 1.0])  # trend -0.25: 0.5 before the boost
    d2.signal_topic_switch(0.75)
    assert d2._get_rule_scores()["exploration"] == 1.0
    # Scoring changes nothing.
    assert d2.topic_switch_boost == 0.75


@pytest.mark.parametrize(
    "magnitude, stored",
    [(2.0, 1.0), (-0.5, 0.0), (0.3, 0.3), (1.0, 1.0), (0.0, 0.0), (INF, 1.0), (-INF, 0.0), (NAN, NAN)],
)
def test_signal_topic_switch_clamps(magnitude, stored):
    d = PhaseDetector()
    assert d.signal_topic_switch(magnitude) is None
    assert d.topic_switch_boost == pytest.approx(stored, nan_ok=True)


# ---- the decision ---------------------------------------------------------------


def test_detect_transition_changes_nothing_but_the_boost():
    d = injected(SRS=[0.5] * 5)
    d.signal_topic_switch(0.1)
    assert d._detect_transition() == "stability"
    assert d.topic_switch_boost == 0.0
    assert d.current_phase == "initialization" and d.phase_transitions == []


def test_first_evaluation_leaves_initialization_for_exploration():
    # No rule favours anything but exploration's prior: 0.4 * 0.8 beats the 0.13 margin.
    d = injected(SRS=[1.0, 2.0, 3.0, 4.0])
    assert d._detect_transition() == "exploration"
    # A switch cost above 0.27 holds it: 0.32 is not above 0.28 + 0.05.
    assert injected(SRS=[1.0], switch_cost=0.28)._detect_transition() is None
    assert injected(SRS=[1.0], switch_cost=0.26)._detect_transition() == "exploration"


def test_margin_is_strict():
    # From "exploration", stability's rule alone scores 0.6, the current phase 0.4 * 0.15 = 0.06.
    # Stability must score above 0.06 + switch_cost + 0.05.
    assert injected(current="exploration", switch_cost=0.48, SRS=[0.5] * 5)._detect_transition() == "stability"
    assert injected(current="exploration", switch_cost=0.5, SRS=[0.5] * 5)._detect_transition() is None


def test_equal_scores_go_to_the_earlier_phase():
    # From "exploration": resonance and instability share the prior 0.25 and both rules
    # saturate, so both score 0.7; the earlier name in the phase order wins.
    d = injected(current="exploration", SRS=[0.0, 1.0, 0.0, 1.0, 0.0], FSM=[1.0], BE_mean=[1.0])
    assert d._detect_transition() == "resonance"


def test_unknown_current_phase_counts_as_zero():
    windows = dict(SRS=[5.0, 4.0, 3.0, 2.0, 1.0])  # exploration 0.6 combined, nothing else
    assert injected(current="custom", switch_cost=0.5, **windows)._detect_transition() == "exploration"
    assert injected(current="custom", switch_cost=0.55, **windows)._detect_transition() is None


def test_staying_is_never_proposed():
    d = injected(current="stability", switch_cost=-10.0, SRS=[0.5] * 5)
    assert d._detect_transition() is None


@pytest.mark.parametrize(
    "current, switch_cost, windows, expected",
    [
        # A NaN current score never lets another phase pass.
        ("stability", 0.08, dict(SRS=[0.5, 0.5, 0.5, 0.5, NAN]), None),
        # A NaN switch cost neither.
        ("initialization", NAN, dict(SRS=[0.5] * 5), None),
        # NaN scores (convergence, stability) are passed over; instability still wins.
        ("custom", 0.08, dict(SRS=[0.5] * 5, TC=[NAN], FSM=[1.0]), "instability"),
        # Only NaN rule scores and zero: nothing leads by the margin.
        ("custom", 0.08, dict(SRS=[0.5] * 5, TC=[NAN]), None),
    ],
)
def test_nan_scores_never_switch(current, switch_cost, windows, expected):
    d = injected(current=current, switch_cost=switch_cost, **windows)
    assert d._detect_transition() == expected


FALLING = [1.0 - 0.1 * i for i in range(10)]
RISING = [0.1 * (i + 1) for i in range(10)]
NOISY = [float(i % 2) for i in range(10)]
FLAT = [0.5] * 10
ZERO = [0.0] * 10
ONE = [1.0] * 10


def step(d, t, **windows):
    """Injects all but the last value of each window; the update appends the last."""
    for key, values in windows.items():
        d._inject_metric_history(key, values[:-1])
    return d.update({key: values[-1] for key, values in windows.items()}, t)


def test_a_detector_through_its_phases():
    d = PhaseDetector()
    # Falling similarity: exploration (0.32 + 0.6 * 0.2 against the rest).
    assert step(d, 10, SRS=FALLING, TC=FLAT, FSM=ZERO, BE_mean=ZERO) == "exploration"
    # Within the dwell time nothing is evaluated.
    assert step(d, 12, SRS=RISING, TC=RISING, FSM=ZERO, BE_mean=ZERO) is None
    # Rising similarity and coherence: convergence.
    assert step(d, 13, SRS=RISING, TC=RISING, FSM=ZERO, BE_mean=ZERO) == "convergence"
    # A high beta mean while the similarity is noisy: resonance.
    assert step(d, 16, SRS=NOISY, TC=FLAT, FSM=ZERO, BE_mean=ONE) == "resonance"
    # Everything flat: stability.
    assert step(d, 19, SRS=FLAT, TC=FLAT, FSM=ZERO, BE_mean=ZERO) == "stability"
    # A high FSM while the similarity is noisy: instability.
    assert step(d, 22, SRS=NOISY, TC=FLAT, FSM=ONE, BE_mean=ZERO) == "instability"
    # A topic switch: exploration, although everything else is flat.
    d.signal_topic_switch(1.0)
    assert step(d, 25, SRS=FLAT, TC=FLAT, FSM=ZERO, BE_mean=ZERO) == "exploration"
    assert d.topic_switch_boost == 0.0

    assert [(x["from"], x["to"], x["timestamp"]) for x in d.phase_transitions] == [
        ("initialization", "exploration", 10),
        ("exploration", "convergence", 13),
        ("convergence", "resonance", 16),
        ("resonance", "stability", 19),
        ("stability", "instability", 22),
        ("instability", "exploration", 25),
    ]
    assert d.phase_transitions[2]["metrics"] == {"SRS": 1.0, "TC": 0.5, "FSM": 0.0, "BE_mean": 1.0}


# ---- phase prompts -----------------------------------------------------------------

PROMPTS = {
    "initialization": "The conversation is just beginning: context is still being established, so ask "
    "clarifying questions and gather the essentials before committing to a direction.",
    "exploration": "The conversation is exploring: new topics and ideas are appearing, so follow the new "
    "thread, connect it to what came before and keep the answers open.",
    "convergence": "The conversation is converging: the discussion is narrowing onto one focus, so "
    "consolidate what has been said and work toward concrete conclusions.",
    "resonance": "The conversation is in resonance: the exchange is coherent and builds on shared "
    "context, so go deeper on the current thread and stay consistent with it.",
    "stability": "The conversation is stable: the topic and its context are settled, so answer directly "
    "and keep to the established focus.",
    "instability": "The conversation is unstable: the context is shifting or contradicting itself, so "
    "restate your understanding, resolve the inconsistencies and confirm the direction.",
}
DEFAULT_PROMPT = "The phase of the conversation is unknown: respond to the latest input on its own terms."


@pytest.mark.parametrize("phase", PHASES)
def test_phase_prompts(phase):
    assert _internal_phase_prompt(phase) == PROMPTS[phase]
    assert _internal_phase_prompt(phase=phase) == PROMPTS[phase]


@pytest.mark.parametrize("phase", ["Stability", " stability", "stability ", "STABILITY", "", "unknown", "stabilit\u00e9"])
def test_phase_prompt_default(phase):
    assert _internal_phase_prompt(phase) == DEFAULT_PROMPT


@pytest.mark.parametrize("arg", [1, None, b"stability", ["stability"]])
def test_phase_prompt_refuses_non_text(arg):
    with pytest.raises(TypeError, match=r"^argument 'phase': "):
        _internal_phase_prompt(arg)


def test_phase_prompt_texts_are_not_stored_plainly():
    import ombrix._core as core

    blob = open(core.__file__, "rb").read()
    for text in [*PROMPTS.values(), DEFAULT_PROMPT]:
        assert text.encode()[:24] not in blob


# ---- borrows ---------------------------------------------------------------------


def test_calls_during_argument_conversion_share_the_object():
    d = warmed(9)
    seen = []

    class Sneaky:
        def __float__(self):
            d.current_phase = "resonance"
            seen.append((repr(d), d._get_rule_scores()["stability"]))
            return 0.5

    assert d.update({"SRS": Sneaky()}, 10) is not None
    assert seen and seen[0][0].startswith('PhaseDetector(current_phase="resonance"')
    assert d.phase_transitions[0]["from"] == "resonance"
