"""OmbrixState.from_dict under atheris. The input is the JSON text of a snapshot dict
(the seeds are `to_dict` results); an input that is no JSON object is skipped. Every
dict is a state or one of the errors a snapshot load reports. A dict whose only fault
is its checksum is loaded again under the checksum the loader computed (named in the
mismatch message), so that edited dicts also reach the finished state; a state loaded
gives the same dict again through to_dict and from_dict.

Run through tools/fuzz.sh (target py_from_dict); the ordinary suite replays the seeds
and regression inputs through `test_one_input` without atheris.
"""
import json
import re
import sys

from ombrix import OmbrixError, OmbrixState

REFUSALS = (ValueError, TypeError, KeyError, OverflowError, MemoryError, RecursionError, OmbrixError)
MISMATCH = re.compile(r"checksum mismatch on deserialization: expected .*, got ([0-9a-f]{64})$")


def snapshot_of(data: bytes):
    try:
        value = json.loads(data)
    except (ValueError, RecursionError):
        return None
    return value if isinstance(value, dict) else None


def load(snapshot: dict):
    try:
        return OmbrixState.from_dict(snapshot)
    except ValueError as exc:
        match = MISMATCH.match(str(exc))
        if not match:
            raise
    return OmbrixState.from_dict({**snapshot, "checksum": match.group(1)})


def test_one_input(data: bytes):
    snapshot = snapshot_of(data)
    if snapshot is None:
        return
    try:
        state = load(snapshot)
    except REFUSALS:
        return
    # As JSON text, so that NaN equals NaN and -0.0 differs from 0.0.
    written = json.dumps(state.to_dict())
    assert json.dumps(OmbrixState.from_dict(json.loads(written)).to_dict()) == written


def main():
    import atheris

    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
