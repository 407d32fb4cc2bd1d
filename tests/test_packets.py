"""StateVectorPacket: construction, checksum, the JSON text it writes and the hostile-input reader."""
import inspect
import json
import math
import struct
import time

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from ombrix._core import StateVectorPacket

SETTINGS = settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
TRANSFER_TYPES = ["full_state", "partial_state", "semantic_delta", "memory_fragment", "coherence_field"]


def packet(vector=(1.0, -0.5), metadata=None, timestamp=5.0, transfer_type="full_state"):
    return StateVectorPacket("p1", "src", "dst", transfer_type, list(vector), metadata, timestamp)


def text_of(p):
    return p.serialize().decode()


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def from_bits(b):
    return struct.unpack("<d", struct.pack("<Q", b))[0]


def read(text):
    return StateVectorPacket.deserialize(text.encode() if isinstance(text, str) else text)


def doc(**members):
    """A packet text with valid identity fields and kind, plus `members`."""
    base = {"packet_id": "p", "source_instance": "s", "target_instance": "t", "transfer_type": "full_state"}
    base.update(members)
    return json.dumps(base)


# ---- construction and attributes ----------------------------------------------------------


def test_signatures():
    assert StateVectorPacket.__text_signature__ == (
        "(packet_id, source_instance, target_instance, transfer_type, state_vector, metadata=None, timestamp=None)"
    )
    assert StateVectorPacket.serialize.__text_signature__ == "($self)"
    assert StateVectorPacket.deserialize.__text_signature__ == "(data)"
    assert StateVectorPacket.verify_integrity.__text_signature__ == "($self)"
    assert str(inspect.signature(StateVectorPacket.deserialize)) == "(data)"


def test_attributes():
    before = time.time()
    p = StateVectorPacket("id", "a", "b", "semantic_delta", np.array([1.0, 2.0, 3.0]))
    after = time.time()
    assert (p.packet_id, p.source_instance, p.target_instance) == ("id", "a", "b")
    assert p.transfer_type == "semantic_delta" and p.size_bytes == 24
    assert before <= p.timestamp <= after
    v = p.state_vector
    assert isinstance(v, np.ndarray) and v.dtype == np.float64 and list(v) == [1.0, 2.0, 3.0]
    v[0] = 9.0
    assert p.state_vector[0] == 1.0
    assert packet(timestamp=-7.5).timestamp == -7.5
    for name in ["packet_id", "checksum", "transfer_type", "timestamp", "size_bytes"]:
        with pytest.raises(AttributeError):
            setattr(p, name, getattr(p, name))
    with pytest.raises(AttributeError):
        p.metadata
    with pytest.raises(AttributeError):
        del p.state_vector


@pytest.mark.parametrize("name", TRANSFER_TYPES)
def test_transfer_types_round_trip(name):
    p = packet(transfer_type=name)
    assert p.transfer_type == name and read(p.serialize()).transfer_type == name


@pytest.mark.parametrize("name", ["FULL_STATE", "full_state ", "", "fullstate"])
def test_unknown_transfer_type(name):
    with pytest.raises(ValueError) as info:
        packet(transfer_type=name)
    assert str(info.value) == f"unknown TransferType: {name}"


@pytest.mark.parametrize(
    "kwargs, prefix",
    [
        ({"packet_id": 1}, "argument 'packet_id': "),
        ({"transfer_type": None}, "argument 'transfer_type': "),
        ({"state_vector": "abc"}, "argument 'state_vector': "),
        ({"metadata": [("a", "b")]}, "argument 'metadata': "),
        ({"metadata": {"a": 1}}, "argument 'metadata': "),
        ({"metadata": {1: "a"}}, "argument 'metadata': "),
        ({"timestamp": "now"}, "argument 'timestamp': "),
    ],
)
def test_construction_refuses_wrong_kinds(kwargs, prefix):
    args = {"packet_id": "p", "source_instance": "s", "target_instance": "t", "transfer_type": "nope",
            "state_vector": [1.0]}
    args.update(kwargs)
    # Arguments are converted before the kind is parsed, so the TypeError wins.
    with pytest.raises(TypeError) as info:
        StateVectorPacket(**args)
    assert str(info.value).startswith(prefix)


# ---- checksum and integrity -------------------------------------------------------------


@pytest.mark.parametrize(
    "vector, checksum",
    [([], "e3b0c44298fc1c14"), ([1.0], "6c3c396ed6b5c36d"), ([1.0, -0.5], "b75ba3b875def5d2")],
)
def test_checksum(vector, checksum):
    p = packet(vector)
    assert p.checksum == checksum and p.size_bytes == 8 * len(vector) and p.verify_integrity()


def test_checksum_sees_bit_patterns():
    # Signed zeros and NaN payloads differ, as bits do.
    assert packet([0.0]).checksum != packet([-0.0]).checksum
    assert packet([float("nan")]).checksum != packet([from_bits(0x7FF8000000000001)]).checksum


def test_assigning_the_vector_keeps_the_checksum():
    p = packet([1.0, -0.5])
    p.state_vector = [2.0]
    assert p.size_bytes == 8 and list(p.state_vector) == [2.0]
    assert p.checksum == "b75ba3b875def5d2" and not p.verify_integrity()
    p.state_vector = np.array([1.0, -0.5])
    assert p.size_bytes == 16 and p.verify_integrity()
    with pytest.raises(TypeError, match=r"^argument 'v': "):
        p.state_vector = "1.0"


# ---- the JSON text ----------------------------------------------------------------------


def test_serialized_text():
    p = packet([1.0, -0.5], {"b": "2", "a": "1"}, 1765612345.5, "memory_fragment")
    assert text_of(p) == (
        '{"checksum":"b75ba3b875def5d2","format_version":2,"metadata":{"a":"1","b":"2"},"packet_id":"p1",'
        '"source_instance":"src","state_vector":[1.0,-0.5],'
        '"state_vector_bits":[4607182418800017408,13826050856027422720],"target_instance":"dst",'
        '"timestamp":1765612345.5,"transfer_type":"memory_fragment"}'
    )


def test_empty_packet_text():
    text = text_of(StateVectorPacket("", "", "", "full_state", [], None, 0.0))
    assert '"metadata":{}' in text and '"state_vector":[],"state_vector_bits":[]' in text
    assert '"timestamp":0.0' in text and '"checksum":"e3b0c44298fc1c14"' in text


@pytest.mark.parametrize(
    "x, written",
    [
        (1.0, "1.0"),
        (12.34, "12.34"),
        (1e15, "1000000000000000.0"),
        (1e16, "1e+16"),
        (1.5e16, "1.5e+16"),
        (0.00001, "0.00001"),
        (0.000012, "0.000012"),
        (1e-6, "1e-6"),
        (1.5e-7, "1.5e-7"),
        (5e-324, "5e-324"),
        (-0.0, "-0.0"),
        (-2.5, "-2.5"),
        (0.1 + 0.2, "0.30000000000000004"),
        (1.7976931348623157e308, "1.7976931348623157e+308"),
        (float("nan"), "null"),
        (float("-inf"), "null"),
    ],
)
def test_number_forms(x, written):
    p = packet([x], timestamp=x)
    parsed = json.loads(text_of(p))
    assert f'"timestamp":{written},' in text_of(p)
    assert f'"state_vector":[{written}]' in text_of(p)
    assert parsed["state_vector_bits"] == [bits(x)]
    if written != "null":
        assert bits(parsed["timestamp"]) == bits(x)


@pytest.mark.parametrize(
    "value, written",
    [
        ('say "hi"', r'"say \"hi\""'),
        ("back\\slash", r'"back\\slash"'),
        ("\b\t\n\f\r", r'"\b\t\n\f\r"'),
        ("\x00\x01\x1f", r'"\u0000\u0001\u001f"'),
        ("\x7f/é€😀\u2028", '"\x7f/é€😀\u2028"'),
    ],
)
def test_string_escapes(value, written):
    text = text_of(packet(metadata={value: value}))
    assert f'"metadata":{{{written}:{written}}}' in text
    assert json.loads(text)["metadata"] == {value: value}


def test_metadata_members_sorted_by_utf8_bytes_at_every_level():
    keys = ["é", "b", "B", "_", "a", "😀", "\uffff", "ab", ""]
    text = text_of(packet(metadata={k: k for k in keys}))
    assert list(json.loads(text)["metadata"]) == sorted(keys, key=lambda k: k.encode())
    nested = read(doc(metadata={"z": {"b": 1, "a": [{"d": None, "c": 2.5}]}, "a": [2, 1]}))
    assert '"metadata":{"a":[2,1],"z":{"a":[{"c":2.5,"d":null}],"b":1}}' in text_of(nested)


@pytest.mark.parametrize(
    "metadata, written",
    [
        ("absent", "{}"),
        (None, "null"),
        ([1, 2], "[1,2]"),
        ("text", '"text"'),
        (-12, "-12"),
        (18446744073709551615, "18446744073709551615"),
        (1e300, "1e+300"),
        (True, "true"),
    ],
)
def test_metadata_of_any_kind_comes_back(metadata, written):
    text = doc() if metadata == "absent" else doc(metadata=metadata)
    assert f'"metadata":{written},' in text_of(read(text))


def test_round_trip_restores_every_field_bit_for_bit():
    vector = [float("nan"), from_bits(0xFFF0000000000123), -0.0, float("inf"), 5e-324, 1.0 / 3.0]
    p = packet(vector, {"k": "v"}, 1e16, "coherence_field")
    q = read(p.serialize())
    assert [bits(x) for x in q.state_vector] == [bits(x) for x in vector]
    assert (q.packet_id, q.source_instance, q.target_instance, q.transfer_type) == ("p1", "src", "dst", "coherence_field")
    assert q.timestamp == 1e16 and q.checksum == p.checksum and q.size_bytes == 48 and q.verify_integrity()
    assert q.serialize() == p.serialize()


def test_a_packet_without_a_finite_timestamp_comes_back_stamped_now():
    before = time.time()
    q = read(packet(timestamp=float("nan")).serialize())
    assert before <= q.timestamp <= time.time()


# ---- what deserialize takes from a text ---------------------------------------------------


@pytest.mark.parametrize(
    "members, vector",
    [
        ({"state_vector": [1, None, 2.5]}, [1.0, 2.5]),
        ({"state_vector": [-3, "x", True, [], 18446744073709551616, 1e-400]}, [-3.0, 18446744073709551616.0, 0.0]),
        ({"state_vector_bits": [], "state_vector": [1.0, 2.0]}, []),
        ({"state_vector_bits": [-1, 1.5, "x", None, 4607182418800017408]}, [1.0]),
        ({"state_vector_bits": [18446744073709551616, 0, 9218868437227405312]}, [0.0, float("inf")]),
        ({"state_vector_bits": "not an array", "state_vector": [7.0]}, [7.0]),
        ({"state_vector": {"0": 1.0}}, []),
        ({}, []),
    ],
)
def test_vector_from_text(members, vector):
    p = read(doc(**members))
    assert list(p.state_vector) == vector and p.size_bytes == 8 * len(vector)


def test_checksum_member_is_kept_as_given():
    p = read(doc(state_vector=[1.0], checksum="not-a-checksum"))
    assert p.checksum == "not-a-checksum" and not p.verify_integrity()
    assert read(doc(state_vector=[1.0], checksum=7)).checksum == "6c3c396ed6b5c36d"
    assert read(doc(state_vector=[1.0])).verify_integrity()


@pytest.mark.parametrize("timestamp, expected", [(12, 12.0), (-3.25, -3.25), (18446744073709551616, 2.0**64)])
def test_numeric_timestamps(timestamp, expected):
    assert read(doc(timestamp=timestamp)).timestamp == expected


@pytest.mark.parametrize("timestamp", ["absent", None, "12", [1.0]])
def test_other_timestamps_read_as_now(timestamp):
    before = time.time()
    p = read(doc() if timestamp == "absent" else doc(timestamp=timestamp))
    assert before <= p.timestamp <= time.time()


@pytest.mark.parametrize(
    "text, message",
    [
        ("[]", "missing or non-string identity field 'packet_id'"),
        ('"packet"', "missing or non-string identity field 'packet_id'"),
        ('{"packet_id":1}', "missing or non-string identity field 'packet_id'"),
        ('{"packet_id":"p","target_instance":"t"}', "missing or non-string identity field 'source_instance'"),
        ('{"packet_id":"p","source_instance":"s","target_instance":null}',
         "missing or non-string identity field 'target_instance'"),
        ('{"packet_id":"p","source_instance":"s","target_instance":"t"}', "unknown TransferType: "),
        ('{"packet_id":"p","source_instance":"s","target_instance":"t","transfer_type":0}', "unknown TransferType: "),
        ('{"packet_id":"p","source_instance":"s","target_instance":"t","transfer_type":"FULL_STATE"}',
         "unknown TransferType: FULL_STATE"),
    ],
)
def test_field_faults_in_order(text, message):
    with pytest.raises(ValueError) as info:
        read(text)
    assert str(info.value) == message


def test_repeated_members_keep_the_last():
    p = read('{"packet_id":"a","packet_id":"b","source_instance":"s","target_instance":"t","transfer_type":"full_state"}')
    assert p.packet_id == "b"


@pytest.mark.parametrize("data", [bytearray(b'{"x":1}'), [123, 125], (91, 93), memoryview(b"[]")])
def test_data_may_be_any_byte_sequence(data):
    with pytest.raises(ValueError, match="^missing or non-string identity field 'packet_id'$"):
        StateVectorPacket.deserialize(data)


@pytest.mark.parametrize(
    "data, error",
    [
        ('{"packet_id":"p"}', TypeError),
        (None, TypeError),
        (12, TypeError),
        ([1, "x"], TypeError),
        ([256], OverflowError),
        ([-1], OverflowError),
    ],
)
def test_data_of_the_wrong_kind(data, error):
    with pytest.raises(error) as info:
        StateVectorPacket.deserialize(data)
    if error is TypeError:
        assert str(info.value).startswith("argument 'data': ")


# ---- the reader's faults and their places --------------------------------------------------


@pytest.mark.parametrize(
    "data, message",
    [
        (b"\xff", "invalid utf-8 sequence of 1 bytes from index 0"),
        (b'{"a":"\xe2\x82x"}', "invalid utf-8 sequence of 2 bytes from index 6"),
        (b'"\xed\xa0\x80"', "invalid utf-8 sequence of 1 bytes from index 1"),
        (b'"\xc0\xaf"', "invalid utf-8 sequence of 1 bytes from index 1"),
        (b'"ok\xf0\x9f\x98', "incomplete utf-8 byte sequence from index 3"),
        (b"\xf0\x9f\x98\x80\xe2\x82", "incomplete utf-8 byte sequence from index 4"),
    ],
)
def test_utf8_faults(data, message):
    with pytest.raises(ValueError) as info:
        StateVectorPacket.deserialize(data)
    assert str(info.value) == "utf8: " + message


READER_FAULTS = [
    ("[1", "EOF while parsing a list at line 1 column 2"),
    ("[1,2 ", "EOF while parsing a list at line 1 column 5"),
    ("{", "EOF while parsing an object at line 1 column 1"),
    ('{"a":1', "EOF while parsing an object at line 1 column 6"),
    ('{"a"', "EOF while parsing an object at line 1 column 4"),
    ('"abc', "EOF while parsing a string at line 1 column 4"),
    ('"a\\', "EOF while parsing a string at line 1 column 3"),
    ('"\\u12"', "EOF while parsing a string at line 1 column 6"),
    ('"\\ud800', "EOF while parsing a string at line 1 column 7"),
    ("", "EOF while parsing a value at line 1 column 0"),
    (" \n  ", "EOF while parsing a value at line 2 column 2"),
    ("[1,", "EOF while parsing a value at line 1 column 3"),
    ('{"a":', "EOF while parsing a value at line 1 column 5"),
    ("-", "EOF while parsing a value at line 1 column 1"),
    ("tru", "EOF while parsing a value at line 1 column 3"),
    ("1.", "EOF while parsing a value at line 1 column 2"),
    ("1e+", "EOF while parsing a value at line 1 column 3"),
    ('{"a" 1}', "expected `:` at line 1 column 6"),
    ("[1 2]", "expected `,` or `]` at line 1 column 4"),
    ('{"a":1 "b":2}', "expected `,` or `}` at line 1 column 8"),
    ("nul!", "expected ident at line 1 column 4"),
    ("[tx]", "expected ident at line 1 column 3"),
    ("x", "expected value at line 1 column 1"),
    ("[,1]", "expected value at line 1 column 2"),
    ('{"a":}', "expected value at line 1 column 6"),
    ("'a'", "expected value at line 1 column 1"),
    ("NaN", "expected value at line 1 column 1"),
    ("\ufeff{}", "expected value at line 1 column 1"),
    ('"\\x"', "invalid escape at line 1 column 3"),
    ('"\\u12G4"', "invalid escape at line 1 column 7"),
    ("-x", "invalid number at line 1 column 2"),
    ("[-]", "invalid number at line 1 column 3"),
    ("01", "invalid number at line 1 column 2"),
    ("1.e5", "invalid number at line 1 column 3"),
    ("1ex", "invalid number at line 1 column 3"),
    ("+1", "expected value at line 1 column 1"),
    ("1e400", "number out of range at line 1 column 5"),
    ("[0, -1.8e308]", "number out of range at line 1 column 12"),
    ("1" + "0" * 400, "number out of range at line 1 column 401"),
    ('"a\tb"', "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"),
    ('{"a":\n"x\ny"}', "control character (\\u0000-\\u001F) found while parsing a string at line 3 column 0"),
    ("{1:2}", "key must be a string at line 1 column 2"),
    ('{"a":1,2}', "key must be a string at line 1 column 8"),
    ('"\\udc00"', "lone leading surrogate in hex escape at line 1 column 7"),
    ('"\\ud800\\u0041"', "lone leading surrogate in hex escape at line 1 column 13"),
    ("[1,]", "trailing comma at line 1 column 4"),
    ('{"a":1 , }', "trailing comma at line 1 column 10"),
    ("1 2", "trailing characters at line 1 column 3"),
    ("[]]", "trailing characters at line 1 column 3"),
    ('"é" x', "trailing characters at line 1 column 6"),
    ('"\\ud800x"', "unexpected end of hex escape at line 1 column 8"),
    ('"\\ud800\\n"', "unexpected end of hex escape at line 1 column 9"),
    ('"\\ud800"', "unexpected end of hex escape at line 1 column 8"),
    ("[" * 128, "recursion limit exceeded at line 1 column 128"),
    ('{"a":' * 128, "recursion limit exceeded at line 1 column 636"),
]


@pytest.mark.parametrize("text, message", READER_FAULTS)
def test_reader_faults(text, message):
    with pytest.raises(ValueError) as info:
        read(text)
    assert str(info.value) == "json: " + message


def test_nesting_up_to_127_is_read():
    inner = "[" * 126 + "]" * 126
    p = read(doc()[:-1] + f',"metadata":{inner}}}')
    assert text_of(p).count("[") == 126 + 2


@pytest.mark.parametrize("opening", ["[", '{"a":', "[{\"b\":"])
def test_a_100000_deep_packet_is_refused_without_a_crash(opening):
    with pytest.raises(ValueError, match=r"^json: recursion limit exceeded at line 1 column \d+$"):
        read(opening * 100_000 + "1")


def test_valid_escapes_and_whitespace_are_read():
    text = ' \t\r\n{"packet_id":"\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00","source_instance":"s",' \
           '"target_instance":"t","transfer_type":"full_state"} \n'
    assert read(text).packet_id == '"\\/\b\f\n\r\té😀'


# ---- properties -------------------------------------------------------------------------------

texts = st.text()
vectors = st.lists(st.floats(), max_size=16)
metas = st.none() | st.dictionaries(texts, texts, max_size=6)


def json_values(min_int, max_int):
    return st.recursive(
        st.none() | st.booleans() | st.integers(min_value=min_int, max_value=max_int)
        | st.floats(allow_nan=False, allow_infinity=False) | texts,
        lambda inner: st.lists(inner, max_size=4) | st.dictionaries(texts, inner, max_size=4),
        max_leaves=25,
    )



@SETTINGS
@given(
    ids=st.tuples(texts, texts, texts),
    kind=st.sampled_from(TRANSFER_TYPES),
    vector=vectors,
    metadata=metas,
    timestamp=st.floats(allow_nan=False, allow_infinity=False),
)
def test_round_trip_and_pythons_json_reads_every_packet(ids, kind, vector, metadata, timestamp):
    p = StateVectorPacket(*ids, kind, vector, metadata, timestamp)
    data = p.serialize()
    parsed = json.loads(data)
    assert list(parsed) == sorted(parsed) and list(parsed["metadata"]) == sorted(parsed["metadata"], key=str.encode)
    assert (parsed["packet_id"], parsed["source_instance"], parsed["target_instance"]) == ids
    assert parsed["metadata"] == (metadata or {}) and parsed["timestamp"] == timestamp
    assert parsed["state_vector_bits"] == [bits(x) for x in vector]
    assert parsed["state_vector"] == [x if math.isfinite(x) else None for x in vector]
    q = StateVectorPacket.deserialize(data)
    assert q.serialize() == data and [bits(x) for x in q.state_vector] == parsed["state_vector_bits"]


@SETTINGS
@given(metadata=json_values(-(2**63), 2**64 - 1))
def test_any_metadata_value_survives_two_round_trips(metadata):
    first = read(doc(metadata=metadata))
    again = read(first.serialize())
    assert again.serialize() == first.serialize()
    assert json.loads(first.serialize())["metadata"] == json.loads(json.dumps(metadata))


@SETTINGS
@given(value=json_values(-(2**80), 2**80), indent=st.sampled_from([None, 0, 2]))
def test_every_json_text_python_writes_is_read(value, indent):
    # Any JSON Python writes (no NaN) reads; only the packet's own fields may be missing.
    with pytest.raises(ValueError) as info:
        read(json.dumps([value], indent=indent, ensure_ascii=False))
    assert str(info.value) == "missing or non-string identity field 'packet_id'"


KNOWN_FAULTS = ("utf8: ", "json: ", "missing or non-string identity field '", "unknown TransferType: ")


@SETTINGS
@given(data=st.binary(max_size=200) | st.text(alphabet='[]{}",:\\ 0123456789.eE+-tfnrulaxs\n\t\x00é', max_size=120))
def test_hostile_bytes_give_a_packet_or_a_known_fault(data):
    raw = data.encode() if isinstance(data, str) else data
    try:
        StateVectorPacket.deserialize(raw)
    except ValueError as exc:
        assert str(exc).startswith(KNOWN_FAULTS)


@SETTINGS
@given(
    base=st.sampled_from([packet([1.0, 2.0], {"a": "b"}).serialize(), read(doc(metadata=[[{"x": [1]}]])).serialize()]),
    cut=st.integers(min_value=0, max_value=400),
    byte=st.integers(min_value=0, max_value=255),
)
def test_damaged_packets_give_a_packet_or_a_known_fault(base, cut, byte):
    at = cut % (len(base) + 1)
    for damaged in (base[:at], base[:at] + bytes([byte]) + base[at + 1:]):
        try:
            StateVectorPacket.deserialize(damaged)
        except ValueError as exc:
            assert str(exc).startswith(KNOWN_FAULTS)
