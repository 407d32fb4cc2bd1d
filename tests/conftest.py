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
