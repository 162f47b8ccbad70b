"""The runtime's objects used as a hostile user would (runtime_twins.py): each case ends for the
native module exactly as for its plain-Python twin, and never in a crash. The cases run in child
interpreters, so a crash fails its case, not the run."""

import sys

import pytest

import runtime_twins
from fakes import case_outcomes


@pytest.fixture(scope="module")
def outcomes():
    return case_outcomes(runtime_twins)


TWINNED = [case for case in runtime_twins.CASES if case != "instantiate function"]


@pytest.mark.parametrize("case", TWINNED)
def test_the_native_module_ends_as_its_python_twin(outcomes, case):
    outcome = outcomes[case]
    assert isinstance(outcome, dict), outcome
    assert outcome["native"] == outcome["python"]


def test_the_function_type_refuses_creation(outcomes):
    """The host makes functions from code objects; the native type has none to take."""
    # From 3.14 the host's T.__new__(T) refuses with T()'s words.
    assert outcomes["instantiate function"]["native"] == [
        "TypeError: cannot create 'function' instances",
        "TypeError: cannot create 'function' instances" if sys.version_info >= (3, 14)
        else "TypeError: object.__new__(function) is not safe, use function.__new__()",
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
    assert python["a second awaiter"]["first"].startswith("returned ('Hello'")
    for where in ("the main thread", "a 512 KiB thread"):
        assert python["deep chain on " + where][0].startswith("RecursionError")
    assert "got MetaAiter" in python["metaclass __aiter__"]
    assert python["plain __anext__ raising StopAsyncIteration"].startswith("returned ('', ")
    assert python["callable object __await__"].startswith("returned ('Hello'")
    warned = ["DeprecationWarning"] if sys.version_info >= (3, 12) else []
    assert python["3-argument throw"]["warnings"] == warned
    assert python["coroutine states"][:3] == ["CORO_CREATED", "CORO_RUNNING", "CORO_SUSPENDED"]
    frame = python["frame locals and clear"]
    assert frame["locals before start"] == {"self": "GptMindset", "profile": "S", "prompt": "P",
                                            "context": None, "kwargs": {}}
    assert frame["clear while running"] == "RuntimeError: cannot clear an executing frame"
    if sys.version_info >= (3, 13):  # 3.15 words it "an suspended"
        assert frame["clear while suspended"].startswith("RuntimeError: cannot clear a")
        assert frame["state after"] == "CORO_SUSPENDED"
    else:
        assert frame["state after"] == "CORO_CLOSED"
