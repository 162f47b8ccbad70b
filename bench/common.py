"""Shared pieces of the benchmarks: import paths, the in-memory stream, statistics."""

import contextlib
import os
import statistics
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
TREE = os.environ.get("ZEM_TREE", str(ROOT / "build" / "tree"))
for path in (TREE, str(ROOT / "standins"), str(ROOT / "bench")):
    if path and path not in sys.path:
        sys.path.insert(0, path)
if str(ROOT) not in sys.path:
    sys.path.append(str(ROOT))  # tools.openai_server, after the built package


def chunk(content=None, finish_reason=None):
    delta = {} if content is None else {"content": content}
    return {"choices": [{"delta": delta, "finish_reason": finish_reason}]}


def chat_chunks(fragments):
    """A stream as the service sends it: role first, the fragments, then the finish reason."""
    first = {"choices": [{"delta": {"role": "assistant"}, "finish_reason": None}]}
    return [first, *(chunk(f) for f in fragments), chunk(finish_reason="stop")]


async def replay(chunks):
    for c in chunks:
        yield c


class FakeChatCompletion:
    """openai.ChatCompletion whose acreate streams `chunks` from memory."""

    chunks = []

    @classmethod
    async def acreate(cls, **request):
        return replay(cls.chunks)


class FakeEncoding:
    def encode(self, text):
        return text.split()


class FakeTiktoken:
    @staticmethod
    def encoding_for_model(model):
        return FakeEncoding()


class FakeOpenai:
    ChatCompletion = FakeChatCompletion


def summary(samples):
    """Median and spread (min, max) of a list of numbers."""
    return statistics.median(samples), min(samples), max(samples)


def row(label, samples, unit, scale=1.0):
    median, low, high = (v * scale for v in summary(samples))
    return f"{label:<44} {median:10.3f} {unit:<9} [{low:.3f} .. {high:.3f}]"


@contextlib.contextmanager
def stdout_to_null():
    """The echo of the measured code goes to the null device, as the benchmarks require."""
    real = sys.stdout
    with open(os.devnull, "w") as devnull:
        sys.stdout = devnull
        try:
            yield
        finally:
            sys.stdout = real
