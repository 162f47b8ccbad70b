"""DalleMindset: without a key it asks for help; with one it sends the requirement part of the
prompt to the image operation once, synchronously, and answers with a Markdown image."""

import asyncio

import pytest

from fakes import ScriptedImage

URL = "https://img.example/a.png"


def image_result(url=URL):
    return {"created": 1, "data": [{"url": url}]}


@pytest.fixture
def image(impl, monkeypatch):
    """Installs an image operation returning `result` and a recording extract_requirements."""
    monkeypatch.setenv("OPENAI_API_KEY", "test-key")
    real_extract = impl.drawsmith.extract_requirements
    extracted = []

    def extract(prompt):
        extracted.append(prompt)
        return real_extract(prompt)

    monkeypatch.setattr(impl.drawsmith, "extract_requirements", extract)

    def install(result):
        operation = ScriptedImage(result)
        monkeypatch.setattr(impl.drawsmith, "openai", type("FakeOpenai", (), {"Image": operation}))
        operation.extracted = extracted
        return operation

    return install


def finish(coroutine):
    """Drives the answer one step, which must be enough: it never suspends."""
    with pytest.raises(StopIteration) as stopped:
        coroutine.send(None)
    return stopped.value.value


@pytest.mark.parametrize("key", [None, ""], ids=["unset", "empty"])
def test_missing_key_asks_for_help_without_work(impl, image, monkeypatch, key):
    operation = image(image_result())
    if key is None:
        monkeypatch.delenv("OPENAI_API_KEY")
    else:
        monkeypatch.setenv("OPENAI_API_KEY", key)
    mindset = impl.drawsmith.DalleMindset()
    mindset.sign_for_help = "help me"
    assert finish(mindset.answer("p", "x")) == (
        "help me",
        {"finished_reason": "need_help", "cost": 0},
    )
    assert operation.calls == [] and operation.extracted == []


def test_sends_requirement_and_kwargs_and_answers_with_link(impl, image):
    operation = image(image_result())
    prompt = "Intro\n# Context\nA fox\n## size\n# Instruction\nBe brief"
    result = finish(impl.drawsmith.DalleMindset().answer("p", prompt, [{"user": "u"}], n=1, size="256x256"))
    assert result == ("![Image](" + URL + ")", {"finished_reason": "stop", "cost": 0.02})
    assert operation.calls == [{"prompt": "A fox", "n": 1, "size": "256x256"}]
    assert operation.extracted == [prompt]


def test_parameters_given_by_keyword_never_reach_the_operation(impl, image):
    operation = image(image_result())
    coroutine = impl.drawsmith.DalleMindset().answer(context=None, prompt="# Context\nfox", profile="p", quality=1)
    finish(coroutine)
    assert operation.calls == [{"prompt": "fox", "quality": 1}]


def test_each_answer_has_its_own_status(impl, image):
    image(image_result())
    mindset = impl.drawsmith.DalleMindset()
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
def test_url_is_inserted_as_formatted(impl, image, url, reply):
    image(image_result(url))
    assert finish(impl.drawsmith.DalleMindset().answer("p", "x"))[0] == reply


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
def test_malformed_image_result_raises_host_error(impl, image, result, error):
    image(result)
    with pytest.raises(error):
        finish(impl.drawsmith.DalleMindset().answer("p", "x"))


def test_operation_error_propagates(impl, image, monkeypatch):
    operation = image(image_result())

    def refuse(**kwargs):
        raise RuntimeError("refused")

    monkeypatch.setattr(operation, "create", refuse)
    with pytest.raises(RuntimeError, match="refused"):
        finish(impl.drawsmith.DalleMindset().answer("p", "x"))


def test_actor_work_end_to_end(impl, image):
    operation = image(image_result())
    result = asyncio.run(impl.drawsmith.DalleActor().work("mission", "# Context\nA fox"))
    assert result == ("![Image](" + URL + ")", {"finished_reason": "stop", "cost": 0.02})
    assert operation.calls == [{"prompt": "A fox"}]
