"""`python tools/openai_server` as a person starts it, when it cannot serve: one line on standard
error, never a traceback. Runs under either openai line: the server needs aiohttp only."""

import socket
import subprocess
import sys
from pathlib import Path

import pytest

from openai_server.faults import FAULTS

ROOT = Path(__file__).resolve().parents[2]
SERVER = str(ROOT / "tools" / "openai_server")
PROG = "python tools/openai_server: "


def run_server(*args, python=(sys.executable,)):
    return subprocess.run([*python, SERVER, *args], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=120)


@pytest.fixture
def busy_port():
    with socket.socket() as held:
        held.bind(("127.0.0.1", 0))
        held.listen()
        yield held.getsockname()[1]


@pytest.mark.parametrize(
    "args, python, code, line",
    [
        # Without site-packages, as under today's openai line without aiohttp installed.
        ([], (sys.executable, "-S"), 1,
         PROG + "needs the package aiohttp, which this Python lacks (pip install aiohttp"),
        (["--fault", "bogus"], None, 2, PROG + "argument --fault: unknown fault 'bogus' (see --help)"),
        (["--fault", "nolink"], None, 2, PROG + "argument --fault: 'nolink' needs a count"),
        (["--port", "70000"], None, 2, PROG + "argument --port: not a TCP port: 70000"),
        (["--port", "{busy}"], None, 1,
         PROG + "cannot listen on 127.0.0.1:{busy}: in use (--port 0 takes any free one)"),
    ],
    ids=["no-aiohttp", "unknown-fault", "fault-without-its-count", "no-such-port", "busy-port"],
)
def test_a_server_that_cannot_serve_says_why_in_one_line(args, python, code, line, busy_port):
    args = [a.format(busy=busy_port) for a in args]
    done = run_server(*args, python=python or (sys.executable,))
    assert (done.returncode, done.stdout) == (code, "")
    assert done.stderr.startswith(line.format(busy=busy_port)), done.stderr
    assert done.stderr.count("\n") == 1 and "Traceback" not in done.stderr


def test_help_lists_every_fault():
    done = run_server("--help")
    assert done.returncode == 0
    listed = done.stdout.split("faults (--fault", 1)[1].splitlines()[1:]
    assert [line.split()[0].split("[")[0].split(":")[0] for line in listed] == list(FAULTS)
