"""The wire route over TLS against the client's typed stream: the tap feeds the ciphertext it
keeps to anyio's TLS layer and reads its plaintext, and hands the end, close_notify, a cut and
an error in a record to the client's own read. The server speaks TLS itself (an SSLObject over
memory BIOs on a plain loopback socket), so a row can cut the connection without close_notify
or flip a bit in a record; its certificate is made for the test run."""

import asyncio
import contextlib
import shutil
import ssl
import subprocess

import pytest

import test_actor_wire_body as wire_body
from test_actor_wire_body import (END, KEY, MODEL, PLAIN, SSE, Echo, Server, Stall, chunks, event,
                                  head, per_event, since, tap_counts)
from test_actor_wire_body import key, tap  # noqa: F401 (the fixtures: the key, the tap's type)

import openai

from case_helpers import scripted_client
from zem_actor_openai import GptMindset

OPENSSL = shutil.which("openssl")
http = wire_body.http


class Cut:
    """The server drops the connection here, with no close_notify."""


class Corrupt(bytes):
    """These bytes go out as a record with one bit of its ciphertext flipped."""


class AskCertificate(bytes):
    """The server asks for the client's certificate after the handshake, these bytes in the same
    write, and goes on once the client's TLS layer has sent its reply (an empty certificate)."""


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    """A self-signed certificate for 127.0.0.1, made now: nothing secret is kept."""
    if OPENSSL is None:
        pytest.skip("needs the openssl command to make a test certificate")
    folder = tmp_path_factory.mktemp("tls")
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run([OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(key),
                    "-out", str(cert)], check=True, capture_output=True)
    return str(cert), str(key)


class TlsStream:
    """The reader and writer the plain server uses, over TLS on the connection's own pair."""

    def __init__(self, reader, writer, context):
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_side=True)
        self.reader, self.writer, self.plain, self.asked = reader, writer, b"", False

    async def handshake(self):
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                await self.send()
                await self.receive()
        await self.send()

    async def receive(self):
        data = await self.reader.read(65536)
        if not data:
            raise asyncio.IncompleteReadError(self.plain, None)
        self.incoming.write(data)
        with contextlib.suppress(ssl.SSLWantReadError):
            while True:
                self.plain += self.tls.read(65536)

    async def send(self):
        self.writer.write(self.outgoing.read())
        await self.writer.drain()

    async def readuntil(self, separator):
        while separator not in self.plain:
            await self.receive()
        end = self.plain.index(separator) + len(separator)
        got, self.plain = self.plain[:end], self.plain[end:]
        return got

    async def readexactly(self, n):
        while len(self.plain) < n:
            await self.receive()
        got, self.plain = self.plain[:n], self.plain[n:]
        return got

    async def read(self):
        with contextlib.suppress(asyncio.IncompleteReadError, ConnectionError, ssl.SSLError):
            while True:
                await self.receive()

    def write(self, data):
        if data is Cut:
            self.writer.transport.abort()
            raise ConnectionResetError("cut")
        if isinstance(data, AskCertificate):
            self.tls.verify_client_post_handshake()
            with contextlib.suppress(ssl.SSLWantReadError):
                self.tls.do_handshake()  # sends the request
            self.asked = True
        if data:
            self.tls.write(data)
        if isinstance(data, Corrupt):
            record = bytearray(self.outgoing.read())
            record[-3] ^= 1  # in the tag: the record fails to authenticate
            self.outgoing.write(bytes(record))
        self.writer.write(self.outgoing.read())

    async def drain(self):
        await self.writer.drain()
        if self.asked:
            self.asked = False
            await self.receive()  # the client's reply

    def close(self):
        # A close the script asks for sends close_notify first.
        if not self.writer.transport.is_closing():
            with contextlib.suppress(ssl.SSLError):
                self.tls.unwrap()
            self.writer.write(self.outgoing.read())
        self.writer.close()


def tls_server(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.verify_mode = ssl.CERT_OPTIONAL  # a client with no certificate may answer
    context.load_verify_locations(cert)

    class TlsServer(Server):
        async def start(self):
            return (await super().start()).replace("http://", "https://")

        async def serve(self, reader, writer):
            stream = TlsStream(reader, writer, context)
            try:
                await stream.handshake()
            except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError):
                writer.close()
                return
            await super().serve(stream, stream)

    return TlsServer


def trusting(cert):
    """The client's HTTP transport, trusting the test's certificate, and answering a request
    for its certificate after the handshake."""
    def transport():
        context = ssl.create_default_context(cafile=cert)
        context.post_handshake_auth = True
        return http.AsyncHTTPTransport(verify=context)

    return transport


# The plain suite's rows that mean something over TLS, and what only TLS has. Its Close sends
# close_notify here.
ROWS = {name: wire_body.ROWS[name] for name in (
    "an event per chunk and per write", "the whole response in one write",
    "chunks of 1 to 7 bytes", "the head with part of the first chunk", "trailers", "no [DONE]",
    "[DONE] and the end in one write", "closed mid-chunk", "closed between chunks",
    "closed after [DONE]", "a stall past the read time-out", "gzip")}
ROWS.update({
    "cut mid-chunk": [head()] + per_event(SSE)[:2] + [per_event(SSE)[2][:12], Cut],
    "cut between chunks": [head()] + per_event(SSE)[:2] + [Cut],
    "a record that fails to authenticate": (
        [head()] + per_event(SSE)[:2] + [Corrupt(per_event(SSE)[2]), END]),
    "a bad record after the head in one write": [head(), Corrupt(b"".join(per_event(SSE)))],
    # The client's TLS layer has a reply to send once it reads the request: anyio sends it
    # before it waits for more, and before it returns the data read with it.
    "a certificate request between chunks": (
        [head()] + per_event(SSE)[:1] + [AskCertificate()] + per_event(SSE)[1:] + [END]),
    "a certificate request with a chunk": (
        [head()] + per_event(SSE)[:1] + [AskCertificate(per_event(SSE)[1])] + per_event(SSE)[2:]
        + [END]),
    "a record of 20000 bytes": [head()] + chunks(event("x" * 20000) + SSE) + [END],
})
PLAIN_ROWS = ("an event per chunk and per write", "chunks of 1 to 7 bytes", "trailers", "no [DONE]",
              "a record of 20000 bytes")


def test_each_row_over_tls_as_the_typed_stream(monkeypatch, certificate):
    server, transport = tls_server(*certificate), trusting(certificate[0])
    names = list(ROWS)
    wire = dict(zip(names, wire_body.run(monkeypatch, ROWS.values(), False, server, transport)))
    typed = dict(zip(names, wire_body.run(monkeypatch, ROWS.values(), True, server, transport)))
    for name in names:
        # Reply, echo, error, the connection's protocol and reading state after each answer, and
        # whether the second answer reused the connection.
        assert wire[name][:2] == typed[name][:2], name
        assert "WireTap" not in typed[name][3][0], name
        assert (wire[name][2] > 0) == (name == "gzip"), name
    first = wire["an event per chunk and per write"][0][0]
    assert first[0][0] == first[1] == "Hello \u20ac"
    assert wire["a record of 20000 bytes"][0][0][0][0] == "x" * 20000 + "Hello \u20ac"
    taps = {name: wire[name][3] for name in names}
    for name in PLAIN_ROWS:
        assert taps[name][0] == {"WireTap"} and taps[name][1]["engaged"] >= 1, name
        assert taps[name][1]["replayed"] == 0, name
    # close_notify and a cut: the client's read takes the end from the tap.
    for name in ("closed mid-chunk", "closed between chunks", "cut mid-chunk",
                 "cut between chunks"):
        assert taps[name][1]["ended"] >= 1 and taps[name][1]["replayed"] == 0, name
    assert taps["a stall past the read time-out"][1]["timed_out"] == 1
    # The reply went out before the next wait (the server waits for it) or with the data.
    assert taps["a certificate request between chunks"][1]["to_send"] == 1
    assert taps["a certificate request with a chunk"][1]["replayed"] == 1
    # A bad record is met once, by the tap: the client's read raises what OpenSSL raised then
    # (met again, OpenSSL raises another error).
    for name in ("a record that fails to authenticate", "a bad record after the head in one write"):
        outcome = wire[name][0][0][0]
        # ssl's own error, or 3.x's connection error raised from it.
        assert (outcome[0] == "SSLError" and "BAD_RECORD_MAC" in outcome[1]
                or outcome == ("APIConnectionError", "Connection error.", "SSLError")), outcome
        assert taps[name][1]["replayed"] == 1, name
    # What came before the bad record was echoed.
    assert wire["a record that fails to authenticate"][0][0][1] == "Hello \u20ac"
    # A cut is the client's error (its read sees the end with no close_notify), as a close is.
    cut = wire["cut mid-chunk"][0][0][0]
    assert "incomplete chunked read" in str(cut) or cut[0] == "APIConnectionError"


def test_a_cancel_mid_body_over_tls_stays_a_cancel(monkeypatch, certificate):
    """Cancelled while the tap waits on a silent TLS server: a cancel, the connection given up,
    and the next answer gets another."""

    async def main():
        server = tls_server(*certificate)()
        Client = scripted_client(openai.AsyncOpenAI, http, api_key=KEY,
                                 base_url=await server.start(),
                                 transport=trusting(certificate[0])())
        monkeypatch.setattr(openai, "AsyncOpenAI", Client)
        server.scripts[:] = [[head() + per_event(SSE)[0], Stall], PLAIN]
        mindset, echo = GptMindset(model=MODEL), Echo("He")
        with contextlib.redirect_stdout(echo):
            task = asyncio.ensure_future(mindset.answer("Be brief.", "hi"))
            await echo.seen.wait()
            await server.stalled.wait()
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            await asyncio.wait_for(server.left.wait(), 60)  # far beyond any start-up
            second = await mindset.answer("Be brief.", "hi")
        await server.stop()
        return echo.getvalue(), second[0], server.connections

    counts = tap_counts()
    assert asyncio.run(main()) == ("He" + "a", "a", 2)
    assert since(counts)["engaged"] >= 2 and since(counts)["timed_out"] == 0
