"""Writes the fuzz targets' seed corpora under tests/fuzz/corpus/ from the module's own
writers (packets), PyJWT (tokens, signed with token_key.pem) and cryptography (keys).

Run it with the development environment's interpreter after `make install`:
    .venv/bin/python tests/fuzz/make_corpus.py [TARGET...]
for every target or the ones named. Each seed is written under a name that says what
it holds; the files are checked in, so rerun this only to change the seeds (the keys
of the rsa_key seeds other than the fixed one are new on every run). A target's first byte, where it has one,
chooses how the rest is entered (see the target's source).
"""
import base64
import json
import pathlib
import shutil
import sys

import jwt
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa

from ombrix import StateVectorPacket

HERE = pathlib.Path(__file__).resolve().parent
CORPUS = HERE / "corpus"
# The token target's clock: seeds expire on either side of it.
NOW = 1_700_000_000


def write(target: str, seeds: dict):
    folder = CORPUS / target
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    for name, data in seeds.items():
        (folder / name).write_bytes(data.encode() if isinstance(data, str) else data)


def packet_seeds() -> dict:
    transfer_types = ["full_state", "partial_state", "semantic_delta", "memory_fragment", "coherence_field"]
    vectors = {
        "plain": [0.25, -1.5, 3.0, 1e-300],
        "signed-zeros-and-specials": [0.0, -0.0, float("nan"), float("inf"), -float("inf"), 5e-324],
        "empty": [],
    }
    seeds = {}
    for k, (name, vector) in enumerate(vectors.items()):
        p = StateVectorPacket(f"p{k}", "src", "dst", transfer_types[k], vector, {"agent": "a", "é": "ü"}, 1.5e9)
        seeds[f"packet-{name}"] = p.serialize()
    base = {"packet_id": "p", "source_instance": "s", "target_instance": "t"}
    # Texts from other writers: numbers only, no timestamp, nested metadata, escapes.
    seeds["numbers-only"] = json.dumps({**base, "transfer_type": transfer_types[3],
                                        "state_vector": [1, -2, 0.5, 18446744073709551615, -1e308]})
    seeds["nested-metadata"] = json.dumps({**base, "transfer_type": transfer_types[4], "checksum": "0" * 16,
                                           "metadata": {"a": [1, {"b": None, "c": True}], "d": "\u2028\ud83d\ude00"},
                                           "timestamp": -0.0, "state_vector_bits": [0, 9218868437227405313, "x"]},
                                          indent=1)
    return seeds


def json_seeds(packets: dict) -> dict:
    seeds = {"packet": packets["packet-plain"], "nested-metadata": packets["nested-metadata"]}
    seeds["numbers"] = "[0,-0,1.5e-7,1e+16,-9223372036854775808,18446744073709551616,1E400,2.5E-400,-1.0e-0]"
    seeds["strings"] = '{"\\u00e9\\ud83d\\ude00":"\\b\\f\\n\\r\\t\\/\\\\\\"","k":"\\u0000","k":"last"}'
    seeds["deep"] = "[" * 200 + "]" * 200
    seeds["literals"] = ' \t\r\n[true,false,null,{}, [] ] '
    return seeds


def token_seeds() -> dict:
    private_pem = (HERE / "token_key.pem").read_bytes()
    key = serialization.load_pem_private_key(private_pem, None)

    def mint(payload, headers=None):
        return jwt.encode(payload, private_pem, algorithm="RS256", headers=headers)

    def b64url(data: bytes) -> str:
        return base64.urlsafe_b64encode(data).rstrip(b"=").decode()

    later, earlier = NOW + 3600, NOW - 3600
    tokens = {
        "valid": mint({"sub": "alice", "exp": later}),
        "all-claims": mint({"sub": "bob", "exp": later, "iat": NOW, "nbf": earlier, "scope": ["read", "write"],
                            "jti": "x"}),
        "expired": mint({"sub": "alice", "exp": earlier}),
        "not-yet-valid": mint({"sub": "alice", "exp": later, "nbf": later}),
        "audience": mint({"sub": "alice", "exp": later, "aud": "api"}),
        "no-subject": mint({"exp": later, "scope": None, "iat": None}),
        "scope-of-numbers": mint({"sub": "a", "exp": later, "scope": ["a", 1]}),
        "extra-headers": mint({"sub": "alice", "exp": later}, {"kid": "k1", "jku": "x", "x5u": "y"}),
        "crit-header": mint({"sub": "alice", "exp": later}, {"crit": ["exp"]}),
        "hs256": jwt.encode({"sub": "alice", "exp": later}, "a shared secret of 32 bytes, or more", algorithm="HS256"),
    }
    # Signed by hand over a claims text no JSON writer would make.
    signing_input = b64url(b'{"alg":"RS256"}') + "." + b64url(
        b'{"sub":"\\u00e9\\ud83d\\ude00","exp":1700003600,"x":[[{"y":1.5e3}]],"scope":[]}')
    signature = key.sign(signing_input.encode(), padding.PKCS1v15(), hashes.SHA256())
    tokens["escapes"] = signing_input + "." + b64url(signature)

    seeds = {f"token-{name}": b"\x00" + token.encode() for name, token in tokens.items()}
    header, payload, sig = tokens["all-claims"].split(".")
    pad = lambda part: base64.urlsafe_b64decode(part + "=" * (-len(part) % 4))
    seeds["fields-all-claims"] = b"\x01" + pad(header) + b"\x00" + pad(payload) + b"\x00" + pad(sig)
    seeds["fields-other-alg"] = b'\x01{"alg":"PS256","typ":"JWT"}\x00{}\x00'
    for name in ["all-claims", "escapes", "no-subject", "audience", "scope-of-numbers"]:
        seeds[f"claims-{name}"] = b"\x02" + pad(tokens[name].split(".")[1])
    return seeds


def rsa_key_seeds() -> dict:
    private_pem = (HERE / "token_key.pem").read_bytes()
    public = serialization.load_pem_private_key(private_pem, None).public_key()
    small = rsa.generate_private_key(public_exponent=3, key_size=1024).public_key()
    spki = serialization.PublicFormat.SubjectPublicKeyInfo
    pkcs1 = serialization.PublicFormat.PKCS1
    pem = serialization.Encoding.PEM
    der = serialization.Encoding.DER
    return {
        "pem-spki": b"\x00" + public.public_bytes(pem, spki),
        "pem-pkcs1": b"\x00" + public.public_bytes(pem, pkcs1),
        "pem-ec": b"\x00" + ec.generate_private_key(ec.SECP256R1()).public_key().public_bytes(pem, spki),
        "pem-ed25519": b"\x00" + ed25519.Ed25519PrivateKey.generate().public_key().public_bytes(pem, spki),
        "der-spki": b"\x01" + public.public_bytes(der, spki),
        "der-spki-1024": b"\x01" + small.public_bytes(der, spki),
        "der-pkcs1": b"\x02" + public.public_bytes(der, pkcs1),
    }


def all_seeds() -> dict:
    """Each target's seed function."""
    return {
        "packet": packet_seeds,
        "json": lambda: json_seeds(packet_seeds()),
        "token": token_seeds,
        "rsa_key": rsa_key_seeds,
    }


def main(targets):
    seeds = all_seeds()
    for target in targets or seeds:
        write(target, seeds[target]())


if __name__ == "__main__":
    main(sys.argv[1:])
