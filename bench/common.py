"""Shared pieces of the benchmarks: statistics, the echo to the null device. The import paths
(the build tree, the stand-ins, the twin, the tests' fakes, the bundled server) come from
PYTHONPATH, which run.sh sets (README.md)."""

import contextlib
import os
import statistics
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def summary(samples):
    """Median and spread (min, max) of a list of numbers."""
    return statistics.median(samples), min(samples), max(samples)


def row(label, samples, unit, scale=1.0):
    median, low, high = (v * scale for v in summary(samples))
    return f"{label:<44} {median:10.3f} {unit:<9} [{low:.3f} .. {high:.3f}]"


@contextlib.contextmanager
def stdout_to_null():
    """The echo of the measured code goes to the null device, as the benchmarks require."""
    real = sys.stdout
    with open(os.devnull, "w") as devnull:
        sys.stdout = devnull
        try:
            yield
        finally:
            sys.stdout = real


def callgrind_instructions(command, out_file, env=None):
    """The instructions callgrind counts running command (its output dropped, the hash seed
    fixed, so runs compare)."""
    env = dict(os.environ if env is None else env, PYTHONHASHSEED="0")
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}", *command],
                   check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out_file) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    raise RuntimeError(f"no instruction total in {out_file}")


MODEL = "gpt-3.5-turbo"
FRAGMENTS = ["The sea ", "is calm,", "\n\u00e9t\u00e9 ", "caf\u00e9 au", ' "lait"']


def completion_events(n):
    """As the bundled server writes them: the role event, n content events (the fragments in
    turn, each made once and served again), the finish event and [DONE]."""
    from openai_server import wire

    c = wire.Completion(MODEL)
    contents = [wire.sse(c.chunk({"content": f})) for f in FRAGMENTS]
    out = [wire.sse(c.chunk({"role": "assistant", "content": ""}))]
    out += [contents[i % len(contents)] for i in range(n)]
    return out + [wire.sse(c.chunk({}, "stop")), wire.DONE]
