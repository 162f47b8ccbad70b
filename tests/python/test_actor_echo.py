"""The echo of each fragment: when `print` is the host's built-in, answer() writes as the
built-in does (the text form to sys.stdout, then the empty end); a Python twin that calls the
real print is the reference for every case."""

import asyncio
import builtins
import sys

import pytest

from case_helpers import KEY, api_key  # noqa: F401  (api_key: fixture)
from fakes import (
    Call,
    FakeStream,
    FakeTiktoken,
    content_chunk,
    fake_openai,
    run_python,
    stream_of,
)

MISSING = object()


class Shown:
    def __str__(self):
        return "shown"


class Loud(str):
    def __str__(self):
        return "LOUD"


class BadStr:
    def __str__(self):
        raise ValueError("no text form")


class NotText:
    def __str__(self):
        return 7


FRAGMENTS = {
    "text": ["a", "bc"],
    "empty text": ["", "x"],
    "int": [5],
    "object with __str__": [Shown()],
    "str subclass with __str__": [Loud("quiet")],
    "__str__ raises": ["a", BadStr(), "b"],
    "__str__ gives no text": [NotText()],
}


class Recorder:
    """A stream that logs each lookup of `write` and each text written."""

    def __init__(self, log, name="out"):
        self._log = log
        self._name = name

    def __getattribute__(self, attr):
        if attr == "write":
            own = object.__getattribute__
            own(self, "_log").append((own(self, "_name"), "lookup"))
        return object.__getattribute__(self, attr)

    def write(self, text):
        self._log.append((self._name, "write", type(text).__name__, text))
        return len(text)


class Refusing(Recorder):
    def write(self, text):
        super().write(text)
        raise OSError(28, "No space left on device")


class Swapping(Recorder):
    """Replaces sys.stdout with another recorder during its first write."""

    def write(self, text):
        super().write(text)
        if not isinstance(sys.stdout, Recorder) or sys.stdout is self:
            sys.stdout = Recorder(self._log, "replacement")


class NoWrite:
    pass


STDOUTS = {
    "replaced by a writer": lambda log: Recorder(log),
    "None": lambda log: None,
    "missing": lambda log: MISSING,
    "writer whose write raises": lambda log: Refusing(log),
    "replaced during a write": lambda log: Swapping(log),
    "no write method": lambda log: NoWrite(),
}


async def twin(stream):
    """The loop and join of answer() in Python, echoing through the real print."""
    total_messages = []
    async for chunk in stream:
        chunk_message = chunk["choices"][0]["delta"]
        if "content" in chunk_message:
            total_messages.append(chunk_message)
            print(chunk_message["content"], end="")
    return "".join([m.get("content", "") for m in total_messages])


def answering(impl):
    """answer() of the implementation the case runs on, as a run of outcome()."""

    async def run(stream):
        reply, _ = await impl.actor.GptMindset("gpt-4").answer("S", "P")
        return reply

    return run


def outcome(impl, run, fragments, make_stdout, monkeypatch):
    steps = stream_of(*fragments)
    monkeypatch.setattr(impl.actor, "openai", fake_openai(steps))
    log = []
    stdout = make_stdout(log)
    with monkeypatch.context() as patch:
        if stdout is MISSING:
            patch.delattr(sys, "stdout")
        else:
            patch.setattr(sys, "stdout", stdout)
        try:
            result = asyncio.run(run(FakeStream(steps)))
        except Exception as error:
            result = (type(error), str(error))
    return result, log


@pytest.fixture
def client(impl, api_key, monkeypatch):
    monkeypatch.setattr(impl.actor, "tiktoken", FakeTiktoken())


@pytest.mark.parametrize("make_stdout", STDOUTS.values(), ids=list(STDOUTS))
@pytest.mark.parametrize("fragments", FRAGMENTS.values(), ids=list(FRAGMENTS))
def test_the_builtin_print_is_written_as_the_builtin_writes(
    impl, client, monkeypatch, fragments, make_stdout
):
    expected = outcome(impl, twin, fragments, make_stdout, monkeypatch)
    assert outcome(impl, answering(impl), fragments, make_stdout, monkeypatch) == expected


def test_the_writes_are_those_of_the_builtin(impl, client, monkeypatch):
    # The reference itself: two lookups of write, the text form, then the empty end.
    result, log = outcome(impl, answering(impl), [5, "a"], STDOUTS["replaced by a writer"], monkeypatch)
    assert result == (TypeError, "sequence item 0: expected str instance, int found")
    writes = [("out", "lookup"), ("out", "write", "str", "5"), ("out", "lookup")]
    writes += [("out", "write", "str", ""), ("out", "lookup"), ("out", "write", "str", "a")]
    assert log == writes + [("out", "lookup"), ("out", "write", "str", "")]


@pytest.mark.parametrize("where", ["module globals", "builtins"])
def test_a_print_read_at_each_chunk_decides_each_echo(impl, client, monkeypatch, where):
    """The genuine built-in, a replacement, then the built-in again, found where `where` says."""
    calls = []
    namespace = impl.actor if where == "module globals" else builtins
    genuine = builtins.print

    def use(value):
        monkeypatch.setattr(namespace, "print", value, raising=False)

    def replacement(*args, **kwargs):
        calls.append((args, kwargs))

    steps = [
        content_chunk("a"),
        Call(lambda: use(replacement)),
        content_chunk("b"),
        Call(lambda: use(genuine)),
        content_chunk("c"),
    ]
    use(genuine)
    monkeypatch.setattr(impl.actor, "openai", fake_openai(steps))
    log = []
    monkeypatch.setattr(sys, "stdout", Recorder(log))
    reply, _ = asyncio.run(impl.actor.GptMindset("gpt-4").answer("S", "P"))
    monkeypatch.undo()
    assert reply == "abc"
    assert calls == [(("b",), {"end": ""})]
    assert [entry[3] for entry in log if entry[1] == "write"] == ["a", "", "c", ""]


FORGED_PRINT = """
import asyncio, builtins, importlib, io, json, sys
from fakes import FakeTiktoken, fake_openai, stream_of

native = importlib.import_module("zem_actor_openai.actor")
twin = importlib.import_module("zem_twin.actor")
forged = getattr(builtins, {forged!r})
targets = [builtins] if {where!r} == "builtins" else [native, twin]
for target in targets:
    target.print = forged  # before any answer has run

def run(module):
    module.openai = fake_openai(stream_of("a", "b"))
    module.tiktoken = FakeTiktoken()
    out = sys.stdout = io.StringIO()
    try:
        result = list(asyncio.run(module.GptMindset("gpt-4").answer("S", "P")))
    except Exception as error:
        result = [type(error).__name__, str(error)]
    finally:
        sys.stdout = sys.__stdout__
    return [result, out.getvalue()]

sys.__stdout__.write(json.dumps({{"native": run(native), "twin": run(twin)}}) + "\\n")
"""


@pytest.mark.parametrize("where", ["builtins", "module globals"])
@pytest.mark.parametrize("forged", ["len", "repr", "callable"])
def test_another_builtin_bound_as_print_is_called_as_python_calls_it(tmp_path, where, forged):
    # Another built-in of module builtins, bound to the name before the first answer: the
    # name, not what a built-in once was, decides, as at each call of the twin.
    code = FORGED_PRINT.format(forged=forged, where=where)
    result = run_python(code, tmp_path, {"OPENAI_API_KEY": KEY})
    assert result["native"] == result["twin"]
    assert result["twin"][0][0] == "TypeError" and result["twin"][1] == ""
