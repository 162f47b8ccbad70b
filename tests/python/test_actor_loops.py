"""Answers through the current client on every kind of event loop: asyncio.run, a loop whose
async-generator hooks were cleared, a loop that installs none, and an answer stepped by hand
with send() and close(). Whatever a loop offers, every response an answer opened is closed when
the answer ends, nothing is reported as "Exception ignored", and once the run is over neither
the loop nor its client stays alive."""

import asyncio
import contextlib
import gc
import io
import json
import os
import sys
import weakref

import pytest

from client_line import CURRENT, VERSION, http_library

if not CURRENT:
    pytest.skip(f"needs the current openai client (1.0 on); this environment has {VERSION}",
                allow_module_level=True)

import openai  # noqa: E402
import openai._streaming  # noqa: E402

from case_helpers import scripted_client  # noqa: E402
from e2e_support import tiktoken_offline  # noqa: E402,F401  (fixture)

http = http_library()
KEY = "sk-loops-0123456789abcdef"
MODEL = "gpt-3.5-turbo"


class NoHooksLoop(asyncio.SelectorEventLoop):
    """A loop that runs with no async-generator hooks: nothing finalizes a dropped generator
    for it, so the host closes it synchronously."""

    _asyncgen_firstiter_hook = None
    _asyncgen_finalizer_hook = None


def run_on(loop, main):
    """What asyncio.run does, on the given loop."""
    try:
        return loop.run_until_complete(main)
    finally:
        try:
            loop.run_until_complete(loop.shutdown_asyncgens())
        finally:
            loop.close()


async def hooks_cleared(main):
    sys.set_asyncgen_hooks(None, None)  # run_forever puts the old ones back when it ends
    return await main


async def by_hand(main, abandon):
    """Steps `main` with send(); a future it waits on is awaited here. Once abandon() says so,
    the coroutine is closed where it waits."""
    while True:
        try:
            waited = main.send(None)
        except StopIteration as end:
            return end.value
        if abandon():
            main.close()
            return None
        if waited is not None:
            waited._asyncio_future_blocking = False  # taken, as a task takes it
            await waited


LOOPS = {
    "asyncio.run": lambda main, abandon: asyncio.run(main),
    "hooks cleared in the loop": lambda main, abandon: asyncio.run(hooks_cleared(main)),
    "a loop that installs no hooks": lambda main, abandon: run_on(NoHooksLoop(), main),
    "stepped by hand on a loop without hooks": lambda main, abandon: run_on(
        NoHooksLoop(), by_hand(main, abandon)),
}


def chunk(delta, finish=None):
    choice = {"index": 0, "delta": delta, "logprobs": None, "finish_reason": finish}
    return {"id": "c", "object": "chat.completion.chunk", "created": 1, "model": MODEL,
            "choices": [choice]}


def event(obj):
    return b"data: " + json.dumps(obj).encode() + b"\n\n"


REPLY = event(chunk({"role": "assistant", "content": ""})) + event(chunk({"content": "a"})) + event(
    chunk({"content": "b"}))
STALL = object()  # in a body's reads: the server goes silent here
RESET = object()  # in a body's reads: the connection fails here
# Each answer's body, and what the answer gives: its reply, or its exception's type.
ANSWERS = [
    ([REPLY + event(chunk({}, "stop")) + b"data: [DONE]\n\n"], "ab"),
    ([REPLY + event(chunk({}, "stop"))], "ab"),  # the body ends without [DONE]
    ([REPLY + event({"error": {"message": "overloaded"}})], openai.APIError),
    ([REPLY + b'data: {"choices":[{"de\n\n'], json.JSONDecodeError),
    ([REPLY, RESET], (http.ReadError, openai.APIConnectionError)),
    ([REPLY, STALL], None),  # abandoned mid-stream: cancelled, or closed by hand
]


class TypedDecoder(openai._streaming.SSEDecoder):
    """The package's decoder under another type: the native answer keeps the typed stream."""


class Body(http.AsyncByteStream):
    """A response body as the connection pool's stream behaves: giving the connection back
    waits on the loop, once. Closed synchronously while its response is still open (dropped
    with no finalizer for async generators), it reports "async generator ignored
    GeneratorExit" and keeps its connection."""

    def __init__(self, reads, request, service):
        self.reads, self.request, self.service = reads, request, service
        # A coroutine closed by hand cannot wait for anything: the body it is closed in gives
        # its connection back at once.
        self.waits = STALL not in reads
        self.closed = False

    async def __aiter__(self):
        try:
            for read in self.reads:
                if read is RESET:
                    raise http.ReadError("connection reset", request=self.request)
                if read is STALL:
                    self.service.stalled = True
                    await asyncio.sleep(3600)
                yield read
        except BaseException:
            await self.aclose()
            raise

    async def aclose(self):
        if not self.closed:
            self.closed = True
            if self.waits:
                await asyncio.sleep(0)


class Service:
    """The client's HTTP, from memory: every response it opens, and every client made."""

    def __init__(self, typed):
        self.bodies, self.responses, self.clients = [], [], []
        self.stalled = None
        service = self

        async def handler(request):
            if request.url.path.endswith("/images/generations"):
                return http.Response(200, json={"created": 1, "data": [{"url": "http://i/1.png"}]})
            reads = service.bodies.pop(0)

            return http.Response(200, headers={"content-type": "text/event-stream"},
                                 stream=Body(reads, request, service))

        async def keep(response):
            service.responses.append(response)

        self.client_class = scripted_client(
            openai.AsyncOpenAI, http, api_key=KEY, base_url="http://127.0.0.1:9/v1",
            transport=http.MockTransport(handler), on_response=keep,
            decoder=TypedDecoder if typed else None,
            made=lambda client: service.clients.append(weakref.ref(client)))


@pytest.fixture
def unraisable(monkeypatch):
    """What the host reports as "Exception ignored" meanwhile."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(
        f"{u.exc_type.__name__}: {u.exc_value} in {u.object!r}"))
    return seen


@pytest.mark.parametrize("typed", [False, True], ids=["raw", "typed"])
@pytest.mark.parametrize("loop_kind", list(LOOPS))
def test_every_answer_releases_what_it_opened_and_the_loop_goes(impl, monkeypatch, unraisable,
                                                                loop_kind, typed):
    monkeypatch.setenv("OPENAI_API_KEY", KEY)
    service = Service(typed)
    monkeypatch.setattr(openai, "AsyncOpenAI", service.client_class)
    loops = []
    outcomes = []

    async def answer(mindset, body):
        service.bodies.append(body)
        opened = len(service.responses)
        echo = io.StringIO()
        with contextlib.redirect_stdout(echo):
            try:
                reply, _ = await mindset.answer("Be brief.", "hi")
                outcome = reply
            except Exception as e:
                outcome = type(e)
        # Every response the answer opened is closed by the time it ends.
        outcomes.append((outcome, [r.is_closed for r in service.responses[opened:]]))

    async def main():
        loops.append(weakref.ref(asyncio.get_running_loop()))
        mindset = impl.actor.GptMindset(MODEL)
        for body, _ in ANSWERS[:-1]:
            await answer(mindset, body)
        image = await impl.drawsmith.DalleMindset().answer("S", "# Instruction\nDraw")
        outcomes.append((image[0], []))
        # The last one is abandoned where it waits for the silent server.
        service.stalled = False
        service.bodies.append(ANSWERS[-1][0])
        if loop_kind.startswith("stepped by hand"):
            return  # the driver closes the coroutine below
        task = asyncio.ensure_future(mindset.answer("Be brief.", "hi"))
        while not service.stalled:
            await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    with contextlib.redirect_stdout(io.StringIO()):
        LOOPS[loop_kind](main(), lambda: False)
        if loop_kind.startswith("stepped by hand"):
            mindset = impl.actor.GptMindset(MODEL)
            LOOPS[loop_kind](mindset.answer("Be brief.", "hi"), lambda: service.stalled)

    expected = [(result, [True]) for _, result in ANSWERS[:-1]]
    expected[-1] = (outcomes[4][0], [True])
    assert outcomes[4][0] in ANSWERS[4][1]
    assert outcomes[:5] == expected
    assert outcomes[5] == ("![Image](http://i/1.png)", [])
    if not loop_kind.startswith("stepped by hand"):  # a closed coroutine cannot wait for it
        assert service.responses[-1].is_closed
    del service.responses[:]
    gc.collect()
    assert unraisable == []
    assert [ref() for ref in loops] == [None] * len(loops)
    assert service.clients and [ref() for ref in service.clients] == [None] * len(service.clients)


def client_sockets(port):
    """This process's descriptors of TCP connections to `port`."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with contextlib.suppress(FileNotFoundError), open(table) as rows:
            for row in list(rows)[1:]:
                fields = row.split()
                if int(fields[2].rsplit(":", 1)[1], 16) == port:
                    inodes.add(fields[9])
    held = 0
    for fd in os.listdir("/proc/self/fd"):
        with contextlib.suppress(OSError):
            target = os.readlink(f"/proc/self/fd/{fd}")
            held += target.startswith("socket:[") and target[8:-1] in inodes
    return held


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="counts descriptors in /proc")
@pytest.mark.parametrize("loop_kind", [k for k in LOOPS if not k.startswith("stepped")])
def test_over_loopback_no_connection_outlives_its_loop(impl, monkeypatch, unraisable, loop_kind):
    from openai_server import LocalServer

    monkeypatch.setenv("OPENAI_API_KEY", KEY)
    clients = []

    class Client(openai.AsyncOpenAI):
        def __init__(self):
            super().__init__(max_retries=0)
            clients.append(weakref.ref(self))

    monkeypatch.setattr(openai, "AsyncOpenAI", Client)

    async def main():
        outcomes = [weakref.ref(asyncio.get_running_loop())]
        for fault in (None, "malformed", None, "drop", None):
            options = {"extra_body": {"fault": fault}} if fault else {}
            mindset = impl.actor.GptMindset(MODEL, **options)
            try:
                outcomes.append((await mindset.answer("Be brief.", "Say hello"))[0])
            except Exception as e:
                outcomes.append(type(e).__name__)
        return outcomes

    with LocalServer(api_key=KEY) as server:
        monkeypatch.setenv("OPENAI_BASE_URL", server.base_url)
        port = int(server.base_url.rsplit(":", 1)[1].split("/")[0])
        for _ in range(3):
            with contextlib.redirect_stdout(io.StringIO()):
                loop, *outcomes = LOOPS[loop_kind](main(), lambda: False)
            # Collected now, while no loop runs: the current client's own finalizer would
            # otherwise hand its close to whichever loop runs next.
            gc.collect()
            assert loop() is None and [c() for c in clients] == [None] * len(clients)
            assert outcomes[0] == outcomes[2] == outcomes[4] == "Echo: Say hello"
            assert outcomes[1] == "JSONDecodeError" and outcomes[3] != "Echo: Say hello"
        assert client_sockets(port) == 0
    assert len(clients) == 3 and unraisable == []
