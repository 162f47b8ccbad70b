"""The native modules keep process-wide state made with the main interpreter's objects, so they
load in the main interpreter only: a subinterpreter's import raises the host's ImportError
(through the host's own check where it makes one, isolated interpreters from 3.12 on), whether
the main interpreter loaded them first or not, and the main interpreter's answers go on echoing
to its own standard output. The plain-Python twin keeps no such state and is not concerned."""

import importlib
import sys

import pytest

from fakes import run_python

MODULES = ["zem_actor_openai.actor", "drawsmith"]

# Each kind of subinterpreter the host can make, by the module that makes it: (module,
# the code that runs `code` in a new one of that kind).
KINDS = {
    # Shares the main interpreter's GIL and allocator; the host's own check is off there, as in
    # the servers that embed Python this way.
    "legacy": ("_testcapi", "_testcapi.run_in_subinterp(code)"),
    # Isolated from 3.12 on: the host refuses modules that declare they do not support it.
    "isolated": (
        "_interpreters" if sys.version_info >= (3, 13) else "_xxsubinterpreters",
        "interp = {m}.create(); {m}.run_string(interp, code); {m}.destroy(interp)",
    ),
}

# Run in a child process: the import each subinterpreter attempts, written to a file, and the
# main interpreter's answer through a stub client afterwards, with what it echoed.
CHILD = """
import contextlib, io, json, os, tempfile, asyncio
import {maker}
if {main_first}:
    import {module}
out = tempfile.mktemp()
code = '''
import json, sys, types
# Stand-ins for the outside packages, whose own compiled parts may refuse subinterpreters.
for name in ("openai", "tiktoken"):
    sys.modules[name] = types.ModuleType(name)
try:
    import {module}
    outcome = "loaded"
except ImportError as error:
    outcome = str(error)
with open(%r, "w") as f:
    json.dump(outcome, f)
''' % out
{run}
with open(out) as f:
    outcome = json.load(f)
os.remove(out)

import fakes
from zem_actor_openai import actor
os.environ["OPENAI_API_KEY"] = "sk-test-key"
actor.openai = fakes.fake_openai(fakes.stream_of("Hi", " there"))
actor.tiktoken = fakes.FakeTiktoken()
echoed = io.StringIO()
with contextlib.redirect_stdout(echoed):
    reply, _ = asyncio.run(actor.GptMindset("gpt-4").answer("S", "P"))
print(json.dumps([outcome, reply, echoed.getvalue()]))
"""


def has_module(name):
    try:
        importlib.import_module(name)
    except ImportError:
        return False
    return True


@pytest.mark.parametrize("main_first", [True, False], ids=["main-first", "subinterpreter-first"])
@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("kind", list(KINDS))
def test_a_subinterpreter_import_is_refused_and_the_main_one_keeps_answering(
    kind, module, main_first, tmp_path
):
    maker, run = KINDS[kind]
    if not has_module(maker):
        pytest.skip(f"this host has no {maker} to make a {kind} subinterpreter")
    child = CHILD.format(maker=maker, main_first=main_first, module=module,
                         run=run.format(m=maker))

    outcome, reply, echoed = run_python(child, cwd=tmp_path)

    assert outcome == f"module {module} does not support loading in subinterpreters"
    assert (reply, echoed) == ("Hi there", "Hi there")
