"""Stand-ins for what the modules reach outside themselves, shared by the tests and the
benchmarks: the chat and image operations of the client, the tokenizer, and the base mindset's
answer.

A stream is scripted as a list of steps: a chunk (any object, usually a dict), PAUSE (one real
suspension through asyncio.sleep(0)), a future or other awaitable (awaited), Call(fn) (fn() runs
between chunks), or an exception instance (raised from __anext__). `replay` streams plain chunks
with nothing else per step, for the benchmarks.
"""

import asyncio
import json
import os
import subprocess
import sys
import textwrap
import types

PAUSE = object()


class Call:
    """A step that runs fn() between chunks."""

    def __init__(self, fn):
        self.fn = fn


def content_chunk(text, finish_reason=None):
    return {"choices": [{"delta": {"content": text}, "finish_reason": finish_reason}]}


def role_chunk(role="assistant"):
    return {"choices": [{"delta": {"role": role}, "finish_reason": None}]}


def finish_chunk(reason="stop"):
    return {"choices": [{"delta": {}, "finish_reason": reason}]}


def stream_of(*texts, reason="stop", pause=False):
    """The usual shape of a streamed reply: a role chunk, the fragments, a finish chunk."""
    steps = [role_chunk()]
    for text in texts:
        if pause:
            steps.append(PAUSE)
        steps.append(content_chunk(text))
    steps.append(finish_chunk(reason))
    return steps


async def replay(chunks):
    for chunk in chunks:
        yield chunk


class FakeStream:
    """An async iterator over scripted steps; records how far it was consumed."""

    def __init__(self, steps):
        self._steps = list(steps)
        self._position = 0
        self.delivered = 0
        self.closed = False

    def __aiter__(self):
        return self

    async def __anext__(self):
        while self._position < len(self._steps):
            step = self._steps[self._position]
            self._position += 1
            if step is PAUSE:
                await asyncio.sleep(0)
            elif isinstance(step, Call):
                step.fn()
            elif isinstance(step, BaseException):
                raise step
            elif hasattr(type(step), "__await__"):
                await step
            else:
                self.delivered += 1
                return step
        self.closed = True
        raise StopAsyncIteration


class FakeChatCompletion:
    """`ChatCompletion` with an async `acreate` that records its keyword arguments and streams
    the steps through `stream` (FakeStream, or `replay` for plain chunks)."""

    def __init__(self, steps=(), stream=FakeStream):
        self.steps = list(steps)
        self.calls = []
        self.streams = []
        self._stream = stream

    def script(self):
        """The steps of the request just recorded."""
        return self.steps

    async def acreate(self, **kwargs):
        self.calls.append(kwargs)
        stream = self._stream(self.script())
        self.streams.append(stream)
        return stream


class ScriptedChat(FakeChatCompletion):
    """`ChatCompletion` whose n-th `acreate` streams the n-th reply text in two fragments."""

    def __init__(self, *replies, reason="stop"):
        super().__init__()
        self.replies = list(replies)
        self.reason = reason

    def script(self):
        text = self.replies[len(self.calls) - 1]
        half = len(text) // 2
        return stream_of(text[:half], text[half:], reason=self.reason, pause=True)


def fake_openai(steps=(), stream=FakeStream):
    """A module-like object exposing `ChatCompletion.acreate`."""
    return types.SimpleNamespace(ChatCompletion=FakeChatCompletion(steps, stream))


class EchoChatCompletion:
    """Streams the last user message back, then finishes with it as the reason, suspending
    before every chunk; concurrent answers can so be told apart."""

    def __init__(self):
        self.calls = 0

    async def acreate(self, messages, **kwargs):
        self.calls += 1
        prompt = messages[-1]["content"]
        return FakeStream(
            [PAUSE, content_chunk(prompt), PAUSE, content_chunk("!"), PAUSE, finish_chunk(prompt)]
        )


class FakeEncoding:
    def __init__(self, owner):
        self._owner = owner

    def encode(self, text):
        self._owner.encoded.append(text)
        return [0] * self._owner.count(text)


class FakeTiktoken:
    """`encoding_for_model(model).encode(text)` gives a list as long as `counts` says for that
    text (unlisted texts count their characters); records the models and texts asked about."""

    def __init__(self, counts=None):
        self._counts = counts if counts is not None else {}
        self.models = []
        self.encoded = []

    def count(self, text):
        return self._counts.get(text, len(text))

    def encoding_for_model(self, model):
        self.models.append(model)
        return FakeEncoding(self)


class FixedTokens(FakeTiktoken):
    """`tiktoken` whose encodings count every text as `fixed` tokens."""

    def __init__(self, fixed):
        super().__init__()
        self.fixed = fixed

    def count(self, text):
        return self.fixed


class ScriptedImage:
    """`Image` whose `create` records its keyword arguments and returns `result`."""

    def __init__(self, result):
        self.result = result
        self.calls = []

    def create(self, **kwargs):
        self.calls.append(kwargs)
        return self.result


class BaseAnswers:
    """An async `answer` to install on the base mindset: records each call's positional and
    keyword arguments and gives the scripted replies in turn (an exception instance is raised)."""

    def __init__(self, *replies):
        self.replies = list(replies)
        self.calls = []

    def install(self, monkeypatch, cls):
        async def answer(*args, **kwargs):
            self.calls.append((args, kwargs))
            reply = self.replies[len(self.calls) - 1]
            if isinstance(reply, BaseException):
                raise reply
            return reply

        monkeypatch.setattr(cls, "answer", answer)
        return self


def import_roots():
    """The folders this process imports the built package, the stand-ins, the twin and these
    helpers from."""
    import zem_actor
    import zem_actor_openai
    import openai_server
    import zem_twin

    packages = (zem_actor_openai, zem_actor, zem_twin, openai_server)
    roots = [os.path.dirname(os.path.dirname(package.__file__)) for package in packages]
    return roots + [os.path.dirname(os.path.abspath(__file__))]


def case_outcomes(script):
    """Every case of a twin script (a module with CASES, run as a program with case names) as
    {case: outcome}, each run in a child interpreter; after a crash the rest go on in a fresh
    one, and the crashed case's outcome is the crash."""
    import json
    import subprocess
    import sys

    environ = dict(os.environ, PYTHONPATH=os.pathsep.join(import_roots()))
    found = {}
    pending = list(script.CASES)
    while pending:
        done = subprocess.run([sys.executable, script.__file__, *pending], env=environ,
                              capture_output=True, text=True, timeout=600)
        for line in done.stdout.splitlines():
            record = json.loads(line)
            found[record["case"]] = record["outcome"]
        if done.returncode == 0:
            break
        crashed = next(case for case in pending if case not in found)
        found[crashed] = "crashed (%d): %s" % (done.returncode, done.stderr[-2000:])
        pending = [case for case in pending if case not in found]
    return found


def run_python(code, cwd, env=None):
    """Runs `code` in a fresh interpreter that imports what this process imports, without any
    OPENAI_API_KEY unless `env` sets one; returns the last line it prints, parsed as JSON."""
    environ = {key: value for key, value in os.environ.items() if key != "OPENAI_API_KEY"}
    environ["PYTHONPATH"] = os.pathsep.join(import_roots())
    environ["PYTHONDONTWRITEBYTECODE"] = "1"
    environ.update(env or {})
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        cwd=cwd,
        env=environ,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])
