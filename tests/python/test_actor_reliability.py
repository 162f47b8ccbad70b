"""Many answers in a row leave nothing behind: no live objects and no traced memory grow between a
warm-up and the end, across answers that finish, fail mid-stream and are cancelled."""

import asyncio
import contextlib
import gc
import io
import tracemalloc
import types

from case_helpers import api_key  # noqa: F401  (fixture)
from fakes import PAUSE, FakeStream, FakeTiktoken, content_chunk, stream_of

BATCH = 500


class StreamFailure(Exception):
    pass


class MixedChatCompletion:
    """Answer n fails mid-stream when n % 10 == 0, stalls at `gate` when n % 10 == 1 and
    otherwise finishes."""

    def __init__(self, gate):
        self.gate = gate

    async def acreate(self, messages, **kwargs):
        n = int(messages[-1]["content"])
        if n % 10 == 0:
            return FakeStream([content_chunk("a"), PAUSE, StreamFailure("reset")])
        if n % 10 == 1:
            return FakeStream([content_chunk("s"), self.gate])
        return FakeStream(stream_of("Hel", "lo", pause=True))


async def one_batch(impl, mindset):
    loop = asyncio.get_running_loop()
    # Plain assignments: the test's monkeypatch restores both names once, at the end.
    gate = loop.create_future()
    impl.actor.openai = types.SimpleNamespace(ChatCompletion=MixedChatCompletion(gate))
    impl.actor.tiktoken = FakeTiktoken()
    context = [{"user": "u1", "assistant": "a1"}]
    tasks = [loop.create_task(mindset.answer("S", str(n), context)) for n in range(BATCH)]
    await asyncio.sleep(0)  # every answer has started; the stalled ones wait at the gate
    for task in tasks[1::10]:
        task.cancel()
    results = await asyncio.gather(*tasks, return_exceptions=True)
    return [type(result).__name__ for result in results]


def run_batches(impl, mindset, count):
    kinds = []
    for _ in range(count):
        with contextlib.redirect_stdout(io.StringIO()):
            kinds += asyncio.run(one_batch(impl, mindset))
    return {kind: kinds.count(kind) for kind in set(kinds)}


def live_state():
    gc.collect()
    return len(gc.get_objects()), tracemalloc.get_traced_memory()[0]


def test_ten_thousand_answers_leave_nothing_behind(impl, api_key, monkeypatch):
    monkeypatch.setattr(impl.actor, "openai", None)
    monkeypatch.setattr(impl.actor, "tiktoken", None)
    mindset = impl.actor.GptMindset("gpt-4", temperature=0)
    tracemalloc.start()
    try:
        run_batches(impl, mindset, 2)
        objects_before, memory_before = live_state()
        kinds = run_batches(impl, mindset, 20)
        objects_after, memory_after = live_state()
    finally:
        tracemalloc.stop()
    assert kinds == {"tuple": 8000, "StreamFailure": 1000, "CancelledError": 1000}
    assert objects_after - objects_before < 200
    assert memory_after - memory_before < 100_000
