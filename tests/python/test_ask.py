"""The ask program, run as a user runs it: a separate process with its own environment."""

import os
import pty
import subprocess
import sys
from pathlib import Path

import pytest

from tools.openai_server import LocalServer

ROOT = Path(__file__).resolve().parents[2]
TREE = os.environ.get("ZEM_TREE", str(ROOT / "build" / "tree"))
KEY = "sk-ask-test-key-0123456789abcdef"


def ask_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("OPENAI_")}
    path = [p for p in (TREE, str(ROOT / "standins")) if p]
    env["PYTHONPATH"] = os.pathsep.join(path)
    env.update(extra)
    return env


def run_ask(*args, stdin=None, **env):
    return subprocess.run(
        [sys.executable, str(ROOT / "tools" / "ask.py"), *args],
        input=stdin, capture_output=True, text=True, env=ask_env(**env), timeout=60,
    )


@pytest.mark.parametrize(
    "args, stdin, reply",
    [
        (["--actor", "gpt", "Hello", "there"], None, "Echo: Hello there"),
        (["--actor", "gpt"], "From stdin", "Echo: From stdin"),
        (["--actor", "pollination", "# Context\nA fox\n# Instruction\nbrief"], None, "![Image]("),
        (["--actor", "dalle", "A red boat"], None, "![Image](http://127.0.0.1:"),
    ],
)
def test_without_settings_the_bundled_server_answers(args, stdin, reply):
    done = run_ask(*args, stdin=stdin)
    assert done.returncode == 0, done.stderr
    assert "bundled local server" in done.stderr
    assert reply in done.stdout
    assert "[finished: stop, cost: " in done.stdout
    assert "Traceback" not in done.stderr


def test_a_configured_service_is_used_and_priced():
    with LocalServer(api_key=KEY) as srv:
        done = run_ask("--model", "gpt-4", "Price", "me", OPENAI_API_KEY=KEY,
                       OPENAI_API_BASE=srv.base_url)
        assert srv.requests[-1].body["model"] == "gpt-4"
    assert done.returncode == 0, done.stderr
    assert "bundled" not in done.stderr
    assert done.stdout.startswith("Echo: Price me\n[finished: stop, cost: 0.0")


@pytest.mark.parametrize(
    "env, error",
    [
        ({"OPENAI_API_KEY": "sk-wrong-" + "x" * 24}, "AuthenticationError"),
        ({"OPENAI_API_KEY": KEY, "OPENAI_API_BASE": "http://127.0.0.1:9/v1"}, "APIConnectionError"),
    ],
)
def test_expected_failures_are_one_clear_line_without_the_key(env, error):
    with LocalServer(api_key=KEY) as srv:
        env.setdefault("OPENAI_API_BASE", srv.base_url)
        done = run_ask("hello", **env)
    assert done.returncode == 1
    assert error in done.stderr
    assert "Traceback" not in done.stderr
    for secret in (env["OPENAI_API_KEY"], KEY):
        assert secret not in done.stderr + done.stdout


def test_the_reply_streams_to_a_terminal_before_the_answer_ends():
    # A terminal would buffer to the end of the line; each fragment must show at once.
    master, slave = pty.openpty()
    proc = subprocess.Popen(
        [sys.executable, str(ROOT / "tools" / "ask.py"), "one two three four five six seven"],
        stdin=subprocess.DEVNULL, stdout=slave, stderr=subprocess.DEVNULL, env=ask_env(),
    )
    os.close(slave)
    seen = b""
    try:
        while b"Echo: " not in seen:
            seen += os.read(master, 1024)
        assert b"[finished" not in seen  # the reply is still arriving
        while proc.poll() is None or b"[finished" not in seen:
            try:
                seen += os.read(master, 1024)
            except OSError:
                break
    finally:
        proc.wait(timeout=60)
        os.close(master)
    assert proc.returncode == 0
    assert b"Echo: one two three four five six seven" in seen.replace(b"\r", b"")
