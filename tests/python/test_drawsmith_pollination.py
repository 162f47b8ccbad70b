"""PollinationMindset: its instructions to the chat model, and its answer, which asks the chat
mindset up to three times for a reply holding a Markdown image and returns that link."""

import asyncio
import importlib
import re
import sys
import urllib.parse
from pathlib import Path

import pytest

from fakes import BaseAnswers, FixedTokens, ScriptedChat

RESPONSE_PROMPT = (
    "Please describe the image to me, and I'll create a prompt that can be used for image "
    "generation."
)
DEFAULT_BASE = "https://image.pollinations.ai"


def context(impl):
    """The fixed context each attempt sends: the implementation's own instructions."""
    return [{"user": impl.drawsmith.PollinationMindset.user_prompt, "assistant": RESPONSE_PROMPT}]


def configured_base(drawsmith):
    """The image service base the build of module `drawsmith` was configured with, when its
    cache sits next to it and names one (empty: the build took the text's own)."""
    cache = Path(drawsmith.__file__).resolve().parents[1] / "CMakeCache.txt"
    if cache.exists():
        found = re.search(r"^ZEM_IMAGE_SERVICE_BASE:\w+=(.*)$", cache.read_text(), re.M)
        if found and found.group(1):
            return found.group(1)
    return DEFAULT_BASE


# --- instructions ----------------------------------------------------------------------------


def test_response_prompt(impl):
    assert impl.drawsmith.PollinationMindset.response_prompt == RESPONSE_PROMPT


def test_user_prompt_pieces_in_order(impl):
    base = configured_base(impl.drawsmith)
    pieces = [
        "# URL syntax",
        f"![Image]({base}/prompt/{{description}}?{{params}})",
        "## Prompt format",
        "{description}",
        "{sceneDetailed}%20{adjective}%20{charactersDetailed}%20{visualStyle}%20{genre}%20"
        "{artistReference}",
        "URL-encoded",
        "code box",
        "## Params",
        "width={width}&height={height}&seed={seed}",
        "# Instructions",
        "prompt generator",
        "5-word summary",
        "Markdown image",
        "# Example interaction:",
        f"Assistant: {RESPONSE_PROMPT}\nUser: ",
        "Moroccan desert",
        "?width=768&height=384)",
        f"Assistant: {RESPONSE_PROMPT}\nUser: ",
        "skyscraper",
        "?width=256&height=768)",
    ]
    prompt = impl.drawsmith.PollinationMindset.user_prompt
    at = 0
    for piece in pieces:
        found = prompt.find(piece, at)
        assert found >= 0, f"{piece!r} missing after offset {at}"
        at = found + len(piece)
    assert prompt.endswith("\n")
    assert prompt.count("## Params") == 1 and prompt.count("# Example interaction:") == 1


def test_user_prompt_is_the_native_text_but_for_the_image_service_base(impl):
    # Each implementation is checked on its own instructions; this holds the two to one text.
    native = importlib.import_module("drawsmith")
    expected = native.PollinationMindset.user_prompt.replace(configured_base(native), "{base}")
    own = impl.drawsmith.PollinationMindset.user_prompt
    assert own.replace(configured_base(impl.drawsmith), "{base}") == expected
    assert "{base}/prompt/" in expected


def test_example_links_encode_their_prompt_lines(impl):
    examples = re.findall(
        r"^Assistant: (?!Please)(.*)\n!\[Image\]\((.*?)/prompt/([^?)]*)\?([^)]*)\)$",
        impl.drawsmith.PollinationMindset.user_prompt,
        re.M,
    )
    assert [e[3] for e in examples] == ["width=768&height=384", "width=256&height=768"]
    for prompt_line, base, encoded, _ in examples:
        assert base == configured_base(impl.drawsmith)
        assert urllib.parse.unquote(encoded) == prompt_line
        assert " " not in encoded and "," not in encoded
        assert "%20" in encoded and "%2C" in encoded
    assert [("Moroccan desert" in e[0], "skyscraper" in e[0]) for e in examples] == [
        (True, False),
        (False, True),
    ]


# --- answer, over a scripted base answer -----------------------------------------------------


def stop(cost):
    return {"finished_reason": "stop", "cost": cost}


@pytest.fixture
def mindset(impl):
    return impl.drawsmith.PollinationMindset(model="gpt-3.5-turbo")


def ask(mindset, prompt="draw", **kwargs):
    return asyncio.run(mindset.answer("profile", prompt, **kwargs))


LINK = "![Image](https://img.example/prompt/a%20fox?width=1)"

REPLIES = [
    ("link mid-line", [("Fox: " + LINK + " enjoy", stop(0.5))], LINK, stop(0.5), 1),
    (
        "first of two links",
        [("![Image](one) ![Image](two)", stop(0.5))],
        "![Image](one)",
        stop(0.5),
        1,
    ),
    ("parens inside", [("![Image](a(b)c)", stop(0.5))], "![Image](a(b)", stop(0.5), 1),
    ("carriage return inside", [("![Image](a\rb)", stop(0.5))], "![Image](a\rb)", stop(0.5), 1),
    ("empty link", [("![Image]()", stop(0.5))], "![Image]()", stop(0.5), 1),
    ("in quotes", [('"' + LINK + '"', stop(0.5))], LINK, stop(0.5), 1),
    ("in a code fence", [("```\n" + LINK + "\n```", stop(0.5))], LINK, stop(0.5), 1),
    (
        "second attempt",
        [("no image", stop(0.25)), (LINK, {"finished_reason": "length", "cost": 0.5})],
        LINK,
        {"finished_reason": "length", "cost": 0.75},
        2,
    ),
    (
        "three failures",
        [("![Image](a\nb)", stop(0.25)), ("![image](x)", stop(0.5)), ("![Image] (x)", stop(1.0))],
        "",
        {"finished_reason": "failed", "cost": 1.75},
        3,
    ),
    (
        "no cost given",
        [("none", {"finished_reason": "stop"}), (LINK, {"finished_reason": "stop"})],
        LINK,
        {"finished_reason": "stop", "cost": 0.0},
        2,
    ),
]


@pytest.mark.parametrize(
    "replies, result, status, attempts", [r[1:] for r in REPLIES], ids=[r[0] for r in REPLIES]
)
def test_answer_outcomes(impl, monkeypatch, mindset, replies, result, status, attempts):
    base = BaseAnswers(*replies).install(monkeypatch, impl.drawsmith.GptMindset)
    got = ask(mindset)
    assert got == (result, status)
    assert type(got[1]["cost"]) is type(status["cost"])
    assert len(base.calls) == attempts


def test_every_attempt_sends_the_requirement_with_fixed_context(impl, monkeypatch, mindset):
    base = BaseAnswers(("x", stop(0)), ("y", stop(0)), ("z", stop(0))).install(
        monkeypatch, impl.drawsmith.GptMindset
    )
    caller_context = [{"user": "u", "assistant": "a"}]
    prompt = "Intro\n# Context\nA fox\n# Instruction\nBe brief"
    ask(mindset, prompt, context=caller_context, temperature=0.2, n=1)
    assert (
        base.calls
        == [((mindset, "profile", "A fox", context(impl)), {"temperature": 0.2, "n": 1})] * 3
    )


def test_instructions_and_help_sign_are_read_through_the_instance(impl, monkeypatch):
    class Custom(impl.drawsmith.PollinationMindset):
        user_prompt = "U"

    mindset = Custom(model="gpt-3.5-turbo")
    mindset.response_prompt = "R"
    mindset.sign_for_help = "help me"
    base = BaseAnswers(("help me", {"why": "no key"})).install(
        monkeypatch, impl.drawsmith.GptMindset
    )
    result = ask(mindset)
    assert result == ("help me", {"why": "no key"})
    assert result[1] is base.replies[0][1]
    assert base.calls[0][0][3] == [{"user": "U", "assistant": "R"}]


def test_help_sign_is_returned_unchanged_after_one_attempt(impl, monkeypatch, mindset):
    status = {"finished_reason": "need_help", "cost": 0}
    base = BaseAnswers((mindset.sign_for_help, status)).install(
        monkeypatch, impl.drawsmith.GptMindset
    )
    result, got = ask(mindset)
    assert (result, got) == (mindset.sign_for_help, status) and got is status
    assert len(base.calls) == 1


def test_module_globals_are_looked_up_at_each_call(impl, monkeypatch, mindset):
    extracted, searched = [], []

    class Link(str):
        def __format__(self, fmt):
            return "formatted"

    class Match:
        def group(self, index):
            return Link(f"group{index}")

    def search(pattern, text):
        searched.append((pattern, text))
        return Match() if len(searched) == 2 else None

    def extract(prompt):
        extracted.append(prompt)
        return "extracted"

    monkeypatch.setattr(impl.drawsmith, "extract_requirements", extract)
    monkeypatch.setattr(impl.drawsmith, "re", type("FakeRe", (), {"search": staticmethod(search)}))
    base = BaseAnswers(("a", stop(1)), ("b", stop(2))).install(
        monkeypatch, impl.drawsmith.GptMindset
    )
    result = ask(mindset, "raw")
    # The link is joined by concatenation, so the match group's own formatting plays no part.
    assert result == ("![Image](group1)", stop(3))
    assert extracted == ["raw"]
    assert searched == [(r"!\[Image\]\((.*?)\)", "a"), (r"!\[Image\]\((.*?)\)", "b")]
    assert [c[0][2] for c in base.calls] == ["extracted", "extracted"]


def test_cost_accumulates_in_place(impl, monkeypatch, mindset):
    log = []

    class Cost:
        def __add__(self, other):
            log.append("add")
            return self

        def __radd__(self, other):
            log.append("radd")
            return self

        def __iadd__(self, other):
            log.append("iadd")
            return self

    cost = Cost()
    BaseAnswers(*[("x", {"cost": cost})] * 3).install(monkeypatch, impl.drawsmith.GptMindset)
    assert ask(mindset) == ("", {"finished_reason": "failed", "cost": cost})
    assert log == ["radd", "iadd", "iadd"]


def test_base_error_propagates_without_retry(impl, monkeypatch, mindset):
    base = BaseAnswers(RuntimeError("boom"), ("x", stop(0))).install(
        monkeypatch, impl.drawsmith.GptMindset
    )
    with pytest.raises(RuntimeError, match="boom"):
        ask(mindset)
    assert len(base.calls) == 1


def test_cancellation_while_waiting_propagates_without_retry(impl, monkeypatch, mindset):
    calls = []

    async def answer(*args, **kwargs):
        calls.append(args)
        await asyncio.Event().wait()

    monkeypatch.setattr(impl.drawsmith.GptMindset, "answer", answer)

    async def main():
        task = asyncio.ensure_future(mindset.answer("p", "x"))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert len(calls) == 1


@pytest.mark.parametrize(
    "reply, error, message",
    [
        # From 3.14 the host counts what a tuple holds.
        (("a", {}, "c"), ValueError, r"^too many values to unpack \(expected 2%s\)$"
         % (", got 3" if sys.version_info >= (3, 14) else "")),
        (("a",), ValueError, r"^not enough values to unpack \(expected 2, got 1\)$"),
        (5, TypeError, r"^cannot unpack non-iterable int object$"),
    ],
)
def test_reply_that_is_not_a_pair(impl, monkeypatch, mindset, reply, error, message):
    BaseAnswers(reply).install(monkeypatch, impl.drawsmith.GptMindset)
    with pytest.raises(error, match=message):
        ask(mindset)


def test_status_without_finished_reason_fails_on_match(impl, monkeypatch, mindset):
    BaseAnswers((LINK, {"cost": 1})).install(monkeypatch, impl.drawsmith.GptMindset)
    with pytest.raises(KeyError, match="finished_reason"):
        ask(mindset)


# --- answer, through the chat mindset over a scripted client --------------------------------


@pytest.fixture
def chat(impl, monkeypatch):
    """Installs a scripted client and a tokenizer counting 1000 tokens per text."""

    def install(*replies):
        client = ScriptedChat(*replies)
        fake_openai = type("FakeOpenai", (), {"ChatCompletion": client})
        monkeypatch.setattr(impl.actor, "openai", fake_openai)
        monkeypatch.setattr(impl.actor, "tiktoken", FixedTokens(1000))
        return client

    monkeypatch.setenv("OPENAI_API_KEY", "test-key")
    return install


ONE_ATTEMPT = 0.0015 + 0.002  # gpt-3.5-turbo: 1000 tokens each way


def test_chat_messages_and_retry_end_to_end(impl, chat, capsys):
    client = chat("A fox. No link, sorry.", "Red fox in snow\n" + LINK)
    mindset = impl.drawsmith.PollinationMindset(model="gpt-3.5-turbo", temperature=0.5)
    prompt = "Intro\n# Context\nA fox\n# Instruction\nBe brief"
    result, status = asyncio.run(mindset.answer("You draw.", prompt))
    assert (result, status["finished_reason"]) == (LINK, "stop")
    assert status["cost"] == pytest.approx(2 * ONE_ATTEMPT)
    messages = [
        {"role": "system", "content": "You draw."},
        {"role": "user", "content": impl.drawsmith.PollinationMindset.user_prompt},
        {"role": "assistant", "content": RESPONSE_PROMPT},
        {"role": "user", "content": "A fox"},
    ]
    request = {"model": "gpt-3.5-turbo", "messages": messages, "stream": True, "temperature": 0.5}
    assert client.calls == [request, request]
    assert capsys.readouterr().out.endswith("Red fox in snow\n" + LINK)


def test_three_failed_attempts_end_to_end(impl, chat):
    client = chat("one", "two", "three")
    mindset = impl.drawsmith.PollinationMindset(model="gpt-3.5-turbo")
    result, status = asyncio.run(mindset.answer("p", "fox"))
    assert (result, status["finished_reason"]) == ("", "failed")
    assert status["cost"] == pytest.approx(3 * ONE_ATTEMPT)
    assert len(client.calls) == 3


def test_missing_key_end_to_end(impl, chat, monkeypatch):
    client = chat()
    monkeypatch.delenv("OPENAI_API_KEY")
    mindset = impl.drawsmith.PollinationMindset(model="gpt-3.5-turbo")
    result = asyncio.run(mindset.answer("p", "fox"))
    assert result == (mindset.sign_for_help, {"finished_reason": "need_help", "cost": 0})
    assert client.calls == []


def test_actor_work_end_to_end(impl, chat):
    client = chat(LINK)
    work = impl.drawsmith.PollinationActor().work("mission", "# Context\nA fox\n## size\nsmall")
    result = asyncio.run(work)
    assert result == (LINK, {"finished_reason": "stop", "cost": pytest.approx(ONE_ATTEMPT)})
    assert client.calls[0]["messages"][-1] == {"role": "user", "content": "A fox\nsmall"}
