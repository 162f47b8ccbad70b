"""Fails the n-th allocation, for every n, across one run of an operation of the modules, and
says how each run ended. Run as a script; it prints one JSON line per run as it ends, so that a
crash still shows how far the sweep got:

    python nomemory_sweep.py chat|python-chat|image-link|extract [max_runs]

Answers are driven directly with send(None), without an event loop, so that every allocation
is the operation's own or its fakes'."""

import contextlib
import io
import json
import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import _testcapi  # noqa: E402

from fakes import ScriptedChat  # noqa: E402
from fakes import FakeTiktoken, fake_openai, stream_of  # noqa: E402

LINK = "![Image](https://images.example/prompt/a%20cat?width=256&height=256)"
PROMPT = "# Context\nA cat\n## skip\non a mat\n# Instruction\nDraw"
# Runs in a row that the failure never reached: past the operation's last allocation.
UNREACHED = 300


def drive(coro):
    """What the coroutine returns, driven by send(None) to its end."""
    while True:
        try:
            coro.send(None)
        except StopIteration as e:
            return e.value


def chat():
    from zem_actor_openai import GptMindset

    actor = sys.modules["zem_actor_openai.actor"]
    actor.openai = fake_openai(stream_of("Hel", "lo", pause=True))
    actor.tiktoken = FakeTiktoken()
    coro = GptMindset("gpt-4", temperature=0).answer("S", "P", [{"user": "u", "assistant": "a"}])
    return lambda: drive(coro)


def python_chat():
    """The chat answer's plain-Python twin, for what the host itself does under the sweep."""
    sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
    import baseline_gpt

    baseline_gpt.openai = fake_openai(stream_of("Hel", "lo", pause=True))
    baseline_gpt.tiktoken = FakeTiktoken()
    mindset = baseline_gpt.GptMindset("gpt-4", temperature=0)
    coro = mindset.answer("S", "P", [{"user": "u", "assistant": "a"}])
    return lambda: drive(coro)


def image_link():
    import drawsmith

    actor = sys.modules["zem_actor_openai.actor"]
    actor.openai = type("Client", (), {"ChatCompletion": ScriptedChat("Cat\n" + LINK)})
    actor.tiktoken = FakeTiktoken()
    coro = drawsmith.PollinationMindset("gpt-4").answer("S", PROMPT)
    return lambda: drive(coro)


def extract():
    import drawsmith

    prompt = PROMPT * 3
    return lambda: drawsmith.extract_requirements(prompt)


OPERATIONS = {"chat": chat, "python-chat": python_chat, "image-link": image_link,
              "extract": extract}


def one_run(prepare, n, expected):
    """The operation with the n-th allocation failing: 'ok' (the expected result), 'MemoryError'
    or anything else it gave or raised (a masked failure)."""
    run = prepare()
    _testcapi.set_nomemory(n, n + 1)
    try:
        result = run()
    except MemoryError:
        return "MemoryError"
    except BaseException as e:  # noqa: B902 - any other ending is what the sweep looks for
        return "%s: %s" % (type(e).__name__, e)
    finally:
        _testcapi.remove_mem_hooks()
    return "ok" if result == expected else "wrong result %r" % (result,)


def main(name, max_runs):
    os.environ["OPENAI_API_KEY"] = "sk-sweep"
    sys.unraisablehook = lambda unraisable: None  # failures inside finalizers
    prepare = OPERATIONS[name]
    with contextlib.redirect_stdout(io.StringIO()):
        expected = prepare()()  # warm: imports and caches are made before the sweep
    unreached = 0
    for n in range(max_runs):
        with contextlib.redirect_stdout(io.StringIO()):
            outcome = one_run(prepare, n, expected)
        print(json.dumps([n, outcome]), flush=True)
        unreached = unreached + 1 if outcome == "ok" else 0
        if unreached >= UNREACHED:
            break


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 20000)
