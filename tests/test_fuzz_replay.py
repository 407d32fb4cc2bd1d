"""The Python fuzz targets (tests/fuzz/python/) replayed over their seeds and the
regression inputs kept from faults the fuzzers found, without atheris. A target
named py_NAME reads tests/fuzz/corpus/NAME, tests/fuzz/corpus/py_NAME and
tests/fuzz/regressions/py_NAME, as tools/fuzz.sh gives them to it."""
import importlib.util
import pathlib

import pytest

FUZZ = pathlib.Path(__file__).resolve().parent / "fuzz"
TARGETS = sorted(path.stem for path in (FUZZ / "python").glob("*.py"))


def inputs_of(name):
    folders = [FUZZ / "corpus" / name, FUZZ / "corpus" / f"py_{name}", FUZZ / "regressions" / f"py_{name}"]
    return [path for folder in folders if folder.is_dir() for path in sorted(folder.iterdir()) if path.is_file()]


def load(name):
    found = importlib.util.spec_from_file_location(f"fuzz_target_{name}", FUZZ / "python" / f"{name}.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


@pytest.mark.parametrize("name", TARGETS)
def test_fuzz_inputs_replay(name):
    target = load(name)
    inputs = inputs_of(name)
    assert inputs, f"fuzz target py_{name} has no seeds"
    for path in inputs:
        try:
            target.test_one_input(path.read_bytes())
        except BaseException as exc:
            raise AssertionError(f"{path.relative_to(FUZZ)}: {exc!r}") from exc
