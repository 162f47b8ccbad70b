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
import fakes
from zem_actor_openai import actor

CHUNKS = 20_000
REPEATS = 9
SUSPENDED = 1_000


def install_fakes():
    """One in-memory client and one tokenizer for both renderings; returns the chat operation."""
    os.environ.setdefault("OPENAI_API_KEY", "sk-bench")
    openai = fakes.fake_openai(fakes.stream_of(*["tok "] * CHUNKS), stream=fakes.replay)
    tiktoken = fakes.FakeTiktoken()
    for module in (actor, baseline_gpt):
        module.openai = openai
        module.tiktoken = tiktoken
    return openai.ChatCompletion


async def floor(chunks):
    async for chunk in fakes.replay(chunks):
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


async def suspended_memory(chat, mindset):
    gate = asyncio.Event()

    async def stalling(**request):
        async def stream():
            for c in chat.steps[:5]:
                yield c
            await gate.wait()
            yield fakes.finish_chunk("stop")

        return stream()

    chat.acreate = stalling
    gc.collect()
    before = tracemalloc.get_traced_memory()[0]
    tasks = [asyncio.ensure_future(mindset.answer("profile", f"prompt {i}")) for i in range(SUSPENDED)]
    for _ in range(10):
        await asyncio.sleep(0)
    gc.collect()
    held = tracemalloc.get_traced_memory()[0] - before
    gate.set()
    await asyncio.gather(*tasks)
    del chat.acreate
    return held / SUSPENDED


def main():
    chat = install_fakes()
    native = actor.GptMindset("gpt-3.5-turbo")
    plain = baseline_gpt.GptMindset("gpt-3.5-turbo")
    with common.stdout_to_null():
        results = {
            "floor (bare async for + print)": cpu_per_chunk(lambda: floor(chat.steps)),
            "plain Python GptMindset.answer": cpu_per_chunk(lambda: plain.answer("p", "q")),
            "native GptMindset.answer": cpu_per_chunk(lambda: native.answer("p", "q")),
        }
        tracemalloc.start()
        memory = {}
        for label, mindset in (("plain Python", plain), ("native", native)):
            memory[label] = [asyncio.run(suspended_memory(chat, mindset)) for _ in range(3)]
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
