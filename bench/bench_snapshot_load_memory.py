"""Peak resident memory of `from_bytes`, each load in a fresh interpreter: blobs of a
few kilobytes that name one large embedding many times over or inflate to a JSON text
of empty lists (built by hand as the tests build them), and a default state's own blob
after the update benchmark's 2,000 updates. The figure is the peak above the
interpreter's resident size after `import ombrix, numpy`, next to the target of 64 MiB
+ 16 x the inflated payload."""
import json
import os
import subprocess
import sys
import tempfile

from common import ROOT, updated_state

sys.path.insert(0, str(ROOT / "tests"))

from snapshot_layout import derived_centres_blob, inflated_size, json_lists_blob, shared_id_blob  # noqa: E402

MIB = 1 << 20
# A guard for the machine, not a measure: no load may take more address space than this
# above the interpreter's; one that tries ends in MemoryError.
GUARD = 12 << 30

# Resets the peak (VmHWM) after the imports where the kernel allows it, loads, and
# prints the resident sizes before, after and at the peak, and the outcome.
CHILD = """
import json
import resource

import numpy
import ombrix

def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key + ":"))

blob = open({path!r}, "rb").read()
_, hard = resource.getrlimit(resource.RLIMIT_AS)
guard = status("VmSize") + {guard}
resource.setrlimit(resource.RLIMIT_AS, (guard if hard == resource.RLIM_INFINITY else min(guard, hard), hard))
try:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
except OSError:
    pass
base = status("VmRSS")
try:
    state = ombrix.OmbrixState.from_bytes(blob)
    outcome = "loaded"
except BaseException as e:
    outcome = f"{{type(e).__name__}}: {{str(e)[:60]}}"
print(json.dumps({{"base": base, "after": status("VmRSS"), "peak": status("VmHWM"), "outcome": outcome}}))
"""


def load_in_child(blob: bytes) -> dict:
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "blob")
        with open(path, "wb") as f:
            f.write(blob)
        done = subprocess.run([sys.executable, "-c", CHILD.format(path=path, guard=GUARD)], capture_output=True,
                              text=True)
    if done.returncode != 0:
        return {"base": 0, "after": 0, "peak": 0, "outcome": f"exit {done.returncode}: {done.stderr.strip()[-60:]}"}
    return json.loads(done.stdout.splitlines()[-1])


def describe(name: str, blob: bytes) -> dict:
    n = inflated_size(blob)
    m = load_in_child(blob)
    print(f"{name}: blob {len(blob) / 1e3:.1f} kB, payload {n / 1e6:.2f} MB; peak {(m['peak'] - m['base']) / 1e6:.0f} MB "
          f"above the baseline (target {(64 * MIB + 16 * n) / 1e6:.0f} MB); {m['outcome']}")
    return m


def main():
    cases = [
        ("1,000 clusters whose centres come from one 60,000-value embedding", derived_centres_blob(1000)),
        ("440 entries of one id sharing one 60,000-value embedding", shared_id_blob(440)),
        ("version 1, JSON with 64 MiB of empty lists", json_lists_blob(64 * MIB)),
        ("version 1, JSON with 256 MiB of empty lists", json_lists_blob(256 * MIB)),
    ]
    for name, blob in cases:
        describe(name, blob)
    blob = updated_state(2000).to_bytes()
    m = describe("default state after 2,000 updates, its own blob", blob)
    state, peak = m["after"] - m["base"], m["peak"] - m["base"]
    print(f"  the loaded state holds {state / 1e6:.1f} MB resident; the peak is {(peak - state) / 1e6:.1f} MB above it")


if __name__ == "__main__":
    main()
