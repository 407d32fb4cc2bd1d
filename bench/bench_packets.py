"""State-vector packets and consensus votes.

A packet of one real 384-dimensional sentence embedding with a small metadata dict:
`serialize` + `StateVectorPacket.deserialize` against `json.dumps` + `json.loads`
of the same content as a Python dict (compact, keys sorted). Then 10,000 votes
across 100 proposals of one consensus engine with 100 registered instances.
"""
import json
import struct
import time

from common import real_vectors, report, time_calls

from ombrix._core import ConsensusEngine, StateVectorPacket

METADATA = {"agent": "planner-7", "round": "12", "topic": "sourdough"}


def bench_packet_round_trip():
    vector = real_vectors(1)[0]
    packet = StateVectorPacket("packet-1", "agent-a", "agent-b", "full_state", vector, METADATA, 1765612345.5)
    content = json.loads(packet.serialize())
    assert content["state_vector_bits"] == [struct.unpack("<Q", struct.pack("<d", x))[0] for x in vector]

    def ours():
        StateVectorPacket.deserialize(packet.serialize())

    def python_json():
        json.loads(json.dumps(content, separators=(",", ":"), sort_keys=True))

    ours_t = time_calls(ours, repeat=2000, warmup=50)
    ref_t = time_calls(python_json, repeat=2000, warmup=50)
    size = len(packet.serialize())
    report(f"packet serialize + deserialize, dimension 384 ({size} bytes)", ours_t, ref_t,
           "json.dumps + json.loads of the same dict")


def bench_votes(instances=100, proposals=100):
    engine = ConsensusEngine("local", "net")
    for i in range(instances):
        engine.register_instance(f"agent-{i:03d}", 1.0 + i / instances)
    # Unanimous proposals stay open until the last instance has voted yes.
    ids = [engine.create_proposal("merge", [0.0], "bench", "unanimous").proposal_id for _ in range(proposals)]
    voters = [f"agent-{i:03d}" for i in range(instances)]
    t0 = time.perf_counter()
    for voter in voters:
        for pid in ids:
            engine.vote_on_proposal(pid, True, voter)
    elapsed = time.perf_counter() - t0
    stats = engine.get_statistics()["statistics"]
    votes = instances * proposals
    print(f"{votes} votes across {proposals} proposals ({instances} registered instances): {elapsed * 1e3:.1f} ms "
          f"({elapsed / votes * 1e6:.2f} us per vote; accepted {stats['accepted_proposals']})")


if __name__ == "__main__":
    bench_packet_round_trip()
    bench_votes()
