"""A short tour of ombrix on a real conversation (sentence embeddings of all-MiniLM-L6-v2)."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import ombrix  # noqa: E402
from conversation import boundaries, load  # noqa: E402


def main():
    vectors, texts, topics = load()
    config = ombrix.OmbrixConfig()
    print(f"ombrix {ombrix.__version__}: {len(texts)} sentences, dimension {config.dimension}")
    print("Similarity of each sentence to the one before it, at the true topic boundaries:")
    for i in boundaries(topics):
        sim = ombrix.safe_cosine_similarity(vectors[i - 1], vectors[i])
        print(f"  {i:4d}  {topics[i - 1]:>12} -> {topics[i]:<12} {sim:+.3f}  {texts[i][:60]}")


if __name__ == "__main__":
    main()
