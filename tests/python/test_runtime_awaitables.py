"""Misbehaving awaitables inside an answer: the native coroutine ends exactly as its Python twin
does (each step's result or exception type and message, and how the awaitable was driven), and
never aborts. The cases run in child interpreters, so an abort fails its case, not the run."""

import json
import os
import subprocess
import sys

import pytest

import awaitable_twins
from fakes import case_outcomes, import_roots


@pytest.fixture(scope="module")
def outcomes():
    return case_outcomes(awaitable_twins)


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
    environ = dict(os.environ, PYTHONPATH=os.pathsep.join(import_roots()))
    done = subprocess.run([sys.executable, awaitable_twins.__file__, "--random", "1500"],
                          env=environ, capture_output=True, text=True, timeout=600)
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
