"""A short tour of ombrix on a real conversation.

187 sentences in twenty topic segments (cooking, astronomy, programming, ...), embedded
once with all-MiniLM-L6-v2, flow through one OmbrixState: the demo prints the phases it
passes through, the topic switches it detects against the true segment boundaries, what
the deduplication signal says about repeated inputs, and the memories it retrieves for
a few queries. Last, it stores the state as bytes (a binary snapshot; the dict form's
sizes beside it), loads that into a new state and shows that both retrieve the same
memories.
"""
import json
import pathlib
import pickle
import sys
from collections import Counter

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import ombrix  # noqa: E402
from conversation import boundaries, load  # noqa: E402


def run_conversation(state, vectors, texts):
    results = []
    for vector, text in zip(vectors, texts):
        results.append(state.update(vector, text))
    return results


def show_phases(results):
    print("\nPhases (sentence index where each phase began):")
    previous = None
    for i, r in enumerate(results):
        if r["phase"] != previous:
            print(f"  {i:4d}  {r['phase']}")
            previous = r["phase"]


def show_topic_switches(results, topics):
    truth = set(boundaries(topics))
    detected = [i for i, r in enumerate(results) if r["topic_switch"] > 0]
    # A detection one sentence after a boundary still names that boundary.
    hits = {b for b in truth if b in detected or b + 1 in detected}
    print(f"\nTopic switches: {len(detected)} detected, {len(truth)} true boundaries, "
          f"{len(hits)} boundaries caught (at the boundary or one sentence later)")
    for i in detected:
        mark = "boundary" if i in truth or i - 1 in truth else "within a segment"
        print(f"  {i:4d}  magnitude {results[i]['topic_switch']:.3f}  {topics[i]:<12} {mark}")


def show_dedup(state, vectors, texts):
    print("\nDeduplication signal of a new sentence, then of recent sentences sent again:")
    for vector, text in [(vectors[2] * -1.0, "A sentence pointing nowhere near the others.")] + [
        (vectors[i], texts[i]) for i in (170, 180, 185)
    ]:
        signal = state.update(vector, text)["dedup_signal"]
        print(f"  is_update={signal['is_update']!s:5}  max_sim={signal['max_sim']:+.4f}  {text[:60]}")


def show_retrieval(state, vectors, texts, topics):
    print("\nMemories retrieved for a query sentence (its own topic in brackets):")
    for i in (20, 75, 150):
        print(f"  query [{topics[i]}] {texts[i][:70]}")
        for unit in state.memory.get_relevant_memories(vectors[i], 3):
            print(f"      {unit.text[:76]}")


def show_snapshot(state, vectors, texts, topics):
    snapshot = state.to_dict()
    blob = state.to_bytes()
    restored = {
        "from_dict(json)": ombrix.OmbrixState.from_dict(json.loads(json.dumps(snapshot))),
        "from_bytes": ombrix.OmbrixState.from_bytes(blob),
    }
    print(f"\nSnapshot: {len(snapshot['memories'])} memory entries, {len(snapshot['clusters'])} clusters, "
          f"checksum {snapshot['checksum'][:16]}...")
    print(f"  to_bytes(): {len(blob) / 1e6:.2f} MB; the dict as pickle {len(pickle.dumps(snapshot)) / 1e6:.2f} MB, "
          f"as JSON {len(json.dumps(snapshot)) / 1e6:.2f} MB")
    i = 120
    print(f"  query [{topics[i]}] {texts[i][:70]}")
    saved = [u.text for u in state.memory.get_relevant_memories(vectors[i], 3)]
    for text in saved:
        print(f"      {text[:76]}")
    for how, copy in restored.items():
        loaded = [u.text for u in copy.memory.get_relevant_memories(vectors[i], 3)]
        print(f"  {how}: {copy!r}, same retrieval: {saved == loaded}")


def main():
    vectors, texts, topics = load()
    state = ombrix.OmbrixState()
    print(f"ombrix {ombrix.__version__}: {len(texts)} sentences in "
          f"{len(boundaries(topics)) + 1} segments, dimension {len(vectors[0])}")
    results = run_conversation(state, vectors, texts)
    show_phases(results)
    show_topic_switches(results, topics)
    show_dedup(state, vectors, texts)
    show_retrieval(state, vectors, texts, topics)
    show_snapshot(state, vectors, texts, topics)
    counts = Counter(r["phase"] for r in results)
    print(f"\nFinal state: {state!r}; updates per phase: {dict(counts)}")


if __name__ == "__main__":
    main()
