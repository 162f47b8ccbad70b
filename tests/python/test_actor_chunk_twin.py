"""The chunks answer() keeps, skips and refuses, beside its plain-Python twin
(zem_twin.actor) run on the same script: what each prints, replies and raises."""

import asyncio
import importlib
import sys
from pathlib import Path

import pytest

from fakes import Call, FakeTiktoken, content_chunk, fake_openai, finish_chunk


native = importlib.import_module("zem_actor_openai.actor")
twin = importlib.import_module("zem_twin.actor")


class Choices(list):
    pass


class LengthRaises(list):
    def __len__(self):
        raise ValueError("no length")


class FalseChoices(list):
    def __bool__(self):
        return False


class PosingAsList:
    """isinstance() says list through __class__; its own truth says empty."""

    @property
    def __class__(self):
        return list

    def __bool__(self):
        return False


def choices_of(choices):
    return {"choices": choices}


def reused_delta(last):
    """One delta dict for every chunk, changed between chunks as a client reusing it would;
    `last` is what the delta holds when the stream ends."""
    delta = {"content": "a"}
    chunk = {"choices": [{"delta": delta, "finish_reason": None}]}

    def finish():
        delta.clear()
        delta.update(last)

    return [
        chunk,
        Call(lambda: delta.update(content="b")),
        chunk,
        Call(finish),
        {"choices": [{"delta": delta, "finish_reason": "stop"}]},
    ]


# name: (steps made fresh per run, the twin's outcome: (reply, printed) or an exception type)
CASES = {
    "empty list skipped": (
        lambda: [choices_of([]), content_chunk("a"), finish_chunk()],
        ("a", "a"),
    ),
    "empty list subclass skipped": (
        lambda: [choices_of(Choices()), content_chunk("a"), choices_of(Choices())],
        ("a", "a"),
    ),
    "list subclass empty by its own truth": (
        lambda: [choices_of(FalseChoices([{"delta": {"content": "x"}}])), content_chunk("a")],
        ("a", "a"),
    ),
    "isinstance through __class__": (
        lambda: [content_chunk("a"), choices_of(PosingAsList())],
        ("a", "a"),
    ),
    "__len__ that raises": (
        lambda: [content_chunk("a"), choices_of(LengthRaises()), content_chunk("b")],
        ValueError,
    ),
    "empty tuple is not skipped": (lambda: [content_chunk("a"), choices_of(())], IndexError),
    "null choices": (lambda: [content_chunk("a"), choices_of(None)], TypeError),
    "no choices key": (lambda: [content_chunk("a"), {"id": "c"}], KeyError),
    "null delta": (lambda: [content_chunk("a"), choices_of([{"delta": None}])], TypeError),
    "null content is no fragment": (
        lambda: [content_chunk("a"), content_chunk(None, finish_reason="tool_calls")],
        ("a", "a"),
    ),
    "reused delta emptied at the end": (lambda: reused_delta({}), ("", "ab")),
    "reused delta kept its last text": (lambda: reused_delta({"content": "z"}), ("zzz", "abz")),
    "reused delta nulled at the end": (lambda: reused_delta({"content": None}), TypeError),
}


def run(module, steps, monkeypatch, capsys):
    monkeypatch.setattr(module, "openai", fake_openai(steps))
    monkeypatch.setattr(module, "tiktoken", FakeTiktoken())
    try:
        reply, _ = asyncio.run(module.GptMindset("gpt-4").answer("S", "P"))
        result = reply
    except Exception as error:
        result = (type(error), str(error))
    return result, capsys.readouterr().out


@pytest.fixture(autouse=True)
def key(monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test-key")


@pytest.mark.parametrize("make_steps, expected", CASES.values(), ids=list(CASES))
def test_chunks_are_kept_skipped_and_refused_as_the_twin_does(
    monkeypatch, capsys, make_steps, expected
):
    python = run(twin, make_steps(), monkeypatch, capsys)
    if isinstance(expected, tuple):
        assert python == expected
    else:
        assert python[0][0] is expected
    assert run(native, make_steps(), monkeypatch, capsys) == python
