"""Runs every benchmark in this folder (bench_*.py), one after another."""
import os
import pathlib
import runpy
import sys

# The NumPy yardsticks run single-threaded, as the module does.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

HERE = pathlib.Path(__file__).resolve().parent


def main():
    only = sys.argv[1:]
    for path in sorted(HERE.glob("bench_*.py")):
        if only and path.stem.removeprefix("bench_") not in only:
            continue
        print(f"== {path.stem}")
        runpy.run_path(str(path), run_name="__main__")


if __name__ == "__main__":
    main()
