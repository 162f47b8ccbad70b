"""The body rule's check (hostpy/local.hpp), in builds that compile it: a Ref kept across a
co_await stops the process naming the body, however the body is driven (by hand, awaited by
another native body, or resumed from inside another body's run); bodies that keep only Locals
and empty Refs across their awaits, driven the same ways, run to the end. Each case runs in a
fresh interpreter, since a broken rule ends it."""

import os
import subprocess
import sys

import pytest

import hostpy_testmod

if not hostpy_testmod.define_rule_breakers({}):
    pytest.skip("the body rule is checked in Debug and sanitizer builds only",
                allow_module_level=True)

CHILD = """
import sys, types
import hostpy_testmod
hostpy_testmod.define_coroutine_twins(globals())
hostpy_testmod.define_rule_breakers(globals())

@types.coroutine
def step():
    yield  # one suspension, out to whoever drives

async def agen():
    await step()
    yield 1

def drive(coroutine):
    try:
        while True:
            coroutine.send(None)
    except StopIteration as stopped:
        return stopped.value

print(repr(eval(sys.argv[1])))
"""

CASES = [
    # (driven, what the child prints when it ends well, or None when the check stops it)
    ("drive(holds_across(step()))", None),
    ("drive(await_one(holds_across(step())))", None),
    ("drive(call_it(lambda: drive(holds_across(step()))))", None),
    ("drive(await_two(step(), step()))", "(None, None)"),
    ("drive(await_one(await_two(step(), step())))", "(None, None)"),
    ("drive(call_it(lambda: drive(await_two(step(), step()))))", "(None, None)"),
    ("drive(guarded(step(), []))", "None"),
    ("drive(collect(agen()))", "[1]"),
]


@pytest.mark.parametrize("driven, printed", CASES, ids=[case[0] for case in CASES])
def test_a_ref_kept_across_an_await_stops_the_process(driven, printed):
    environ = dict(os.environ, PYTHONPATH=os.path.dirname(hostpy_testmod.__file__))
    done = subprocess.run([sys.executable, "-c", CHILD, driven], env=environ,
                          capture_output=True, text=True, timeout=300)
    if printed is None:
        assert done.returncode != 0
        assert "body rule broken in holds_across: 1 non-empty Ref(s)" in done.stderr
    else:
        assert (done.returncode, done.stdout.strip()) == (0, printed), done.stderr[-3000:]
