"""DalleMindset: without a key it asks for help; with one it sends the requirement part of the
prompt to the image operation once, synchronously, and answers with a Markdown image."""

import asyncio

import pytest
from twin_run import bind_implementation

import drawsmith
from drawsmith import DalleActor, DalleMindset
from fakes import ScriptedImage

# Every case runs on the native modules and on the plain-Python twin (conftest's impl).
implementation = bind_implementation(globals(), [('drawsmith', 'drawsmith', None), ('DalleActor', 'drawsmith', 'DalleActor'), ('DalleMindset', 'drawsmith', 'DalleMindset')])

URL = "https://img.example/a.png"


def image_result(url=URL):
    return {"created": 1, "data": [{"url": url}]}


@pytest.fixture
def image(monkeypatch):
    """Installs an image operation returning `result` and a recording extract_requirements."""
    monkeypatch.setenv("OPENAI_API_KEY", "test-key")
    real_extract = drawsmith.extract_requirements
    extracted = []

    def extract(prompt):
        extracted.append(prompt)
        return real_extract(prompt)

    monkeypatch.setattr(drawsmith, "extract_requirements", extract)

    def install(result):
        operation = ScriptedImage(result)
        monkeypatch.setattr(drawsmith, "openai", type("FakeOpenai", (), {"Image": operation}))
        operation.extracted = extracted
        return operation

    return install


def finish(coroutine):
    """Drives the answer one step, which must be enough: it never suspends."""
    with pytest.raises(StopIteration) as stopped:
        coroutine.send(None)
    return stopped.value.value


@pytest.mark.parametrize("key", [None, ""], ids=["unset", "empty"])
def test_missing_key_asks_for_help_without_work(image, monkeypatch, key):
    operation = image(image_result())
    if key is None:
        monkeypatch.delenv("OPENAI_API_KEY")
    else:
        monkeypatch.setenv("OPENAI_API_KEY", key)
    mindset = DalleMindset()
    mindset.sign_for_help = "help me"
    assert finish(mindset.answer("p", "x")) == (
        "help me",
        {"finished_reason": "need_help", "cost": 0},
    )
    assert operation.calls == [] and operation.extracted == []


def test_sends_requirement_and_kwargs_and_answers_with_link(image):
    operation = image(image_result())
    prompt = "Intro\n# Context\nA fox\n## size\n# Instruction\nBe brief"
    result = finish(DalleMindset().answer("p", prompt, [{"user": "u"}], n=1, size="256x256"))
    assert result == ("![Image](" + URL + ")", {"finished_reason": "stop", "cost": 0.02})
    assert operation.calls == [{"prompt": "A fox", "n": 1, "size": "256x256"}]
    assert operation.extracted == [prompt]


def test_parameters_given_by_keyword_never_reach_the_operation(image):
    operation = image(image_result())
    coroutine = DalleMindset().answer(context=None, prompt="# Context\nfox", profile="p", quality=1)
    finish(coroutine)
    assert operation.calls == [{"prompt": "fox", "quality": 1}]


def test_each_answer_has_its_own_status(image):
    image(image_result())
    mindset = DalleMindset()
    first = finish(mindset.answer("p", "a"))
    first[1]["cost"] = 99
    second = finish(mindset.answer("p", "b"))
    assert second[1] == {"finished_reason": "stop", "cost": 0.02}


class Formatted:
    def __format__(self, fmt):
        return f"formatted[{fmt}]"


@pytest.mark.parametrize(
    "url, reply",
    [
        ("https://x/a (1).png?q=a)b", "![Image](https://x/a (1).png?q=a)b)"),
        ("", "![Image]()"),
        (Formatted(), "![Image](formatted[])"),
        (7, "![Image](7)"),
    ],
    ids=["parens and spaces", "empty", "formatted object", "int"],
)
def test_url_is_inserted_as_formatted(image, url, reply):
    image(image_result(url))
    assert finish(DalleMindset().answer("p", "x"))[0] == reply


@pytest.mark.parametrize(
    "result, error",
    [
        ({}, KeyError),
        ({"data": []}, IndexError),
        ({"data": [{}]}, KeyError),
        ({"data": [["url"]]}, TypeError),
        (None, TypeError),
    ],
    ids=["no data", "empty data", "no url", "entry not a mapping", "no result"],
)
def test_malformed_image_result_raises_host_error(image, result, error):
    image(result)
    with pytest.raises(error):
        finish(DalleMindset().answer("p", "x"))


def test_operation_error_propagates(image, monkeypatch):
    operation = image(image_result())

    def refuse(**kwargs):
        raise RuntimeError("refused")

    monkeypatch.setattr(operation, "create", refuse)
    with pytest.raises(RuntimeError, match="refused"):
        finish(DalleMindset().answer("p", "x"))


def test_actor_work_end_to_end(image):
    operation = image(image_result())
    result = asyncio.run(DalleActor().work("mission", "# Context\nA fox"))
    assert result == ("![Image](" + URL + ")", {"finished_reason": "stop", "cost": 0.02})
    assert operation.calls == [{"prompt": "A fox"}]
