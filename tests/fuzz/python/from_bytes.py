"""OmbrixState.from_bytes under atheris, entered three ways by the input's first byte
(the rest is the input proper):
  0  a blob as it arrives;
  1  a blob without its digest, which is computed here;
  2  a payload, framed here with the version that the first byte's next three bits
     give (3 to 10; gzip-compressed for the gzip versions), so that the fuzzer works
     on the archive itself and reaches the snapshot dict and the state built from it.
Every input is a state or one of the errors a snapshot load reports; a state loaded
comes back from its own blob with the same checksum.

Run through tools/fuzz.sh (target py_from_bytes); the ordinary suite replays the
seeds and regression inputs through `test_one_input` without atheris.
"""
import gzip
import hashlib
import struct
import sys

from ombrix import OmbrixError, OmbrixState

# What a load may raise for bytes that are no snapshot of a state.
REFUSALS = (ValueError, TypeError, KeyError, OverflowError, MemoryError, RecursionError, OmbrixError)
GZIP_VERSIONS = {1, 4, 6, 8, 10}


def framed(payload: bytes, version: int) -> bytes:
    if version in GZIP_VERSIONS:
        payload = gzip.compress(payload, mtime=0)
    body = b"OXB" + bytes([version]) + struct.pack("<II", 0, len(payload)) + payload
    return body + hashlib.sha256(body).digest()


def blob_of(data: bytes) -> bytes:
    mode, rest = data[0] % 3, data[1:]
    if mode == 0:
        return rest
    if mode == 1:
        return rest + hashlib.sha256(rest).digest()
    return framed(rest, 3 + (data[0] >> 2) % 8)


def test_one_input(data: bytes):
    if not data:
        return
    try:
        state = OmbrixState.from_bytes(blob_of(data))
    except REFUSALS:
        return
    checksum = state.to_dict()["checksum"]
    again = OmbrixState.from_bytes(state.to_bytes())
    assert again.to_dict()["checksum"] == checksum


def main():
    import atheris

    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
