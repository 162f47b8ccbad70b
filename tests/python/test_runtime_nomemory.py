"""A failed allocation at any point of an answer or of extract_requirements ends in the right
result or in MemoryError: never an abort, never another error masking it. Each sweep fails the
n-th allocation for every n in turn, in a child interpreter (nomemory_sweep.py)."""

import json
import os
import subprocess
import sys

import pytest

import nomemory_sweep
from fakes import import_roots

ROOTS = import_roots()  # while the path still leads to the built package
# 3.12.1 and 3.13.0 themselves lose the error indicator under such sweeps (their PyIter_Send,
# and plain Python code: see the python-chat sweep, which ends in this SystemError too), so
# there the runs are judged up to the host's own failure.
HOST_LOSES_ERRORS = sys.version_info >= (3, 12)
HOST_LOST = "SystemError: error return without exception set"


def sweep(operation):
    environ = dict(os.environ, PYTHONPATH=os.pathsep.join(ROOTS))
    done = subprocess.run(
        [sys.executable, nomemory_sweep.__file__, operation], env=environ, capture_output=True,
        text=True, timeout=900,
    )
    runs = [json.loads(line) for line in done.stdout.splitlines()]
    return done, runs


@pytest.mark.parametrize("operation", ["chat", "image-link", "extract"])
def test_every_failed_allocation_ends_in_the_result_or_memory_error(operation):
    done, runs = sweep(operation)
    outcomes = [outcome for _, outcome in runs]
    if HOST_LOSES_ERRORS:
        lost = [i for i, outcome in enumerate(outcomes) if outcome == HOST_LOST]
        outcomes = outcomes[: lost[0]] if lost else outcomes
        assert done.returncode == 0 or lost, done.stderr[-3000:]
    else:
        assert done.returncode == 0, done.stderr[-3000:]
    assert len(outcomes) > 20 and "MemoryError" in outcomes
    masked = [(n, outcome) for n, outcome in runs[: len(outcomes)]
              if outcome not in ("ok", "MemoryError")]
    assert masked == []
