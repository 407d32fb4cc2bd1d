"""An independent writer of binary snapshots for the tests, made from the published
layout tables rather than from the module: the frame, gzip members, the archive of
the current layout and of the old one, and the writer's compaction. It turns a
snapshot dict (as `to_dict` returns it) into a blob of any version from 1 to 10, and
builds small blobs that name one large embedding many times over or inflate to large
JSON texts."""
import gzip
import hashlib
import json
import struct
import zlib

GZIP_HEADER = bytes([0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF])
GZIP_VERSIONS = {1, 4, 6, 8, 10}


# ---- frame and gzip ----------------------------------------------------------------


def frame(payload: bytes, version: int, reserved: int = 0, length=None) -> bytes:
    head = b"OXB" + bytes([version]) + struct.pack("<II", reserved, len(payload) if length is None else length)
    body = head + payload
    return body + hashlib.sha256(body).digest()


def unframe(blob: bytes):
    """(version, payload) of a blob, without checks."""
    return blob[3], blob[12:-32]


def gzip_member(data: bytes, os_byte: int = 0xFF, name: bytes = b"") -> bytes:
    """One gzip member made with zlib's raw DEFLATE; a name sets the FNAME flag."""
    return gzip_stream([data], os_byte, name)


def gzip_stream(parts, os_byte: int = 0xFF, name: bytes = b"") -> bytes:
    """One gzip member of the parts' concatenation, compressed part by part: a text
    of hundreds of megabytes never has to be held whole."""
    flags = 0x08 if name else 0
    header = bytes([0x1F, 0x8B, 0x08, flags, 0, 0, 0, 0, 0, os_byte]) + (name + b"\0" if name else b"")
    raw = zlib.compressobj(6, zlib.DEFLATED, -15)
    body, crc, size = [], 0, 0
    for part in parts:
        body.append(raw.compress(part))
        crc, size = zlib.crc32(part, crc), size + len(part)
    body.append(raw.flush())
    return header + b"".join(body) + struct.pack("<II", crc, size & 0xFFFFFFFF)


def payload_of(blob: bytes) -> bytes:
    """A blob's payload with gzip undone, through Python's own gzip module."""
    version, payload = unframe(blob)
    return gzip.decompress(payload) if version in GZIP_VERSIONS else payload


# ---- the archive ----------------------------------------------------------------------

# Field kinds: f64, u64, i64, bool, opt (option of u64), params, vec (floats), bytes,
# str, strs (list of str), vecs (list of float lists), and (records, LAYOUT).
PARAMS = ["beta_max", "decay_rate", "reinforcement_threshold", "diversity_penalty", "learning_rate", "dimension",
          "beta_basis", "beta_max_default", "alpha_attention_scalar", "state_norm_setpoint", "dedup_update_threshold"]
MEMORY = (80, [(0, "str", "id"), (8, "vec", "embedding"), (16, "str", "text"), (24, "f64", "timestamp"),
               (32, "f64", "importance"), (40, "u64", "access_count"), (48, "str", "semantic_hash"),
               (56, "f64", "protection_score"), (64, "str", "meta"), (72, "str", "tier")])
CLUSTER = (24, [(0, "u64", "cluster_id"), (8, "vec", "center"), (16, "strs", "member_ids")])
TOPIC_SWITCH = (32, [(0, "i64", "timestamp"), (8, "f64", "magnitude"), (16, "str", "phase"),
                     (24, "bool", "auto_anchored")])
ATTRACTOR = (32, [(0, "vec", "error_vector"), (8, "str", "description"), (16, "str", "source"),
                  (24, "f64", "severity")])
COMMON = [(0, "vec", "semantic_state"), (8, "u64", "interaction_count"), (16, "u64", "alpha_hit_count"),
          (24, "i64", "timestamp"), (32, "vec", "beta_history"), (40, "vec", "similarity_history"),
          (48, "vec", "norm_history"), (56, "vec", "fsm_history"), (64, "strs", "phase_history"),
          (72, "str", "phase"), (80, "params", "params"), (176, ("records", MEMORY), "memories"),
          (184, "vec", "operator_state_vector"), (192, "vecs", "anchor_embeddings"), (200, "u64", "auto_anchor_count"),
          (208, ("records", TOPIC_SWITCH), "topic_switch_history"),
          (216, ("records", ATTRACTOR), "negative_attractors"), (224, "str", "literal_cache")]
ROOT = (432, COMMON + [
    (232, "bytes", "reserved_bytes"), (240, ("records", CLUSTER), "clusters"), (248, "u64", "next_cluster_id"),
    (256, "vec", "mrm_similarity_history"), (264, "f64", "mrm_adaptive_threshold"), (272, "vecs", "context_embeddings"),
    (280, "f64", "last_context_entropy"), (288, "vec", "prev_input_embedding"), (296, "f64", "topic_switch_magnitude"),
    (304, "f64", "prev_similarity"), (312, "vec", "consec_sim_history"), (320, "u64", "realignment_remaining"),
    (328, "vec", "realignment_step"), (336, "bool", "pending_trigger_reset"), (340, "vecs", "system_vector_history"),
    (348, "vecs", "projection_w_down"), (356, "vecs", "projection_w_up"), (364, "vecs", "projection_grad"),
    (372, "bool", "projection_frozen"), (376, "opt", "short_term_size"), (392, "opt", "medium_term_size"),
    (408, "opt", "long_term_size"), (424, "str", "checksum")])
ROOT_V1 = (240, COMMON + [(232, "str", "checksum")])
SCALARS = {"f64": "<d", "u64": "<Q", "i64": "<q"}


def string_word(length: int) -> int:
    return (length & 0x3F) | 0x80 | ((length & ~0x3F) << 2)


class ArchiveWriter:
    """The writing order of the layout: every field's blocks depth first, then the root."""

    def __init__(self):
        self.buf = bytearray()

    def pad(self, n):
        self.buf += bytes(-len(self.buf) % n)

    def floats(self, values):
        self.pad(8)
        at = len(self.buf)
        self.buf += struct.pack(f"<{len(values)}d", *values)
        return at

    def text_block(self, text):
        at = len(self.buf)
        data = text.encode()
        if len(data) > 8:
            self.buf += data
        return at

    def array(self, align, count, size):
        self.pad(align)
        at = len(self.buf)
        self.buf += bytes(count * size)
        return at

    def put_relvec(self, at, target, count):
        struct.pack_into("<iI", self.buf, at, target - at, count)

    def put_string(self, at, text, target):
        data = text.encode()
        if len(data) <= 8:
            self.buf[at:at + 8] = data + b"\xff" * (8 - len(data))
        else:
            struct.pack_into("<Ii", self.buf, at, string_word(len(data)), target - at)

    def blocks(self, fields, record):
        """Writes the blocks of a record's fields; one position per field (None for scalars)."""
        positions = []
        for _, kind, name in fields:
            value = record[name]
            if kind == "vec":
                positions.append(self.floats(value))
            elif kind == "bytes":
                positions.append(len(self.buf))
                self.buf += bytes(value)
            elif kind == "str":
                positions.append(self.text_block(value))
            elif kind == "strs":
                texts = [self.text_block(t) for t in value]
                array = self.array(4, len(value), 8)
                for i, (t, at) in enumerate(zip(value, texts)):
                    self.put_string(array + 8 * i, t, at)
                positions.append(array)
            elif kind == "vecs":
                inner = [self.floats(v) for v in value]
                array = self.array(4, len(value), 8)
                for i, (v, at) in enumerate(zip(value, inner)):
                    self.put_relvec(array + 8 * i, at, len(v))
                positions.append(array)
            elif isinstance(kind, tuple):
                size, layout = kind[1]
                children = [self.blocks(layout, item) for item in value]
                array = self.array(8, len(value), size)
                for i, (item, child) in enumerate(zip(value, children)):
                    self.fill(array + i * size, layout, item, child)
                positions.append(array)
            else:
                positions.append(None)
        return positions

    def fill(self, base, fields, record, positions):
        for (offset, kind, name), pos in zip(fields, positions):
            value, at = record[name], base + offset
            if isinstance(kind, str) and kind in SCALARS:
                struct.pack_into(SCALARS[kind], self.buf, at, value)
            elif kind == "bool":
                self.buf[at] = 1 if value else 0
            elif kind == "opt":
                if value is not None:
                    self.buf[at] = 1
                    struct.pack_into("<Q", self.buf, at + 8, value)
            elif kind == "params":
                if value is not None:
                    self.buf[at] = 1
                    for i, key in enumerate(PARAMS):
                        struct.pack_into("<Q" if key == "dimension" else "<d", self.buf, at + 8 + 8 * i, value[key])
            elif kind == "str":
                self.put_string(at, value, pos)
            else:
                self.put_relvec(at, pos, len(value))

    def root(self, layout, record):
        size, fields = layout
        positions = self.blocks(fields, record)
        self.pad(8)
        base = len(self.buf)
        self.buf += bytes(size)
        self.fill(base, fields, record, positions)
        return bytes(self.buf)


def archive(record: dict, old_layout: bool = False) -> bytes:
    return ArchiveWriter().root(ROOT_V1 if old_layout else ROOT, record)


# ---- from a snapshot dict to a record ------------------------------------------------


def meta_text(meta: dict) -> str:
    return json.dumps(meta, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def record_of(snapshot: dict) -> dict:
    """The archive record of a snapshot dict, before any compaction."""
    r = dict(snapshot)
    cfg = snapshot.get("config")
    r["params"] = None
    if "adaptive_params" in snapshot:
        r["params"] = {**snapshot["adaptive_params"], **{k: cfg[k] for k in PARAMS[5:]}}
    for key in ("short_term_size", "medium_term_size", "long_term_size"):
        r[key] = cfg.get(key) if cfg else None
    r["memories"] = [{**m, "meta": meta_text(m["meta"])} for m in snapshot["memories"]]
    r["literal_cache"] = json.dumps(snapshot["literal_cache"])
    r["reserved_bytes"] = b""
    return r


def bits(v):
    return struct.pack(f"<{len(v)}d", *v)


def drop_centres(r: dict) -> None:
    first = {}
    for m in r["memories"]:
        first.setdefault(m["id"], m["embedding"])
    clusters = []
    for c in r["clusters"]:
        c = dict(c)
        if c["member_ids"] and c["member_ids"][0] in first and bits(first[c["member_ids"][0]]) == bits(c["center"]):
            c["center"] = []
        clusters.append(c)
    r["clusters"] = clusters


def dedup(r: dict) -> None:
    """References to first occurrences and emptied duplicates, as the writer makes them."""
    memories = [dict(m) for m in r["memories"]]
    first = {}
    for i, m in enumerate(memories):
        first.setdefault(m["id"], i)
    if len(r["semantic_state"]) != 1 and all(len(m["embedding"]) != 1 for m in memories):
        index = {}
        for i, m in enumerate(memories):
            if first[m["id"]] == i and m["embedding"]:
                index.setdefault(bits(m["embedding"]), i)

        def refer(v):
            return v if len(v) == 1 or bits(v) not in index else [float(index[bits(v)])]

        r["prev_input_embedding"] = refer(r["prev_input_embedding"])
        r["context_embeddings"] = [refer(v) for v in r["context_embeddings"]]
    for i, m in enumerate(memories):
        if first[m["id"]] != i:
            m["embedding"] = []
    r["memories"] = memories


def blob_of(snapshot: dict, version: int) -> bytes:
    """A blob of `version` (1 to 10) carrying `snapshot`, compacted as that version asks."""
    if version <= 2:
        payload = json.dumps(snapshot).encode()
    else:
        r = record_of(snapshot)
        if version >= 7:
            drop_centres(r)
        if version >= 9:
            dedup(r)
        payload = archive(r, old_layout=version <= 4)
    if version in GZIP_VERSIONS:
        payload = gzip_member(payload)
    return frame(payload, version)


# ---- blobs that carry little and make much -----------------------------------------------

ZERO = {"f64": 0.0, "u64": 0, "i64": 0, "bool": False, "opt": None, "params": None, "vec": [], "bytes": b"",
        "str": "", "strs": [], "vecs": []}


def bare_record(**fields) -> dict:
    """A record of the current layout with every field at its zero value (empty lists, no
    parameters, an empty JSON object as the literal cache), then `fields`."""
    r = {name: [] if isinstance(kind, tuple) else ZERO[kind] for _, kind, name in ROOT[1]}
    r["literal_cache"] = "{}"
    r.update(fields)
    return r


def memory_record(id: str, embedding=(), meta: str = "{}", tier: str = "short") -> dict:
    return {"id": id, "embedding": list(embedding), "text": "", "timestamp": 0.0, "importance": 1.0,
            "access_count": 0, "semantic_hash": "", "protection_score": 0.0, "meta": meta, "tier": tier}


def empty_lists_json(key: str, size: int, part: int = 1 << 20):
    """The parts of the JSON text {"key":[[],[],...,[]]}, about `size` bytes: three bytes
    of text for every list the parser builds."""
    head, tail = f'{{"{key}":['.encode(), b"[]]}"
    count = max(1, (size - len(head) - len(tail) + 1) // 3)
    yield head
    chunk = b"[]," * part
    for _ in range((count - 1) // part):
        yield chunk
    yield b"[]," * ((count - 1) % part) + tail


def json_text(parts) -> str:
    return b"".join(parts).decode()


def inflated_size(blob: bytes) -> int:
    """The length of a blob's payload with gzip undone, from the member's size field."""
    version, payload = unframe(blob)
    return struct.unpack("<I", payload[-4:])[0] if version in GZIP_VERSIONS else len(payload)


LARGE = 60000  # the values of the one embedding (480 kB) that the blobs below name over and over


def loadable_blob(version: int, **fields) -> bytes:
    """An archive blob of a state of LARGE dimensions with `fields` changed: as far as
    its contents go it loads, and then fails its checksum, all zeros."""
    vector = [0.25] * LARGE
    r = bare_record(semantic_state=vector, operator_state_vector=vector, checksum="0" * 64)
    r.update(fields)
    payload = archive(r)
    return frame(gzip_member(payload) if version in GZIP_VERSIONS else payload, version)


def large_memory(meta: str = "{}") -> list:
    """The memory list of one entry, "m", that carries the large embedding."""
    return [memory_record("m", [0.25] * LARGE, meta=meta)]


def derived_centres_blob(clusters: int = 1000) -> bytes:
    """Clusters whose empty centres all come from their one member, "m" (version 10)."""
    found = [{"cluster_id": i, "center": [], "member_ids": ["m"]} for i in range(clusters)]
    return loadable_blob(10, memories=large_memory(), clusters=found, next_cluster_id=clusters)


def shared_id_blob(entries: int = 440) -> bytes:
    """Entries of one id, all but the first emptied as the writer's compaction empties
    duplicates (version 10)."""
    return loadable_blob(10, memories=large_memory() + [memory_record("m")] * (entries - 1))


def context_references_blob(references: int = 4500) -> bytes:
    """Context embeddings that all refer to memory 0 (version 9)."""
    return loadable_blob(9, memories=large_memory(), context_embeddings=[[0.0]] * references)


def json_lists_blob(size: int) -> bytes:
    """Version 1: the gzip'd JSON text of a snapshot whose state vector is `size` bytes
    of empty lists."""
    return frame(gzip_stream(empty_lists_json("semantic_state", size)), 1)
