"""Misbehaving awaitables inside an answer: the native coroutine ends exactly as its Python twin
does (each step's result or exception type and message, and how the awaitable was driven), and
never aborts. The cases run in child interpreters, so an abort fails its case, not the run."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import awaitable_twins
from fakes import import_roots

SCRIPT = Path(awaitable_twins.__file__)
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
    pending = list(awaitable_twins.CASES)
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


@pytest.mark.parametrize("case", list(awaitable_twins.CASES))
def test_misbehaving_awaitable_ends_as_in_python(outcomes, case):
    outcome = outcomes[case]
    assert isinstance(outcome, dict), outcome
    assert outcome["native"] == outcome["python"]


def test_the_table_reaches_the_host_edge_cases(outcomes):
    """The host's own readings show in the twins' outcomes, so each case tests what it names."""
    steps = {case: outcome["python"]["steps"] for case, outcome in outcomes.items()}
    assert "'async for' requires an object with __aiter__ method, got tuple" in (
        steps["StopIteration carrying a tuple"][0])
    # The value property is bypassed: the field beneath it is what the await gives.
    assert "got str" in steps["throw raises a StopIteration whose value raises"][1]
    assert steps["re-entrant send while running"][0] == (
        "ValueError: coroutine already executing")
    assert steps["StopIteration carrying a stream"][0].startswith("returned ('', {")


def test_random_awaitables_and_drivers_match_python_step_by_step():
    done = run_script("--random", "1500")
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    assert json.loads(done.stdout.splitlines()[-1]) == {"random": "ok"}


class RefusingAwaitable:
    def __await__(self):
        raise ValueError("refused")


class RefusingStream:
    """`async for` over it: __anext__ gives an awaitable whose __await__ raises."""

    def __aiter__(self):
        return self

    def __anext__(self):
        return RefusingAwaitable()


async def give(value):
    return value


@pytest.mark.parametrize("kind", ["native", "python"])
def test_an_invalid_anext_result_keeps_its_causes_traceback(kind, monkeypatch):
    """The TypeError `async for` raises names its cause with the frames it was raised in (3.12
    drops them where an exception is restored without its traceback)."""
    import traceback

    monkeypatch.setenv("OPENAI_API_KEY", "sk-twins")  # modules() sets it
    module = awaitable_twins.modules()[kind]
    monkeypatch.setattr(module, "openai", awaitable_twins.Client(give(RefusingStream())))
    coro = module.GptMindset("gpt-4").answer("S", "P")
    with pytest.raises(TypeError) as caught:
        coro.send(None)
    assert str(caught.value) == (
        "'async for' received an invalid object from __anext__: RefusingAwaitable")
    cause = caught.value.__cause__
    assert isinstance(cause, ValueError)
    assert [frame.name for frame in traceback.extract_tb(cause.__traceback__)][-1] == "__await__"
