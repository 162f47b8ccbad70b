"""The answer loop and the memory of suspended answers, native beside plain Python.

- CPU time per chunk over an in-memory stream of 20,000 chunks, standard output
  to the null device, for the native mindset, the plain-Python rendering and
  the floor: a bare `async for` over the same stream that only prints each
  fragment.
- Memory per answer with 1,000 answers suspended mid-stream (traced by the
  host's allocator, which also serves the native coroutine frames).
"""

import asyncio
import gc
import os
import sys
import time
import tracemalloc

import common  # noqa: F401  (import paths first)

import baseline_gpt
from zem_actor_openai import actor

CHUNKS = 20_000
REPEATS = 9
SUSPENDED = 1_000


def install_fakes():
    os.environ.setdefault("OPENAI_API_KEY", "sk-bench")
    for module in (actor, baseline_gpt):
        module.openai = common.FakeOpenai
        module.tiktoken = common.FakeTiktoken


async def floor():
    async for chunk in common.replay(common.FakeChatCompletion.chunks):
        delta = chunk["choices"][0]["delta"]
        if "content" in delta:
            print(delta["content"], end="")


def cpu_per_chunk(make_coroutine):
    samples = []
    for _ in range(REPEATS):
        gc.collect()
        start = time.process_time()
        asyncio.run(make_coroutine())
        samples.append((time.process_time() - start) / CHUNKS)
    return samples


async def suspended_memory(mindset):
    gate = asyncio.Event()

    async def stalling(**request):
        async def stream():
            for c in common.FakeChatCompletion.chunks[:5]:
                yield c
            await gate.wait()
            yield common.chunk(finish_reason="stop")

        return stream()

    common.FakeChatCompletion.acreate = staticmethod(stalling)
    gc.collect()
    before = tracemalloc.get_traced_memory()[0]
    tasks = [asyncio.ensure_future(mindset.answer("profile", f"prompt {i}")) for i in range(SUSPENDED)]
    for _ in range(10):
        await asyncio.sleep(0)
    gc.collect()
    held = tracemalloc.get_traced_memory()[0] - before
    gate.set()
    await asyncio.gather(*tasks)
    return held / SUSPENDED


def main():
    install_fakes()
    common.FakeChatCompletion.chunks = common.chat_chunks(["tok "] * CHUNKS)
    native = actor.GptMindset("gpt-3.5-turbo")
    plain = baseline_gpt.GptMindset("gpt-3.5-turbo")
    with common.stdout_to_null():
        results = {
            "floor (bare async for + print)": cpu_per_chunk(floor),
            "plain Python GptMindset.answer": cpu_per_chunk(lambda: plain.answer("p", "q")),
            "native GptMindset.answer": cpu_per_chunk(lambda: native.answer("p", "q")),
        }
        acreate = common.FakeChatCompletion.__dict__["acreate"]
        tracemalloc.start()
        memory = {}
        for label, mindset in (("plain Python", plain), ("native", native)):
            memory[label] = [asyncio.run(suspended_memory(mindset)) for _ in range(3)]
            common.FakeChatCompletion.acreate = acreate
        tracemalloc.stop()

    py = sys.version.split()[0]
    print(f"answer loop, Python {py}: CPU time per chunk over {CHUNKS} chunks ({REPEATS} runs)")
    for label, samples in results.items():
        print(common.row(label, samples, "us/chunk", 1e6))
    med = {k: common.summary(v)[0] for k, v in results.items()}
    native_t = med["native GptMindset.answer"]
    print(f"  native / floor        = {native_t / med['floor (bare async for + print)']:.3f}")
    print(f"  plain  / floor        = "
          f"{med['plain Python GptMindset.answer'] / med['floor (bare async for + print)']:.3f}")
    print(f"  native / plain Python = {native_t / med['plain Python GptMindset.answer']:.3f}")
    print(f"memory per suspended answer, {SUSPENDED} answers mid-stream (3 runs)")
    for label, samples in memory.items():
        print(common.row(label, samples, "bytes", 1.0))
    print(f"  native / plain Python = "
          f"{common.summary(memory['native'])[0] / common.summary(memory['plain Python'])[0]:.3f}")


if __name__ == "__main__":
    main()
