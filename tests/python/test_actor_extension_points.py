"""The current client's extension points stay in the answer's path. Tracing tools wrap the
client's `chat.completions.create` or `images.generate`, or the typed stream's iteration; with
any of them in place the answer sees what a Python answer sees (the stream, each chunk), and
names its route in a debug line on the logger "zem_actor_openai"."""

import asyncio
import functools
import io
import json
import logging
import contextlib

import pytest

from client_line import CURRENT, VERSION, http_library

if not CURRENT:
    pytest.skip(f"needs the current openai client (1.0 on); this environment has {VERSION}",
                allow_module_level=True)

import openai  # noqa: E402
import openai._streaming  # noqa: E402
from openai.resources.chat.completions import AsyncCompletions  # noqa: E402
from openai.resources.images import AsyncImages  # noqa: E402

from case_helpers import scripted_client  # noqa: E402
from e2e_support import tiktoken_offline  # noqa: E402,F401  (fixture)

http = http_library()
MODEL = "gpt-3.5-turbo"


def chunk(delta, finish=None):
    return {"id": "c", "object": "chat.completion.chunk", "created": 1, "model": MODEL,
            "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}


CHUNKS = [chunk({"role": "assistant", "content": ""}), chunk({"content": "Hi"}),
          chunk({"content": " there"}), chunk({}, "stop")]
CHAT_BODY = b"".join(b"data: " + json.dumps(c).encode() + b"\n\n" for c in CHUNKS) + b"data: [DONE]\n\n"
IMAGE_BODY = json.dumps({"created": 1, "data": [{"url": "http://images.invalid/1.png"}]}).encode()


class Trace:
    """What a tracing tool records: the type of each result it sees, and the chunks it counts
    as they pass."""

    def __init__(self):
        self.calls = []

    def counted(self, stream, entry):
        async def chunks():
            async for item in stream:
                entry[1] += 1
                yield item

        return chunks()

    async def around(self, original, *args, **kwargs):
        result = await original(*args, **kwargs)
        entry = [type(result).__name__, 0]
        self.calls.append(entry)
        if isinstance(result, openai.AsyncStream):
            return self.counted(result, entry)
        return result


class FunctionProxy:
    """A transparent object proxy around a function, as wrapt's FunctionWrapper is: it binds as
    a method, forwards every attribute (its class, code and module included) to the wrapped
    function, and calls `wrapper(wrapped, instance, args, kwargs)`."""

    def __init__(self, wrapped, wrapper, instance=None):
        object.__setattr__(self, "_wrapped", wrapped)
        object.__setattr__(self, "_wrapper", wrapper)
        object.__setattr__(self, "_instance", instance)

    @property
    def __class__(self):
        return self._wrapped.__class__

    def __getattr__(self, name):
        return getattr(self._wrapped, name)

    def __get__(self, instance, owner=None):
        if instance is None:
            return self
        return FunctionProxy(self._wrapped.__get__(instance, owner), self._wrapper, instance)

    def __call__(self, *args, **kwargs):
        return self._wrapper(self._wrapped, self._instance, args, kwargs)


def function_wrapper(trace, resource, name):
    """A decorator-made wrapper put on the client's resource object."""
    bound = getattr(resource, name)

    @functools.wraps(bound)
    async def traced(*args, **kwargs):
        return await trace.around(bound, *args, **kwargs)

    setattr(resource, name, traced)


def patched_class_attribute(trace, cls, name, monkeypatch):
    original = getattr(cls, name)

    async def traced(self, *args, **kwargs):
        return await trace.around(original, self, *args, **kwargs)

    monkeypatch.setattr(cls, name, traced)


def object_proxy(trace, cls, name, monkeypatch):
    monkeypatch.setattr(cls, name, FunctionProxy(
        cls.__dict__[name], lambda wrapped, instance, args, kwargs: trace.around(
            wrapped, *args, **kwargs)))


def subclass(trace, cls, name):
    async def traced(self, *args, **kwargs):
        return await trace.around(getattr(super(type(self), self), name), *args, **kwargs)

    return type("Traced" + cls.__name__, (cls,), {name: traced})


STYLES = ["function wrapper", "object proxy", "subclass", "patched class attribute"]


def install(style, trace, client, monkeypatch, cls, resource_of, name):
    """The style's wrapper around `cls.name`, as the client's resource reaches it."""
    if style == "function wrapper":
        function_wrapper(trace, resource_of(client), name)
    elif style == "object proxy":
        object_proxy(trace, cls, name, monkeypatch)
    elif style == "subclass":
        owner, attribute = (client.chat, "completions") if cls is AsyncCompletions else (client, "images")
        owner.__dict__[attribute] = subclass(trace, cls, name)(client)  # the resource's cached value
    else:
        patched_class_attribute(trace, cls, name, monkeypatch)


@pytest.fixture
def client_with(monkeypatch):
    """Installs openai.AsyncOpenAI over memory; `prepare(client)` runs on each client made."""
    monkeypatch.setenv("OPENAI_API_KEY", "sk-memory")

    def made(prepare):
        def handle(request):
            if request.url.path.endswith("/images/generations"):
                return http.Response(200, content=IMAGE_BODY,
                                     headers={"content-type": "application/json"})
            return http.Response(200, content=CHAT_BODY, headers={"content-type": "text/event-stream"})

        InMemory = scripted_client(openai.AsyncOpenAI, http, base_url="http://memory.invalid/v1",
                                   transport=http.MockTransport(handle), made=prepare)
        monkeypatch.setattr(openai, "AsyncOpenAI", InMemory)

    return made


def routes(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "zem_actor_openai"]


def chat(impl):
    echo = io.StringIO()
    with contextlib.redirect_stdout(echo):
        reply, status = asyncio.run(impl.actor.GptMindset(MODEL).answer("S", "Hello"))
    return reply, status["finished_reason"], echo.getvalue()


@pytest.mark.parametrize("style", STYLES)
def test_a_wrapped_create_sees_the_stream_and_every_chunk(impl, client_with, monkeypatch, caplog,
                                                           style):
    caplog.set_level(logging.DEBUG, logger="zem_actor_openai")
    trace = Trace()
    client_with(lambda client: install(style, trace, client, monkeypatch, AsyncCompletions,
                                       lambda c: c.chat.completions, "create"))

    assert chat(impl) == ("Hi there", "stop", "Hi there")
    assert trace.calls == [["AsyncStream", len(CHUNKS)]]
    assert routes(caplog) == ["GptMindset.answer: typed route"]


@pytest.mark.parametrize("name", ["__aiter__", "__stream__"])
def test_a_wrapped_stream_iteration_sees_every_chunk(impl, client_with, monkeypatch, caplog, name):
    caplog.set_level(logging.DEBUG, logger="zem_actor_openai")
    seen = []
    original = getattr(openai.AsyncStream, name)

    def traced(self):
        async def chunks():
            async for item in original(self):
                seen.append(type(item).__name__)
                yield item

        return chunks()

    monkeypatch.setattr(openai.AsyncStream, name, traced)
    client_with(lambda client: None)

    assert chat(impl) == ("Hi there", "stop", "Hi there")
    assert seen == ["ChatCompletionChunk"] * len(CHUNKS)
    assert routes(caplog) == ["GptMindset.answer: typed route"]


def test_with_nothing_in_its_path_the_native_answer_reads_raw(impl, client_with, caplog):
    caplog.set_level(logging.DEBUG, logger="zem_actor_openai")
    client_with(lambda client: None)

    assert chat(impl) == ("Hi there", "stop", "Hi there")
    assert routes(caplog) == ["GptMindset.answer: %s route" % ("raw" if impl.native else "typed")]


@pytest.mark.parametrize("style", STYLES)
def test_a_wrapped_generate_sees_the_image_response(impl, client_with, monkeypatch, style):
    trace = Trace()
    client_with(lambda client: install(style, trace, client, monkeypatch, AsyncImages,
                                       lambda c: c.images, "generate"))

    answered = asyncio.run(impl.drawsmith.DalleMindset().answer("S", "# Instruction\nDraw"))

    assert answered[0] == "![Image](http://images.invalid/1.png)"
    assert trace.calls == [["ImagesResponse", 0]]
