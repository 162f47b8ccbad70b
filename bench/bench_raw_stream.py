"""A breakdown, not the headline figure: the chat answer through the current openai client with
no socket, per chunk. The figures over a real socket are bench_socket_stream.py's.

The client (openai 1.0 and later: run this with such a package installed) talks to the HTTP
library's mock transport, which serves one streamed completion from memory, one event per read of
the body: no socket, no chunked framing, and `str.split` for the tokenizer, so it isolates what
the answer itself costs above the client's body stream and leaves out most of what a real
connection costs. Contenders, each the whole answer (the
request, the stream, the echo to the null device, the join and the pricing):

- native:       GptMindset.answer, which reads the raw response's events itself;
- native typed: GptMindset.answer kept on the client's typed stream (a client whose event
                decoder is not the package's own);
- plain:        the plain-Python twin (zem_twin.actor) on the client's typed stream
                (`async for chunk in await create(stream=True)`);
- plain raw:    plain Python on the raw response (`with_streaming_response`), its lines split
                by the client and each event's data through json.loads.

Instructions per chunk: callgrind runs of N and 2N chunks, (I(2N) - I(N)) / N, each in a fresh
process. Memory with 1,000 concurrent answers: the peak resident size of a process that runs them
(each stalls mid-stream until all have started), and the memory each holds while suspended as
the host's allocator traces it.

    python bench/bench_raw_stream.py [--chunks N] [--no-callgrind]
"""

import argparse
import asyncio
import gc
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import tracemalloc
from concurrent.futures import ThreadPoolExecutor

from common import (  # noqa: E402  (sets the import paths)
    MODEL, callgrind_instructions, completion_events, stdout_to_null, summary)

os.environ.setdefault("OPENAI_API_KEY", "sk-bench")

import openai  # noqa: E402

if not hasattr(openai, "AsyncOpenAI"):
    sys.exit(f"bench_raw_stream: openai {openai.version.VERSION} has no current client; "
             "run it where openai 1.0 or later is installed")
import openai._streaming  # noqa: E402

http = getattr(openai._streaming, "httpx2", None) or openai._streaming.httpx
AsyncOpenAI = openai.AsyncOpenAI  # the module's loop client is made from a subclass put in its place

CONTENDERS = ("native", "native typed", "plain", "plain raw")
CONCURRENT = 1000


class Encoding:
    def encode(self, text):
        return text.split()


class Tiktoken:
    """A light tokenizer: both sides count the same way, and every run is spared the real one."""

    @staticmethod
    def encoding_for_model(model):
        return Encoding()


class Feed:
    """What the mock transport serves: the events of one completion, one per read; with a gate,
    every answer stops after `stall_at` events until the gate opens."""

    def __init__(self, n):
        self.events = completion_events(n)
        self.gate = None
        self.stall_at = None
        self.waiting = 0

    async def handler(self, request):
        async def body():
            for i, e in enumerate(self.events):
                if i == self.stall_at:
                    self.waiting += 1
                    await self.gate.wait()
                yield e

        return http.Response(200, headers={"content-type": "text/event-stream"}, content=body())


class TypedDecoder(openai._streaming.SSEDecoder):
    pass


def client_class(feed, typed=False):
    class Client(AsyncOpenAI):
        def __init__(self):
            transport = http.MockTransport(feed.handler)
            super().__init__(api_key="sk-bench", base_url="http://127.0.0.1:9/v1", max_retries=0,
                             http_client=http.AsyncClient(transport=transport))

        if typed:
            def _make_sse_decoder(self):
                return TypedDecoder()

    return Client


def plain_raw_class():
    """Plain Python on the raw response: twin's mindset, its lines split by the client
    and each event's data through json.loads."""
    from zem_twin import actor as twin

    class PlainRaw(twin.GptMindset):
        async def answer(self, profile, prompt, context=None, **kwargs):
            if not os.environ.get("OPENAI_API_KEY"):
                return self.sign_for_help, {"finished_reason": "need_help", "cost": 0}
            model_setting = self.model_table[self.model]
            encoding = twin.tiktoken.encoding_for_model(self.model)
            built_request, built_message = self._build_request(
                system=profile, message=prompt, context=context)
            fragments = []
            finished_reason = ""
            client = twin.loop_client()
            create = client.chat.completions.with_streaming_response.create
            async with create(model=self.model, messages=built_request, stream=True,
                              **self.extra_params) as response:
                async for line in response.iter_lines():
                    if not line.startswith("data: "):
                        continue
                    data = line[6:]
                    if data.startswith("[DONE]"):
                        break
                    chunk = json.loads(data)
                    choices = chunk["choices"]
                    if not choices:
                        continue
                    delta = choices[0]["delta"]
                    if "content" in delta:
                        fragment = delta["content"]
                        if fragment is None:
                            continue
                        fragments.append(fragment)
                        print(fragment, end="")
                    else:
                        finished_reason = choices[0].get("finish_reason")
            full_reply_content = "".join(fragments)
            input_cost = model_setting["in"] * twin.token_count(encoding, built_message) / 1000
            output_cost = (model_setting["out"]
                           * twin.token_count(encoding, full_reply_content) / 1000)
            return full_reply_content, {"finished_reason": finished_reason,
                                        "cost": input_cost + output_cost}

    return PlainRaw


def contenders(feed):
    """Each contender as a function giving a fresh coroutine; call inside the loop that runs it.
    Every one makes its client once per loop from openai.AsyncOpenAI, which serves `feed`."""
    sys.modules["tiktoken"] = Tiktoken
    from zem_twin import actor as twin
    from zem_actor_openai import actor

    actor.tiktoken = twin.tiktoken = Tiktoken

    def run(mindset, typed=False):
        def make():
            openai.AsyncOpenAI = client_class(feed, typed)
            return mindset.answer("profile", "prompt")

        return make

    return {"native": run(actor.GptMindset(MODEL)),
            "native typed": run(actor.GptMindset(MODEL), typed=True),
            "plain": run(twin.GptMindset(MODEL)),
            "plain raw": run(plain_raw_class()(MODEL))}


# --- instructions --------------------------------------------------------------------------


def run_once(contender, n):
    feed = Feed(n)
    make = contenders(feed)[contender]

    async def main():
        result = await make()
        assert result[1]["finished_reason"] == "stop", result
        await asyncio.sleep(0)

    with stdout_to_null():
        asyncio.run(main())


def callgrind(contender, n, out_file):
    return callgrind_instructions([sys.executable, __file__, "--once", contender, str(n)], out_file)


def instructions_per_chunk(n, pairs, workers):
    with tempfile.TemporaryDirectory() as tmp, ThreadPoolExecutor(workers) as pool:
        jobs = {}
        for i, name in enumerate(CONTENDERS):
            for p in range(pairs):
                for size in (n, 2 * n):
                    out = os.path.join(tmp, f"{i}-{p}-{size}.out")
                    jobs[name, p, size] = pool.submit(callgrind, name, size, out)
        return {name: [(jobs[name, p, 2 * n].result() - jobs[name, p, n].result()) / n
                       for p in range(pairs)] for name in CONTENDERS}


# --- memory --------------------------------------------------------------------------------


async def concurrent(feed, make, traced):
    """1,000 answers of 20 chunks, all suspended after 10 events, then released."""
    feed.gate = asyncio.Event()
    feed.stall_at = 10
    gc.collect()
    before = tracemalloc.get_traced_memory()[0] if traced else 0
    tasks = [asyncio.ensure_future(make()) for _ in range(CONCURRENT)]
    while feed.waiting < CONCURRENT:
        await asyncio.sleep(0.01)
    gc.collect()
    held = (tracemalloc.get_traced_memory()[0] - before) / CONCURRENT if traced else 0
    feed.gate.set()
    results = await asyncio.gather(*tasks)
    assert all(r[1]["finished_reason"] == "stop" for r in results)
    return held


def memory_once(contender, traced):
    """Prints the peak resident size in KiB over the run, and traced bytes held per answer."""
    feed = Feed(20)
    make = contenders(feed)[contender]

    async def main():
        await make()  # warm-up: imports, the client, the allocator's pools
        if traced:
            tracemalloc.start()
        base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        held = await concurrent(feed, make, traced)
        return base, held

    with stdout_to_null():
        base, held = asyncio.run(main())
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"peak_kib": peak, "before_kib": base, "held_bytes": held}))


def memory(contender, traced):
    out = subprocess.run([sys.executable, __file__, "--memory", contender] +
                         (["--traced"] if traced else []),
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


# --- report --------------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--once", nargs=2, metavar=("CONTENDER", "N"))
    parser.add_argument("--memory", metavar="CONTENDER")
    parser.add_argument("--traced", action="store_true")
    parser.add_argument("--chunks", type=int, default=1000)
    parser.add_argument("--pairs", type=int, default=int(os.environ.get("ZEM_BENCH_PAIRS", "1")))
    parser.add_argument("--workers", type=int, default=int(os.environ.get("ZEM_BENCH_WORKERS", "4")))
    parser.add_argument("--no-callgrind", action="store_true")
    args = parser.parse_args()
    if args.once:
        return run_once(args.once[0], int(args.once[1]))
    if args.memory:
        return memory_once(args.memory, args.traced)
    py = sys.version.split()[0]
    print(f"== breakdown (mock transport: no socket, no chunked framing, str.split tokenizer): "
          f"whole answer through openai {openai.__version__}, Python {py}, one event per read")
    if not args.no_callgrind and shutil.which("valgrind"):
        ins = instructions_per_chunk(args.chunks, args.pairs, args.workers)
        print(f" instructions per chunk (callgrind), N = {args.chunks}, {args.pairs} pair(s)")
        for name in CONTENDERS:
            median, low, high = summary(ins[name])
            print(f"  {name:<14} {median:12.0f}  [{low:.0f} .. {high:.0f}]")
        for name in CONTENDERS[1:]:
            ratio = [a / b for a, b in zip(ins["native"], ins[name])]
            print(f"  native / {name:<14} {summary(ratio)[0]:.3f}")
    print(f" memory, {CONCURRENT} concurrent answers of 20 chunks, suspended mid-stream")
    for name in ("native", "plain"):
        rss = memory(name, False)
        traced = memory(name, True)
        print(f"  {name:<14} peak RSS {rss['peak_kib'] / 1024:8.1f} MiB "
              f"(+{(rss['peak_kib'] - rss['before_kib']) / 1024:.1f} MiB for the answers), "
              f"traced {traced['held_bytes']:8.0f} B held per suspended answer")


if __name__ == "__main__":
    main()
