"""Shared pieces of the benchmarks: import paths, statistics, the echo to the null device."""

import contextlib
import os
import statistics
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
TREE = os.environ.get("ZEM_TREE", str(ROOT / "build" / "tree"))
# The fakes are the tests' own (tests/python/fakes.py), so both exercise the same stand-ins.
for path in (TREE, str(ROOT / "standins"), str(ROOT / "bench"), str(ROOT / "tests" / "python")):
    if path and path not in sys.path:
        sys.path.insert(0, path)
if str(ROOT / "tools") not in sys.path:
    sys.path.append(str(ROOT / "tools"))  # the bundled server, openai_server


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
