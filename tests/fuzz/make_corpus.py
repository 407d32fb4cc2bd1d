"""Writes the fuzz targets' seed corpora under tests/fuzz/corpus/ from the module's own
writers (packets, snapshots of several states with every switch), the tests' layout
writer (snapshot versions the module no longer writes), PyJWT (tokens, signed with
token_key.pem) and cryptography (keys).

Run it with the development environment's interpreter after `make install`:
    .venv/bin/python tests/fuzz/make_corpus.py [TARGET...]
for every target or the ones named. Each seed is written under a name that says what
it holds; the files are checked in, so rerun this only to change the seeds (the keys
of the rsa_key seeds other than the fixed one are new on every run). A target's first byte, where it has one,
chooses how the rest is entered (see the target's source).
"""
import base64
import functools
import json
import pathlib
import re
import shutil
import sys

import jwt
import numpy as np
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa

from ombrix import CodeEntity, OmbrixConfig, OmbrixState, StateVectorPacket

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
import snapshot_layout as layout  # noqa: E402  (tests/snapshot_layout.py)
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
        "signed-zeros-and-nonfinite": [0.0, -0.0, float("nan"), float("inf"), -float("inf"), 5e-324],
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


def fed_state() -> OmbrixState:
    """A small state with memories in several tiers, clusters, an anchor, an attractor,
    nested meta and a literal cache entry."""
    rng = np.random.default_rng(7)
    dimension = 4
    state = OmbrixState(OmbrixConfig(dimension=dimension))
    a, b = rng.standard_normal(dimension), rng.standard_normal(dimension)
    state.add_anchor(rng.standard_normal(dimension))
    for i in range(20):
        centre = a if (i // 10) % 2 == 0 else b
        state.update(centre + 0.1 * rng.standard_normal(dimension), f"turn {i} \u00e9",
                     meta={"i": i, "z": {"b": None, "a": [1.5, True]}})
    state.add_negative_attractor(b, "bad", "test", 0.5)
    state.literal_cache.store(CodeEntity("k", "function", "def f()", context="m.py"))
    return state


def resigned(snapshot: dict) -> dict:
    """`snapshot` under the checksum a loader computes for it (its mismatch message names it)."""
    try:
        OmbrixState.from_dict({**snapshot, "checksum": "0"})
    except ValueError as exc:
        return {**snapshot, "checksum": re.search(r"got ([0-9a-f]{64})", str(exc)).group(1)}
    raise AssertionError("a checksum of 0 was accepted")


@functools.cache
def snapshot_seeds() -> dict:
    """Seeds of the four snapshot targets, by target."""
    fed, fresh = fed_state(), OmbrixState(OmbrixConfig(dimension=2))
    switches_off = dict(include_memory_text=False, include_literal_cache_text=False, include_adaptive_params=False)
    blobs = {
        "v10": fed.to_bytes(),
        "v9": fed.to_bytes(compress=False),
        "v10-switches-off": fed.to_bytes(**switches_off),
        "v9-fresh": fresh.to_bytes(compress=False),
    }
    snapshot = fed.to_dict()
    # The old layout carries everything before the cluster list, and the literal cache.
    keys = list(snapshot)
    old = resigned({k: snapshot[k] for k in keys[:keys.index("clusters")] + ["literal_cache"]})
    for version in range(1, 9):
        blobs[f"v{version}"] = layout.blob_of(old if version in (3, 4) else snapshot, version)
    blobs["v2-fresh"] = layout.blob_of(fresh.to_dict(), 2)
    payloads = {name: layout.payload_of(blob) for name, blob in blobs.items()}

    frame = {f"blob-{name}": b"\x00" + blobs[name] for name in ["v10", "v9-fresh", "v1", "v2-fresh", "v4"]}
    frame["undigested-v10-switches-off"] = b"\x01" + blobs["v10-switches-off"][:-32]
    frame["gzip-v10"] = b"\x02" + layout.unframe(blobs["v10"])[1]
    frame["gzip-named"] = b"\x02" + layout.gzip_member(b"payload " * 20, name=b"x.bin")

    # The version selector (version - 3) and the payload's place: 4 bytes past an
    # 8-byte boundary as read in place from a blob, 0 as inflated.
    def archive_seed(name):
        version = int(name.split("-")[0][1:])
        shift = 0 if version in layout.GZIP_VERSIONS else 4
        return bytes([version - 3 | shift << 3]) + payloads[name]

    archive = {f"archive-{name}": archive_seed(name) for name in ["v3", "v4", "v5", "v7", "v9", "v10", "v9-fresh",
                                                                    "v10-switches-off"]}
    # Every layout through the gzip versions (their blobs are the smallest), and one
    # input of each other kind.
    from_bytes = {f"blob-{name}": b"\x00" + blobs[name]
                  for name in ["v1", "v2-fresh", "v4", "v6", "v8", "v10", "v10-switches-off", "v9-fresh"]}
    from_bytes["undigested-v9-fresh"] = b"\x01" + blobs["v9-fresh"][:-32]
    from_bytes["payload-v9-fresh"] = bytes([2 | (9 - 3) << 2]) + payloads["v9-fresh"]
    from_dict = {
        "fed": json.dumps(snapshot),
        "fed-switches-off": json.dumps(fed.to_dict(**switches_off)),
        "fresh": json.dumps(fresh.to_dict()),
        "old-keys": json.dumps(old),
    }
    return {"snapshot_frame": frame, "snapshot_archive": archive, "py_from_bytes": from_bytes,
            "py_from_dict": from_dict}


SNAPSHOT_TARGETS = ["snapshot_frame", "snapshot_archive", "py_from_bytes", "py_from_dict"]


def snapshot_seeds_of(target: str) -> dict:
    return snapshot_seeds()[target]


def all_seeds() -> dict:
    """Each target's seed function."""
    return {
        "packet": packet_seeds,
        "json": lambda: json_seeds(packet_seeds()),
        "token": token_seeds,
        "rsa_key": rsa_key_seeds,
        **{target: functools.partial(snapshot_seeds_of, target) for target in SNAPSHOT_TARGETS},
    }


def main(targets):
    seeds = all_seeds()
    for target in targets or seeds:
        write(target, seeds[target]())


if __name__ == "__main__":
    main(sys.argv[1:])
