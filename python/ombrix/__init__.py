"""ombrix: persistent semantic state for agents built on large language models."""

from ombrix import _core
from ombrix._core import *  # noqa: F401,F403
from ombrix._core import __all__, __version__  # noqa: F401
