"""Shared pieces of the end-to-end tests: the local server with the real openai client pointed at
it, tiktoken kept offline, pricing computed apart from the modules, and a loop runner that fails
on leaked tasks or unclosed resources."""

import asyncio
import gc
import subprocess
import sys
import traceback
import warnings
from pathlib import Path
from typing import Any, Awaitable, Callable, List, NamedTuple, Optional

import openai
import pytest
import tiktoken
import tiktoken.load

from client_line import CURRENT
from openai_server import LocalServer

ROOT = Path(__file__).resolve().parents[2]
ENCODINGS_TOOLS = ROOT / "tools" / "encodings"
KEY = "sk-e2e-local-0123456789abcdef"
WRONG_KEY = "sk-e2e-wrong-9876543210fedcba"
OPENAI_GLOBALS = ("api_base", "api_key", "api_type", "api_version", "organization", "proxy")
# What the current client reads from the environment besides the key.
CLIENT_ENVIRONMENT = (
    "OPENAI_BASE_URL", "OPENAI_ORG_ID", "OPENAI_PROJECT_ID", "OPENAI_CUSTOM_HEADERS"
)
# Published prices per 1000 tokens: (request, reply).
PRICES = {"gpt-3.5-turbo": (0.0015, 0.002), "gpt-4": (0.03, 0.06)}


@pytest.fixture(scope="module", autouse=True)
def tiktoken_offline():
    """Fills tiktoken's cache when it lacks a valid encoding in use, then forbids downloads."""
    import tiktoken_cache  # tools/encodings, on the path by pytest's `pythonpath` (pyproject.toml)
    in_use = tiktoken_cache.targets(("cl100k_base", "o200k_base"))
    if not all(tiktoken_cache.holds_valid(t) for t in in_use):
        subprocess.run(
            [sys.executable, str(ENCODINGS_TOOLS / "rebuild.py")], check=True, timeout=300
        )

    def refuse(blob_path):
        raise RuntimeError(f"tiktoken tried to download {blob_path}")

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(tiktoken.load, "read_file", refuse)
        yield


@pytest.fixture
def srv(monkeypatch):
    """A fresh server per test (fault counters and records start empty), the client aimed at it
    and the mindsets' key in the environment; the client's globals come back afterwards. The
    current client reads its key and address from the environment when a loop's first answer
    makes it."""
    for name in CLIENT_ENVIRONMENT:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("OPENAI_API_KEY", KEY)
    with LocalServer(api_key=KEY) as server:
        if CURRENT:
            monkeypatch.setenv("OPENAI_BASE_URL", server.base_url)
        else:
            for name in OPENAI_GLOBALS:
                monkeypatch.setattr(openai, name, getattr(openai, name))
            openai.api_base = server.base_url
            openai.api_key = KEY
        yield server


def use_key(monkeypatch, key):
    """The key the client sends; the mindsets' own check still sees a key."""
    if CURRENT:
        monkeypatch.setenv("OPENAI_API_KEY", key)
    else:
        openai.api_key = key


def image_url(prompt, **options):
    """The address the server gives for an image request, asked with the client's own
    synchronous operation."""
    if CURRENT:
        with openai.OpenAI() as client:
            return client.images.generate(prompt=prompt, **options).data[0].url
    return openai.Image.create(prompt=prompt, **options)["data"][0]["url"]


def price(model: str, sent: str, reply: str, prices: Optional[tuple] = None) -> float:
    """Special-token text such as "<|endoftext|>" counts as the ordinary text it is."""
    enc = tiktoken.encoding_for_model(model)
    per_in, per_out = prices or PRICES[model]
    count = lambda text: len(enc.encode(text, disallowed_special=()))  # noqa: E731
    return per_in * count(sent) / 1000 + per_out * count(reply) / 1000


def error_text(error: BaseException) -> str:
    lines = traceback.format_exception(type(error), error, error.__traceback__)
    return "".join([str(error), repr(error), *lines])


class Outcome(NamedTuple):
    result: Any
    error: Optional[BaseException]


def run(make: Callable[[], Awaitable[Any]]) -> Outcome:
    """Runs make() on a new loop; returns its result or the error it ended with. Fails the test
    when tasks outlive it or the loop or warnings report something left open."""
    reports: List[str] = []
    leftovers: List[asyncio.Task] = []

    async def main() -> Outcome:
        loop = asyncio.get_running_loop()
        loop.set_exception_handler(lambda _, context: reports.append(context["message"]))
        try:
            outcome = Outcome(await make(), None)
        except (Exception, asyncio.CancelledError) as e:
            outcome = Outcome(None, e)
        # Closing a session takes a few callbacks, and the async generators that only the
        # collector frees (the current client's streams) are closed by tasks the loop makes for
        # them; a leak is what still runs after some rounds of both.
        for _ in range(10):
            gc.collect()
            for _ in range(5):
                await asyncio.sleep(0)
            others = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            if not others:
                break
        if others:
            # Some wait for the server's side, which a busy machine can run late: a leak is
            # what is still running long after that.
            await asyncio.wait(others, timeout=30)
            others = [t for t in others if not t.done()]
        leftovers.extend(others)
        return outcome

    gc.collect()  # what earlier tests left to the collector is not this run's to report
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ResourceWarning)
        outcome = asyncio.run(main())
        gc.collect()
    unclosed = [str(w.message) for w in caught if issubclass(w.category, ResourceWarning)]
    left_open = {"tasks": leftovers, "loop reports": reports, "resource warnings": unclosed}
    assert not any(left_open.values()), f"left open: {left_open}; outcome: {outcome}"
    return outcome


class StdoutLog:
    """Stands in for sys.stdout: keeps each write with the count of lockstep events the server
    had sent at that moment."""

    def __init__(self, server: Optional[LocalServer] = None) -> None:
        self._server = server
        self.calls = 0
        self.writes: List[tuple] = []

    def write(self, text: str) -> int:
        self.calls += 1
        if text:
            self.writes.append((text, self._server.sent if self._server else None))
        return len(text)

    def flush(self) -> None:
        pass

    @property
    def text(self) -> str:
        return "".join(text for text, _ in self.writes)
