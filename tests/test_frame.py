import importlib
import inspect
import sys

import pytest

import ombrix
import ombrix._core as core

# The public names of the finished module, in their order; areas not built yet
# simply leave theirs out.
FULL_ALL = [
    "AdaptiveParameters", "AttentionAggregation", "CodeEntity", "CodePointer", "CodePointerIndex",
    "CompactionEngine", "ConfigurationError", "ConsensusEngine", "ConsensusProposal", "EmbeddingError",
    "InputIsolationFilter", "LiteralCache", "LocalQORInstance", "MemoryUnit", "MetaQORInstance",
    "MultiResolutionMemory", "NegativeAttractor", "NegativeAttractorSet", "OmbrixAgent", "OmbrixAgentNetwork",
    "OmbrixConfig", "OmbrixCortexObserver", "OmbrixError", "OmbrixState", "PhaseDetector", "PolicyVector",
    "PromptBuilder", "QORConfig", "QORError", "QORNetwork", "QOR_State_V4", "ResonanceTrigger",
    "StateCorruptionError", "StateVectorPacket", "TokenError", "TokenExpiredError", "WeightedAverageAggregation",
    "blend_global_vector", "calculate_advanced_metrics", "calculate_fsm", "calculate_metrics",
    "dev_anonymous_enabled", "safe_cosine_similarity",
]


def test_module_attributes():
    assert core.__version__ == "0.8.8"
    assert core.__doc__ == ""
    assert ombrix.__version__ == "0.8.8"


def test_all_is_sorted_public_names_and_dir_matches():
    # Names of classes that later areas register join the list; the rules hold for any set.
    names = core.__all__
    assert names == sorted(names, key=lambda s: s.encode())
    assert names == [n for n in FULL_ALL if hasattr(core, n)]
    assert not [n for n in names if n.startswith("_internal_") or (n.startswith("__") and n.endswith("__"))]
    assert dir(core) == names
    assert dir(core) is not dir(core)
    # Left out of the listing, still reachable as an attribute.
    assert "_internal_phase_prompt" not in dir(core)
    assert callable(core._internal_phase_prompt)


# Every name the execution step binds, in its order (a later area's rows join in place).
REGISTRATION_ORDER = [
    "OmbrixError", "QORError", "ConfigurationError", "EmbeddingError", "StateCorruptionError", "TokenError",
    "TokenExpiredError", "OmbrixConfig", "QORConfig", "AdaptiveParameters", "PolicyVector", "ResonanceTrigger",
    "InputIsolationFilter", "OmbrixState", "QOR_State_V4", "MemoryUnit", "MultiResolutionMemory", "PhaseDetector",
    "safe_cosine_similarity", "_internal_phase_prompt", "_internal_tuning_defaults", "_internal_cortex_score",
    "_internal_hmac_canonical", "_internal_hmac_sign", "_internal_hmac_verify", "_internal_verify_user_rs256_jwt",
    "dev_anonymous_enabled", "calculate_fsm", "calculate_metrics", "calculate_advanced_metrics",
    "blend_global_vector", "OmbrixAgentNetwork", "QORNetwork", "WeightedAverageAggregation",
    "AttentionAggregation", "StateVectorPacket", "ConsensusProposal", "ConsensusEngine", "OmbrixAgent",
    "LocalQORInstance", "OmbrixCortexObserver", "MetaQORInstance", "CompactionEngine", "NegativeAttractor",
    "CodeEntity", "LiteralCache", "CodePointer", "CodePointerIndex", "NegativeAttractorSet", "PromptBuilder",
    "__version__",
]


def test_namespace_holds_the_names_in_registration_order():
    bound = [n for n in vars(core) if n in REGISTRATION_ORDER]
    assert bound == [n for n in REGISTRATION_ORDER if hasattr(core, n)]
    for name in bound:
        value = getattr(core, name)
        if callable(value) and not isinstance(value, type):
            assert value.__module__ == "ombrix._core" and value.__self__ is core


def test_dir_follows_the_all_list_object_not_the_binding(subprocess_python):
    out = subprocess_python(
        """
        import ombrix._core as c
        original = c.__all__
        c.__all__.append("zz_extra")
        print("zz_extra" in dir(c))
        c.__all__ = ["only"]
        print(dir(c) == original)
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True", "True"]


@pytest.mark.parametrize(
    "alias, name",
    [("QORError", "OmbrixError"), ("QORConfig", "OmbrixConfig"), ("QOR_State_V4", "OmbrixState")],
)
def test_aliases_are_the_same_objects(alias, name):
    assert getattr(core, alias) is getattr(core, name)
    assert getattr(core, alias).__name__ == name


def test_exception_hierarchy_and_names():
    assert issubclass(core.OmbrixError, Exception)
    for name in ["ConfigurationError", "EmbeddingError", "StateCorruptionError", "TokenError"]:
        assert getattr(core, name).__bases__ == (core.OmbrixError,)
    assert core.TokenExpiredError.__bases__ == (core.TokenError,)
    for name in ["OmbrixError", "ConfigurationError", "EmbeddingError", "StateCorruptionError", "TokenError",
                 "TokenExpiredError"]:
        exc = getattr(core, name)
        assert exc.__module__ == "ombrix"
        assert exc.__doc__ is None
        assert getattr(ombrix, name) is exc
    assert core.OmbrixConfig.__module__ == "ombrix._core"
    assert core.OmbrixState.__module__ == "ombrix._core"


def test_configuration_error_is_caught_as_ombrix_error():
    with pytest.raises(core.OmbrixError, match=r"^configuration error: dimension must be positive, got 0$"):
        core.OmbrixConfig(dimension=0)


def test_reimport_binds_the_same_type_objects():
    first = sys.modules["ombrix._core"]
    del sys.modules["ombrix._core"]
    try:
        second = importlib.import_module("ombrix._core")
        assert second is not first
        types = [n for n in first.__all__ if isinstance(getattr(first, n), type)]
        assert "OmbrixConfig" in types and "OmbrixError" in types
        for name in types:
            assert getattr(second, name) is getattr(first, name), name
    finally:
        sys.modules["ombrix._core"] = first


# A subinterpreter of either kind, made as each version makes it (the module is
# _interpreters from 3.13 on), tries the import and prints what became of it. A
# legacy one shares the main interpreter's GIL, so the module runs and refuses it
# itself; from 3.12 on, an isolated one (with its own GIL) is refused the module by
# the interpreter before the module runs.
SUBINTERPRETER = """
    try:
        import _interpreters as interpreters
        interp = interpreters.create({kind!r})
    except ImportError:
        import _xxsubinterpreters as interpreters
        interp = interpreters.create(isolated={kind!r} == "isolated")
    interpreters.run_string(interp, '''
    try:
        import ombrix._core
    except ImportError as exc:
        print("ImportError:", exc, flush=True)
    else:
        print("imported", flush=True)
    ''')
    interpreters.destroy(interp)
"""


@pytest.mark.parametrize("kind", ["legacy", "isolated"])
def test_subinterpreter_import_is_refused(subprocess_python, kind):
    out = subprocess_python(SUBINTERPRETER.format(kind=kind))
    assert out.returncode == 0, out.stderr
    if kind == "legacy":
        assert out.stdout == "ImportError: ombrix._core cannot be imported in a subinterpreter\n"
    else:
        assert out.stdout.startswith("ImportError: ") and "subinterpreter" in out.stdout


CLASSES = sorted(
    n for n in core.__all__ if isinstance(getattr(core, n), type) and not issubclass(getattr(core, n), BaseException)
)
TPFLAGS_HAVE_GC = 1 << 14


@pytest.mark.parametrize("name", CLASSES)
def test_every_class_is_final_without_dict_weakrefs_or_gc(name):
    cls = getattr(core, name)
    assert cls.__module__ == "ombrix._core" and cls.__qualname__ == cls.__name__
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert cls.__dictoffset__ == 0 and cls.__weakrefoffset__ == 0
    assert not cls.__flags__ & TPFLAGS_HAVE_GC


@pytest.mark.parametrize(
    "call",
    [
        lambda: core.OmbrixConfig.__dict__["dimension"].__get__(core.PolicyVector([1.0])),
        lambda: core.PolicyVector.__dict__["weight"].__set__(core.OmbrixConfig(), 1.0),
        lambda: core.AdaptiveParameters.adapt(core.OmbrixConfig(), {}),
        lambda: core.PhaseDetector.__repr__(core.OmbrixConfig()),
        lambda: core.OmbrixConfig.__new__(core.PolicyVector),
    ],
)
def test_self_of_another_type_is_refused(call):
    # A record is never read through an object of another class.
    with pytest.raises(TypeError):
        call()


def test_config_instances_take_no_attributes():
    cfg = core.OmbrixConfig()
    with pytest.raises(AttributeError):
        cfg.extra = 1
    with pytest.raises(AttributeError):
        cfg.dimension = 5


def test_signatures_come_from_the_docs():
    assert str(inspect.signature(core.safe_cosine_similarity)) == "(a, b, eps=Ellipsis)"
    params = inspect.signature(core.OmbrixConfig).parameters
    assert list(params)[:3] == ["model_name", "dimension", "device"]
    assert len(params) == 30


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: core.safe_cosine_similarity([1.0]), "safe_cosine_similarity() missing 1 required positional argument: 'b'"),
        (lambda: core.safe_cosine_similarity(), "safe_cosine_similarity() missing 2 required positional arguments: 'a' and 'b'"),
        (lambda: core.safe_cosine_similarity([1.0], [1.0], 1e-8, 4), "safe_cosine_similarity() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda: core.safe_cosine_similarity([1.0], [1.0], c=1), "safe_cosine_similarity() got an unexpected keyword argument 'c'"),
        (lambda: core.safe_cosine_similarity([1.0], [1.0], a=[1.0]), "safe_cosine_similarity() got multiple values for argument 'a'"),
    ],
)
def test_argument_errors_use_the_interpreters_wording(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_support_functions_document_themselves():
    doc = core._internal_phase_prompt.__doc__
    assert core._internal_phase_prompt.__text_signature__ == "(phase)"
    assert doc and "_internal_" in doc and "dir()" in doc
    # The public functions carry their signature line only.
    assert core.safe_cosine_similarity.__doc__ is None
    assert core.calculate_fsm.__doc__ is None


def test_a_conflicting_borrow_is_refused():
    # An exclusive borrow asked for while one is in force: "Already borrowed".
    p = core.AdaptiveParameters()
    errors = []

    class Reentrant:
        def __float__(self):
            try:
                p.adapt({"FSM": 0.5})
            except RuntimeError as e:
                errors.append(str(e))
            return 0.6

    p.adapt({"FSM": Reentrant()})
    assert errors == ["Already borrowed"]


def test_flag_check_runs_no_caller_code():
    # Telling a NumPy bool apart must not consult the argument's type: a metaclass
    # hook could free that type mid-check.
    consulted = []

    class Meta(type):
        def __getattribute__(cls, name):
            consulted.append(name)
            return type.__getattribute__(cls, name)

    class Odd(metaclass=Meta):
        pass

    odd = Odd()
    consulted.clear()
    with pytest.raises(TypeError, match="^argument 'use_selective_forgetting': expected bool, got Odd$"):
        core.MultiResolutionMemory(use_selective_forgetting=odd)
    assert [n for n in consulted if n not in ("__name__", "__qualname__")] == []


def test_list_subclass_length_claims_reserve_nothing():
    class Claims(list):
        def __len__(self):
            return 2**62

    with pytest.raises(IndexError):
        core.safe_cosine_similarity(Claims([1.0, 2.0]), [1.0, 2.0])
