"""The whole path: the real openai client streaming from the local server over
loopback into GptMindset.answer, native beside the plain-Python rendering.
Chunks per second for one long stream and for 100 concurrent streams."""

import asyncio
import os
import sys
import time

import common  # noqa: F401  (import paths first)

import openai

from zem_twin import actor as twin
from openai_server import LocalServer
from openai_server.replies import echo_reply, fragments
from zem_actor_openai import actor

KEY = "sk-bench-local"
LONG_PROMPT = " ".join(f"w{i}" for i in range(20_000))
SHORT_PROMPT = " ".join(f"w{i}" for i in range(400))
CONCURRENT = 100
REPEATS = 3


class CountingEncoding:
    """Token counts for pricing; the tokenizer is not what is measured here."""

    def encode(self, text):
        return text.split()


async def one_stream(mindset):
    reply, status = await mindset.answer("profile", LONG_PROMPT)
    assert status["finished_reason"] == "stop"
    return len(reply)


async def many_streams(mindset):
    replies = await asyncio.gather(
        *(mindset.answer("profile", f"{i} {SHORT_PROMPT}") for i in range(CONCURRENT))
    )
    assert all(status["finished_reason"] == "stop" for _, status in replies)


def chunks_per_second(srv, run):
    samples = []
    for _ in range(REPEATS):
        sent_before = len(srv.requests)
        start = time.perf_counter()
        asyncio.run(run())
        elapsed = time.perf_counter() - start
        chunks = sum(
            len(fragments(echo_reply(r.body["messages"][-1]["content"])))
            for r in srv.requests[sent_before:]
        )
        samples.append(chunks / elapsed)
    return samples


def main():
    os.environ["OPENAI_API_KEY"] = KEY
    fake_tiktoken = type("T", (), {"encoding_for_model": staticmethod(lambda m: CountingEncoding())})
    actor.tiktoken = twin.tiktoken = fake_tiktoken
    results = {}
    with LocalServer(api_key=KEY) as srv, common.stdout_to_null():
        openai.api_key, openai.api_base = KEY, srv.base_url
        for label, cls in (("plain Python", twin.GptMindset), ("native", actor.GptMindset)):
            mindset = cls("gpt-3.5-turbo")
            results[f"{label}, one stream"] = chunks_per_second(srv, lambda: one_stream(mindset))
            results[f"{label}, {CONCURRENT} concurrent"] = chunks_per_second(
                srv, lambda: many_streams(mindset)
            )
    py = sys.version.split()[0]
    print(f"whole path, Python {py}: real client, local server on loopback ({REPEATS} runs)")
    for label, samples in results.items():
        print(common.row(label, samples, "chunks/s", 1.0))
    for case in ("one stream", f"{CONCURRENT} concurrent"):
        ratio = common.summary(results[f"native, {case}"])[0] / common.summary(
            results[f"plain Python, {case}"]
        )[0]
        print(f"  native / plain Python ({case}, throughput) = {ratio:.3f}")


if __name__ == "__main__":
    main()
