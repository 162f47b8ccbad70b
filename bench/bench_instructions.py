"""The answer loop per chunk, per stream kind: native beside plain Python and the two floors.

For each stream kind (an async generator, a class with an `async def __anext__`, and the real
client's stream object fed from memory: openai 0.28.1's, or under the current openai line
its AsyncOpenAI's, through the HTTP library's mock transport) it measures, per chunk:

- CPU time: runs of N and 2N chunks, (t(2N) - t(N)) / N, which cancels each run's set-up;
  the contenders run back to back in each repeat, so ratios are taken within a repeat;
- instructions: the same difference of two callgrind runs (valgrind), each in a fresh process;
- memory per answer with 1,000 answers suspended mid-stream (tracemalloc).

Contenders: the native GptMindset.answer, the plain-Python rendering (zem_twin.actor), the
loop floor (bare `async for` with the same reads and the echo) and the answer floor (the loop
floor plus the append, the join and the token count).

    python bench/bench_instructions.py              # the table for this interpreter
    python bench/bench_instructions.py --profile K  # where native's instructions go beyond
                                                    # the loop floor, per chunk, on stream kind K
"""

import argparse
import asyncio
import gc
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import tracemalloc
import types
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
os.environ.setdefault("OPENAI_API_KEY", "sk-bench")

from common import callgrind_instructions, row, stdout_to_null, summary  # noqa: E402

MODEL = "gpt-3.5-turbo"
FRAGMENT = "tok "
REPEATS = int(os.environ.get("ZEM_BENCH_REPEATS", "9"))
SUSPENDED = 1_000
# Chunks per run for time (N; the paired run has 2N) and for callgrind.
TIME_CHUNKS = {"async generator": 50_000, "class __anext__": 50_000, "openai 0.28.1": 5_000,
               "openai current": 5_000}
CALLGRIND_CHUNKS = {"async generator": 2_000, "class __anext__": 2_000, "openai 0.28.1": 500,
                    "openai current": 500}
REAL_CLIENT_KINDS = ("openai 0.28.1", "openai current")


def installed_kinds():
    """The in-memory kinds, and the real client's stream of the openai line installed."""
    import importlib.metadata

    current = int(importlib.metadata.version("openai").split(".")[0]) >= 1
    return ["async generator", "class __anext__", "openai current" if current else "openai 0.28.1"]


KINDS = list(TIME_CHUNKS)
CONTENDERS = ["native", "plain", "loop floor", "answer floor"]


# --- streams -------------------------------------------------------------------------------


def chunk(content=None, finish_reason=None, role=None):
    delta = {"role": role} if role else ({} if content is None else {"content": content})
    return {"choices": [{"delta": delta, "finish_reason": finish_reason}]}


def chat_chunks(n):
    """A reply as the service sends it: the role, n fragments, the finish reason."""
    fragments = [chunk(FRAGMENT) for _ in range(n)]
    return [chunk(role="assistant"), *fragments, chunk(finish_reason="stop")]


async def generator_stream(chunks, gate=None, stall_at=None):
    for i, c in enumerate(chunks):
        if i == stall_at:
            await gate.wait()
        yield c


class ClassStream:
    def __init__(self, chunks, gate=None, stall_at=None):
        self._chunks = chunks
        self._i = 0
        self._gate = gate
        self._stall_at = stall_at

    def __aiter__(self):
        return self

    async def __anext__(self):
        i = self._i
        if i >= len(self._chunks):
            raise StopAsyncIteration
        if i == self._stall_at:
            await self._gate.wait()
        self._i = i + 1
        return self._chunks[i]


class Client:
    """A module-like `openai` whose ChatCompletion.acreate streams from memory."""

    def __init__(self, make_stream):
        self.ChatCompletion = self
        self.make_stream = make_stream
        self.chunks = []
        self.gate = self.stall_at = None

    async def acreate(self, **request):
        return self.make_stream(self.chunks, self.gate, self.stall_at)


class SseClient:
    """The real openai 0.28.1 module: acreate, the requestor and every stream wrapper are its
    own; only the HTTP response is replaced by server-sent event lines held in memory."""

    def __init__(self):
        import openai
        from openai import api_requestor

        owner = self

        class Response:
            status = 200
            headers = {"Content-Type": "text/event-stream"}

            def __init__(self):
                self.content = owner.lines()

            def release(self):
                pass

        async def arequest_raw(requestor, method, url, session, **kwargs):
            return Response()

        api_requestor.APIRequestor.arequest_raw = arequest_raw
        # A session is only handed to arequest_raw: none is opened for a request kept in memory.
        openai.aiosession.set(object())
        openai.api_key = os.environ["OPENAI_API_KEY"]
        self.module = openai
        self.ChatCompletion = openai.ChatCompletion
        self.events = []
        self.gate = self.stall_at = None

    @property
    def chunks(self):
        return self.events

    @chunks.setter
    def chunks(self, chunks):
        import json

        base = {"id": "chatcmpl-1", "object": "chat.completion.chunk", "created": 1, "model": MODEL}
        self.events = []
        for c in chunks:
            event = dict(base, choices=[dict(c["choices"][0], index=0)])
            self.events.append(b"data: " + json.dumps(event).encode() + b"\n")
            self.events.append(b"\n")
        self.events.append(b"data: [DONE]\n")

    async def lines(self):
        stall_at = None if self.stall_at is None else 2 * self.stall_at  # two lines per event
        for i, line in enumerate(self.events):
            if i == stall_at:
                await self.gate.wait()
            yield line


def event_lines(chunks):
    """The chunks as a service streams them: one server-sent event each, then [DONE]."""
    base = {"id": "chatcmpl-1", "object": "chat.completion.chunk", "created": 1, "model": MODEL}
    events = []
    for c in chunks:
        event = dict(base, choices=[dict(c["choices"][0], index=0)])
        events.append(b"data: " + json.dumps(event).encode() + b"\n\n")
    events.append(b"data: [DONE]\n\n")
    return events


class CurrentSseClient:
    """The real current openai package: AsyncOpenAI, its chat resource, its stream object and
    typed chunks are its own; only the HTTP transport under it is the HTTP library's mock one,
    answering with server-sent events held in memory, an event per read."""

    typed = True

    def __init__(self):
        import openai

        try:
            import httpx2 as httpx
        except ImportError:
            import httpx

        owner = self

        def respond(request):
            headers = {"content-type": "text/event-stream"}
            return httpx.Response(200, headers=headers, content=owner.lines())

        class InMemory(openai.AsyncOpenAI):
            def __init__(self, **kwargs):
                transport = httpx.MockTransport(respond)
                super().__init__(api_key=os.environ["OPENAI_API_KEY"],
                                 base_url="http://memory.invalid/v1",
                                 http_client=httpx.AsyncClient(transport=transport), **kwargs)

        # What the modules read of `openai`: the 0.x name (a placeholder here) and the client.
        self.module = types.SimpleNamespace(ChatCompletion=openai.ChatCompletion,
                                            AsyncOpenAI=InMemory)
        self.events = []
        self.gate = self.stall_at = None

    @property
    def chunks(self):
        return self.events

    @chunks.setter
    def chunks(self, chunks):
        self.events = event_lines(chunks)

    async def lines(self):
        for i, event in enumerate(self.events):
            if i == self.stall_at:
                await self.gate.wait()
            yield event


def make_client(kind):
    if kind == "async generator":
        return Client(generator_stream)
    if kind == "class __anext__":
        return Client(ClassStream)
    if kind == "openai current":
        return CurrentSseClient()
    return SseClient()


# --- contenders ----------------------------------------------------------------------------


class Encoding:
    def encode(self, text):
        return text.split()


class Tiktoken:
    @staticmethod
    def encoding_for_model(model):
        return Encoding()


async def loop_floor(client):
    stream = await client.ChatCompletion.acreate(model=MODEL, messages=[], stream=True)
    finished_reason = ""
    async for c in stream:
        delta = c["choices"][0]["delta"]
        if "content" in delta:
            print(delta["content"], end="")
        else:
            finished_reason = c["choices"][0]["finish_reason"]
    return finished_reason


async def answer_floor(client):
    stream = await client.ChatCompletion.acreate(model=MODEL, messages=[], stream=True)
    total_messages = []
    finished_reason = ""
    async for c in stream:
        delta = c["choices"][0]["delta"]
        if "content" in delta:
            total_messages.append(delta)
            print(delta["content"], end="")
        else:
            finished_reason = c["choices"][0]["finish_reason"]
    reply = "".join([m.get("content", "") for m in total_messages])
    return reply, len(Tiktoken.encoding_for_model(MODEL).encode(reply)), finished_reason


async def typed_loop_floor(client):
    """loop_floor through the current client: a new one per run, as each run is a new loop."""
    async with client.module.AsyncOpenAI() as openai_client:
        stream = await openai_client.chat.completions.create(
            model=MODEL, messages=[], stream=True
        )
        finished_reason = ""
        async for c in stream:
            choices = c.choices
            if not choices:
                continue
            delta = choices[0].delta
            if "content" in delta.model_fields_set:
                print(delta.content, end="")
            else:
                finished_reason = c.choices[0].finish_reason
    return finished_reason


async def typed_answer_floor(client):
    async with client.module.AsyncOpenAI() as openai_client:
        stream = await openai_client.chat.completions.create(
            model=MODEL, messages=[], stream=True
        )
        fragments = []
        finished_reason = ""
        async for c in stream:
            choices = c.choices
            if not choices:
                continue
            delta = choices[0].delta
            if "content" in delta.model_fields_set:
                fragments.append(delta.content)
                print(delta.content, end="")
            else:
                finished_reason = c.choices[0].finish_reason
    reply = "".join(fragments)
    return reply, len(Tiktoken.encoding_for_model(MODEL).encode(reply)), finished_reason


def contenders(client):
    """Each contender as a function giving a fresh coroutine, all on this client."""
    from zem_twin import actor as twin
    from zem_actor_openai import actor

    module = getattr(client, "module", client)
    for namespace in (actor, twin):
        namespace.openai = module
        namespace.tiktoken = Tiktoken
    native = actor.GptMindset(MODEL)
    plain = twin.GptMindset(MODEL)
    typed = getattr(client, "typed", False)
    return {
        "native": lambda: native.answer("profile", "prompt"),
        "plain": lambda: plain.answer("profile", "prompt"),
        "loop floor": lambda: (typed_loop_floor if typed else loop_floor)(client),
        "answer floor": lambda: (typed_answer_floor if typed else answer_floor)(client),
    }


# --- time ----------------------------------------------------------------------------------


def timed(client, make, n):
    client.chunks = chat_chunks(n)
    gc.collect()
    start = time.process_time()
    asyncio.run(make())
    return time.process_time() - start


def time_per_chunk(kind):
    """{contender: [seconds per chunk, one per repeat]}; the order rotates between repeats."""
    client = make_client(kind)
    runs = contenders(client)
    n = TIME_CHUNKS[kind]
    samples = {name: [] for name in runs}
    with stdout_to_null():
        for name, make in runs.items():  # warm-up: imports, caches, the allocator's pools
            timed(client, make, n // 10)
        for r in range(REPEATS):
            order = CONTENDERS[r % 4:] + CONTENDERS[:r % 4]
            for name in order:
                short = timed(client, runs[name], n)
                long = timed(client, runs[name], 2 * n)
                samples[name].append((long - short) / n)
    return samples


# --- memory --------------------------------------------------------------------------------


async def suspended(client, make):
    client.chunks = chat_chunks(20)
    client.gate = asyncio.Event()
    client.stall_at = 10  # answers hold a few fragments, then wait in the stream
    gc.collect()
    before = tracemalloc.get_traced_memory()[0]
    tasks = [asyncio.ensure_future(make()) for _ in range(SUSPENDED)]
    for _ in range(20):
        await asyncio.sleep(0)
    gc.collect()
    held = tracemalloc.get_traced_memory()[0] - before
    client.gate.set()
    await asyncio.gather(*tasks)
    client.gate = client.stall_at = None
    return held / SUSPENDED


def memory_per_answer(kind):
    client = make_client(kind)
    runs = contenders(client)
    samples = {"native": [], "plain": []}
    with stdout_to_null():
        tracemalloc.start()
        for _ in range(3):
            for name in samples:
                samples[name].append(asyncio.run(suspended(client, runs[name])))
        tracemalloc.stop()
    return samples


# --- instructions --------------------------------------------------------------------------


def run_once(kind, contender, n):
    """One answer over n chunks: what each callgrind run executes."""
    # Streams kept in memory need neither client nor tokenizer: light stand-ins spare every
    # run their imports (the difference of two runs cancels them anyway).
    sys.modules.setdefault("tiktoken", Tiktoken)
    if kind not in REAL_CLIENT_KINDS:
        sys.modules.setdefault("openai", Client(generator_stream))
    client = make_client(kind)
    make = contenders(client)[contender]
    client.chunks = chat_chunks(n)
    with stdout_to_null():
        asyncio.run(make())


def callgrind(kind, contender, n, out_file):
    return callgrind_instructions(
        [sys.executable, __file__, "--once", kind, contender, str(n)], out_file)


def instructions_per_chunk(kind, pairs, workers):
    """{contender: [instructions per chunk, one per pair of runs]}."""
    n = CALLGRIND_CHUNKS[kind]
    with tempfile.TemporaryDirectory() as tmp, ThreadPoolExecutor(workers) as pool:
        jobs = {}
        for name in CONTENDERS:
            for p in range(pairs):
                for size in (n, 2 * n):
                    out = os.path.join(tmp, f"{CONTENDERS.index(name)}-{p}-{size}.out")
                    jobs[name, p, size] = pool.submit(callgrind, kind, name, size, out)
        return {
            name: [(jobs[name, p, 2 * n].result() - jobs[name, p, n].result()) / n
                   for p in range(pairs)]
            for name in CONTENDERS
        }


def annotated(out_file):
    """{function: self instructions} from callgrind_annotate."""
    text = subprocess.run(
        ["callgrind_annotate", "--inclusive=no", "--tree=none", "--auto=no", "--threshold=100",
         out_file],
        check=True, capture_output=True, text=True,
    ).stdout
    costs = {}
    for line in text.splitlines():
        m = re.match(r"\s*([\d,]+)\s+(?:\([^)]*\)\s+)?([^=\s].*?)(?:\s+\[.*\])?\s*$", line)
        if m and ":" in m.group(2) and not m.group(2).startswith(("PROGRAM", "Ir")):
            function = m.group(2).partition(":")[2].replace("(anonymous namespace)", "{anon}")
            # Inlined pieces are listed under their header: one row per function, without
            # arguments or recursion depth.
            name = re.sub(r"[(].*|'\d+$", "", function)
            costs[name] = costs.get(name, 0) + int(m.group(1).replace(",", ""))
    return costs


def profile(kind, top):
    """Per chunk, each function's instructions in native and in the loop floor."""
    n = CALLGRIND_CHUNKS[kind]
    per_chunk = {}
    with tempfile.TemporaryDirectory() as tmp:
        for name in ("native", "loop floor"):
            outs = []
            for size in (n, 2 * n):
                out = os.path.join(tmp, f"{name.replace(' ', '_')}-{size}.out")
                callgrind(kind, name, size, out)
                outs.append(annotated(out))
            short, long = outs
            functions = set(short) | set(long)
            per_chunk[name] = {f: (long.get(f, 0) - short.get(f, 0)) / n for f in functions}
    native, floor = per_chunk["native"], per_chunk["loop floor"]
    def by_difference(f):
        return -abs(native.get(f, 0) - floor.get(f, 0))

    functions = sorted(set(native) | set(floor), key=by_difference)
    py = sys.version.split()[0]
    print(f"instructions per chunk by function, stream kind {kind!r}, Python {py}")
    print(f"{'native':>9} {'floor':>9} {'diff':>9}  function")
    for f in functions[:top]:
        a, b = native.get(f, 0), floor.get(f, 0)
        print(f"{a:9.1f} {b:9.1f} {a - b:+9.1f}  {f}")
    print(f"{sum(native.values()):9.1f} {sum(floor.values()):9.1f} "
          f"{sum(native.values()) - sum(floor.values()):+9.1f}  total")


# --- report --------------------------------------------------------------------------------


def ratios(samples, numerator, denominator):
    return [a / b for a, b in zip(samples[numerator], samples[denominator])]


def ratio_row(label, values):
    median, low, high = summary(values)
    return f"  {label:<28} {median:6.3f}  [{low:.3f} .. {high:.3f}]"


def report(kind, times, instructions, memory):
    py = sys.version.split()[0]
    print(f"== {kind}, Python {py}")
    print(f" CPU time per chunk, (t(2N) - t(N)) / N, N = {TIME_CHUNKS[kind]}, {REPEATS} repeats")
    for name in CONTENDERS:
        print(" " + row(name, times[name], "us/chunk", 1e6))
    for name in CONTENDERS[1:]:
        print(ratio_row(f"native / {name}", ratios(times, "native", name)))
    if instructions:
        pairs = len(instructions["native"])
        print(f" instructions per chunk (callgrind), N = {CALLGRIND_CHUNKS[kind]}, {pairs} pairs")
        for name in CONTENDERS:
            print(" " + row(name, instructions[name], "Ir/chunk", 1.0))
        for name in CONTENDERS[1:]:
            print(ratio_row(f"native / {name}", ratios(instructions, "native", name)))
    print(f" memory per answer, {SUSPENDED} answers suspended mid-stream (3 runs)")
    for name in memory:
        print(" " + row(name, memory[name], "bytes", 1.0))
    print(ratio_row("native / plain", ratios(memory, "native", "plain")))
    print()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--once", nargs=3, metavar=("KIND", "CONTENDER", "N"))
    parser.add_argument("--profile", metavar="KIND", choices=KINDS)
    parser.add_argument("--top", type=int, default=25)
    parser.add_argument("--kinds", default=",".join(installed_kinds()))
    parser.add_argument("--pairs", type=int, default=int(os.environ.get("ZEM_BENCH_PAIRS", "2")))
    workers = int(os.environ.get("ZEM_BENCH_WORKERS", "4"))
    parser.add_argument("--workers", type=int, default=workers)
    parser.add_argument("--no-callgrind", action="store_true")
    args = parser.parse_args()
    if args.once:
        kind, contender, n = args.once
        return run_once(kind, contender, int(n))
    if args.profile:
        return profile(args.profile, args.top)
    use_callgrind = not args.no_callgrind and shutil.which("valgrind") is not None
    for kind in args.kinds.split(","):
        times = time_per_chunk(kind)
        instructions = None
        if use_callgrind:
            instructions = instructions_per_chunk(kind, args.pairs, args.workers)
        memory = memory_per_answer(kind)
        report(kind, times, instructions, memory)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
