"""A failed allocation at any point of an answer or of extract_requirements ends in the right
result or in MemoryError: never an abort, never another error masking it. Each sweep fails the
n-th allocation for every n in turn, in a child interpreter (nomemory_sweep.py): once after a
warm-up, and once in fresh processes, where the failure also hits what first use makes."""

import json
import os
import re
import subprocess
import sys

import pytest

import nomemory_sweep
from fakes import import_roots

ROOTS = import_roots()  # while the path still leads to the built package

# What the host itself does under these sweeps, measured with the plain-Python twins
# (python-chat, python-chat-close, python-chat-throw), by host minor version:
# - 3.12 and 3.13 (measured on 3.12.1 and 3.13.0) lose the error indicator in their own send
#   and throw of coroutines: SystemError, after which the runs are judged no further.
# - 3.9 and 3.10 (measured on 3.9.18 and 3.10.13) read a failed lookup in a Python class's
#   __aiter__/__anext__ slot as AttributeError; only fresh processes reach that lookup.
LOSES_INDICATOR = {(3, 12), (3, 13)}
LOST = re.compile(r"SystemError: (error return without exception set|.* returned NULL without "
                  r"setting an exception)$")
MASKS_SLOT_LOOKUP = {(3, 9), (3, 10)}
SLOT_LOOKUP = re.compile(r"AttributeError: object \w+ does not have __a(iter|next)__ method$")
HOST = sys.version_info[:2]


def sweep(operation, fresh):
    environ = dict(os.environ, PYTHONPATH=os.pathsep.join(ROOTS))
    command = [sys.executable, nomemory_sweep.__file__, operation] + (["--fresh"] if fresh else [])
    done = subprocess.run(command, env=environ, capture_output=True, text=True, timeout=900)
    runs = [json.loads(line) for line in done.stdout.splitlines()]
    return done, runs


def host_reading(outcome):
    return (HOST in MASKS_SLOT_LOOKUP and SLOT_LOOKUP.match(outcome)) or (
        HOST in LOSES_INDICATOR and LOST.match(outcome))


# image-link's first use compiles a regular expression in the host's `re`, which 3.11.7 does
# not survive (SIGSEGV in _sre.compile, plain Python code alike): it is swept warm only.
@pytest.mark.parametrize("operation,fresh", [
    *[(op, fresh) for op in ("chat", "chat-close", "chat-throw", "extract")
      for fresh in (False, True)],
    ("image-link", False),
])
def test_every_failed_allocation_ends_in_the_result_or_memory_error(operation, fresh):
    done, runs = sweep(operation, fresh)
    assert done.returncode == 0, done.stderr[-3000:]
    outcomes = [outcome for _, outcome in runs]
    if HOST in LOSES_INDICATOR:
        lost = [i for i, outcome in enumerate(outcomes) if LOST.match(outcome)]
        outcomes = outcomes[: lost[0]] if lost else outcomes
    assert len(outcomes) > 20 and "MemoryError" in outcomes
    masked = [(n, outcome) for n, outcome in runs[: len(outcomes)]
              if outcome not in ("ok", "MemoryError") and not host_reading(outcome)]
    assert masked == []


@pytest.mark.parametrize("operation", ["python-chat", "python-chat-throw"])
def test_the_host_readings_allowed_are_the_twins_own(operation):
    """The readings the sweeps accept are what the plain-Python answer itself gives on this host,
    and only there: each host version named above shows its own, the others none."""
    _, runs = sweep(operation, True)
    readings = {outcome for _, outcome in runs if outcome not in ("ok", "MemoryError")}
    assert all(host_reading(outcome) for outcome in readings), readings
    if HOST not in MASKS_SLOT_LOOKUP | LOSES_INDICATOR:
        assert readings == set()
