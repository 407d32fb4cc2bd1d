"""StateVectorPacket.deserialize under atheris: every text is a packet or a ValueError,
and a packet read comes back from its own wire form with the same fields, bit for bit.

Run through tools/fuzz.sh (target py_packet); the ordinary suite replays the seeds and
regression inputs through `test_one_input` without atheris.
"""
import struct
import sys

from ombrix import StateVectorPacket

FIELDS = ("packet_id", "source_instance", "target_instance", "transfer_type", "checksum", "size_bytes")


def bits(values) -> bytes:
    return b"".join(struct.pack("<d", float(x)) for x in values)


def test_one_input(data: bytes):
    try:
        packet = StateVectorPacket.deserialize(data)
    except ValueError as exc:
        assert type(exc) is ValueError and str(exc), repr(exc)
        return
    text = packet.serialize()
    again = StateVectorPacket.deserialize(text)
    for name in FIELDS:
        assert getattr(again, name) == getattr(packet, name), name
    assert bits(again.state_vector) == bits(packet.state_vector)
    assert struct.pack("<d", again.timestamp) == struct.pack("<d", packet.timestamp)
    assert again.verify_integrity() == packet.verify_integrity()
    assert again.serialize() == text


def main():
    import atheris

    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
