"""The chat body read from the client's own HTTP/1.1 connection (the raw route on the default
transport) against the client's typed stream, over a real loopback socket: each table row is the
bytes a server writes, the chunked framing included. Both must give the same reply, echo and
exception, and leave the pool as the client would: a second request on the same client then
reuses the connection, or opens another, the same way."""

import asyncio
import contextlib
import gzip
import io
import json

import pytest

from client_line import CURRENT, MAJOR, VERSION, http_library

if not CURRENT:
    pytest.skip(f"needs the current openai client (1.0 on); this environment has {VERSION}",
                allow_module_level=True)

import openai  # noqa: E402
import openai._streaming  # noqa: E402

from case_helpers import scripted_client  # noqa: E402
from zem_actor_openai import GptMindset  # noqa: E402

http = http_library()
AsyncOpenAI = openai.AsyncOpenAI  # the tests put their subclasses in its place
core = __import__("httpcore2" if http.__name__ == "httpx2" else "httpcore")
KEY = "sk-wire-0123456789abcdef"
MODEL = "gpt-3.5-turbo"
HEAD = (b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
        b"Transfer-Encoding: chunked\r\n")


def event(content=None, finish=None):
    delta = {} if content is None else {"content": content}
    data = json.dumps({"choices": [{"delta": delta, "finish_reason": finish}]},
                      separators=(",", ":"))
    return f"data: {data}\n\n".encode()


DONE = b"data: [DONE]\n\n"
SSE = event("He") + event("llo \u20ac") + event(finish="stop") + DONE
SHORT = event("a") + DONE


def chunks(body, sizes=(None,), ext=b""):
    """The body as chunks cycling through `sizes` (None: the rest), each header with `ext`."""
    out, i, k = [], 0, 0
    while i < len(body):
        size = sizes[k % len(sizes)] or len(body) - i
        piece = body[i:i + size]
        out.append(b"%x%s\r\n%s\r\n" % (len(piece), ext, piece))
        i, k = i + size, k + 1
    return out


END = b"0\r\n\r\n"


def per_event(body):
    return [c for e in body.split(b"\n\n")[:-1] for c in chunks(e + b"\n\n")]


class Close:
    """The server closes the connection here."""


class Stall:
    """The server sends nothing more until the test ends."""


def head(extra=b""):
    return HEAD + extra + b"\r\n"


# Each row: the server's writes for the answer's request (the head is the first write's start).
ROWS = {
    "an event per chunk and per write": [head()] + per_event(SSE) + [END],
    "the whole response in one write": [head() + b"".join(per_event(SSE)) + END],
    "chunks of 1 to 7 bytes": [head()] + chunks(SSE, (1, 2, 3, 5, 7)) + [END],
    "one chunk for the body": [head()] + chunks(SSE) + [END],
    "the head with part of the first chunk": (
        lambda c: [head() + c[0][:9], c[0][9:]] + c[1:] + [END])(per_event(SSE)),
    "the head with two chunks and a half": (
        lambda w: [head() + w[:150], w[150:]])(b"".join(chunks(SSE, (40,))) + END),
    "upper-case sizes with leading zeros": [head()] + [
        c.replace(b"%x\r\n" % (len(c) - 2 - len(b"%x\r\n" % 0)), b"")
        for c in []] + [b"00%X\r\n%s\r\n" % (len(e), e) for e in
                        (event("He"), event(finish="stop"), DONE)] + [END],
    "chunk extensions on every chunk": [head()] + chunks(SSE, (30,), b";ext=1") + [END],
    "a chunk extension after plain chunks": (
        [head()] + chunks(SSE[:60], (20,)) + chunks(SSE[60:], (None,), b"; name=\"q\"") + [END]),
    "trailers": [head()] + per_event(SSE) + [b"0\r\nX-Checksum: abc\r\nExpires: 0\r\n\r\n"],
    "no [DONE]": [head()] + per_event(event("a") + event(finish="stop")) + [END],
    "[DONE] and the end in one write": [head()] + per_event(SSE)[:-1] + [per_event(SSE)[-1] + END],
    "more after [DONE], then the end": [head()] + per_event(SSE) + chunks(event("x")) + [END],
    "closed mid-chunk": [head()] + per_event(SSE)[:2] + [per_event(SSE)[2][:12], Close],
    "closed between chunks": [head()] + per_event(SSE)[:2] + [Close],
    "closed after [DONE]": [head()] + per_event(SSE) + [Close],
    "closed with the head": [head() + per_event(SSE)[0][:20], Close],
    "a size that is not hex": [head()] + per_event(SSE)[:1] + [b"zz\r\nab\r\n", END],
    "data not followed by CRLF": [head()] + per_event(SSE)[:1] + [b"3\r\nabcd\r\n", END],
    "a stall past the read time-out": [head() + per_event(SSE)[0], Stall],
    "gzip": [head(b"Content-Encoding: gzip\r\n")] + chunks(gzip.compress(SSE), (50,)) + [END],
    "a content length beside the chunks": [head(b"Content-Length: 5\r\n")] + per_event(SSE) + [END],
}
# The rows the client reads through its own byte stream: an encoded body, or a framing h11
# refuses at the head.
CLIENT_READS = {"gzip", "a content length beside the chunks"}
PLAIN = [head()] + per_event(SHORT) + [END]
# Read to its end with no [DONE], on every client line: the connection goes back to the pool.
UNDONE = [head()] + per_event(event("a") + event(finish="stop")) + [END]


class Server:
    """One loopback server on the running loop: each request gets the next script's writes."""

    def __init__(self):
        self.scripts, self.connections, self.tasks = [], 0, []
        self.stalled, self.left = asyncio.Event(), asyncio.Event()

    async def start(self):
        self.server = await asyncio.start_server(self.serve, "127.0.0.1", 0)
        return "http://127.0.0.1:%d/v1" % self.server.sockets[0].getsockname()[1]

    async def serve(self, reader, writer):
        self.connections += 1
        self.tasks.append(asyncio.current_task())
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                length = [int(line.split(b":")[1]) for line in head.split(b"\r\n")
                          if line.lower().startswith(b"content-length:")]
                await reader.readexactly(length[0] if length else 0)
                for write in self.scripts.pop(0):
                    if write is Close:
                        return
                    if write is Stall:
                        self.stalled.set()
                        await reader.read()  # until the client closes the connection
                        self.left.set()
                        return
                    writer.write(write)
                    await writer.drain()
                    for _ in range(3):  # the client reads it before the next write
                        await asyncio.sleep(0)
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()

    async def stop(self):
        self.server.close()
        for task in self.tasks:
            task.cancel()
        await asyncio.gather(*self.tasks, return_exceptions=True)


class TypedDecoder(openai._streaming.SSEDecoder):
    """The package's decoder under another type: the module then keeps the typed stream."""


def describe(error):
    cause = error.__cause__
    return (type(error).__name__, str(error), type(cause).__name__ if cause else None)


def transport_of(response):
    """The asyncio transport under a response's connection (the HTTP library's private layers),
    under anyio's TLS stream where there is one."""
    connection = response.stream._stream._httpcore_stream._stream._connection
    stream = connection._network_stream._stream
    return getattr(stream, "transport_stream", stream)._transport


class Watched(io.StringIO):
    """The echo, noting the class of the connection's protocol each time a fragment is written:
    the tap's while the wire route reads through it, anyio's otherwise."""

    def __init__(self, transports):
        super().__init__()
        self.transports, self.seen = transports, set()

    def write(self, s):
        if self.transports:
            self.seen.add(type(self.transports[-1].get_protocol()))
        return super().write(s)


def tap_counts():
    """The taps' counts so far (engaged, refused, ended, timed_out), from the tap's type, which
    the first wire read of the module showed (the `tap` fixture)."""
    return TAP["type"]._counts()


TAP = {}


def since(before):
    after = tap_counts()
    return {k: after[k] - before[k] for k in after}


def run(monkeypatch, rows, typed, server_type=None, transport=None):
    """Each row's answer then a plain one on one client: [([(outcome, echo, the connection's
    protocol and whether it reads after the answer)] of both, [new connections] of both, the
    client's own body reads, (protocol classes seen while the row's echo was written, the tap's
    counts during the row's answer))]. `server_type` (Server's by default) serves the rows, and
    `transport()` makes the client's HTTP transport (the library's default when None)."""
    body_reads = []
    real = core._async.http11.AsyncHTTP11Connection._receive_response_body

    def counted(self, *args, **kwargs):
        body_reads.append(1)
        return real(self, *args, **kwargs)

    monkeypatch.setattr(core._async.http11.AsyncHTTP11Connection, "_receive_response_body",
                        counted)

    transports = []

    async def short_read_timeout(response):
        # Set once the head is in, so the clock starts from it: a stall is past it at once.
        response.request.extensions["timeout"]["read"] = 0.2
        transports.append(transport_of(response))

    async def main():
        server = (server_type or Server)()
        base_url = await server.start()
        Client = scripted_client(AsyncOpenAI, http, api_key=KEY, base_url=base_url,
                                 on_response=short_read_timeout,
                                 decoder=TypedDecoder if typed else None,
                                 transport=transport() if transport else None)
        monkeypatch.setattr(openai, "AsyncOpenAI", Client)
        out = []
        for writes in rows:
            server.scripts[:] = [writes, PLAIN]
            reads, opened = len(body_reads), []
            outcomes, seen, counts = [], set(), tap_counts()
            for _ in range(2):
                before = server.connections
                echo = Watched(transports)
                with contextlib.redirect_stdout(echo):
                    try:
                        outcome = await GptMindset(model=MODEL).answer("Be brief.", "hi")
                    except Exception as e:
                        outcome = describe(e)
                if not outcomes:  # the row's own answer
                    seen, counts = {t.__name__ for t in echo.seen}, since(counts)
                left = transports[-1]
                outcomes.append((outcome, echo.getvalue(),
                                 (type(left.get_protocol()).__name__, left.is_reading())))
                opened.append(server.connections - before)
            out.append((outcomes, opened, len(body_reads) - reads, (seen, counts)))
        await server.stop()
        return out

    try:
        return asyncio.run(main())
    finally:
        monkeypatch.setattr(core._async.http11.AsyncHTTP11Connection, "_receive_response_body",
                            real)


@pytest.fixture(autouse=True)
def key(monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", KEY)


@pytest.fixture(autouse=True)
def tap(key, monkeypatch):
    """The tap's type, seen in place of anyio's protocol while a plain body is read."""
    if "type" not in TAP:
        transports = []

        async def note(response):
            transports.append(transport_of(response))

        async def main():
            server = Server()
            Client = scripted_client(AsyncOpenAI, http, api_key=KEY,
                                     base_url=await server.start(), on_response=note)
            monkeypatch.setattr(openai, "AsyncOpenAI", Client)
            server.scripts[:] = [UNDONE]
            echo = Watched(transports)
            with contextlib.redirect_stdout(echo):
                reply = await GptMindset(model=MODEL).answer("Be brief.", "hi")
            # After the body: anyio's protocol back, reading paused as its receive leaves it.
            left = transports[0]
            after = (type(left.get_protocol()).__name__, left.is_reading())
            await server.stop()
            return reply[0], echo.seen, after

        reply, seen, after = asyncio.run(main())
        (tap_type,) = seen
        assert reply == "a" and after == ("StreamProtocol", False)
        assert tap_type.__name__ != "StreamProtocol"
        TAP["type"] = tap_type
    return TAP["type"]


def test_each_row_as_the_typed_stream(monkeypatch):
    names = list(ROWS)
    wire = dict(zip(names, run(monkeypatch, ROWS.values(), typed=False)))
    typed = dict(zip(names, run(monkeypatch, ROWS.values(), typed=True)))
    for name in names:
        (outcomes, connections, reads, _), expected = wire[name], typed[name]
        # Reply, echo, error, the connection's protocol and reading state after each answer.
        assert (outcomes, connections) == expected[:2], name
        assert "WireTap" not in typed[name][3][0], name
        # The client's own body reads: on the typed route one or more per answer (3.x's drain
        # reads again); on the wire route only where the body is encoded or framed otherwise.
        assert expected[2] >= 2 and (reads > 0) == (name in CLIENT_READS), name
    # The outcomes the comparison compares, spelled out on a few rows.
    (first, plain), = [wire["an event per chunk and per write"][0]]
    assert first[0][0] == first[1] == "Hello \u20ac" and plain[0][0] == "a"
    assert wire["trailers"][0][0][0][0] == wire["gzip"][0][0][0][0] == "Hello \u20ac"
    timed_out = wire["a stall past the read time-out"][0][0][0]
    assert timed_out[0] == ("APITimeoutError" if http.__name__ == "httpx2" else "ReadTimeout")
    dropped = wire["closed mid-chunk"][0][0][0]
    assert "incomplete chunked read" in str(dropped) or dropped[0] == "APIConnectionError"
    assert wire["a size that is not hex"][0][0][0][0] in ("RemoteProtocolError",
                                                          "APIConnectionError")
    # The tap read the plain bodies; the connection's end, its loss and a time-out were handed
    # to the client's own read, which raised as the typed stream did.
    taps = {name: wire[name][3] for name in names}
    for name in ("an event per chunk and per write", "chunks of 1 to 7 bytes", "trailers"):
        assert taps[name][0] == {"WireTap"} and taps[name][1]["engaged"] >= 1, name
    for name in ("closed mid-chunk", "closed between chunks"):
        assert taps[name][1]["ended"] == 1, name
    assert taps["a stall past the read time-out"][1]["timed_out"] == 1
    assert all(taps[name][1]["engaged"] == 0 for name in CLIENT_READS)
    # After a body read to its end (3.x drains it after [DONE]), the next request reuses the
    # connection; after one cut off, it opens another.
    assert wire["[DONE] and the end in one write"][1][1] == (0 if http.__name__ == "httpx2" else 1)
    assert wire["closed mid-chunk"][1][1] == 1


def cuts(writes_of):
    """A short body's wire cut once at every offset, with the head alone or holding the part
    before the cut."""
    wire = b"".join(per_event(SHORT)) + END
    rows = []
    for k in range(len(wire) + 1):
        rows.append(writes_of(wire, k))
    return rows


@pytest.mark.parametrize("held", [False, True], ids=["head alone", "head with the first part"])
def test_every_cut_as_the_typed_stream(monkeypatch, held):
    def writes(wire, k):
        return [head() + wire[:k], wire[k:]] if held else [head(), wire[:k], wire[k:]]

    rows = [[w for w in r if w] for r in cuts(writes)]
    wire = run(monkeypatch, rows, typed=False)
    typed = run(monkeypatch, rows, typed=True)
    assert [r[:2] for r in wire] == [r[:2] for r in typed]
    assert all(r[2] == 0 for r in wire) and all(r[0][0][0][0] == "a" for r in wire)
    # Each cut read through the tap where anything was left to wait for.
    assert sum(r[3][1]["engaged"] for r in wire) >= len(rows) // 2


async def by_hand(main, abandon):
    """Steps `main` with send(), awaiting here what it waits on, and closes it where it waits
    once the event `abandon` is set."""
    while True:
        try:
            waited = main.send(None)
        except StopIteration as end:
            return end.value
        if abandon.is_set():
            main.close()
            return None
        if waited is not None:
            waited._asyncio_future_blocking = False  # taken, as a task takes it
            await waited


class Echo(io.StringIO):
    """The echo, setting `seen` once it holds `text`."""

    def __init__(self, text):
        super().__init__()
        self.text, self.seen = text, asyncio.Event()

    def write(self, s):
        n = super().write(s)
        if self.text in self.getvalue():
            self.seen.set()
        return n


@pytest.mark.parametrize("ending", ["cancelled", "closed by hand"])
def test_an_answer_ended_mid_body_gives_its_connection_up(monkeypatch, ending):
    """Cancelled, or closed where it waits, once the first fragment is echoed and the server is
    silent: the client closes that connection (its response is released), and the next answer
    gets another."""

    async def main(typed):
        server = Server()
        base_url = await server.start()
        Client = scripted_client(AsyncOpenAI, http, api_key=KEY, base_url=base_url,
                                 decoder=TypedDecoder if typed else None)
        monkeypatch.setattr(openai, "AsyncOpenAI", Client)
        # The first body ends without [DONE]: read to its end, its connection is reused.
        server.scripts[:] = [[head()] + per_event(event("a")) + [END],
                             [head() + per_event(SSE)[0], Stall], PLAIN]
        mindset = GptMindset(model=MODEL)
        echo = Echo("aHe")
        with contextlib.redirect_stdout(echo):
            # The connection is made first, in a task: stepped by hand, the answer then only
            # reads from it.
            await asyncio.ensure_future(mindset.answer("Be brief.", "hi"))
            answer = mindset.answer("Be brief.", "hi")
            if ending == "cancelled":
                task = asyncio.ensure_future(answer)
                await echo.seen.wait()
                task.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await task
            else:
                assert await by_hand(answer, echo.seen) is None
            # Far beyond any start-up: only a connection never closed waits this long.
            await asyncio.wait_for(server.left.wait(), 60)
            second = await mindset.answer("Be brief.", "hi")
        await server.stop()
        return echo.getvalue(), second[0], server.connections

    counts = tap_counts()
    wire = asyncio.run(main(False))
    assert wire == ("a" + "He" + "a", "a", 2)
    # It waited on the tap (the plain answers each took it too) and nothing timed out.
    assert since(counts)["engaged"] >= 3 and since(counts)["timed_out"] == 0
    if ending == "cancelled":
        # Closed by hand, the typed stream leaves its connection to its generators' finalizer,
        # which cannot close them from there: only the cancelled case compares.
        assert asyncio.run(main(True)) == wire


def test_bytes_anyio_holds_at_takeover_are_read_first(monkeypatch):
    """anyio's queue already holds the body's first chunk when the wire route starts (a receive
    cut short leaves that state): the client's read takes it, the tap the rest; then the same
    connection serves the next answer."""
    transports = []

    async def until_anyio_holds_data(response):
        transport = transport_of(response)
        transports.append(transport)
        if len(transports) > 1:
            return
        protocol = transport.get_protocol()
        transport.resume_reading()

        async def filled():
            while not protocol.read_queue:
                await asyncio.sleep(0)

        await asyncio.wait_for(filled(), 60)  # from the head's arrival: far beyond any start-up
        transport.pause_reading()

    async def main():
        server = Server()
        Client = scripted_client(AsyncOpenAI, http, api_key=KEY, base_url=await server.start(),
                                 on_response=until_anyio_holds_data)
        monkeypatch.setattr(openai, "AsyncOpenAI", Client)
        server.scripts[:] = [[head()] + per_event(event("He") + event("llo") + event(finish="stop"))
                             + [END], UNDONE]
        out = []
        for _ in range(2):
            counts, echo = tap_counts(), Watched(transports)
            with contextlib.redirect_stdout(echo):
                reply, status = await GptMindset(model=MODEL).answer("Be brief.", "hi")
            out.append((reply, sorted(t.__name__ for t in echo.seen), since(counts)))
        await server.stop()
        return out, server.connections, transports[0] is transports[1]

    (first, second), connections, same = asyncio.run(main())
    assert first[:2] == ("Hello", ["StreamProtocol", "WireTap"])
    assert first[2]["refused"] == 1 and first[2]["engaged"] == 1
    assert second[:2] == ("a", ["WireTap"]) and connections == 1 and same



class ShiftedClock(asyncio.SelectorEventLoop):
    """A loop whose clock the test moves on: the tap reads its time-out from the loop's time."""

    shift = 0.0

    def time(self):
        return super().time() + self.shift


@pytest.mark.parametrize("steps, outcome, timed_out", [
    # The client's stream raises its HTTP library's time-out up to 2.x, its own from 3.0 on.
    (["time-out"], "APITimeoutError" if MAJOR >= 3 else "ReadTimeout", 1),
    (["time-out", "cancel"], "CancelledError", 0),
    (["cancel", "time-out"], "CancelledError", 0),
], ids=["time-out alone", "time-out then cancel", "cancel then time-out"])
def test_a_cancel_in_the_step_of_the_read_time_out_stays_a_cancel(monkeypatch, steps, outcome,
                                                                   timed_out):
    """The tap's time-out resolves the read's wait; it never cancels the task. Alone, it is the
    client's time-out; with a user's cancel in the same loop step, before or after it, the answer
    ends as a cancel. Either way the connection is given up and the next answer opens another."""
    transports = []

    async def note(response):
        transports.append(transport_of(response))

    async def main():
        server = Server()
        Client = scripted_client(AsyncOpenAI, http, api_key=KEY, base_url=await server.start(),
                                 on_response=note)
        monkeypatch.setattr(openai, "AsyncOpenAI", Client)
        server.scripts[:] = [[head() + per_event(SSE)[0], Stall], PLAIN]
        mindset, echo, loop = GptMindset(model=MODEL), Echo("He"), asyncio.get_running_loop()
        counts = tap_counts()
        with contextlib.redirect_stdout(echo):
            task = asyncio.ensure_future(mindset.answer("Be brief.", "hi"))
            await echo.seen.wait()
            await server.stalled.wait()
            tap = transports[0].get_protocol()
            act = {"time-out": tap._timer_fired, "cancel": task.cancel}
            loop.shift = 10_000.0  # the read's time-out is due
            for step in steps:  # in one step of the loop
                act[step]()
            loop.shift = 0.0
            try:
                await task
                ended = None
            except (Exception, asyncio.CancelledError) as e:
                ended = type(e).__name__
            await asyncio.wait_for(server.left.wait(), 60)  # far beyond any start-up
            second = await mindset.answer("Be brief.", "hi")
        await server.stop()
        return type(tap).__name__, ended, since(counts), second[0], server.connections

    loop = ShiftedClock()
    try:
        tap_name, ended, counts, second, connections = loop.run_until_complete(main())
    finally:
        loop.run_until_complete(loop.shutdown_asyncgens())
        loop.close()
    assert (tap_name, ended, counts["timed_out"]) == ("WireTap", outcome, timed_out)
    assert second == "a" and connections == 2
