import inspect

import pytest

import ombrix._core as core
from ombrix._core import CodePointer, CodePointerIndex, CompactionEngine, MemoryUnit, NegativeAttractorSet, PromptBuilder

TASK = [1.0, 0.0]


def index_of(*entries):
    """An index of pointers (path, signature, intent vector), registered in order."""
    index = CodePointerIndex()
    for i, (path, signature, vector) in enumerate(entries):
        index.register(CodePointer(vector, path, signature, timestamp=float(i), semantic_hash=f"h{i}"))
    return index


def attractors_of(*entries):
    """A set of attractors (description, error vector), added in order."""
    s = NegativeAttractorSet()
    for description, vector in entries:
        s.add(vector, description, "test")
    return s


def build(budget=6000, index=None, attractors=None, task=TASK, **kwargs):
    return PromptBuilder(budget).build(index or CodePointerIndex(), attractors or NegativeAttractorSet(), task,
                                       **kwargs)


def section(title, body):
    return f"### {title}\n{body}"


def access_counts(index):
    return [p.access_count for p in index.all_pointers]


# ---- the builder --------------------------------------------------------------------------


def test_builder_budget():
    assert PromptBuilder().budget == 6000
    assert PromptBuilder(budget=2**64 - 1).budget == 2**64 - 1
    with pytest.raises(OverflowError):
        PromptBuilder(-1)
    with pytest.raises(TypeError, match="^argument 'budget': "):
        PromptBuilder("6000")
    with pytest.raises(AttributeError):
        PromptBuilder().budget = 5
    assert PromptBuilder.__text_signature__ == "(budget=6000)"
    assert PromptBuilder.build.__text_signature__ == (
        "($self, code_pointers, negative_attractors, task_vector, invariants=None, test_summary=None, "
        "git_diff=None, qor_memories=None, phase=None)")


def test_every_section_in_order():
    index = index_of(("src/a.py", "def a()", [0.0, 1.0]), ("src/b.py", "def b(x)", [1.0, 0.1]))
    attractors = attractors_of(("unrelated", [0.0, 1.0]), ("retry loop", [1.0, 0.0]), ("near", [1.0, 0.5]))
    got = build(index=index, attractors=attractors, invariants=["keep the API", "no globals"],
                test_summary="12 passed, 1 failed", git_diff="- a\n+ b", qor_memories=["m1", "m2"],
                phase="exploration")
    assert got == "\n\n".join([
        section("INVARIANTS", "- keep the API\n- no globals"),
        section("Anti-Resonance Warnings", "- WARN: retry loop\n- WARN: near"),
        section("Relevant Code", "- `src/b.py`: def b(x)\n- `src/a.py`: def a()"),
        section("Test Status", "12 passed, 1 failed"),
        section("Recent Changes", "- a\n+ b"),
        section("Context Memories", "- m1\n- m2"),
        section("Phase", "exploration"),
    ])


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, ""),
        ({"invariants": [], "qor_memories": []}, ""),
        ({"invariants": None, "test_summary": None, "git_diff": None, "qor_memories": None, "phase": None}, ""),
        ({"budget": 0, "invariants": ["a"]}, "### INVARIANTS\n- a"),
        ({"test_summary": ""}, "### Test Status\n"),
        ({"git_diff": ""}, "### Recent Changes\n"),
        ({"phase": ""}, "### Phase\n"),
        ({"phase": "not a phase name"}, "### Phase\nnot a phase name"),
        ({"invariants": ("x",), "qor_memories": ("m",)}, "### INVARIANTS\n- x\n\n### Context Memories\n- m"),
    ],
)
def test_sections_present_and_absent(kwargs, expected):
    assert build(**kwargs) == expected


def test_an_attractor_set_without_matches_gives_no_warnings():
    attractors = attractors_of(("orthogonal", [0.0, 1.0]), ("opposite", [-1.0, 0.0]))
    assert build(attractors=attractors, phase="p") == "### Phase\np"
    assert build(attractors=attractors, task=[float("nan"), 1.0], phase="p") == "### Phase\np"


def test_at_most_five_warnings_and_memories():
    attractors = attractors_of(*[(f"w{i}", [1.0, 0.01 * i]) for i in range(7)])
    got = build(attractors=attractors, qor_memories=[f"m{i}" for i in range(7)])
    assert got == "\n\n".join([
        section("Anti-Resonance Warnings", "\n".join(f"- WARN: w{i}" for i in range(5))),
        section("Context Memories", "\n".join(f"- m{i}" for i in range(5))),
    ])


def test_warning_threshold_is_inclusive_at_0_3():
    # cos([1, 0, 0, 0], [3, 9, 3, 1]) = 3 / 10 exactly.
    exact = attractors_of(("exactly 0.3", [3.0, 9.0, 3.0, 1.0]))
    assert core.safe_cosine_similarity([1.0, 0.0, 0.0, 0.0], [3.0, 9.0, 3.0, 1.0]) == 0.3
    assert build(attractors=exact, task=[1.0, 0.0, 0.0, 0.0]) == section("Anti-Resonance Warnings",
                                                                          "- WARN: exactly 0.3")
    below = attractors_of(("just below", [3.0, 9.0, 3.0, 1.01]))
    assert build(attractors=below, task=[1.0, 0.0, 0.0, 0.0]) == ""


def test_relevant_code_lists_the_best_ten_and_raises_their_access_counts():
    index = index_of(*[(f"f{i}.py", f"def f{i}()", [1.0, float(i)]) for i in range(12)])
    got = build(index=index)
    lines = got.split("\n")[1:]
    assert got.startswith("### Relevant Code\n") and len(lines) == 10
    assert lines[0] == "- `f0.py`: def f0()" and lines[-1] == "- `f9.py`: def f9()"
    assert access_counts(index) == [1] * 10 + [0, 0]


def test_a_dropped_relevant_code_section_still_raises_access_counts():
    index = index_of(("a_rather_long_path.py", "def function_with_a_long_signature()", [1.0, 0.0]))
    assert build(budget=20, index=index, phase="p") == "### Phase\np"
    assert access_counts(index) == [1]


def test_a_section_that_does_not_fit_is_skipped_and_a_later_one_kept():
    # Test Status is 4 + 11 + 1 + 30 = 46 bytes; Phase is 4 + 5 + 1 + 1 = 11 bytes.
    assert build(budget=20, test_summary="x" * 30, phase="p") == "### Phase\np"
    assert build(budget=12, phase="p") == "### Phase\np"  # 11 + 1 <= 12
    assert build(budget=11, phase="p") == ""  # 11 + 1 > 11


def test_sizes_count_utf8_bytes():
    # "é" is two bytes: the section is 4 + 5 + 1 + 2 = 12 bytes.
    assert build(budget=13, phase="é") == "### Phase\né"
    assert build(budget=12, phase="é") == ""


def test_invariants_and_separators_can_take_the_text_past_the_budget():
    assert build(budget=10, invariants=["abcdefghij"], phase="p") == "### INVARIANTS\n- abcdefghij"
    # Each kept section counts one byte beyond its size, while the text joins with two.
    parts = [section("Test Status", "t"), section("Recent Changes", "d"), section("Phase", "p")]
    budget = sum(len(p) + 1 for p in parts)
    got = build(budget=budget, test_summary="t", git_diff="d", phase="p")
    assert got == "\n\n".join(parts) and len(got) == budget + 1


@pytest.mark.parametrize(
    "budget, invariants, diff, body",
    [
        # budget - used - 50 characters: 5950; the section is 19 + 5950 = 5969 bytes, and 5969 + 1 <= 6000.
        (6000, None, "x" * 10000, "x" * 5950),
        # A diff no longer than its cut stays whole.
        (6000, None, "x" * 120, "x" * 120),
        # The cut counts characters, never splitting one; the budget counts their bytes.
        (1000, None, "x" * 940 + "日本語" * 10, "x" * 940 + "日本語日本語日本語日"),
        (1000, None, "é" * 10, "é" * 10),
        # The invariants use 18 + 1 bytes: 6000 - 19 - 50 = 5931 characters.
        (6000, ["a"], "y" * 10000, "y" * 5931),
        # At least 100 characters even when the invariants used up the budget; they do not fit then.
        (150, ["z" * 200], "w" * 500, None),
    ],
)
def test_recent_changes_cut(budget, invariants, diff, body):
    got = build(budget=budget, invariants=invariants, git_diff=diff)
    sections = got.split("\n\n")
    kept = [s for s in sections if s.startswith("### Recent Changes\n")]
    if body is None:
        assert kept == []
    else:
        assert kept == [section("Recent Changes", body)]


@pytest.mark.parametrize(
    "budget, diff",
    [
        # The floor of 100 characters: 19 + 100 = 119 bytes, and 119 + 1 > 110.
        (110, "x" * 10000),
        # 5950 two-byte characters are 11900 bytes: the cut fits in characters, not in bytes.
        (6000, "é" * 10000),
    ],
)
def test_a_diff_that_does_not_fit_is_dropped(budget, diff):
    assert build(budget=budget, git_diff=diff, phase="p") == "### Phase\np"


def test_floor_of_one_hundred_characters_is_used_when_it_fits():
    # 160 - 0 - 50 = 110 characters, above the floor: 19 + 110 + 1 = 130 <= 160.
    assert build(budget=160, git_diff="d" * 200) == section("Recent Changes", "d" * 110)
    # 120 - 50 = 70 is below the floor of 100: 19 + 100 + 1 = 120 <= 120.
    assert build(budget=120, git_diff="d" * 200) == section("Recent Changes", "d" * 100)


# ---- arguments ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, value, message",
    [
        ("code_pointers", NegativeAttractorSet(), "argument 'code_pointers': expected CodePointerIndex, got "
                                                  "NegativeAttractorSet"),
        ("negative_attractors", CodePointerIndex(), "argument 'negative_attractors': expected NegativeAttractorSet, "
                                                    "got CodePointerIndex"),
        ("task_vector", "1.0", None),
        ("task_vector", None, None),
        ("invariants", "abc", "argument 'invariants': expected a sequence of str, got str"),
        ("invariants", ["a", 1], "argument 'invariants': expected str, got int"),
        ("test_summary", {"passed": 3}, "argument 'test_summary': expected str, got dict"),
        ("git_diff", b"diff", "argument 'git_diff': expected str, got bytes"),
        ("qor_memories", [MemoryUnit([1.0], "text", 0.0)], "argument 'qor_memories': expected str, got MemoryUnit"),
        ("phase", 1, "argument 'phase': expected str, got int"),
    ],
)
def test_argument_errors_are_raised_before_anything_changes(name, value, message):
    index = index_of(("a.py", "def a()", [1.0, 0.0]))
    args = {"code_pointers": index, "negative_attractors": NegativeAttractorSet(), "task_vector": TASK,
            name: value}
    with pytest.raises(TypeError) as info:
        PromptBuilder().build(**args)
    assert str(info.value).startswith(f"argument '{name}': ")
    if message is not None:
        assert str(info.value) == message
    assert access_counts(index) == [0]


def test_missing_arguments():
    with pytest.raises(TypeError, match=r"^build\(\) missing 1 required positional argument: 'task_vector'$"):
        PromptBuilder().build(CodePointerIndex(), NegativeAttractorSet())


# ---- locks: Python code that meets the index or the set during a build ---------------------------


def test_finalizers_using_the_index_and_set_during_a_build(subprocess_python):
    # A finalizer that runs while the arguments are converted uses the index and the
    # set freely: no lock is taken before every argument is converted, and the two
    # locks are never held together (a blocking lock would hang here, hence the
    # subprocess and its timeout).
    out = subprocess_python(
        """
        import gc
        from ombrix._core import CodePointer, CodePointerIndex, NegativeAttractorSet, PromptBuilder

        index = CodePointerIndex()
        index.register(CodePointer([1.0, 0.0], "a.py", "def a()", semantic_hash="a"))
        attractors = NegativeAttractorSet()
        errors = []

        class Finalized:
            def __del__(self):
                try:
                    index.retrieve([1.0, 0.0])
                    index.register(CodePointer([1.0, 0.1], "late.py", "def late()", semantic_hash="late"))
                    attractors.check([1.0, 0.0], 0.3)
                    attractors.add([1.0, 0.0], "added by a finalizer", "test")
                except Exception as error:
                    errors.append(repr(error))

        class Memories:
            def __init__(self):
                self.held = [Finalized()]
            def __len__(self):
                return 1
            def __getitem__(self, i):
                if i >= 1:
                    raise IndexError(i)
                self.held.clear()  # the finalizer runs here, mid-conversion
                return "memory"

        prompt = PromptBuilder().build(index, attractors, [1.0, 0.0], qor_memories=Memories(), phase="p")
        print(errors)
        print(repr(prompt))
        print([(p.semantic_hash, p.access_count) for p in index.all_pointers])
        """,
        timeout=60,
    )
    assert out.returncode == 0, out.stderr
    errors, prompt, pointers = out.stdout.splitlines()
    assert errors == "[]"
    assert prompt == repr("\n\n".join([
        section("Anti-Resonance Warnings", "- WARN: added by a finalizer"),
        section("Relevant Code", "- `a.py`: def a()\n- `late.py`: def late()"),
        section("Context Memories", "- memory"),
        section("Phase", "p"),
    ]))
    assert pointers == "[('a', 2), ('late', 1)]"


def test_a_build_run_by_a_conversion_of_a_retrieval_meets_no_held_lock(subprocess_python):
    # retrieve converts its query before it takes the index, so a build that runs
    # inside that conversion finds the index free.
    out = subprocess_python(
        """
        from ombrix._core import CodePointer, CodePointerIndex, NegativeAttractorSet, PromptBuilder

        index = CodePointerIndex()
        index.register(CodePointer([1.0, 0.0], "a.py", "def a()", semantic_hash="a"))
        built = []

        class Component:
            def __float__(self):
                built.append(PromptBuilder().build(index, NegativeAttractorSet(), [1.0, 0.0]))
                return 1.0

        index.retrieve([Component(), 0.0])
        print(repr(built))
        print([p.access_count for p in index.all_pointers])
        """,
        timeout=60,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [repr(["### Relevant Code\n- `a.py`: def a()"]), "[2]"]


# ---- tuning defaults and CompactionEngine ------------------------------------------------------


def test_tuning_defaults():
    first = core._internal_tuning_defaults()
    assert list(first.items()) == [("serializer_top_k", 5), ("serializer_max_memory_chars", 200),
                                   ("serializer_max_last_response_chars", 500),
                                   ("coding_anti_resonance_threshold", 0.7)]
    assert [type(v) for v in first.values()] == [int, int, int, float]
    first["serializer_top_k"] = 99
    second = core._internal_tuning_defaults()
    assert second is not first and second["serializer_top_k"] == 5
    with pytest.raises(TypeError, match=r"^_internal_tuning_defaults\(\) takes 0 positional arguments but 1 was given$"):
        core._internal_tuning_defaults(1)
    assert "_internal_tuning_defaults" not in core.__all__ and "_internal_tuning_defaults" not in dir(core)
    assert core._internal_tuning_defaults.__text_signature__ == "()"
    doc = core._internal_tuning_defaults.__doc__
    assert "tuning defaults" in doc and "_internal_" in doc and "dir()" in doc


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2), {}), ((), {"x": 1}), ((None,), {"y": object()})])
def test_compaction_engine_accepts_anything_and_holds_nothing(args, kwargs):
    engine = CompactionEngine(*args, **kwargs)
    assert repr(engine).startswith("<ombrix._core.CompactionEngine object at 0x")
    assert [n for n in dir(engine) if not n.startswith("__")] == []
    with pytest.raises(AttributeError):
        engine.anything = 1
    assert str(inspect.signature(CompactionEngine)) == "(*_args, **_kwargs)"


def test_registration_order_of_the_new_names():
    names = list(vars(core))
    order = ["_internal_phase_prompt", "_internal_tuning_defaults", "calculate_fsm", "CompactionEngine",
             "NegativeAttractor", "CodeEntity", "LiteralCache", "CodePointer", "CodePointerIndex",
             "NegativeAttractorSet", "PromptBuilder", "__version__"]
    assert [names.index(n) for n in order] == sorted(names.index(n) for n in order)
