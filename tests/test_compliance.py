import base64
import hashlib
import hmac
import json
import os
import struct
import time

import jwt
import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from ombrix import OmbrixConfig, OmbrixState, StateVectorPacket, _core
from ombrix._core import (
    TokenError,
    TokenExpiredError,
    _internal_hmac_canonical as canonical,
    _internal_hmac_sign as sign,
    _internal_hmac_verify as verify,
    _internal_verify_user_rs256_jwt as verify_jwt,
    dev_anonymous_enabled,
)

SETTINGS = settings(max_examples=100, deadline=None, suppress_health_check=[HealthCheck.too_slow])
EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
# Texts as the interpreter can encode them: no lone surrogates.
texts = st.text(st.characters(blacklist_categories=("Cs",)))
field_texts = st.text(st.characters(blacklist_categories=("Cs",), blacklist_characters="\n"))


def py_canonical(method, path, body, timestamp, nonce):
    upper = "".join(chr(ord(c) - 32) if "a" <= c <= "z" else c for c in method)
    return "\n".join([upper, path, hashlib.sha256(body).hexdigest(), timestamp, nonce])


def py_sign(secret, text):
    return hmac.new(secret, text.encode(), "sha256").hexdigest()


CANON = canonical("POST", "/v1/state", b'{"x": 1}', "1700000000", "n-1")


# ---- canonical request text ---------------------------------------------------------


@pytest.mark.parametrize(
    "args, expected",
    [
        (("", "", b"", "", ""), "\n\n" + EMPTY_SHA256 + "\n\n"),
        (("get", "/p", b"", "1", "n"), "GET\n/p\n" + EMPTY_SHA256 + "\n1\nn"),
        # Only a-z change: non-ASCII letters (even ones str.upper() would change),
        # digits and punctuation stay.
        (("éget-1!ßﬀǆ", "/ä?q=1", b"", "t", "n"), "éGET-1!ßﬀǆ\n/ä?q=1\n" + EMPTY_SHA256 + "\nt\nn"),
        (("PoSt", "/x", b"abc", "ts", "nonce"),
         "POST\n/x\nba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\nts\nnonce"),
        # A carriage return is no field separator and is copied.
        (("GET", "/a\rb", b"", "t\r", "n"), "GET\n/a\rb\n" + EMPTY_SHA256 + "\nt\r\nn"),
    ],
)
def test_canonical_text(args, expected):
    assert canonical(*args) == expected


def test_canonical_takes_keywords_and_bytes_subclasses():
    class Body(bytes):
        pass

    assert canonical(nonce="n", timestamp="t", body=Body(b"abc"), path="/", method="get") == py_canonical(
        "get", "/", b"abc", "t", "n")


@given(method=field_texts, path=field_texts, body=st.binary(), timestamp=field_texts, nonce=field_texts)
@SETTINGS
def test_canonical_matches_its_definition(method, path, body, timestamp, nonce):
    assert canonical(method, path, body, timestamp, nonce) == py_canonical(method, path, body, timestamp, nonce)


@pytest.mark.parametrize("index, field", [(0, "method"), (1, "path"), (3, "timestamp"), (4, "nonce")])
def test_canonical_refuses_a_line_feed_inside_a_field(index, field):
    # "GET" + "\n/p" and "GET\n" + "/p" would otherwise give one text and one signature.
    args = ["GET", "/p", b"", "1", "n"]
    args[index] += "\nx"
    with pytest.raises(ValueError) as info:
        canonical(*args)
    assert str(info.value) == f"{field} must not contain a line feed"


def test_canonical_reports_the_first_field_with_a_line_feed():
    with pytest.raises(ValueError, match="^path must not"):
        canonical("GET", "/\n", b"", "\n", "\n")


@pytest.mark.parametrize(
    "args, message",
    [
        ((b"GET", "/", b"", "t", "n"), "argument 'method': expected str, got bytes"),
        (("GET", None, b"", "t", "n"), "argument 'path': expected str, got NoneType"),
        (("GET", "/", bytearray(b"x"), "t", "n"), "argument 'body': expected bytes, got bytearray"),
        (("GET", "/", "x", "t", "n"), "argument 'body': expected bytes, got str"),
        (("GET", "/", memoryview(b"x"), "t", "n"), "argument 'body': expected bytes, got memoryview"),
        (("GET", "/", b"", 1, "n"), "argument 'timestamp': expected str, got int"),
        (("GET", "/", b"", "t", b"n"), "argument 'nonce': expected str, got bytes"),
        # Converted in signature order: the first failure is the one raised.
        ((1, 2, 3, 4, 5), "argument 'method': expected str, got int"),
        (("GET", "/", "x", 1, 2), "argument 'body': expected bytes, got str"),
    ],
)
def test_canonical_argument_kinds(args, message):
    with pytest.raises(TypeError) as info:
        canonical(*args)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call",
    [
        lambda: canonical("\ud800", 1, b"", "t", "n"),
        lambda: canonical("GET", "/", b"", "t", "\udfff"),
        lambda: sign(b"k", "x\ud800"),
        lambda: verify(b"k", "\ud800", "00"),
        lambda: verify(b"k", CANON, "\ud800"),
        lambda: verify_jwt("a.b.\ud800", 1),
    ],
)
def test_a_lone_surrogate_raises_the_interpreters_encode_error(call):
    with pytest.raises(UnicodeEncodeError):
        call()


# ---- signing ------------------------------------------------------------------------

# RFC 4231 test cases 1, 2 and 6 (the last with a 131-byte key, hashed first).
RFC4231 = [
    (b"\x0b" * 20, "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"),
    (b"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"),
    (b"\xaa" * 131, "Test Using Larger Than Block-Size Key - Hash Key First",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"),
]


@pytest.mark.parametrize("secret, data, tag", RFC4231)
def test_rfc4231_vectors(secret, data, tag):
    assert sign(secret, data) == tag
    assert sign(canonical=data, secret=secret) == tag


@given(secret=st.binary(max_size=200), text=texts)
@SETTINGS
def test_signature_equals_pythons_hmac(secret, text):
    assert sign(secret, text) == py_sign(secret, text)


@pytest.mark.parametrize("text", ["ünïcödé", "日本語のテキスト", "emoji 🎉\n/path\nx\n1\n2", ""])
def test_signature_of_non_ascii_texts(text):
    sig = sign(b"secret", text)
    assert sig == py_sign(b"secret", text)
    assert len(sig) == 64 and sig == sig.lower()


def test_long_keys_are_hashed_first_and_the_empty_key_is_valid():
    secret = bytes(range(65))
    assert sign(secret, CANON) == sign(hashlib.sha256(secret).digest(), CANON)
    assert sign(b"", CANON) == py_sign(b"", CANON) == sign(b"\0" * 64, CANON)


@pytest.mark.parametrize(
    "args, message",
    [
        ((bytearray(b"k"), "x"), "argument 'secret': expected bytes, got bytearray"),
        (("k", "x"), "argument 'secret': expected bytes, got str"),
        ((b"k", b"x"), "argument 'canonical': expected str, got bytes"),
    ],
)
def test_sign_argument_kinds(args, message):
    with pytest.raises(TypeError) as info:
        sign(*args)
    assert str(info.value) == message


# ---- verification -------------------------------------------------------------------

GOOD = sign(b"secret", CANON)


def test_verify_accepts_its_own_signature_in_either_case():
    assert verify(b"secret", CANON, GOOD) is True
    assert verify(b"secret", CANON, GOOD.upper()) is True
    assert verify(signature_hex=GOOD[:32].upper() + GOOD[32:], canonical=CANON, secret=b"secret") is True
    assert verify(b"secret", canonical("get", "/ü", b"\xff", "1", "é"), py_sign(
        b"secret", py_canonical("get", "/ü", b"\xff", "1", "é"))) is True


@pytest.mark.parametrize(
    "signature",
    [
        GOOD[:63],                                   # odd length
        GOOD + "00",                                 # 33 bytes
        GOOD[:62],                                   # 31 bytes
        GOOD * 2,                                    # 64 bytes
        "g" + GOOD[1:],                              # not a hex digit
        GOOD[:62] + " " + GOOD[63],
        "é" * 32,                                    # 64 characters, not hex
        "",
        GOOD[:62] + format(int(GOOD[62:], 16) ^ 1, "02x"),   # last byte differs
        format(int(GOOD[:2], 16) ^ 0x80, "02x") + GOOD[2:],  # first byte differs
    ],
)
def test_verify_refuses_without_raising(signature):
    assert verify(b"secret", CANON, signature) is False


def test_verify_refuses_another_secret_or_text():
    assert verify(b"other", CANON, GOOD) is False
    assert verify(b"secret", CANON.replace("POST", "GET"), GOOD) is False


@pytest.mark.parametrize(
    "text", ["a\nb\nc\nd", "a\nb\nc\nd\ne\nf", "Hi There", "GET\n/a\nb\n" + EMPTY_SHA256 + "\n1\nn"])
def test_verify_refuses_a_text_that_is_not_five_fields(text):
    # A signature over a text that canonical() would refuse never checks out.
    assert verify(b"secret", text, sign(b"secret", text)) is False


@given(secret=st.binary(max_size=80), text=texts, signature=texts)
@SETTINGS
def test_verify_never_raises_and_agrees_with_compare_digest(secret, text, signature):
    five_fields = text.count("\n") == 4
    try:
        offered = bytes.fromhex(signature) if len(signature) % 2 == 0 and signature.isascii() else None
    except ValueError:
        offered = None
    expected = five_fields and offered is not None and len(signature) == 64 and all(
        c in "0123456789abcdefABCDEF" for c in signature) and hmac.compare_digest(
        offered, hmac.new(secret, text.encode(), "sha256").digest())
    assert verify(secret, text, signature) is expected


@given(secret=st.binary(max_size=80), fields=st.tuples(field_texts, field_texts, st.binary(), field_texts, field_texts))
@SETTINGS
def test_sign_then_verify_round_trips(secret, fields):
    text = canonical(*fields)
    assert verify(secret, text, sign(secret, text)) is True


@pytest.mark.parametrize(
    "args, message",
    [
        ((bytearray(b"k"), CANON, GOOD), "argument 'secret': expected bytes, got bytearray"),
        ((b"k", None, GOOD), "argument 'canonical': expected str, got NoneType"),
        ((b"k", CANON, GOOD.encode()), "argument 'signature_hex': expected str, got bytes"),
    ],
)
def test_verify_argument_kinds(args, message):
    with pytest.raises(TypeError) as info:
        verify(*args)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "args, outcome",
    [
        (("k", CANON, GOOD), TypeError),
        ((b"secret", CANON[:-1] + "\ud800", GOOD), UnicodeEncodeError),
        ((b"secret", CANON, "\ud800" * 64), UnicodeEncodeError),
        ((b"secret", CANON, sign(b"other", CANON)), False),
        ((b"secret", CANON, "zz" * 32), False),
    ],
)
def test_verify_raises_only_while_converting_its_arguments(args, outcome):
    if outcome is False:
        assert verify(*args) is False
    else:
        with pytest.raises(outcome):
            verify(*args)


def test_docs_name_the_conversion_errors_and_memory_error():
    # "Never raises" is about the signature: the arguments' conversion and running
    # out of memory still can.
    assert verify.__doc__.startswith(
        "Constant-time signature verification. Never raises; returns\n``False`` on malformed input.\n")
    for error in ["TypeError", "UnicodeEncodeError", "MemoryError"]:
        assert error in verify.__doc__
    assert "MemoryError" in sign.__doc__ and "MemoryError" in verify_jwt.__doc__


# ---- user tokens: helpers -----------------------------------------------------------


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def pem_of(public_key, fmt=serialization.PublicFormat.SubjectPublicKeyInfo) -> bytes:
    return public_key.public_bytes(serialization.Encoding.PEM, fmt)


def der_to_pem(der: bytes, label: str) -> bytes:
    body = base64.encodebytes(der).decode()
    return f"-----BEGIN {label}-----\n{body}-----END {label}-----\n".encode()


@pytest.fixture(scope="module")
def key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


@pytest.fixture(scope="module")
def pem(key):
    return pem_of(key.public_key())


@pytest.fixture(scope="module")
def other_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def part(value) -> str:
    """A base64url token part from a dict (compact JSON), text or bytes."""
    if isinstance(value, dict):
        value = json.dumps(value, separators=(",", ":"))
    if isinstance(value, str):
        value = value.encode()
    return b64url(value)


def mint(key, payload, header=None):
    """A token signed with `key` over whatever header and payload it is given."""
    signing_input = part(header if header is not None else {"alg": "RS256", "typ": "JWT"}) + "." + part(payload)
    signature = key.sign(signing_input.encode(), padding.PKCS1v15(), hashes.SHA256())
    return signing_input + "." + b64url(signature)


def future(seconds=3600):
    return int(time.time()) + seconds


def claims(**extra):
    out = {"sub": "alice", "exp": future()}
    out.update(extra)
    return {k: v for k, v in out.items() if v is not ...}


def raises_token_error(token, pem_bytes):
    with pytest.raises(TokenError) as info:
        verify_jwt(token, pem_bytes)
    assert type(info.value) is TokenError and len(info.value.args) == 1
    return str(info.value)


# ---- user tokens: accepted ----------------------------------------------------------


def test_a_valid_token_gives_the_typed_claims_in_order(key, pem):
    exp = future()
    result = verify_jwt(mint(key, {"sub": "bob", "exp": exp}), pem)
    assert result == {"subject": "bob", "expiry_unix": exp, "issued_at_unix": None, "scope": []}
    assert list(result) == ["subject", "expiry_unix", "issued_at_unix", "scope"]


@pytest.mark.parametrize(
    "payload, expected",
    [
        (claims(iat=1700000000, scope=["read", "wrïte"]), {"issued_at_unix": 1700000000, "scope": ["read", "wrïte"]}),
        (claims(iat=None, scope=None), {"issued_at_unix": None, "scope": []}),
        (claims(sub=""), {"subject": ""}),
        (claims(iat=-5, scope=[]), {"issued_at_unix": -5}),
        # Unknown members are ignored, nested ones included, and so is a past nbf.
        (claims(nbf=1, extra={"a": [1, {"b": None}], "c": 1.5}, roles=["x", 2]), {}),
        (claims(sub="😀\u0000\u2028"), {"subject": "😀\u0000\u2028"}),
    ],
)
def test_claims_are_read_by_type(key, pem, payload, expected):
    result = verify_jwt(mint(key, payload), pem)
    want = {"subject": payload["sub"], "expiry_unix": payload["exp"], "issued_at_unix": None, "scope": []}
    want.update(expected)
    assert result == want


def test_escaped_keys_and_whitespace_are_json(key, pem):
    exp = future()
    raw = f' {{ "\\u0073ub" : "\\u00e9\\ud83d\\ude00" ,\n\t"exp":{exp} , "scope" : [ "a\\"b" ] }} '
    assert verify_jwt(mint(key, raw), pem) == {"subject": "é😀", "expiry_unix": exp, "issued_at_unix": None,
                                                  "scope": ['a"b']}


def test_pkcs1_and_spki_keys_both_serve(key):
    token = mint(key, claims())
    spki = pem_of(key.public_key())
    pkcs1 = pem_of(key.public_key(), serialization.PublicFormat.PKCS1)
    assert pkcs1.startswith(b"-----BEGIN RSA PUBLIC KEY-----")

    class Pem(bytes):
        pass

    for pem_bytes in [spki, pkcs1, Pem(spki), b"leading text\n" + pkcs1]:
        assert verify_jwt(token, pem_bytes)["subject"] == "alice"
    assert verify_jwt(public_key_pem=spki, token=token)["subject"] == "alice"


def test_header_members_change_nothing(key, pem, other_key):
    # A key, key URL or key id in the header is never used: the caller's key decides.
    other_jwk = json.loads(jwt.algorithms.RSAAlgorithm.to_jwk(other_key.public_key()))
    header = {"alg": "RS256", "typ": "JWT", "kid": "k1", "jku": "https://example.invalid/k",
              "x5u": "https://example.invalid/c", "jwk": other_jwk}
    assert verify_jwt(mint(key, claims(), header), pem)["subject"] == "alice"
    message = raises_token_error(mint(other_key, claims(), header), pem)
    assert message == "user JWT signature is invalid"


# ---- user tokens: expiry and not-before -------------------------------------------


def test_an_expired_token_raises_token_expired(key, pem):
    with pytest.raises(TokenExpiredError) as info:
        verify_jwt(mint(key, claims(exp=int(time.time()) - 1)), pem)
    assert str(info.value) == "User JWT expired"
    assert isinstance(info.value, TokenError) and info.value.args == ("User JWT expired",)


def test_a_token_is_valid_through_its_expiry_second(key, pem):
    # exp equal to now is still valid; retry if the clock crossed a second meanwhile.
    for _ in range(5):
        now = int(time.time())
        token = mint(key, claims(exp=now))
        try:
            result = verify_jwt(token, pem)
        except TokenExpiredError:
            assert int(time.time()) > now
            continue
        assert result["expiry_unix"] == now
        return
    pytest.fail("the clock kept crossing second boundaries")


@pytest.mark.parametrize(
    "payload",
    [
        {"exp": 1},                                  # no sub
        {"exp": 1, "sub": None, "aud": "x"},         # and an audience
        {"exp": 1, "sub": "a", "nbf": future()},     # and not yet valid
    ],
)
def test_an_expired_token_is_expired_whatever_else_is_wrong_with_its_claims(key, pem, payload):
    with pytest.raises(TokenExpiredError):
        verify_jwt(mint(key, payload), pem)


def test_a_future_nbf_is_refused(key, pem):
    with pytest.raises(TokenError) as info:
        verify_jwt(mint(key, claims(nbf=future(60))), pem)
    assert type(info.value) is TokenError
    assert str(info.value) == "user JWT not yet valid"
    assert verify_jwt(mint(key, claims(nbf=int(time.time()) - 1)), pem)["subject"] == "alice"


# ---- user tokens: refused -----------------------------------------------------------

SIGNATURE_INVALID = "user JWT signature is invalid"


def hs256(secret: bytes, payload) -> str:
    signing_input = part({"alg": "HS256", "typ": "JWT"}) + "." + part(payload)
    return signing_input + "." + b64url(hmac.new(secret, signing_input.encode(), "sha256").digest())


def test_signature_failures(key, pem, other_key):
    good = mint(key, claims())
    h, p, s = good.split(".")
    tokens = [
        mint(other_key, claims()),
        hs256(pem, claims()),                                         # the PEM as an HMAC secret
        part({"alg": "none"}) + "." + p + ".",
        mint(key, claims(), {"alg": "rs256"}),
        mint(key, claims(), {"alg": "RS512"}),
        mint(key, claims(), {"alg": "PS256"}),
        h + "." + part(claims(sub="mallory")) + "." + s,              # payload swapped
        h + "." + p + "." + ("A" if s[0] != "A" else "Q") + s[1:],    # signature changed
        h + "." + p + "." + s[:-2],                                   # signature cut to 255 bytes
        h + "." + p + ".",
        # A forged signature is refused before the payload is even read.
        h + "." + b64url(b"not json at all") + "." + s,
    ]
    for token in tokens:
        assert raises_token_error(token, pem) == SIGNATURE_INVALID, token
    # An even modulus: the big-number library refuses the check, not the RSA one.
    even = der_to_pem(rsa_public_key_der(key.public_key().public_numbers().n ^ 1, 65537), "RSA PUBLIC KEY")
    assert raises_token_error(good, even) == SIGNATURE_INVALID


@pytest.mark.parametrize(
    "token, message",
    [
        ("", "token must have three dot-separated parts"),
        ("abc", "token must have three dot-separated parts"),
        ("a.b", "token must have three dot-separated parts"),
        ("a.b.c.d", "token must have three dot-separated parts"),
        (part({"alg": "RS256"}) + "=.e30.", "header is not valid base64url"),
        ("e30+.e30.", "header is not valid base64url"),
        ("e30/.e30.", "header is not valid base64url"),
        ("e3 0.e30.", "header is not valid base64url"),
        ("e30AA.e30.", "header is not valid base64url"),            # length 4n+1
        ("e31.e30.", "header is not valid base64url"),              # bits left over
        ("e30.e30=.", "payload is not valid base64url"),
        ("e30.e30.AAA=", "signature is not valid base64url"),
        ("e30.é.AAAA", "payload is not valid base64url"),
        (b64url(b"\xff{}") + ".e30.", "header is not UTF-8"),
        (b64url(b"\xed\xa0\x80") + ".e30.", "header is not UTF-8"),
        (b64url(b"\xc0\xaf") + ".e30.", "header is not UTF-8"),
        (part("[1]") + ".e30.", "header is not a JSON object"),
        (part("{}") + ".e30.", "header has no `alg`"),
        (part('{"alg":256}') + ".e30.", "header `alg` is not a text"),
        (part('{"alg":"RS256","crit":["exp"]}') + ".e30.", "header `crit` names extensions that are not supported"),
    ],
)
def test_malformed_token_shapes_and_headers(pem, token, message):
    assert raises_token_error(token, pem) == "malformed user JWT: " + message


@pytest.mark.parametrize(
    "header, prefix",
    [
        ("", "header is not valid JSON: expected a value at offset 0"),
        ('{"alg":"RS256","alg":"RS256"}', "header is not valid JSON: duplicate key at offset "),
        ('{"alg":"RS256"} x', "header is not valid JSON: unexpected characters after the value"),
        ('{"alg":"RS256",}', "header is not valid JSON: expected a key"),
        ("{'alg':'RS256'}", "header is not valid JSON: expected a key"),
        ('{"alg":"RS\\x"}', "header is not valid JSON: invalid escape"),
        ('{"alg":"RS256\n"}', "header is not valid JSON: control character in a text"),
        ('{"alg":"RS256","a":[' * 1 + "[" * 40 + "]" * 40 + "]}", "header is not valid JSON: nesting deeper than 32"),
    ],
)
def test_headers_that_are_not_strict_json(pem, header, prefix):
    message = raises_token_error(part(header) + ".e30.AAAA", pem)
    assert message.startswith("malformed user JWT: " + prefix)


M = "malformed user JWT: "


@pytest.mark.parametrize(
    "payload, message",
    [
        ("[1]", M + "invalid type: a list, expected struct RawUserClaims"),
        ('"text"', M + "invalid type: a text, expected struct RawUserClaims"),
        ("null", M + "invalid type: null, expected struct RawUserClaims"),
        ({"sub": "a"}, M + "missing field `exp`"),
        ({}, M + "missing field `exp`"),
        (claims(exp=None), M + "invalid type for `exp`: expected a 64-bit integer, found null"),
        (claims(exp="2000000000"), M + "invalid type for `exp`: expected a 64-bit integer, found a text"),
        (claims(exp=2000000000.0), M + "invalid type for `exp`: expected a 64-bit integer, found a number"),
        (claims(exp=2**63), M + "invalid type for `exp`: expected a 64-bit integer, found a number"),
        (claims(exp=True), M + "invalid type for `exp`: expected a 64-bit integer, found a boolean"),
        (claims(exp=-1), M + "`exp` must not be negative"),
        (claims(iat=1.5), M + "invalid type for `iat`: expected a 64-bit integer, found a number"),
        (claims(iat="1"), M + "invalid type for `iat`: expected a 64-bit integer, found a text"),
        (claims(sub=5), M + "invalid type for `sub`: expected a text, found an integer"),
        (claims(sub=["a"]), M + "invalid type for `sub`: expected a text, found a list"),
        (claims(scope="read"), M + "invalid type for `scope`: expected a list of texts, found a text"),
        (claims(scope=["read", 1]),
         M + "invalid type for `scope`: expected a list of texts, found a list holding other items"),
        (claims(scope={"a": 1}), M + "invalid type for `scope`: expected a list of texts, found an object"),
        (claims(nbf=None), M + "invalid type for `nbf`: expected a 64-bit integer, found null"),
        (claims(nbf="0"), M + "invalid type for `nbf`: expected a 64-bit integer, found a text"),
        (claims(nbf=1.0), M + "invalid type for `nbf`: expected a 64-bit integer, found a number"),
        (claims(aud="api"), M + "invalid audience: tokens with an `aud` claim are not accepted"),
        (claims(aud=["api", "web"]), M + "invalid audience: tokens with an `aud` claim are not accepted"),
        (claims(aud=None), M + "invalid audience: tokens with an `aud` claim are not accepted"),
        (claims(sub=...), M + "user JWT missing required `sub` claim"),
        (claims(sub=None), M + "user JWT missing required `sub` claim"),
    ],
)
def test_claims_failures(key, pem, payload, message):
    assert raises_token_error(mint(key, payload), pem) == message


@pytest.mark.parametrize(
    "payload, prefix",
    [
        (b"\xff", M + "claims is not UTF-8"),
        ('{"sub":"a","exp":1,"exp":2}', M + "claims is not valid JSON: duplicate key"),
        ('{"sub":"a","exp":4102444800,"\\u0065xp":1}', M + "claims is not valid JSON: duplicate key"),
        ('{"sub":"a","exp":4102444800,"x":{"k":1,"k":2}}', M + "claims is not valid JSON: duplicate key"),
        ('{"sub":"\\ud800","exp":4102444800}', M + "claims is not valid JSON: lone surrogate"),
        ('{"sub":"\\udc00","exp":4102444800}', M + "claims is not valid JSON: lone surrogate"),
        ('{"sub":"a","exp":4102444800}{}', M + "claims is not valid JSON: unexpected characters"),
        ('{"sub":"a","exp":04102444800}', M + "claims is not valid JSON: expected ',' or '}'"),
        ('{"sub":"a","exp":NaN}', M + "claims is not valid JSON: expected a value"),
        ('{"sub":"a","exp":-}', M + "claims is not valid JSON: invalid number"),
        ('{"sub":"a","exp":1.}', M + "claims is not valid JSON: invalid number"),
        ('{"sub":"a","exp":4102444800', M + "claims is not valid JSON: unterminated object"),
        ('{"sub" "a","exp":4102444800}', M + "claims is not valid JSON: expected ':'"),
        ("\ufeff{}", M + "claims is not valid JSON: expected a value"),
        ('{"sub":"a","exp":4102444800,"x":' + "[" * 32 + "]" * 32 + "}", M + "claims is not valid JSON: nesting"),
    ],
)
def test_claims_that_are_not_strict_json(key, pem, payload, prefix):
    assert raises_token_error(mint(key, payload), pem).startswith(prefix)


def test_nesting_up_to_the_limit_is_read(key, pem):
    exp = future()
    payload = '{"sub":"a","exp":%d,"x":%s}' % (exp, "[" * 31 + "]" * 31)
    assert verify_jwt(mint(key, payload), pem)["expiry_unix"] == exp


def test_messages_never_echo_the_token_or_claims(key, pem):
    secret_values = ["SECRET-SUBJECT", "SECRET-SCOPE", "SECRET-AUD"]
    tokens = [
        mint(key, {"sub": "SECRET-SUBJECT", "exp": "SECRET-EXP"}),
        mint(key, {"sub": "SECRET-SUBJECT", "exp": future(), "scope": "SECRET-SCOPE"}),
        mint(key, {"sub": "SECRET-SUBJECT", "exp": future(), "aud": "SECRET-AUD"}),
        mint(key, '{"sub":"SECRET-SUBJECT","SECRET-KEY":1,"SECRET-KEY":2,"exp":1}'),
        mint(key, {"sub": "SECRET-SUBJECT", "exp": future()}, {"alg": "SECRET-ALG"}),
    ]
    for token in tokens:
        message = raises_token_error(token, pem)
        for fragment in secret_values + ["SECRET-EXP", "SECRET-KEY", "SECRET-ALG"] + token.split("."):
            assert fragment not in message


# ---- user tokens: keys --------------------------------------------------------------

PUBKEY = "malformed user JWT: user pubkey: "


def rsa_public_key_der(n: int, e: int) -> bytes:
    def integer(v):
        body = v.to_bytes(v.bit_length() // 8 + 1, "big")
        return b"\x02" + length(len(body)) + body

    def length(size):
        if size < 0x80:
            return bytes([size])
        raw = size.to_bytes((size.bit_length() + 7) // 8, "big")
        return bytes([0x80 | len(raw)]) + raw

    body = integer(n) + integer(e)
    return b"\x30" + length(len(body)) + body


@pytest.fixture(scope="module")
def bad_keys(key):
    small = rsa.generate_private_key(public_exponent=65537, key_size=1024)
    spki_der = key.public_key().public_bytes(serialization.Encoding.DER,
                                             serialization.PublicFormat.SubjectPublicKeyInfo)
    rsa_oid = bytes.fromhex("2a864886f70d010101")
    n = key.public_key().public_numbers().n
    return {
        "random": (bytes(range(256)), "no PEM block found"),
        "empty": (b"", "no PEM block found"),
        "ec": (pem_of(ec.generate_private_key(ec.SECP256R1()).public_key()), "not an RSA key"),
        "ed25519": (pem_of(ed25519.Ed25519PrivateKey.generate().public_key()), "not an RSA key"),
        # The same key labelled RSASSA-PSS (1.2.840.113549.1.1.10).
        "rsa-pss": (der_to_pem(spki_der.replace(rsa_oid, rsa_oid[:-1] + b"\x0a"), "PUBLIC KEY"), "not an RSA key"),
        "1024 bits": (pem_of(small.public_key()), "RSA modulus of 1024 bits is shorter than 2048 bits"),
        "1024 bits pkcs1": (pem_of(small.public_key(), serialization.PublicFormat.PKCS1),
                            "RSA modulus of 1024 bits is shorter than 2048 bits"),
        "private key": (key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                          serialization.NoEncryption()),
                        "unsupported PEM block type (expected RSA PUBLIC KEY or PUBLIC KEY)"),
        "exponent 1": (der_to_pem(rsa_public_key_der(n, 1), "RSA PUBLIC KEY"), "invalid RSA public exponent"),
        "even exponent": (der_to_pem(rsa_public_key_der(n, 65536), "RSA PUBLIC KEY"), "invalid RSA public exponent"),
        "negative modulus": (der_to_pem(b"\x30\x0a\x02\x03\x80\x00\x01\x02\x03\x01\x00\x01", "RSA PUBLIC KEY"),
                             "invalid RSA public key encoding"),
        "trailing bytes": (der_to_pem(spki_der + b"\x00", "PUBLIC KEY"), "invalid SubjectPublicKeyInfo encoding"),
        "truncated": (der_to_pem(spki_der[:-1], "PUBLIC KEY"), "invalid SubjectPublicKeyInfo encoding"),
        "pkcs1 in spki label": (pem_of(key.public_key(), serialization.PublicFormat.PKCS1).replace(
            b"RSA PUBLIC KEY", b"PUBLIC KEY"), "invalid SubjectPublicKeyInfo encoding"),
        "spki in pkcs1 label": (pem_of(key.public_key()).replace(b"PUBLIC KEY", b"RSA PUBLIC KEY"),
                                "invalid RSA public key encoding"),
        "bad base64": (b"-----BEGIN PUBLIC KEY-----\n!!!!\n-----END PUBLIC KEY-----\n", "no PEM block found"),
        # The reader records no reason for this one.
        "empty body": (b"-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n", "no PEM block found"),
    }


@pytest.mark.parametrize(
    "name",
    ["random", "empty", "ec", "ed25519", "rsa-pss", "1024 bits", "1024 bits pkcs1", "private key", "exponent 1",
     "even exponent", "negative modulus", "trailing bytes", "truncated", "pkcs1 in spki label",
     "spki in pkcs1 label", "bad base64", "empty body"],
)
def test_unusable_keys(key, bad_keys, name):
    pem_bytes, description = bad_keys[name]
    # The key is read first: even a good token, or no token at all, meets the key error.
    for token in [mint(key, claims()), "garbage"]:
        message = raises_token_error(token, pem_bytes)
        assert message == PUBKEY + description


def test_a_key_error_never_quotes_the_key(bad_keys):
    for pem_bytes, _ in bad_keys.values():
        message = raises_token_error("a.b.c", pem_bytes)
        for line in pem_bytes.splitlines():
            if len(line) > 8 and b"-----" not in line:
                assert line.decode("latin-1") not in message


@given(data=st.binary(max_size=600))
@SETTINGS
def test_arbitrary_key_bytes_give_a_key_error(data):
    for pem_bytes in [data, der_to_pem(data, "PUBLIC KEY"), der_to_pem(data, "RSA PUBLIC KEY")]:
        with pytest.raises(TokenError) as info:
            verify_jwt("a.b.c", pem_bytes)
        assert str(info.value).startswith(PUBKEY)


@given(position=st.integers(0, 10**6), bit=st.integers(0, 7))
@SETTINGS
def test_a_flipped_bit_in_the_key_never_verifies(key, pem, position, bit):
    der = key.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    i = position % len(der)
    flipped = der[:i] + bytes([der[i] ^ (1 << bit)]) + der[i + 1:]
    token = mint(key, claims())
    with pytest.raises(TokenError) as info:
        verify_jwt(token, der_to_pem(flipped, "PUBLIC KEY"))
    assert str(info.value) == SIGNATURE_INVALID or str(info.value).startswith(PUBKEY)


@pytest.mark.parametrize(
    "args, message",
    [
        ((b"a.b.c", b"pem"), "argument 'token': expected str, got bytes"),
        ((None, b"pem"), "argument 'token': expected str, got NoneType"),
        (("a.b.c", "pem"), "argument 'public_key_pem': expected bytes, got str"),
        (("a.b.c", bytearray(b"pem")), "argument 'public_key_pem': expected bytes, got bytearray"),
        ((1, "pem"), "argument 'token': expected str, got int"),
    ],
)
def test_token_argument_kinds(args, message):
    with pytest.raises(TypeError) as info:
        verify_jwt(*args)
    assert str(info.value) == message


# ---- user tokens: hostile input -----------------------------------------------------


@given(token=texts)
@SETTINGS
def test_arbitrary_tokens_are_refused_as_token_errors(pem, token):
    with pytest.raises(TokenError) as info:
        verify_jwt(token, pem)
    assert type(info.value) is TokenError
    assert str(info.value) == SIGNATURE_INVALID or str(info.value).startswith("malformed user JWT: ")


@given(position=st.integers(0, 10**6), replacement=st.sampled_from("A_-.=+/ \x00é"))
@SETTINGS
def test_a_changed_character_is_never_accepted(key, pem, position, replacement):
    token = mint(key, claims())
    i = position % len(token)
    changed = token[:i] + replacement + token[i + 1:]
    if changed == token:
        return
    try:
        result = verify_jwt(changed, pem)
    except TokenError as e:
        assert type(e) is TokenError
        return
    # Only a change in the signature's padding bits could survive, and strict
    # base64url refuses those; nothing else may.
    pytest.fail(f"changed token accepted: {result}")


json_scalars = st.none() | st.booleans() | st.integers(-2**70, 2**70) | st.floats(allow_nan=False, allow_infinity=False) | texts
json_values = st.recursive(json_scalars, lambda inner: st.lists(inner, max_size=3) | st.dictionaries(
    texts, inner, max_size=3), max_leaves=8)


def expected_outcome(payload):
    """What the claims of a correctly signed, unexpired-by-construction payload give."""
    def is_int(v):
        return type(v) is int and -2**63 <= v < 2**63

    if "exp" not in payload:
        return "malformed"
    sub, exp, iat, scope, nbf = (payload.get(k, ...) for k in ("sub", "exp", "iat", "scope", "nbf"))
    if not (sub in (None, ...) or type(sub) is str):
        return "malformed"
    if not is_int(exp) or (iat not in (None, ...) and not is_int(iat)) or (nbf is not ... and not is_int(nbf)):
        return "malformed"
    if not (scope in (None, ...) or (type(scope) is list and all(type(s) is str for s in scope))):
        return "malformed"
    if exp < 0:
        return "malformed"
    if exp < time.time() - 5:
        return "expired"
    if nbf is not ... and nbf > time.time() + 5:
        return "not yet valid"
    if "aud" in payload or sub in (None, ...):
        return "malformed"
    return {"subject": sub, "expiry_unix": exp, "issued_at_unix": None if iat in (None, ...) else iat,
            "scope": scope if isinstance(scope, list) else []}


claim_values = {
    "sub": st.none() | texts | json_values,
    "exp": st.integers(-10, 2**64) | st.just(4102444800) | json_values,
    "iat": st.none() | st.integers(-2**63, 2**63 - 1) | json_values,
    "scope": st.none() | st.lists(texts, max_size=3) | json_values,
    "nbf": st.integers(0, 100) | st.just(4102444800) | json_values,
    "aud": json_values,
}


@given(payload=st.fixed_dictionaries({}, optional={**claim_values, "other": json_values}))
@SETTINGS
def test_signed_claims_of_any_shape(key, pem, payload):
    outcome = expected_outcome(payload)
    if isinstance(outcome, dict):
        assert verify_jwt(mint(key, payload), pem) == outcome
        return
    with pytest.raises(TokenError) as info:
        verify_jwt(mint(key, payload), pem)
    message = str(info.value)
    if outcome == "expired":
        assert type(info.value) is TokenExpiredError
    elif outcome == "not yet valid":
        assert message == "user JWT not yet valid"
    else:
        assert type(info.value) is TokenError and message.startswith("malformed user JWT: ")


# ---- interoperability with PyJWT ----------------------------------------------------


def test_tokens_minted_by_pyjwt_verify(key, pem):
    payload = {"sub": "carol", "exp": future(), "iat": int(time.time()), "scope": ["a", "b"],
               "custom": {"nested": [1, 2.5, None]}}
    token = jwt.encode(payload, key, algorithm="RS256", headers={"kid": "k-1"})
    assert jwt.decode(token, pem, algorithms=["RS256"])["sub"] == "carol"
    assert verify_jwt(token, pem) == {"subject": "carol", "expiry_unix": payload["exp"],
                                      "issued_at_unix": payload["iat"], "scope": ["a", "b"]}


@pytest.mark.parametrize(
    "case, pyjwt_error, ours, message",
    [
        ("expired", jwt.ExpiredSignatureError, TokenExpiredError, "User JWT expired"),
        ("other key", jwt.InvalidSignatureError, TokenError, SIGNATURE_INVALID),
        ("tampered", jwt.InvalidSignatureError, TokenError, SIGNATURE_INVALID),
        ("future nbf", jwt.ImmatureSignatureError, TokenError, "user JWT not yet valid"),
        ("audience", jwt.InvalidAudienceError, TokenError,
         "malformed user JWT: invalid audience: tokens with an `aud` claim are not accepted"),
    ],
)
def test_pyjwt_refusals_are_ours_too(key, pem, other_key, case, pyjwt_error, ours, message):
    if case == "expired":
        token = jwt.encode({"sub": "a", "exp": int(time.time()) - 10}, key, algorithm="RS256")
    elif case == "other key":
        token = jwt.encode({"sub": "a", "exp": future()}, other_key, algorithm="RS256")
    elif case == "tampered":
        h, _, s = jwt.encode({"sub": "a", "exp": future()}, key, algorithm="RS256").split(".")
        token = h + "." + part({"sub": "root", "exp": future()}) + "." + s
    elif case == "future nbf":
        token = jwt.encode({"sub": "a", "exp": future(), "nbf": future(60)}, key, algorithm="RS256")
    else:
        token = jwt.encode({"sub": "a", "exp": future(), "aud": "api"}, key, algorithm="RS256")
    with pytest.raises(pyjwt_error):
        jwt.decode(token, pem, algorithms=["RS256"])
    with pytest.raises(ours) as info:
        verify_jwt(token, pem)
    assert type(info.value) is ours and str(info.value) == message


# ---- the crypto library under memory pressure ---------------------------------------

# One call's first use after import, repeated on fresh threads, with the address
# space capped at 0, 512 bytes, ... up to 1 MiB above the process's size ("cap"), or
# capped at its size with malloc's free space taken first and only that margin
# handed back ("fill"); then, with the cap lifted, every call once more. Prints each
# capped run's outcome and each call's outcome afterwards.
CRYPTO_CALLS_UNDER_CAPS = """
import json
import threading

from memory_caps import short_of_memory
from ombrix import CodePointer, OmbrixConfig, OmbrixState, StateVectorPacket, _core

FORM, FIRST, SECRET, CANON, TAG, TOKEN, PEM, CLAIMS, BLOB, BLOB_CHECKSUM, VECTOR, PACKET_CHECKSUM, MD5 = {values}
MARGINS = [*range(0, 64 << 10, 512), *range(64 << 10, 1 << 20, 16 << 10)]
state = OmbrixState(OmbrixConfig(dimension=16))  # no update: that would use the library first

def checksum(s):
    return s.to_dict()["checksum"]

def packet():
    return StateVectorPacket("p", "a", "b", "full_state", VECTOR)

# Each call, and what must hold of its result (judged with the cap lifted).
CALLS = {{
    "hmac_sign": (lambda: _core._internal_hmac_sign(SECRET, CANON), lambda tag: tag == TAG),
    "hmac_verify": (lambda: _core._internal_hmac_verify(SECRET, CANON, TAG), lambda ok: ok is True),
    "verify_user_rs256_jwt": (lambda: _core._internal_verify_user_rs256_jwt(TOKEN, PEM), lambda c: c == CLAIMS),
    "to_dict": (state.to_dict, lambda d: d["checksum"] == checksum(OmbrixState.from_dict(d)) == checksum(state)),
    "to_bytes": (lambda: state.to_bytes(compress=False),
                 lambda blob: checksum(OmbrixState.from_bytes(blob)) == checksum(state)),
    "from_bytes": (lambda: OmbrixState.from_bytes(BLOB), lambda s: checksum(s) == BLOB_CHECKSUM),
    "StateVectorPacket": (lambda: packet().checksum, lambda c: c == PACKET_CHECKSUM),
    "packet serialize/deserialize": (lambda: StateVectorPacket.deserialize(packet().serialize()).verify_integrity(),
                                     lambda ok: ok is True),
    "CodePointer": (lambda: CodePointer(VECTOR, "f.py", "def f()").semantic_hash, lambda h: h == MD5),
}}

def outcome(call, judge, margin=None):
    # Without a margin the call runs uncapped.
    try:
        if margin is None:
            result = call()
        else:
            with short_of_memory(margin, take_free_space=FORM == "fill"):
                result = call()
    except MemoryError:
        return "MemoryError"
    except BaseException as e:
        return f"{{type(e).__name__}}: {{e}}"
    try:
        return "right" if judge(result) else f"wrong: {{result!r:.100}}"
    except BaseException as e:
        return f"then {{type(e).__name__}}: {{e}}"

def on_a_fresh_thread(task):
    done = []
    def body():
        # The thread's first call into the module makes its thread-local values,
        # which the loader cannot fail cleanly: that call has memory to spare.
        _core.dev_anonymous_enabled()
        done.append(task())
    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    return done[0]

call, judge = CALLS[FIRST]
under_caps = [on_a_fresh_thread(lambda: outcome(call, judge, margin)) for margin in MARGINS]
afterwards = {{name: on_a_fresh_thread(lambda: outcome(call, judge)) for name, (call, judge) in CALLS.items()}}
print(json.dumps([under_caps, afterwards]))
"""
CRYPTO_CALLS = ["hmac_sign", "hmac_verify", "verify_user_rs256_jwt", "to_dict", "to_bytes", "from_bytes",
                "StateVectorPacket", "packet serialize/deserialize", "CodePointer"]


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator ends the process when the address space runs out")
@pytest.mark.parametrize("first", CRYPTO_CALLS)
@pytest.mark.parametrize("form", ["cap", "fill"])
def test_a_crypto_call_under_memory_pressure_raises_memory_error_and_breaks_nothing(subprocess_python, key, pem,
                                                                                     form, first):
    # Every value the child needs is made here: its first use of the crypto library
    # must be the capped call.
    exp = future()
    token = mint(key, claims(exp=exp, scope=["read"]))
    source = OmbrixState(OmbrixConfig(dimension=16))
    for i in range(5):
        source.update([float((i * k) % 7) - 3.0 for k in range(16)], f"turn {i}")
    vector = [0.25 * k - 3.0 for k in range(384)]
    vector_bytes = struct.pack("<384d", *vector)
    values = (form, first, b"secret", CANON, py_sign(b"secret", CANON), token, pem,
              {"subject": "alice", "expiry_unix": exp, "issued_at_unix": None, "scope": ["read"]},
              source.to_bytes(), source.to_dict()["checksum"], vector,
              hashlib.sha256(vector_bytes).hexdigest()[:16], hashlib.md5(vector_bytes).hexdigest()[:8])
    done = subprocess_python(CRYPTO_CALLS_UNDER_CAPS.format(values=repr(values)))
    assert done.returncode == 0, f"the interpreter ended with {done.returncode}: {done.stderr[-500:]}"
    under_caps, afterwards = json.loads(done.stdout.splitlines()[-1])
    assert set(under_caps) <= {"MemoryError", "right"}
    assert "right" in under_caps  # the margins reach the call's end
    assert afterwards == dict.fromkeys(CRYPTO_CALLS, "right")


# ---- anonymous-access flag ----------------------------------------------------------


def test_dev_anonymous_is_never_enabled():
    assert dev_anonymous_enabled() is False
    assert dev_anonymous_enabled() is False
    with pytest.raises(TypeError):
        dev_anonymous_enabled(True)


def test_no_environment_variable_turns_anonymous_access_on(subprocess_python, monkeypatch):
    for name in ["OMBRIX_DEV_ANONYMOUS", "DEV_ANONYMOUS", "OMBRIX_ALLOW_ANONYMOUS", "QOR_DEV_ANONYMOUS",
                 "OMBRIX_AUTH_DISABLED", "ANONYMOUS", "DEV_ANONYMOUS_ENABLED", "OMBRIX_DEV_ANONYMOUS_ENABLED"]:
        monkeypatch.setenv(name, "1")
    monkeypatch.setenv("OMBRIX_FEATURES", "dev-anonymous")
    out = subprocess_python("import ombrix._core as c; print(c.dev_anonymous_enabled())")
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "False"


# ---- registration and docs ----------------------------------------------------------


@pytest.mark.parametrize(
    "fn, signature, doc_start",
    [
        (canonical, "(method, path, body, timestamp, nonce)",
         "Build the canonical request string used as HMAC input.\n"),
        (sign, "(secret, canonical)",
         "Sign a canonical request with the user's secret. Returns the\n32-byte HMAC tag as lowercase hex."),
        (verify, "(secret, canonical, signature_hex)",
         "Constant-time signature verification. Never raises; returns\n``False`` on malformed input.\n"),
        (verify_jwt, "(token, public_key_pem)", "Verify an RS256-signed user JWT against a caller-supplied"),
        (dev_anonymous_enabled, "()", "Report whether anonymous development access is enabled for the package's\n"
                                      "API login layer."),
    ],
)
def test_docs(fn, signature, doc_start):
    assert fn.__text_signature__ == signature
    assert fn.__doc__.startswith(doc_start)
    assert fn.__module__ == "ombrix._core"


def test_docs_name_what_the_functions_leave_to_the_api_layer():
    for fn in [canonical, verify]:
        assert "No clock is read and no nonce is kept" in fn.__doc__
    assert "TokenError" in verify_jwt.__doc__ and "TokenExpiredError" in verify_jwt.__doc__
    assert "dev-anonymous" in dev_anonymous_enabled.__doc__ and "no code path that returns True" in \
        dev_anonymous_enabled.__doc__


def test_internal_names_stay_out_of_all():
    for name in ["_internal_hmac_canonical", "_internal_hmac_sign", "_internal_hmac_verify",
                 "_internal_verify_user_rs256_jwt"]:
        assert name not in _core.__all__ and name not in dir(_core)
    assert "dev_anonymous_enabled" in _core.__all__
