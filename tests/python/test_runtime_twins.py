"""The runtime's objects used as a hostile user would (runtime_twins.py): each case ends for the
native module exactly as for its plain-Python twin, and never in a crash. The cases run in child
interpreters, so a crash fails its case, not the run."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import runtime_twins
from fakes import import_roots

SCRIPT = Path(runtime_twins.__file__)
ROOTS = import_roots()  # while the path still leads to the built package


def run_script(*args):
    environ = dict(os.environ, PYTHONPATH=os.pathsep.join(ROOTS))
    return subprocess.run(
        [sys.executable, str(SCRIPT), *args], env=environ, capture_output=True, text=True,
        timeout=600,
    )


@pytest.fixture(scope="module")
def outcomes():
    """Every case's outcome; after a crash the rest go on in a fresh interpreter."""
    found = {}
    pending = list(runtime_twins.CASES)
    while pending:
        done = run_script(*pending)
        for line in done.stdout.splitlines():
            record = json.loads(line)
            found[record["case"]] = record["outcome"]
        if done.returncode == 0:
            break
        crashed = next(case for case in pending if case not in found)
        found[crashed] = "crashed (%d): %s" % (done.returncode, done.stderr[-2000:])
        pending = [case for case in pending if case not in found]
    return found


TWINNED = [case for case in runtime_twins.CASES if case != "instantiate function"]


@pytest.mark.parametrize("case", TWINNED)
def test_the_native_module_ends_as_its_python_twin(outcomes, case):
    outcome = outcomes[case]
    assert isinstance(outcome, dict), outcome
    assert outcome["native"] == outcome["python"]


def test_the_function_type_refuses_creation(outcomes):
    """The host makes functions from code objects; the native type has none to take."""
    assert outcomes["instantiate function"]["native"] == [
        "TypeError: cannot create 'function' instances",
        "TypeError: object.__new__(function) is not safe, use function.__new__()",
    ]


def test_the_table_reaches_the_host_edge_cases(outcomes):
    """The host's own readings show in the twins' outcomes, so each case tests what it names."""
    python = {case: outcome["python"] for case, outcome in outcomes.items()}
    assert python["merge: a colliding key's __eq__ clears the mapping"]["outcome"] == (
        "RuntimeError: dict mutated during update")
    # The host merges with the stored hashes: a key's __hash__ does not run there.
    assert "temperature_x_x_x" in (
        python["merge: a key's __hash__ clears the mapping"]["request keys"][0])
    assert python["a second awaiter"]["second"] == (
        "RuntimeError: coroutine is being awaited already")
    assert python["a second awaiter"]["first"].startswith("gave ('Hello'")
    for where in ("the main thread", "a 512 KiB thread"):
        assert python["deep chain on " + where][0].startswith("RecursionError")
    assert "got MetaAiter" in python["metaclass __aiter__"]
    assert python["plain __anext__ raising StopAsyncIteration"].startswith("returned ('', ")
    assert python["callable object __await__"].startswith("returned ('Hello'")
    warned = ["DeprecationWarning"] if sys.version_info >= (3, 12) else []
    assert python["3-argument throw"]["warnings"] == warned
    assert python["coroutine states"][:3] == ["CORO_CREATED", "CORO_RUNNING", "CORO_SUSPENDED"]
