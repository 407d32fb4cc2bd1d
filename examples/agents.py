"""Three agents and a cortex observer on a real conversation.

The demo conversation (187 sentences in twenty topic segments, embedded once with
all-MiniLM-L6-v2) is spoken in turn by three agents of one network: each sentence goes
to the next agent, mixed with 10 % of the observer's global state as feedback, and the
observer then folds the three agents' states into the global state. At the end of every
topic segment the example prints each agent's local coherence and global influence and
the network's coherence and resonance (the mean cosine between the agents' states), so
you can follow how closely the three agents agree as the conversation moves on.
"""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import ombrix  # noqa: E402
from conversation import boundaries, load  # noqa: E402

NAMES = ["ada", "brook", "cyd"]


def main():
    vectors, texts, topics = load()
    network = ombrix.OmbrixAgentNetwork(dimension=len(vectors[0]))
    for name in NAMES:
        network.add_instance(name)
    agents = network.local_instances
    observer = network.meta_qor
    starts = set(boundaries(topics))

    print(f"{len(texts)} sentences, {len(starts) + 1} topic segments, spoken in turn by {', '.join(NAMES)}")
    header = "  ".join(f"{n + ' coh/infl':>14}" for n in NAMES)
    print(f"\n{'turn':>4}  topic (just ended)  {header}  network coh  resonance")

    def show(turn):
        state = network.get_network_state()
        cells = "  ".join(
            f"{s['local_coherence']:.3f}/{s['global_influence']:.3f}".rjust(14)
            for s in state["instance_states"].values()
        )
        print(f"{turn:4d}  {topics[turn - 1]:<18}  {cells}  {state['global_coherence']:11.3f}  "
              f"{state['network_resonance']:9.3f}")

    for turn, (vector, text) in enumerate(zip(vectors, texts)):
        if turn in starts:
            show(turn)
        speaker = agents[NAMES[turn % len(NAMES)]]
        feedback = observer.get_feedback_for_instance(speaker.instance_id) if observer.update_count else None
        speaker.process_input_embedding(vector, text, global_feedback=feedback)
        observer.update_global_state(list(agents.values()))
    show(len(texts))

    final = network.get_network_state()
    print(f"\nAfter {final['global_update_count']} observer steps: "
          f"{final['active_instances']} of {final['total_instances']} agents active (coherence above 0.3); "
          + ", ".join(f"{n} processed {s['interaction_count']}" for n, s in final["instance_states"].items()))


if __name__ == "__main__":
    main()
