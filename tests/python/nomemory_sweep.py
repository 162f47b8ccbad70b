"""Fails the n-th allocation, for every n, across one run of an operation of the modules, and
says how each run ended. Run as a script; it prints one JSON line per run as it ends, so that a
crash still shows how far the sweep got:

    python nomemory_sweep.py OPERATION [--fresh] [max_runs]

OPERATION is chat, chat-close, chat-throw (their Python twins: python-chat, ...), image-link or
extract. Answers are driven directly with send(None), throw() and close(), without an event loop,
so that every allocation is the operation's own or its fakes'.

By default the operation runs once before the sweep, so the runs fail only its steady-state
allocations. With --fresh nothing warms up: each run is a process forked from one that has only
imported the modules, so the failure also hits what the first use of each path makes."""

import contextlib
import io
import json
import os
import sys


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


def answer_of(module_name, steps):
    """A chat answer of the native module or of its plain-Python twin over scripted steps."""
    if module_name == "python":
        from zem_twin import actor as module
        mindset_type = module.GptMindset
    else:
        from zem_actor_openai import GptMindset as mindset_type

        module = sys.modules["zem_actor_openai.actor"]
    module.openai = fake_openai(steps)
    module.tiktoken = FakeTiktoken()
    return mindset_type("gpt-4", temperature=0).answer(
        "S", "P", [{"user": "u", "assistant": "a"}])


def chat(module_name="native"):
    coro = answer_of(module_name, stream_of("Hel", "lo", pause=True))
    return lambda: drive(coro)


def chat_close(module_name="native"):
    """An answer suspended in its stream, then closed: what close() hands its delegates."""
    coro = answer_of(module_name, stream_of("Hel", "lo", pause=True))

    def run():
        coro.send(None)
        coro.send(None)
        return coro.close()
    return run


def chat_throw(module_name="native"):
    """An answer suspended in its stream, then thrown into: the error comes back out."""
    coro = answer_of(module_name, stream_of("Hel", "lo", pause=True))

    def run():
        coro.send(None)
        try:
            coro.throw(KeyError("thrown"))
        except KeyError as e:
            return "raised %r" % (e,)
        return "not raised"
    return run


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


OPERATIONS = {"chat": chat, "chat-close": chat_close, "chat-throw": chat_throw,
              "python-chat": lambda: chat("python"),
              "python-chat-close": lambda: chat_close("python"),
              "python-chat-throw": lambda: chat_throw("python"),
              "image-link": image_link, "extract": extract}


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


def forked_run(prepare, n, expected):
    """one_run in a child forked from this process, which stays as it is: a fresh first use."""
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: one run, its outcome down the pipe, no clean-up of any kind
        os.close(reader)
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                outcome = one_run(prepare, n, expected)
        except BaseException as e:  # noqa: B902 - failures of the run's own bookkeeping
            outcome = "harness: %s: %s" % (type(e).__name__, e)
        os.write(writer, outcome.encode("utf-8", "replace"))
        os._exit(0)
    os.close(writer)
    with os.fdopen(reader, "rb") as pipe:
        told = pipe.read().decode()
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        return "crashed by signal %d" % os.WTERMSIG(status)
    return told if told else "ended with status %d and no outcome" % os.WEXITSTATUS(status)


def main(name, max_runs, fresh):
    os.environ["OPENAI_API_KEY"] = "sk-sweep"
    sys.unraisablehook = lambda unraisable: None  # failures inside finalizers
    prepare = OPERATIONS[name]
    if fresh:
        # The modules imported, nothing run: the expected result comes from a child.
        import drawsmith  # noqa: F401
        import zem_actor_openai  # noqa: F401

        reader, writer = os.pipe()
        if os.fork() == 0:
            with contextlib.redirect_stdout(io.StringIO()):
                os.write(writer, json.dumps(repr(prepare()())).encode())
            os._exit(0)
        os.close(writer)
        with os.fdopen(reader, "rb") as pipe:
            expected_repr = json.loads(pipe.read().decode())
        os.wait()

        def run_one(n):
            return forked_run(lambda: _by_repr(prepare), n, expected_repr)
    else:
        with contextlib.redirect_stdout(io.StringIO()):
            expected = prepare()()  # warm: imports and caches are made before the sweep

        def run_one(n):
            with contextlib.redirect_stdout(io.StringIO()):
                return one_run(prepare, n, expected)
    unreached = 0
    for n in range(max_runs):
        outcome = run_one(n)
        print(json.dumps([n, outcome]), flush=True)
        unreached = unreached + 1 if outcome == "ok" else 0
        if unreached >= UNREACHED:
            break


def _by_repr(prepare):
    """The operation, its result compared by repr (the expected one came from another process)."""
    run = prepare()
    return lambda: repr(run())


if __name__ == "__main__":
    args = [a for a in sys.argv[1:] if a != "--fresh"]
    main(args[0], int(args[1]) if len(args) > 1 else 20000, "--fresh" in sys.argv[1:])
