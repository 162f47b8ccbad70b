"""The local OpenAI-compatible server read by real clients: openai 0.28.1 and the npm client.
The current openai line reads it through the modules in test_end_to_end.py."""

import asyncio
import base64
import json
import logging
import os
import re
import shutil
import signal
import subprocess
import sys
import urllib.error
import urllib.request
from pathlib import Path
from typing import Any, Dict, List, NamedTuple, Optional, Tuple
from urllib.parse import parse_qs, unquote, urlsplit

import aiohttp
import openai
import pytest
import requests

from client_line import CURRENT, VERSION
from openai_server import REDACTED, LocalServer

if CURRENT:
    pytest.skip(
        f"needs the 0.x openai client, whose module-level API these tests drive; this environment "
        f"has {VERSION}",
        allow_module_level=True,
    )

ROOT = Path(__file__).resolve().parents[2]
PEER = ROOT / "tests" / "fixtures" / "node" / "peer.mjs"
NODE = shutil.which("node")
HAVE_NODE_CLIENT = NODE is not None and (ROOT / "node_modules" / "openai").is_dir()

KEY = "sk-local-test-0123456789abcdef"
MODEL = "gpt-3.5-turbo"
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
PICTURE_BASE = "https://pictures.invalid/v2"
INSTRUCTIONS = (
    "You can show pictures.\n\n# URL syntax\n\n"
    f"Write ![Image]({PICTURE_BASE}/prompt/{{description}}?{{params}}) where description is "
    "what to draw, URL-encoded, and params are width, height and seed.\n"
)
LINK = re.compile(r"!\[Image\]\((?P<url>[^)\s]+)\)")
OPENAI_GLOBALS = ("api_base", "api_key", "api_type", "api_version", "organization", "log", "proxy")


class Case(NamedTuple):
    messages: List[Dict[str, Any]]
    max_tokens: Optional[int] = None


RIVERS = [{"role": "user", "content": "Tell me about rivers, please."}]
PICTURE_REQUEST = "a red fox under a full moon & stars"
CASES = {
    "echo": Case(RIVERS),
    "cut": Case(RIVERS, max_tokens=3),
    "image-link": Case(
        [
            {"role": "system", "content": INSTRUCTIONS},
            {"role": "user", "content": "Earlier request"},
            {"role": "assistant", "content": "Earlier answer"},
            {"role": "user", "content": PICTURE_REQUEST},
        ]
    ),
}


@pytest.fixture
def openai_globals():
    saved = {name: getattr(openai, name) for name in OPENAI_GLOBALS}
    yield
    for name, value in saved.items():
        setattr(openai, name, value)


@pytest.fixture
def srv(openai_globals):
    with LocalServer(api_key=KEY) as server:
        openai.api_base = server.base_url
        openai.api_key = KEY
        yield server


class Seen:
    """What a streaming client received, and the error that ended the stream, if any."""

    def __init__(self) -> None:
        self.roles: List[str] = []
        self.fragments: List[str] = []
        self.finish_reasons: List[str] = []
        self.ids = set()
        self.objects = set()
        self.error: Optional[BaseException] = None

    def add(self, chunk: Any) -> None:
        self.ids.add(chunk["id"])
        self.objects.add(chunk["object"])
        choice = chunk["choices"][0]
        delta = choice["delta"]
        if "role" in delta:
            self.roles.append(delta["role"])
        if delta.get("content"):
            self.fragments.append(delta["content"])
        if choice.get("finish_reason"):
            self.finish_reasons.append(choice["finish_reason"])

    @property
    def content(self) -> str:
        return "".join(self.fragments)


def stream_async(**params: Any) -> Seen:
    seen = Seen()

    async def run() -> None:
        stream = await openai.ChatCompletion.acreate(stream=True, **params)
        async for chunk in stream:
            seen.add(chunk)

    try:
        asyncio.run(run())
    except Exception as e:  # the subject of the fault tests
        seen.error = e
    return seen


def stream_sync(**params: Any) -> Seen:
    seen = Seen()
    try:
        for chunk in openai.ChatCompletion.create(stream=True, **params):
            seen.add(chunk)
    except Exception as e:
        seen.error = e
    return seen


STREAMERS = {"async": stream_async, "sync": stream_sync}


def raised_by(call) -> BaseException:
    try:
        result = call()
    except Exception as e:
        return e
    if isinstance(result, Seen) and result.error is not None:
        return result.error
    raise AssertionError(f"no error, got {result!r}")


def chat_params(case: Case, **extra: Any) -> Dict[str, Any]:
    params = dict(model=MODEL, messages=case.messages, **extra)
    if case.max_tokens is not None:
        params["max_tokens"] = case.max_tokens
    return params


def check_reply(name: str, content: str, finish_reason: str) -> None:
    echo = "Echo: " + RIVERS[-1]["content"]
    if name == "echo":
        assert (content, finish_reason) == (echo, "stop")
    elif name == "cut":
        assert finish_reason == "length"
        assert echo.startswith(content) and 0 < len(content) < len(echo)
    else:
        assert finish_reason == "stop"
        summary, link_line = content.split("\n")
        assert summary and "![Image]" not in summary
        url = urlsplit(LINK.fullmatch(link_line).group("url"))
        assert f"{url.scheme}://{url.netloc}" + url.path.rsplit("/prompt/", 1)[0] == PICTURE_BASE
        assert unquote(url.path.rsplit("/prompt/", 1)[1]) == PICTURE_REQUEST
        query = parse_qs(url.query)
        assert query["width"] == query["height"] == ["768"]
        assert query["seed"][0].isdigit()


def http(url: str, body: Any = None, key: Optional[str] = KEY):
    """A bare HTTP call, no client library: (status, content type, body bytes)."""
    headers = {"Content-Type": "application/json"}
    if key is not None:
        headers["Authorization"] = "Bearer " + key
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(url, data=data, headers=headers)
    try:
        with urllib.request.urlopen(request, timeout=30) as r:
            return r.status, r.headers.get("Content-Type", ""), r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type", ""), e.read()


# ---------------------------------------------------------------- replies through real clients


@pytest.mark.parametrize("name", CASES)
def test_python_client_reads_streamed_and_whole_replies_alike(srv, name):
    case = CASES[name]
    streams = {mode: streamer(**chat_params(case)) for mode, streamer in STREAMERS.items()}
    whole = openai.ChatCompletion.create(**chat_params(case))

    for seen in streams.values():
        assert seen.error is None
        assert seen.roles == ["assistant"]
        assert seen.objects == {"chat.completion.chunk"}
        assert len(seen.ids) == 1 and next(iter(seen.ids)).startswith("chatcmpl-")
        assert len(seen.finish_reasons) == 1
    choice = whole["choices"][0]
    assert whole["object"] == "chat.completion"
    assert choice["message"]["role"] == "assistant"
    assert whole["usage"]["completion_tokens"] == len(streams["async"].fragments)
    assert whole["usage"]["total_tokens"] == (
        whole["usage"]["prompt_tokens"] + whole["usage"]["completion_tokens"]
    )
    results = {(s.content, s.finish_reasons[0]) for s in streams.values()}
    results.add((choice["message"]["content"], choice["finish_reason"]))
    assert len(results) == 1, results
    check_reply(name, *results.pop())


@pytest.mark.skipif(not HAVE_NODE_CLIENT, reason="node or the npm openai client is missing")
@pytest.mark.parametrize("name", CASES)
def test_node_client_sees_what_python_client_sees(srv, name):
    case = CASES[name]
    prompt = "a lighthouse at dusk"
    args = [NODE, str(PEER), "--base-url", srv.base_url, "--messages", json.dumps(case.messages)]
    args += ["--image-prompt", prompt, "--model", MODEL]
    if case.max_tokens is not None:
        args += ["--max-tokens", str(case.max_tokens)]
    env = {**os.environ, "OPENAI_API_KEY": KEY}
    proc = subprocess.run(args, env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    node = json.loads(proc.stdout)

    python = stream_async(**chat_params(case))
    image = openai.Image.create(prompt=prompt)
    models = [m["id"] for m in openai.Model.list()["data"]]
    assert python.error is None
    assert node["content"] == python.content
    assert node["fragments"] == len(python.fragments)
    assert [node["finish_reason"]] == python.finish_reasons
    assert node["roles"] == python.roles == ["assistant"]
    assert node["chunk_object"] == "chat.completion.chunk"
    assert node["image_url"] == image["data"][0]["url"]
    assert node["models"] == models and MODEL in models
    check_reply(name, node["content"], node["finish_reason"])


def test_extra_request_fields_reach_the_server_and_change_nothing(srv):
    seen = stream_async(
        **chat_params(CASES["echo"]), temperature=0.25, vendor_option={"depth": [1, 2]}
    )
    assert seen.error is None
    check_reply("echo", seen.content, seen.finish_reasons[0])
    body = srv.requests[-1].body
    assert body["temperature"] == 0.25 and body["vendor_option"] == {"depth": [1, 2]}


def test_usage_chunk_arrives_when_asked(srv):
    seen = []

    async def run():
        stream = await openai.ChatCompletion.acreate(
            **chat_params(CASES["echo"]), stream=True, stream_options={"include_usage": True}
        )
        async for chunk in stream:
            seen.append(chunk)

    asyncio.run(run())
    assert seen[-1]["choices"] == [] and seen[-2]["choices"][0]["finish_reason"] == "stop"
    fragments = [c["choices"][0]["delta"].get("content") for c in seen[1:-2]]
    assert seen[-1]["usage"]["completion_tokens"] == len(fragments)


# ---------------------------------------------------------------- images and models


def test_images_are_distinct_deterministic_and_served(srv):
    first = openai.Image.create(prompt="two moons", n=3)
    again = openai.Image.create(prompt="two moons", n=3)
    other = openai.Image.create(prompt="three moons")
    urls = [d["url"] for d in first["data"]]

    assert len(set(urls)) == 3
    assert urls == [d["url"] for d in again["data"]]
    assert other["data"][0]["url"] not in urls
    for url in urls:
        assert re.fullmatch(re.escape(srv.root_url) + r"/images/[0-9a-f]+\.png", url)
        status, content_type, body = http(url, key=None)
        assert (status, content_type, body[:8]) == (200, "image/png", PNG_SIGNATURE)


def test_images_as_base64(srv):
    image = openai.Image.create(prompt="two moons", response_format="b64_json")
    assert base64.b64decode(image["data"][0]["b64_json"]).startswith(PNG_SIGNATURE)


# ---------------------------------------------------------------- errors and faults


@pytest.mark.parametrize(
    "fault, error, says",
    [
        ("http_429", openai.error.RateLimitError, "Rate limit reached"),
        ("http_500", openai.error.APIError, "The server had an error"),
    ],
)
@pytest.mark.parametrize("call", ["stream_async", "stream_sync", "whole", "image"])
def test_http_errors_reach_every_kind_of_call(srv, call, fault, error, says):
    calls = {
        "image": lambda: openai.Image.create(prompt="a cat", fault=fault),
        "whole": lambda: openai.ChatCompletion.create(**chat_params(CASES["echo"]), fault=fault),
        "stream_async": lambda: stream_async(**chat_params(CASES["echo"]), fault=fault),
        "stream_sync": lambda: stream_sync(**chat_params(CASES["echo"]), fault=fault),
    }
    raised = raised_by(calls[call])
    assert type(raised) is error
    assert says in str(raised)
    assert raised.http_status == int(fault.split("_")[1])


CALLS = {
    "stream": lambda: stream_sync(**chat_params(CASES["echo"])),
    "whole": lambda: openai.ChatCompletion.create(**chat_params(CASES["echo"])),
    "image": lambda: openai.Image.create(prompt="a cat"),
    "models": lambda: openai.Model.list(),
}


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("key", ["sk-wrong-key-abcdef123456", "sk-short"])
def test_bad_key_is_refused_without_echoing_it(srv, call, key):
    openai.api_key = key
    raised = raised_by(CALLS[call])
    assert type(raised) is openai.error.AuthenticationError
    error = raised.json_body["error"]
    assert raised.http_status == 401
    assert (error["type"], error["param"], error["code"]) == (
        "invalid_request_error",
        None,
        "invalid_api_key",
    )
    assert key not in str(raised)
    # Long keys show their first 3 and last 4 characters; short ones nothing at all.
    assert (key[-4:] in error["message"]) is (len(key) >= 12)
    assert srv.requests[-1].authorized is False


@pytest.mark.parametrize("header", [None, "Bearer", "Basic " + KEY, "Bearer  "])
def test_missing_key_is_refused(srv, header):
    request = urllib.request.Request(srv.base_url + "/models")
    if header is not None:
        request.add_header("Authorization", header)
    with pytest.raises(urllib.error.HTTPError) as caught:
        urllib.request.urlopen(request, timeout=30)
    error = json.loads(caught.value.read())["error"]
    assert caught.value.code == 401 and "API key" in error["message"]
    assert KEY not in error["message"]


# Fault, what each client mode raises, and whether content arrives before the error.
STREAM_FAULTS = [
    ("stream_error", openai.error.APIError, openai.error.APIError, True),
    ("malformed", openai.error.APIError, openai.error.APIError, True),
    ("drop", aiohttp.ClientPayloadError, requests.exceptions.ChunkedEncodingError, True),
    ("drop:1", aiohttp.ClientPayloadError, requests.exceptions.ChunkedEncodingError, True),
    ("drop:0", aiohttp.ClientPayloadError, requests.exceptions.ChunkedEncodingError, False),
    # 0.28.1 asserts that a stream request got an event stream back.
    ("wrong_content_type", AssertionError, AssertionError, False),
    ("wrong_content_type:json", AssertionError, AssertionError, False),
]


@pytest.mark.parametrize("mode", STREAMERS)
@pytest.mark.parametrize("fault, async_error, sync_error, partial", STREAM_FAULTS)
def test_stream_faults_end_in_the_client_error(srv, mode, fault, async_error, sync_error, partial):
    full = "Echo: " + RIVERS[-1]["content"]
    seen = STREAMERS[mode](**chat_params(CASES["echo"]), fault=fault)
    assert type(seen.error) is (async_error if mode == "async" else sync_error)
    assert seen.finish_reasons == []
    assert full.startswith(seen.content) and len(seen.content) < len(full)
    assert bool(seen.fragments) is partial
    if fault.startswith("drop:"):
        assert len(seen.fragments) == int(fault.split(":")[1])


@pytest.mark.parametrize(
    "fault, error",
    [("drop", openai.error.APIConnectionError), ("malformed", openai.error.APIError)],
)
@pytest.mark.parametrize("mode", ["async", "sync"])
def test_whole_request_faults_end_in_the_client_error(srv, mode, fault, error):
    params = dict(chat_params(CASES["echo"]), fault=fault)

    async def whole_async():
        return await openai.ChatCompletion.acreate(**params)

    calls = {
        "async": lambda: asyncio.run(whole_async()),
        "sync": lambda: openai.ChatCompletion.create(**params),
    }
    assert type(raised_by(calls[mode])) is error


def test_in_band_error_and_malformed_line_are_told_apart(srv):
    in_band = stream_async(**chat_params(CASES["echo"]), fault="stream_error").error
    malformed = stream_async(**chat_params(CASES["echo"]), fault="malformed").error
    assert "(Error occurred while streaming.)" in str(in_band)
    assert str(malformed).startswith("HTTP code 200 from API")


@pytest.mark.parametrize(
    "fault, content_type", [(None, "text/event-stream"), ("wrong_content_type", "text/plain")]
)
def test_raw_stream_frames_every_event_and_ends_with_done(srv, fault, content_type):
    body = {**chat_params(CASES["echo"]), "stream": True, "fault": fault}
    status, got_type, raw = http(srv.base_url + "/chat/completions", body)
    events = raw.decode().split("\n\n")
    assert (status, got_type.split(";")[0]) == (200, content_type)
    assert events[-2:] == ["data: [DONE]", ""]
    assert all(e.startswith("data: {") for e in events[:-2])
    chunks = [json.loads(e[len("data: ") :])["choices"][0] for e in events[:-2]]
    assert chunks[0]["delta"] == {"role": "assistant", "content": ""}
    assert (chunks[-1]["delta"], chunks[-1]["finish_reason"]) == ({}, "stop")
    assert {c["finish_reason"] for c in chunks[:-1]} == {None}
    content = "".join(c["delta"].get("content", "") for c in chunks)
    assert content == "Echo: " + RIVERS[-1]["content"]


@pytest.mark.parametrize(
    "mode, error",
    [
        ("async", asyncio.TimeoutError),
        ("sync", requests.exceptions.ConnectionError),  # 0.28.1 lets the read timeout through
        ("whole", openai.error.Timeout),
    ],
)
def test_stall_ends_by_client_timeout(srv, mode, error):
    # The time-out covers the request too, and the role chunk arrives before the stall: on a
    # busy machine that can take a while, so the time-out is many times what it needs.
    params = dict(chat_params(CASES["echo"]), fault="stall", request_timeout=5)
    if mode == "whole":
        with pytest.raises(error):
            openai.ChatCompletion.create(**params)
        return
    seen = STREAMERS[mode](**params)
    assert isinstance(seen.error, error)
    assert (seen.roles, seen.fragments) == (["assistant"], [])


@pytest.mark.parametrize("split", [False, True])
def test_trickled_stream_reads_the_same(srv, split):
    seen = stream_async(
        **chat_params(CASES["image-link"]), fault="trickle", trickle_ms=1, trickle_split=split
    )
    assert seen.error is None
    check_reply("image-link", seen.content, seen.finish_reasons[0])


def test_lockstep_client_sees_each_fragment_before_the_next_is_sent(srv):
    arrivals = []  # events the server had sent when the client yielded each chunk

    async def run():
        stream = await openai.ChatCompletion.acreate(
            **chat_params(CASES["echo"]), stream=True, fault="lockstep"
        )
        assert not srv.wait_sent(1, timeout=0.2)  # nothing goes out without a permit
        srv.release()
        async for chunk in stream:
            arrivals.append(srv.sent)
            srv.release()

    asyncio.run(run())
    # Chunk k arrived while only k events were out: fragment k+1 was still held back.
    assert arrivals == list(range(1, len(arrivals) + 1))
    assert len(arrivals) >= 4
    assert srv.wait_sent(len(arrivals) + 1, timeout=10)  # and [DONE] followed


@pytest.mark.parametrize("n", [0, 1, 2])
def test_nolink_withholds_the_link_from_the_first_n_requests(srv, n):
    links = []
    for _ in range(n + 2):
        seen = stream_async(**chat_params(CASES["image-link"]), fault=f"nolink:{n}")
        assert seen.error is None and seen.finish_reasons == ["stop"]
        links.append("![Image](" in seen.content)
        assert seen.content.split("\n")[0].startswith("A picture of")
    assert links == [False] * n + [True, True]


@pytest.mark.parametrize("fault", ["bogus", "nolink", "drop:x", "trickle:3"])
def test_unknown_fault_is_a_bad_request(srv, fault):
    with pytest.raises(openai.error.InvalidRequestError) as caught:
        openai.ChatCompletion.create(**chat_params(CASES["echo"]), fault=fault)
    assert caught.value.http_status == 400 and caught.value.param == "fault"


# ---------------------------------------------------------------- secrets and the entry point


def test_key_stays_out_of_records_reprs_logs_and_output(srv, caplog, capfd):
    caplog.set_level(logging.DEBUG)
    assert http(srv.base_url + "/models")[0] == 200
    assert http(srv.base_url + "/models", key=KEY + "x")[0] == 401
    assert stream_async(**chat_params(CASES["echo"])).error is None

    assert all(r.headers["Authorization"] == REDACTED for r in srv.requests)
    assert [r.authorized for r in srv.requests] == [True, False, True]
    captured = capfd.readouterr()
    for text in (repr(srv), repr(srv.requests), caplog.text, captured.out, captured.err):
        assert KEY not in text


SERVER_DIR = ROOT / "tools" / "openai_server"


def start_entry_point(*args: str, sigint: Any = signal.SIG_DFL) -> "subprocess.Popen[str]":
    """`python tools/openai_server`, as the README starts it, with SIGINT at its default (or as
    `sigint` says) whatever this process inherited: a CI job may run with it ignored."""
    return subprocess.Popen(
        [sys.executable, str(SERVER_DIR), *args],
        env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"},
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        preexec_fn=lambda: signal.signal(signal.SIGINT, sigint),
    )


def stopped(proc: "subprocess.Popen[str]", signum: int) -> Tuple[str, str]:
    proc.send_signal(signum)
    try:
        # Generous: a loaded machine may take long to shut the server down, never this long.
        return proc.communicate(timeout=120)
    finally:
        proc.kill()
        proc.wait()


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_entry_point_prints_the_base_url_and_stops_on_interrupt(signum):
    proc = start_entry_point("--api-key", KEY)
    base_url = proc.stdout.readline().strip()  # blocks until the line, however slow the start
    try:
        assert re.fullmatch(r"http://127\.0\.0\.1:\d+/v1", base_url)
        assert http(base_url + "/models")[0] == 200
        assert http(base_url + "/models", key="sk-other")[0] == 401
    finally:
        out, err = stopped(proc, signum)
    assert (proc.returncode, out, err) == (0, "", "")


def test_entry_point_started_with_sigint_ignored_keeps_serving_until_terminated():
    # As `python tools/openai_server &` in a script starts it: Ctrl-C is for the foreground.
    proc = start_entry_point(sigint=signal.SIG_IGN)
    base_url = proc.stdout.readline().strip()
    try:
        proc.send_signal(signal.SIGINT)
        assert http(base_url + "/models")[0] == 200
        with pytest.raises(subprocess.TimeoutExpired):  # had it taken the interrupt, it would end
            proc.wait(timeout=1)
    finally:
        out, err = stopped(proc, signal.SIGTERM)
    assert (proc.returncode, out, err) == (0, "", "")


def test_entry_point_stops_quietly_on_an_interrupt_right_after_its_url():
    # The interrupt lands while the server has only just printed: at any moment, it ends the
    # same way. Several rounds, as a fault here shows only sometimes.
    for _ in range(8):
        proc = start_entry_point()
        assert proc.stdout.readline().startswith("http://127.0.0.1:")
        out, err = stopped(proc, signal.SIGINT)
        assert (proc.returncode, out, err) == (0, "", "")


# ---------------------------------------------------------------- load


def test_a_thousand_concurrent_streams_each_get_their_own_reply(srv):
    count = 1000

    async def one(i: int) -> str:
        stream = await openai.ChatCompletion.acreate(
            model=MODEL, messages=[{"role": "user", "content": f"stream {i}"}], stream=True
        )
        parts = [c["choices"][0]["delta"].get("content") or "" async for c in stream]
        return "".join(parts)

    async def run() -> List[str]:
        connector = aiohttp.TCPConnector(limit=0)
        async with aiohttp.ClientSession(connector=connector) as session:
            openai.aiosession.set(session)  # context-local: ends with this run
            return await asyncio.gather(*(one(i) for i in range(count)))

    assert asyncio.run(run()) == [f"Echo: stream {i}" for i in range(count)]
