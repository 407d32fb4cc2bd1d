"""Loads the demo conversation: real sentence embeddings of the default model."""
import pathlib

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent


def load():
    """Returns (embeddings as float64 rows, texts, topics)."""
    data = np.load(HERE / "conversation.npz")
    return data["embeddings"].astype(np.float64), [str(t) for t in data["texts"]], [str(t) for t in data["topics"]]


def boundaries(topics):
    """Indexes where a new topic segment starts (the first sentence excluded)."""
    return [i for i in range(1, len(topics)) if topics[i] != topics[i - 1]]
