"""What a suspended answer holds is seen by the cycle collector, as a Python frame's locals are:
answers in reference cycles, and answers left pending when their event loop was closed, are
freed with their mindsets and sockets, as their plain-Python twins are. Each measurement runs in
a fresh interpreter, so that its descriptor count is its own."""

import json
import os
import subprocess
import sys

import pytest

import abandoned_answers
from fakes import import_roots

ROOTS = import_roots()  # while the path still leads to the built package


def measure(*args):
    environ = dict(os.environ, PYTHONPATH=os.pathsep.join(ROOTS))
    done = subprocess.run(
        [sys.executable, abandoned_answers.__file__, *args], env=environ, capture_output=True,
        text=True, timeout=600,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize("kind", ["native", "python", "pollination"])
def test_answers_in_cycles_are_collected(kind):
    assert measure("cycle", kind, "50") == {"answers": 50, "mindsets_left": 0}


@pytest.mark.parametrize("kind", ["native", "python"])
def test_answers_abandoned_with_their_loop_free_mindsets_and_sockets(kind):
    found = measure("pending", kind, "200")
    # Each stalled answer held a connection (both ends live in this process) until collected.
    assert found["started"] == 200 and found["descriptors_held"] >= 200
    assert (found["descriptors_left"], found["mindsets_left"]) == (0, 0)
