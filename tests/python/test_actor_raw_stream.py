"""The current client's chat stream read raw (events decoded by the module) against its typed
stream, on one table of byte streams fed through the HTTP library's mock transport: the same
reply, status, echo and exception, however the body is cut into network reads."""

import asyncio
import contextlib
import io
import json

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from client_line import CURRENT, VERSION, http_library

if not CURRENT:
    pytest.skip(f"needs the current openai client (1.0 on); this environment has {VERSION}",
                allow_module_level=True)

import openai  # noqa: E402
import openai._streaming  # noqa: E402

from case_helpers import scripted_client  # noqa: E402
from e2e_support import tiktoken_offline  # noqa: E402,F401  (fixture)
from zem_actor_openai import GptMindset  # noqa: E402

http = http_library()
AsyncOpenAI = openai.AsyncOpenAI  # the tests put their subclasses in its place

KEY = "sk-raw-0123456789abcdef"
UNREACHED = "http://127.0.0.1:9/v1"  # the mock transport answers; nothing listens there
MODEL = "gpt-3.5-turbo"
HEAD = {"id": "chatcmpl-1", "object": "chat.completion.chunk", "created": 1, "model": MODEL}


def chunk(delta, finish=None, **extra):
    choice = {"index": 0, "delta": delta, "logprobs": None, "finish_reason": finish}
    return {**HEAD, "choices": [choice], **extra}


def event(obj, end="\n", ascii=False):
    data = json.dumps(obj, ensure_ascii=ascii, separators=(",", ":"))
    return f"data: {data}{end}{end}".encode("utf-8")


def done(end="\n"):
    return f"data: [DONE]{end}{end}".encode()


def reply(fragments, end="\n", finish="stop", ascii=False, last=True):
    out = event(chunk({"role": "assistant", "content": ""}), end)
    out += b"".join(event(chunk({"content": f}), end, ascii) for f in fragments)
    if last:
        out += event(chunk({}, finish), end) + done(end)
    return out


class Reset:
    """In a body's reads: the connection fails here."""


FRAGMENTS = ["H\u00e9", "llo \u20ac", " \U0001F600", "!"]
TOOL_CALL = {"index": 0, "id": "call_1", "type": "function",
             "function": {"name": "f", "arguments": ""}}
STREAMS = {
    "LF": reply(FRAGMENTS),
    "CRLF": reply(FRAGMENTS, "\r\n"),
    "CR": reply(FRAGMENTS, "\r"),
    "multi-line data, comments and other fields": (
        b": keep-alive\n\n"
        + b'event: message\nid: \ndata: {"choices":[{"delta":\ndata: {"content":"a"}}]}\n\n'
        + b':\nunknown: x\ndata:{"choices":[{"delta":{"content":"b"}}]}\n\n'
        + b'data:  {"choices":[{"delta":{},"finish_reason":"length"}]}\r\n\r\n' + done()),
    "escapes, surrogate pairs and a lone surrogate": reply(
        ["H\u00e9", '\n\t"\\/', "\U0001F600", "\ud83d", "\x00"], ascii=True),
    "empty choices and a usage chunk": (
        event({**HEAD, "choices": [], "prompt_filter_results": [{"prompt_index": 0}]})
        + reply(["a"], last=False) + event(chunk({}, "stop"))
        + event({**HEAD, "choices": [], "usage": {"prompt_tokens": 1, "total_tokens": 2}})
        + done()),
    "null content (tool calls)": (
        event(chunk({"role": "assistant", "content": None, "tool_calls": [TOOL_CALL]}))
        + event(chunk({"tool_calls": [{"index": 0, "function": {"arguments": "{}"}}]}))
        + event(chunk({}, "tool_calls")) + done()),
    "no finish_reason key": reply(["a"], last=False) + event({"choices": [{"delta": {}}]}) + done(),
    "an error event": reply(["a", "b"], last=False) + event(
        {"error": {"message": "The server had an error", "type": "server_error"}}),
    "an error without a message": reply(["a"], last=False) + event({"error": "overloaded"}),
    "an error beside choices": reply(["a"], last=False) + event(
        {"error": {"message": "both"}, "choices": [{"delta": {"content": "x"}}]}),
    "an error that is false": event({"error": None, "choices": []}) + reply(["a"]),
    "an error event by name": reply(["a"], last=False) + (
        b'event: error\ndata: {"error":{"message":"named"}}\n\n'),
    "a thread event": reply(["a"], last=False) + b'event: thread.run\ndata: {"choices":[]}\n\n',
    "truncated JSON": reply(["a"], last=False) + b'data: {"id":"x","choices":[{"ind\n\n',
    "an empty data line": reply(["a"], last=False) + b"data:\n\n",
    "closed mid-event": reply(["a"], last=False) + b'data: {"choices":[{"delta":{"con',
    "reset mid-event": [reply(["a"], last=False) + b'data: {"choices":[{"de', Reset],
    "invalid UTF-8 in a fragment": reply(["a"], last=False) + b'data: {"x":"\xff"}\n\n',
    "invalid UTF-8 in a comment": b": \xc3\n\n" + reply(["a"]),
    "anything after [DONE] is never read": reply(["a"]) + b"data: \xff\n\n",
    "no [DONE]": reply(["a", "b"], last=False) + event(chunk({}, "stop")),
    "an id makes every empty line an event": b"id: 1\n" + reply(["a"], last=False) + b"\n",
    "an id and CR line ends": b"id: 7\r" + reply(["a", "b"], "\r"),
    # Where the 2.x decoder's framing differs: a cut between CR CR and LF gives it an extra
    # empty line (an event, once an id is held); "\n\r\n" ends no piece, so it has seen
    # nothing of the first event when the connection fails.
    "an id and CR CR LF": b"id: 7\n" + reply(["a", "b"], last=False).replace(b"\n\n", b"\r\r\n"),
    "LF CR LF, then a reset": [event(chunk({"content": "a"})).replace(b"\n\n", b"\n\r\n")
                               + b'data: {"choices":[', Reset],
    "retry fields": (b"retry: soon\n\n" + reply(["a"], last=False)
                     + "retry: \u0663\n\n".encode()),
    "a bare retry": reply(["a"], last=False) + b"retry: 10\n\n",
    # int() refuses the separators \x1c-\x1f, which str.isspace() accepts: the field is
    # ignored and its empty line dispatches nothing.
    "a retry ending in a separator byte": reply(["a"], last=False) + b"retry: 5\x1f\n\n" + reply(["b"]),
    "JSON that is a list": reply(["a"], last=False) + b"data: [1]\n\n",
    "JSON that is null": reply(["a"], last=False) + b"data: null\n\n",
    "choices null": reply(["a"], last=False) + event({"choices": None}),
    "content a number": reply(["a"], last=False) + event(chunk({"content": 5})),
    "finish reason a number": event(chunk({}, 7)) + reply(["a"]),
    "a key starting with an underscore": event({"_fields_set": [], "choices": []}) + reply(["a"]),
    "repeated keys": (b'data: {"choices":[],"choices":[{"delta":{"content":"x","content":"y"}}]}\n\n'
                      + reply(["a"])),
    "NaN and big numbers": event({"n": float("nan"), "b": 10 ** 120, "choices": []}) + reply(["a"]),
}


def cut(body, offsets):
    """The body (bytes, or a list whose last item may be Reset) as reads cut at the offsets."""
    tail = []
    if isinstance(body, list):
        body, tail = body[0], body[1:]
    reads, start = [], 0
    for end in sorted(set(offsets)):
        if 0 < end < len(body):
            reads.append(body[start:end])
            start = end
    return reads + [body[start:]] + tail


class TypedDecoder(openai._streaming.SSEDecoder):
    """The package's decoder under another type: the module then keeps the typed stream."""


def client_class(bodies, responses, typed):
    """The loop's client, over a mock transport that serves `bodies` in order."""

    async def handler(request):
        reads = bodies.pop(0)

        async def body():
            for read in reads:
                if read is Reset:
                    raise http.ReadError("connection reset", request=request)
                yield read

        return http.Response(200, headers={"content-type": "text/event-stream"}, content=body())

    async def keep(response):
        responses.append(response)

    return scripted_client(AsyncOpenAI, http, api_key=KEY, base_url=UNREACHED,
                           transport=http.MockTransport(handler), on_response=keep,
                           decoder=TypedDecoder if typed else None)


def describe(error):
    """What the caller can see of an exception."""
    cause = error.__cause__
    return (type(error), str(error), getattr(error, "body", None),
            type(cause) if cause is not None else None)


def answers(monkeypatch, many_reads, typed):
    """GptMindset.answer over each list of reads on one loop: [(result or error, echo)]. Every
    response is closed when its answer ends."""
    bodies, responses = list(many_reads), []
    monkeypatch.setattr(openai, "AsyncOpenAI", client_class(bodies, responses, typed))
    typed_streams = []
    real_init = openai._streaming.AsyncStream.__init__

    def counted(self, *args, **kwargs):
        typed_streams.append(self)
        real_init(self, *args, **kwargs)

    monkeypatch.setattr(openai._streaming.AsyncStream, "__init__", counted)
    mindset = GptMindset(model=MODEL)

    async def main():
        out = []
        for _ in range(len(bodies)):
            echo = io.StringIO()
            with contextlib.redirect_stdout(echo):
                try:
                    outcome = await mindset.answer("Be brief.", "Say hello")
                except Exception as e:
                    outcome = describe(e)
            out.append((outcome, echo.getvalue()))
        return out

    out = asyncio.run(main())
    monkeypatch.setattr(openai._streaming.AsyncStream, "__init__", real_init)
    assert len(responses) == len(out) and all(r.is_closed for r in responses)
    # The raw route never makes the client's typed stream; the typed one always does.
    assert len(typed_streams) == (len(out) if typed else 0)
    return out


@pytest.fixture(autouse=True)
def key(monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", KEY)


def both(monkeypatch, many_reads):
    raw = answers(monkeypatch, many_reads, typed=False)
    typed = answers(monkeypatch, many_reads, typed=True)
    return raw, typed


@pytest.mark.parametrize("name", list(STREAMS))
def test_whole_and_byte_by_byte_as_the_typed_stream(monkeypatch, name):
    body = STREAMS[name]
    size = len(body[0] if isinstance(body, list) else body)
    raw, typed = both(monkeypatch, [cut(body, []), cut(body, range(size))])
    assert raw == typed


# Every single cut, inside multi-byte characters and between CR and LF included.
@pytest.mark.parametrize("name", ["CRLF", "an id and CR CR LF", "multi-line data, comments and other fields"])
def test_every_cut_as_the_typed_stream(monkeypatch, name):
    body = STREAMS[name]
    raw, typed = both(monkeypatch, [cut(body, [k]) for k in range(len(body) + 1)])
    assert raw == typed


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(name=st.sampled_from(list(STREAMS)), data=st.data())
def test_random_cuts_as_the_typed_stream(monkeypatch, name, data):
    body = STREAMS[name]
    size = len(body[0] if isinstance(body, list) else body)
    offsets = data.draw(st.lists(st.integers(0, size), max_size=12))
    raw, typed = both(monkeypatch, [cut(body, offsets)])
    assert raw == typed


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(fragments=st.lists(st.text(max_size=6), max_size=5), ascii=st.booleans(),
       end=st.sampled_from(["\n", "\r\n", "\r"]), data=st.data())
def test_any_text_as_the_typed_stream(monkeypatch, fragments, ascii, end, data):
    if not ascii:  # a lone surrogate has no UTF-8 form; escaped, it travels
        fragments = [f.encode("utf-8", "replace").decode("utf-8") for f in fragments]
    body = reply(fragments, end, ascii=ascii)
    offsets = data.draw(st.lists(st.integers(0, len(body)), max_size=8))
    raw, typed = both(monkeypatch, [cut(body, offsets)])
    assert raw == typed


# Whether a retry field's text is an int (as int() reads it) decides whether its empty line
# dispatches an event, whose empty data the client then fails to decode. Its characters: every
# one Python calls whitespace but the line ends, the separators \x1c-\x1f among them, signs,
# underscores, other scripts' digits, and a few that are none of these.
PYTHON_WHITESPACE = [c for c in map(chr, range(0x110000)) if c.isspace() and c not in "\r\n"]
RETRY_TEXT = st.text(st.sampled_from(list("0123456789+-_x.\x00\x7f\u0663\uff11\U0001D7D9")
                                     + PYTHON_WHITESPACE), max_size=6)


@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(value=RETRY_TEXT, end=st.sampled_from(["\n", "\r\n", "\r"]))
def test_any_retry_as_the_typed_stream(monkeypatch, value, end):
    body = reply(["a"], end, last=False) + f"retry:{value}{end}{end}".encode() + reply(["b"], end)
    raw, typed = both(monkeypatch, [cut(body, [])])
    assert raw == typed


def test_the_outcomes_are_the_clients(monkeypatch):
    """A few rows spelled out, so the comparison above compares the right things."""
    rows = dict(zip(STREAMS, answers(monkeypatch, [cut(b, []) for b in STREAMS.values()], False)))
    (text, status), echo = rows["LF"]
    assert text == echo == "H\u00e9llo \u20ac \U0001F600!" and status["finished_reason"] == "stop"
    assert rows["null content (tool calls)"][0][1]["finished_reason"] == "tool_calls"
    assert rows["no finish_reason key"][0][1]["finished_reason"] is None
    error, echo = rows["an error event"]
    assert error[:3] == (openai.APIError, "The server had an error",
                         {"message": "The server had an error", "type": "server_error"})
    assert echo == "ab"
    assert rows["an error without a message"][0][:2] == (
        openai.APIError, "An error occurred during streaming")
    assert rows["truncated JSON"][0][0] is json.JSONDecodeError
    assert rows["invalid UTF-8 in a comment"][0][0] is UnicodeDecodeError
    assert rows["anything after [DONE] is never read"][0][0][0] == "a"
    assert rows["a retry ending in a separator byte"][0][0] == "ab"
    assert rows["closed mid-event"][0][0][0] == "a"
    reset = rows["reset mid-event"][0]
    if http.__name__ == "httpx2":
        assert reset[0] is openai.APIConnectionError and reset[3] is http.ReadError
    else:
        assert reset[0] is http.ReadError


def test_the_response_is_released_when_the_answer_is_cancelled(monkeypatch):
    stalled = None  # made on the loop (3.9's events bind the current one)
    responses = []

    async def handler(request):
        async def body():
            yield reply(["a"], last=False)
            stalled.set()
            await asyncio.sleep(3600)
            yield done()

        return http.Response(200, headers={"content-type": "text/event-stream"}, content=body())

    async def keep(response):
        responses.append(response)

    Client = scripted_client(AsyncOpenAI, http, api_key=KEY, base_url=UNREACHED,
                             transport=http.MockTransport(handler), on_response=keep)
    monkeypatch.setattr(openai, "AsyncOpenAI", Client)

    async def main():
        nonlocal stalled
        stalled = asyncio.Event()
        echo = io.StringIO()
        with contextlib.redirect_stdout(echo):
            task = asyncio.ensure_future(GptMindset(model=MODEL).answer("Be brief.", "hi"))
            await stalled.wait()
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        return echo.getvalue()

    assert asyncio.run(main()) == "a"
    assert len(responses) == 1 and responses[0].is_closed


# Over loopback, against the bundled server: the real framing of HTTP/1.1 bodies, the
# connection dropped mid-stream, the drain after [DONE], the typed errors for statuses.
SERVER_CASES = [
    {}, {"fault": "malformed"}, {"fault": "stream_error"}, {"fault": "drop"},
    {"fault": "filter_results"}, {"fault": "tool_calls"}, {"fault": "one_chunk"},
    {"fault": "trickle", "trickle_ms": 0, "trickle_split": True},
    {"fault": "wrong_content_type"}, {"fault": "http_500"},
    {"stream_options": {"include_usage": True}, "max_tokens": 3},
]


def test_the_bundled_server_as_the_typed_stream(monkeypatch):
    from openai_server import LocalServer

    def run(base_url, typed):
        responses = []

        async def keep(response):
            responses.append(response)

        Client = scripted_client(AsyncOpenAI, http, api_key=KEY, base_url=base_url,
                                 on_response=keep, decoder=TypedDecoder if typed else None)
        monkeypatch.setattr(openai, "AsyncOpenAI", Client)

        async def main():
            out = []
            for body in SERVER_CASES:
                mindset = GptMindset(model=MODEL, extra_body=body)
                echo = io.StringIO()
                with contextlib.redirect_stdout(echo):
                    try:
                        outcome = await mindset.answer("Be brief.", "Say hello to the sea")
                    except Exception as e:
                        outcome = describe(e)
                out.append((outcome, echo.getvalue()))
            return out

        out = asyncio.run(main())
        assert len(responses) == len(SERVER_CASES) and all(r.is_closed for r in responses)
        return out

    with LocalServer(api_key=KEY) as srv:
        raw, typed = run(srv.base_url, False), run(srv.base_url, True)
    assert raw == typed
    assert raw[0][0][0] == "Echo: Say hello to the sea"
    assert [row[0][0] for row in raw[1:4]] == [json.JSONDecodeError, openai.APIError,
                                               openai.APIConnectionError if http.__name__ == "httpx2"
                                               else http.RemoteProtocolError]


JSON = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text(max_size=4),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=4), inner, max_size=3),
    max_leaves=6)
# The chunk models' own field names, so values of every shape land in them too.
FIELDS = st.sampled_from(["id", "object", "created", "model", "usage", "service_tier",
                          "system_fingerprint", "index", "logprobs", "finish_reason", "delta",
                          "content", "role", "refusal", "tool_calls", "function_call", "error",
                          "choices", "_x"])


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(top=st.dictionaries(FIELDS, JSON, max_size=3), choice=st.dictionaries(FIELDS, JSON, max_size=3),
       delta=st.dictionaries(FIELDS, JSON, max_size=3), shape=st.integers(0, 3))
def test_any_chunk_shape_as_the_typed_stream(monkeypatch, top, choice, delta, shape):
    """Whatever a chunk holds, the raw reader decides it as the typed chunk reads, or leaves it
    to the host."""
    obj = {**top}
    if shape > 0:
        obj["choices"] = [] if shape == 1 else [{**choice, "delta": delta}]
    if shape == 3:
        obj["choices"].append(dict(choice))
    body = reply(["a"], last=False) + event(obj) + reply(["b"])
    raw, typed = both(monkeypatch, [cut(body, [])])
    assert raw == typed
