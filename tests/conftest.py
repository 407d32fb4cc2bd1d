import os
import subprocess
import sys
import textwrap

import pytest

import ombrix._core as core

# The sanitizer run loads its own build ahead of the installed package; make sure
# it really does, or it would silently test the wrong binary.
_expected = os.environ.get("OMBRIX_EXPECT_PATH")
if _expected and not os.path.abspath(core.__file__).startswith(os.path.abspath(_expected)):
    raise RuntimeError(f"expected ombrix._core from {_expected}, got {core.__file__}")


@pytest.fixture(scope="session")
def c():
    """The extension module."""
    return core


def run_python(code: str, timeout: float = 120.0) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter with the same import path."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
    )


@pytest.fixture
def subprocess_python():
    return run_python


# Reads `read` twenty times while Python code can run inside each read: a collection
# at nearly every allocation runs a finalizer, and a wrapped numpy.empty stands in for
# NumPy running code while it makes an array. That code runs `reenter`, a change of
# the object being read, which must find the object free every time.
_REENTRANT_READS = """
import gc
import numpy

changes, errors = [0], []

def reenter():
    try:
        {reenter}
        changes[0] += 1
    except BaseException as e:
        errors.append(repr(e))

class Reentrant:
    def __init__(self):
        self.cycle = self
    def __del__(self):
        reenter()

make_array = numpy.empty
numpy.empty = lambda *args: (reenter(), make_array(*args))[1]

import ombrix._core as c

{setup}
gc.collect()
gc.set_threshold(1)
for _ in range(20):
    held = [dict() for _ in range(100)]  # no free dict is left to reuse: a new dict counts
    Reentrant()
    value = {read}
gc.set_threshold(700)
gc.collect()
assert not errors, errors[:3]
assert changes[0] > 0
{check}
print("ok")
"""


@pytest.fixture
def reentrant_reads():
    """Runs the reads of `_REENTRANT_READS` in a fresh interpreter; `check` runs last."""

    def run(setup: str, read: str, reenter: str, check: str = "") -> None:
        script = _REENTRANT_READS.format(setup=setup, read=read, reenter=reenter, check=check)
        done = run_python(script)
        assert done.returncode == 0, done.stderr
        assert done.stdout.split() == ["ok"]

    return run
