"""Shared pieces of the benchmarks: statistics, the echo to the null device. The import paths
(the build tree, the stand-ins, the twin, the tests' fakes, the bundled server) come from
PYTHONPATH, which run.sh sets (README.md)."""

import contextlib
import os
import statistics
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
