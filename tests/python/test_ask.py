"""The ask program, run as a user runs it: a separate process with its own environment, its
standard output on a terminal (a pseudo-terminal) unless a pipe is the point."""

import inspect
import json
import os
import pty
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import aiohttp
import pytest
import tiktoken

from ask import format_cost
from client_line import CURRENT, needs_current, needs_legacy
from openai_server import LocalServer
from zem_actor_openai import GptMindset

ROOT = Path(__file__).resolve().parents[2]
TREE = os.environ.get("ZEM_TREE", str(ROOT / "build" / "tree"))
ASK = [sys.executable, str(ROOT / "tools" / "ask.py")]
KEY = "sk-ask-test-key-0123456789abcdef"
NOTICE = "ask: no OPENAI_API_KEY set; replies come from the bundled local server"
LONG_PROMPT = " ".join(f"word{i}" for i in range(300))  # 300 fragments, 40 ms apart
# The longest line the client reads: twice aiohttp's read buffer, which 3.14 made larger.
LINE_LIMIT = 2 * inspect.signature(aiohttp.ClientSession).parameters["read_bufsize"].default


def ask_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("OPENAI_")}
    path = [p for p in (TREE, str(ROOT / "standins")) if p]
    env["PYTHONPATH"] = os.pathsep.join(path)
    env.update(extra)
    return env


def service(url):
    """The service's address as either client line reads it."""
    return {"OPENAI_API_BASE": url, "OPENAI_BASE_URL": url}


def run_ask(*args, stdin=None, **env):
    return subprocess.run(
        [*ASK, *args], input=stdin, capture_output=True, text=True, env=ask_env(**env), timeout=60
    )


class Terminal:
    """ask with one of its standard streams (`on`) on a pseudo-terminal, the other on a pipe."""

    def __init__(self, *args, stdin=None, on="stdout", **env):
        self.master, slave = pty.openpty()
        streams = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, on: slave}
        self.proc = subprocess.Popen(
            [*ASK, *args], stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
            env=ask_env(**env), **streams,
        )
        self.piped = self.proc.stderr if on == "stdout" else self.proc.stdout
        os.close(slave)
        if stdin:
            self.proc.stdin.write(stdin.encode())
            self.proc.stdin.close()
        self.seen = b""

    def read_until(self, marker):
        while marker not in self.seen:
            chunk = self._read()
            assert chunk, f"the terminal closed before {marker!r}: {self.seen!r}"

    def _read(self):
        try:
            chunk = os.read(self.master, 4096)
        except OSError:  # Linux: the other side closed
            chunk = b""
        self.seen += chunk
        return chunk

    def finish(self):
        """Exit status, what the terminal showed, what the pipe got."""
        # Both at once: a terminal nobody reads fills up and holds ask back.
        piped = []
        reader = threading.Thread(target=lambda: piped.append(self.piped.read().decode()))
        reader.start()
        while self._read():
            pass
        reader.join(timeout=60)
        self.proc.wait(timeout=60)
        os.close(self.master)
        return self.proc.returncode, self.seen.decode().replace("\r\n", "\n"), piped[0]


def in_terminal(*args, **env):
    return Terminal(*args, **env).finish()


# --- answers ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, stdin, reply",
    [
        (["--actor", "gpt", "Hello", "there"], None, "Echo: Hello there"),
        (["--actor", "gpt"], "From stdin\n", "Echo: From stdin"),
        (["--actor", "pollination", "# Context\nA fox\n# Instruction\nbrief"], None,
         "\n![Image]("),
        (["--actor", "dalle", "A red boat"], None, "![Image](http://127.0.0.1:"),
    ],
)
def test_without_settings_the_bundled_server_answers(args, stdin, reply):
    done = run_ask(*args, stdin=stdin)
    assert done.returncode == 0, done.stderr
    assert done.stderr.startswith(NOTICE) and done.stderr.count("\n") == 1
    assert reply in done.stdout
    assert done.stdout.count(reply) == 1  # the image link too: echoed, not shown again
    assert "\n[finished: stop, cost: $0.0" in done.stdout


def test_a_configured_service_is_used_and_priced():
    with LocalServer(api_key=KEY) as srv:
        done = run_ask("--model", "gpt-4", "Price", "me", OPENAI_API_KEY=KEY,
                       **service(srv.base_url))
        assert srv.requests[-1].body["model"] == "gpt-4"
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert done.stdout.startswith("Echo: Price me\n[finished: stop, cost: $0.000")


def test_the_reply_streams_to_a_terminal_before_the_answer_ends():
    # A terminal would buffer to the end of the line; each fragment must show at once.
    term = Terminal("one two three four five six seven")
    term.read_until(b"Echo: ")
    assert b"[finished" not in term.seen  # the reply is still arriving
    code, shown, _ = term.finish()
    assert code == 0
    assert "Echo: one two three four five six seven\n[finished: stop" in shown


@pytest.mark.parametrize(
    "cost, shown",
    [
        (3.7500000000000003e-05, "$0.0000375"),
        (0.0007799999999999999, "$0.00078"),
        (0.00025, "$0.00025"),
        (0.02, "$0.02"),
        (1.23456, "$1.23"),
        (12.5, "$12.5"),
        (0, "$0"),
    ],
)
def test_the_cost_is_shown_in_dollars_with_three_significant_digits(cost, shown):
    assert format_cost(cost) == shown


def expected_cost(profile, prompt, reply):
    mindset = GptMindset("gpt-3.5-turbo")
    _, message = mindset._build_request(system=profile, message=prompt, context=None)
    encoding = tiktoken.encoding_for_model("gpt-3.5-turbo")
    row = mindset.model_table["gpt-3.5-turbo"]
    return row["in"] * len(encoding.encode(message)) / 1000 + row["out"] * len(
        encoding.encode(reply)) / 1000


@pytest.mark.parametrize(
    "args, reply, echoed",
    [
        (["Hello", "json"], "Echo: Hello json", "Echo: Hello json\n"),
        (["--actor", "dalle", "A boat"], "![Image](http://127.0.0.1:", ""),
    ],
)
def test_json_is_the_only_output_and_the_echo_goes_to_the_terminal_on_stderr(args, reply, echoed):
    # Standard error is the terminal here, standard output a pipe a script reads.
    code, shown, out = Terminal("--json", *args, on="stderr").finish()
    assert code == 0, shown
    record = json.loads(out)
    assert out.count("\n") == 1 and list(record) == ["reply", "finished_reason", "cost"]
    assert record["reply"].startswith(reply) and record["finished_reason"] == "stop"
    if args[0] == "--actor":
        assert record["cost"] == 0.02
    else:
        profile = "You are a helpful assistant."
        assert record["cost"] == expected_cost(profile, " ".join(args), reply)
    assert shown.startswith(NOTICE) and shown.endswith(echoed)


# --- failures: one line on standard error, never a traceback, never the key ---------------------

NOTHING_SENT = 0
# tiktoken finds no encodings in an empty cache and tries to fetch them: through a closed port.
NO_NETWORK = {"HTTPS_PROXY": "http://127.0.0.1:9", "https_proxy": "http://127.0.0.1:9",
              "NO_PROXY": "", "no_proxy": ""}


def per_line(legacy, current):
    return current if CURRENT else legacy


REFUSED = "ask: cannot reach the service at http://127.0.0.1:9/v1: Connection refused\n"
DROPPED = "ask: the connection to the service at {base} failed: " + per_line(
    "ClientPayloadError", "RemoteProtocolError")


@pytest.mark.parametrize(
    "fault, args, env, line, sent",
    [
        (None, ["hi"], {"TIKTOKEN_CACHE_DIR": "{empty}", **NO_NETWORK},
         "ask: no tokenizer for model 'gpt-3.5-turbo': ", NOTHING_SENT),
        (None, ["hi"], {"OPENAI_API_KEY": KEY + "\nX-Evil: 1"},
         "ask: OPENAI_API_KEY cannot be sent: it holds a line break", NOTHING_SENT),
        (None, ["hi"], {"OPENAI_API_KEY": "sk-wrong-" + "x" * 24}, "ask: AuthenticationError: ", 1),
        (None, ["hi"], service("http://127.0.0.1:9/v1"), REFUSED, NOTHING_SENT),
        (None, ["--actor", "dalle", "A boat"], service("http://127.0.0.1:9/v1"), REFUSED,
         NOTHING_SENT),
        (None, ["--actor", "dalle", "A boat"], service("http://u:{key}@127.0.0.1:9/v1"), REFUSED,
         NOTHING_SENT),
        ("malformed", ["a b c d"], {}, "ask: the service sent a malformed stream", 1),
        pytest.param(
            "wrong_content_type", ["hi"], {}, "ask: the service did not answer the streamed "
            "request with an event stream (Content-Type: text/event-stream)\n", 1,
            marks=needs_legacy,
        ),
        pytest.param(
            "one_chunk", [], {}, "ask: the service sent a line longer than the client reads "
            "(more than {limit} bytes)", 1, marks=needs_legacy,
        ),
        ("drop", ["a b c d"], {}, DROPPED, 1),
        ("stream_error", ["a b c d"], {}, "ask: APIError: The server had an error", 1),
        # The current client tries twice more before it gives up.
        ("http_429", ["hi"], {}, "ask: RateLimitError: Rate limit reached", per_line(1, 3)),
        # The service's message once, without the body it came in.
        ("http_500", ["--actor", "dalle", "A boat"], {},
         per_line("ask: APIError: ", "ask: InternalServerError: ") + "The server had an error "
         "while processing your request. Sorry about that!\n", per_line(1, 3)),
    ],
    ids=["tokenizer", "unsendable-key", "wrong-key",
         "refused", "refused-image", "refused-credentials-in-url", "malformed", "not-a-stream",
         "line-too-long", "dropped", "stream-error", "rate-limit", "image-server-error"],
)
def test_failures_are_one_line(fault, args, env, line, sent, tmp_path):
    stdin = "x" * (LINE_LIMIT + 8_000) if fault == "one_chunk" else None
    with LocalServer(api_key=KEY, fault=fault) as srv:
        env = {k: v.format(empty=tmp_path, key=KEY) for k, v in env.items()}
        env = {"OPENAI_API_KEY": KEY, **service(srv.base_url), **env}
        line = line.format(base=srv.base_url, limit=LINE_LIMIT)
        code, shown, err = Terminal(*args, stdin=stdin, **env).finish()
        assert len(srv.requests) == sent
    assert code == 1
    assert err.startswith(line) and err.count("\n") == 1, err
    for secret in (*env["OPENAI_API_KEY"].split("\n"), KEY):
        assert secret not in shown + err


PRICED = ", ".join(GptMindset.model_table)


@pytest.mark.parametrize(
    "args, env, line",
    [
        *((["--timeout", value, "hi"], {},
           f"ask: error: argument --timeout: not a {kind} seconds: {value!r}")
          for value, kind in [("0", "positive number of"), ("-1", "positive number of"),
                              ("nan", "positive number of"), ("soon", "number of")]),
        (["--actor", "dalle", "--model", "dall-e-3", "A boat"], {},
         "ask: error: --model does not apply to --actor dalle"),
        (["--actor", "gpt", "  "], {}, "ask: error: the prompt is empty"),
        # Refused before the bundled server starts or anything could be paid for.
        (["--model", "gpt-nope", "hi"], {},
         f"ask: error: unknown model 'gpt-nope': no price for it (priced: {PRICED})"),
        (["--actor", "pollination", "--model", "gpt-nope", "hi"], {},
         "ask: error: unknown model 'gpt-nope'"),
        # Two addresses that differ: the one line alone, before anything else is read.
        (["--model", "gpt-nope", "hi"],
         {"OPENAI_API_KEY": KEY, "OPENAI_API_BASE": "http://127.0.0.1:9/v1",
          "OPENAI_BASE_URL": "http://user:pw@127.0.0.1:10/v1"},
         "ask: OPENAI_API_BASE (http://127.0.0.1:9/v1) and OPENAI_BASE_URL "
         "(http://127.0.0.1:10/v1) name different services; set one, or both alike\n"),
    ],
    ids=["timeout-0", "timeout-negative", "timeout-nan", "timeout-not-a-number",
         "model-with-dalle", "empty-prompt", "unknown-model", "unknown-model-image-link",
         "two-addresses"],
)
def test_usage_errors_exit_2_with_one_line_on_stderr(args, env, line):
    done = run_ask(*args, **env)
    assert (done.returncode, done.stdout) == (2, "")
    assert NOTICE not in done.stderr  # no server was started
    if env:
        assert done.stderr == line and "pw" not in done.stderr
    else:
        assert done.stderr.startswith("usage: ask ")
        assert done.stderr.splitlines()[-1].startswith(line)


def test_help_lists_the_priced_models():
    done = run_ask("--help")
    assert done.returncode == 0
    assert f"one the actor prices: {PRICED}" in " ".join(done.stdout.split())


# --- the service the user named, and nothing else ----------------------------------------------


@pytest.fixture
def trap():
    """A listener every proxy variable points at: a request for any host but the loopback one
    the test names would land here."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        listener.setblocking(False)
        url = f"http://127.0.0.1:{listener.getsockname()[1]}"
        env = {name: url for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy",
                                      "https_proxy", "all_proxy")}
        env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1"
        yield listener, env


@pytest.mark.parametrize(
    "variable, actor",
    [("OPENAI_BASE_URL", "gpt"), ("OPENAI_BASE_URL", "dalle"), ("OPENAI_API_BASE", "gpt")],
)
def test_a_key_with_a_local_base_address_goes_there_and_nowhere_else(variable, actor, trap):
    # Either variable names the service with either client line, though each line reads one:
    # the 0.x line only OPENAI_API_BASE, the current one only OPENAI_BASE_URL.
    listener, proxies = trap
    with LocalServer(api_key=KEY) as srv:
        done = run_ask("--actor", actor, "A boat", OPENAI_API_KEY=KEY, **{variable: srv.base_url},
                       **proxies)
        assert [r.authorized for r in srv.requests] == [True]
    assert done.returncode == 0, done.stderr
    with pytest.raises(BlockingIOError):
        listener.accept()


@pytest.mark.parametrize(
    "stdin, sent",
    [("A piped prompt\n", "A piped prompt"), ("Two\nlines\n\n", "Two\nlines")],
    ids=["line", "lines"],
)
def test_a_piped_prompt_goes_without_its_last_line_break(stdin, sent):
    with LocalServer(api_key=KEY) as srv:
        done = run_ask(stdin=stdin, OPENAI_API_KEY=KEY, **service(srv.base_url))
        assert srv.requests[-1].body["messages"][-1]["content"] == sent
    assert done.returncode == 0, done.stderr


def test_a_prompt_awaited_from_a_terminal_is_announced():
    master, slave = pty.openpty()
    proc = subprocess.Popen(ASK, stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=ask_env(), text=True)
    os.close(slave)
    try:
        hint = proc.stderr.readline()
        os.write(master, b"From the terminal\n\x04")  # a line, then Ctrl-D
        out, err = proc.communicate(timeout=60)
    finally:
        os.close(master)
    assert hint == "ask: type the prompt, then Ctrl-D (or give it as an argument)\n"
    assert proc.returncode == 0, err
    assert out.startswith("Echo: From the terminal\n[finished: stop")


@pytest.mark.parametrize("json_out", [False, True], ids=["text", "json"])
@pytest.mark.parametrize(
    "args, env, reason",
    [
        # A service but no key: the actor asks for help without sending anything.
        (["hi"], {"OPENAI_API_KEY": ""}, "need_help"),
        # Three replies without an image link: the image-link actor gives up.
        (["--actor", "pollination", "A fox"], {"fault": "nolink:3"}, "failed"),
    ],
)
def test_an_answer_that_is_not_a_reply_exits_3(args, env, reason, json_out):
    env = dict(env)
    with LocalServer(api_key=KEY, fault=env.pop("fault", None)) as srv:
        env = {"OPENAI_API_KEY": KEY, **service(srv.base_url), **env}
        done = run_ask(*(["--json"] if json_out else []), *args, **env)
    assert done.returncode == 3, done.stderr
    if json_out:  # standard output holds the record and nothing else
        assert json.loads(done.stdout)["finished_reason"] == reason
        assert done.stdout.count("\n") == 1
    else:
        assert f"\n[finished: {reason}, cost: $" in done.stdout
    if reason == "failed":  # each try on a line of its own, wherever the echo goes
        tries = (done.stderr if json_out else done.stdout.split("\n[finished")[0]).splitlines()
        assert len(tries) == 3 and len(set(tries)) == 1 and tries[0].endswith("."), tries
    assert "ask:" not in done.stderr  # no failure line: the echo, with --json, at most


def test_a_long_reply_from_the_bundled_server_arrives_whole_within_the_time_out():
    # 2000 fragments at the bundled server's pace of 40 ms would take 80 s; its reply budget
    # keeps every reply to a few seconds, well inside this time-out.
    prompt = " ".join(f"w{i}" for i in range(2000))
    done = run_ask("--timeout", "40", prompt)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("Echo: " + prompt + "\n[finished: stop, cost: $")


@pytest.mark.parametrize("actor", ["gpt", "dalle"])
def test_a_stalled_service_times_out(actor):
    # ask's clock runs from the answer's start, which includes making its client (the first
    # one's imports come before, see below): the time-out is many times what that takes on a
    # loaded machine, so the request is always sent in time.
    with LocalServer(api_key=KEY, fault="stall") as srv:
        code, _, err = in_terminal("--actor", actor, "--timeout", "5", "A boat",
                                   OPENAI_API_KEY=KEY, **service(srv.base_url))
        assert len(srv.requests) == 1
    assert code == 1
    assert err == "ask: timed out: no whole reply within 5 s (see --timeout)\n"


@needs_current
@pytest.mark.parametrize("actor, part", [("gpt", "chat"), ("dalle", "images")])
def test_the_first_client_is_made_before_the_time_out_clock_starts(actor, part, monkeypatch):
    # What only a process's first client costs (its imports, slow on a loaded machine) must not
    # count against --timeout: a client is made and the part the answer calls reached first.
    import asyncio

    import ask
    import openai

    events = []

    class Recording(openai.AsyncOpenAI):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            events.append("client")

        def __getattribute__(self, name):
            if name in ("chat", "images"):
                events.append(name)
            return super().__getattribute__(name)

    async def clock(answer, timeout):
        events.append(("clock", timeout))
        answer.close()
        return "", {}

    monkeypatch.setattr(openai, "AsyncOpenAI", Recording)
    monkeypatch.setattr(asyncio, "wait_for", clock)
    monkeypatch.setenv("OPENAI_API_KEY", KEY)
    args = ask.parse_args(["--actor", actor, "--timeout", "7", "A boat"])
    assert asyncio.run(ask.run(args)) == ("", {})
    assert events == ["client", part, ("clock", 7.0)]


# --- interruption and a closed pipe: quiet ------------------------------------------------------


def stalled_request():
    """A configured server that never answers, and a wait until ask's request reached it."""
    srv = LocalServer(api_key=KEY, fault="stall").start()

    def reached():
        while not srv.requests:
            time.sleep(0.01)

    return srv, {"OPENAI_API_KEY": KEY, **service(srv.base_url)}, reached


@pytest.mark.parametrize("case", ["mid-stream on the bundled server", "image request waiting"])
def test_ctrl_c_exits_130_quietly(case):
    if case.startswith("mid-stream"):
        srv, env, notice = None, {}, NOTICE + " at http://127.0.0.1:"
        term = Terminal(LONG_PROMPT)
        term.read_until(b"Echo: word0 word1 ")
    else:
        srv, env, reached = stalled_request()
        notice = ""
        term = Terminal("--actor", "dalle", "A boat", **env)
        reached()
    try:
        term.proc.send_signal(signal.SIGINT)
        code, shown, err = term.finish()
    finally:
        if srv is not None:
            srv.close()
    assert code == 130
    assert "[finished" not in shown
    assert err.startswith(notice) and err.count("\n") == (1 if notice else 0), err


@pytest.mark.parametrize("where", ["terminal", "pipe"])
@pytest.mark.parametrize("what", ["interrupted", "failed"])
def test_a_reply_cut_short_ends_its_line(what, where):
    # Whatever follows (the failure's line, the shell's prompt) starts on a line of its own.
    prompt = "one two three four five six"
    fault = "lockstep" if what == "interrupted" else "drop:2"
    with LocalServer(api_key=KEY, fault=fault) as srv:
        env = {"OPENAI_API_KEY": KEY, **service(srv.base_url)}
        if fault == "lockstep":
            srv.release(3)  # the role chunk and two fragments, then the stream waits
        if where == "terminal":
            term = Terminal(prompt, **env)
            proc = term.proc
        else:
            proc = subprocess.Popen([*ASK, prompt], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ask_env(**env))
        if what == "interrupted":
            if where == "terminal":
                term.read_until(b"Echo:")
            else:
                seen = b""
                while b"Echo:" not in seen:
                    seen += proc.stdout.read1(4096)
            proc.send_signal(signal.SIGINT)
        if where == "terminal":
            code, out, err = term.finish()
        else:
            out, err = (seen if what == "interrupted" else b"") + proc.stdout.read(), proc.stderr.read()
            code = proc.wait(timeout=60)
            out, err = out.decode(), err.decode()
        srv.release(100)  # the interrupted stream ends at once
    assert code == (130 if what == "interrupted" else 1), err
    assert out.endswith("\n") and not out.endswith("\n\n") and "[finished" not in out
    assert ("Echo: " + prompt).startswith(out[:-1]) and len(out) > len("Echo:")
    if what == "failed":
        assert err.startswith("ask: the connection to the service") and err.count("\n") == 1
    else:
        assert err == ""


@pytest.mark.parametrize("args, echo", [([], "stdout"), (["--json"], "stderr")])
def test_a_closed_pipe_ends_quietly(args, echo):
    # The echo's reader goes away mid-stream, as with `ask ... | head -c 10`.
    proc = subprocess.Popen([*ASK, *args, LONG_PROMPT], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ask_env())
    reader, other = (proc.stdout, proc.stderr) if echo == "stdout" else (proc.stderr, proc.stdout)
    seen = b""
    while b"Echo: " not in seen:
        seen += reader.read1(4096)
    reader.close()
    rest = other.read().decode()
    assert proc.wait(timeout=60) == 141
    # Only the notice, when standard error stayed open: no word from the bundled server either.
    assert rest == (NOTICE + rest[len(NOTICE):] if echo == "stdout" else "")
    assert rest.count("\n") == (1 if echo == "stdout" else 0), rest


# --- what ask installs --------------------------------------------------------------------------


def pins(name):
    lines = (ROOT / name).read_text(encoding="utf-8").splitlines()
    pairs = (line.split("==") for line in lines if line.strip() and not line.startswith("#"))
    return {package.lower().replace("_", "-"): version for package, version in pairs}


def test_ask_installs_the_tested_versions_of_what_the_modules_need_and_no_test_tool():
    run, tested = pins("requirements-run.txt"), pins("requirements.txt")
    assert {"openai", "tiktoken", "aiohttp", "requests"} <= set(run)
    assert {package: tested.get(package) for package in run} == run
    assert not {"pytest", "mypy", "hypothesis", "auditwheel"} & set(run)
