"""The whole chat answer over a real loopback socket, per event: native against plain Python and
against two floors. Run it with the current openai client (.venv/<ver>-current).

A server in its own process (sse_socket_server.py, not measured) streams one completion per
request, chunked, one SSE event per HTTP chunk, in two regimes:

- paced: one event per network read, as models stream;
- burst: the server runs ahead, many events per read.

Contenders, each from the request to the end of the body:

- native:        GptMindset.answer (zem_actor_openai), the real tiktoken pricing the reply;
- plain:         the plain-Python twin (zem_twin.actor) on the client's typed stream, the same;
- client bytes:  the client's own byte stream and nothing else: `aiter_bytes()` on the raw response
                 of `with_streaming_response.create` (a floor for anything above the client);
- anyio stream:  the same request's response read from an anyio TCP stream, 64 KiB a read: the
                 layer the client's HTTP library reads its connection from (a floor for reading
                 the body below the client);
- socket reads:  the same response bytes read with the loop's `sock_recv`, 64 KiB a read, until
                 the body's last chunk (a raw socket read per read, the floor the issue of
                 reading below the client was set against);
- raw socket:    an asyncio transport and protocol reading the same response bytes (the lowest
                 floor: the event loop and the socket, no HTTP library).

With --concurrent N, instead: N answers of 100 events at once on one loop (in the first of
--regimes), native and plain, each in a fresh process; the process's CPU seconds from the first request to the last
answer's end, median of --repeat runs.

Instructions per event: callgrind runs of N and 2N events, (I(2N) - I(N)) / N, each in a fresh
process, so start-up, imports, the tokenizer's load and the request cancel out.

    python bench/bench_socket_stream.py [--regimes paced burst] [--keep DIR]
    python bench/bench_socket_stream.py --profile DIR   # per shared object, from --keep's files
"""

import argparse
import asyncio
import os
import re
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from pathlib import Path
from urllib.parse import urlsplit

from common import MODEL, callgrind_instructions, stdout_to_null, summary  # noqa: E402  (sets the import paths)

KEY = "sk-bench-socket"
CONTENDERS = ("native", "plain", "client bytes", "anyio stream", "socket reads", "raw socket")
REGIMES = ("paced", "burst")
EVENTS = {"paced": 300, "burst": 1000}
HERE = Path(__file__).resolve().parent


@contextmanager
def server():
    """The server process; yields its port."""
    proc = subprocess.Popen([sys.executable, str(HERE / "sse_socket_server.py")],
                            stdout=subprocess.PIPE, text=True)
    try:
        yield int(proc.stdout.readline())
    finally:
        proc.kill()
        proc.wait()


def base_url(port, regime, n):
    return f"http://127.0.0.1:{port}/{regime}/{n}/v1"


# --- what each callgrind run executes ------------------------------------------------------


def offline_tiktoken():
    """The real tokenizer from its cache (tools/encodings/rebuild.py fills it); no download."""
    import tiktoken
    import tiktoken.load

    def refuse(blob_path):
        raise RuntimeError(f"tiktoken has no cached {blob_path}: run tools/encodings/rebuild.py")

    tiktoken.load.read_file = refuse
    return tiktoken


async def client_bytes(url):
    import openai

    async with openai.AsyncOpenAI(base_url=url, api_key=KEY, max_retries=0) as client:
        create = client.chat.completions.with_streaming_response.create
        messages = [{"role": "system", "content": "profile"}, {"role": "user", "content": "prompt"}]
        async with create(model=MODEL, messages=messages, stream=True) as response:
            async for _ in response.http_response.aiter_bytes():
                pass


class Reader(asyncio.Protocol):
    """Takes the bytes as they come; done at the body's last chunk."""

    def __init__(self, done):
        self.done = done
        self.tail = b""

    def data_received(self, data):
        self.tail = (self.tail + data)[-5:]
        if self.tail == b"0\r\n\r\n":
            self.done.set_result(None)


async def raw_socket(url):
    where = urlsplit(url)
    loop = asyncio.get_running_loop()
    done = loop.create_future()
    transport, _ = await loop.create_connection(lambda: Reader(done), where.hostname, where.port)
    transport.write(request_bytes(where))
    await done
    transport.close()


async def socket_reads(url):
    import socket

    where = urlsplit(url)
    loop = asyncio.get_running_loop()
    with socket.socket() as sock:
        sock.setblocking(False)
        await loop.sock_connect(sock, (where.hostname, where.port))
        await loop.sock_sendall(sock, request_bytes(where))
        tail = b""
        while tail != b"0\r\n\r\n":
            tail = (tail + await loop.sock_recv(sock, 65536))[-5:]


async def anyio_stream(url):
    import anyio

    where = urlsplit(url)
    async with await anyio.connect_tcp(where.hostname, where.port) as stream:
        await stream.send(request_bytes(where))
        tail = b""
        while tail != b"0\r\n\r\n":
            tail = (tail + await stream.receive(65536))[-5:]


def request_bytes(where):
    return (f"POST {where.path}/chat/completions HTTP/1.1\r\nhost: {where.hostname}\r\n"
            "content-length: 0\r\n\r\n").encode()


def answering_module(contender, url):
    """The native or plain-Python actor module, pointed at url, with the offline encodings."""
    os.environ["OPENAI_API_KEY"] = KEY
    os.environ["OPENAI_BASE_URL"] = url
    if contender == "native":
        from zem_actor_openai import actor
    else:
        from zem_twin import actor
    actor.tiktoken = offline_tiktoken()
    return actor


def run_once(contender, url):
    if contender in ("native", "plain"):
        actor = answering_module(contender, url)
        mindset = actor.GptMindset(MODEL)

        async def main():
            reply, status = await mindset.answer("profile", "prompt")
            assert status["finished_reason"] == "stop", status
            assert status["cost"] > 0, status
    elif contender == "client bytes":
        def main():
            return client_bytes(url)
    elif contender == "anyio stream":
        def main():
            return anyio_stream(url)
    elif contender == "socket reads":
        def main():
            return socket_reads(url)
    else:
        def main():
            return raw_socket(url)
    with stdout_to_null():
        asyncio.run(main())


# --- callgrind -----------------------------------------------------------------------------


def callgrind(contender, url, out_file):
    return callgrind_instructions([sys.executable, __file__, "--once", contender, url], out_file)


def out_name(directory, regime, name, p, size):
    return os.path.join(directory, f"{regime}-{name.replace(' ', '_')}-{p}-{size}.out")


def instructions_per_event(port, regimes, contenders, pairs, workers, keep=None):
    """{(regime, contender): [instructions per event, one per pair]}; with `keep`, the
    callgrind files stay in that folder (for --profile)."""
    with tempfile.TemporaryDirectory() as tmp, ThreadPoolExecutor(workers) as pool:
        where = keep or tmp
        jobs = {}
        for regime in regimes:
            n = EVENTS[regime]
            for name in contenders:
                for p in range(pairs):
                    for size in (n, 2 * n):
                        out = out_name(where, regime, name, p, size)
                        jobs[regime, name, p, size] = pool.submit(
                            callgrind, name, base_url(port, regime, size), out)
        return {(regime, name): [(jobs[regime, name, p, 2 * EVENTS[regime]].result()
                                  - jobs[regime, name, p, EVENTS[regime]].result())
                                 / EVENTS[regime] for p in range(pairs)]
                for regime in regimes for name in contenders}


# --- where the instructions go -------------------------------------------------------------


def by_object(out_file):
    """{shared object: self instructions} from callgrind_annotate. A function listed without its
    object (the annotator leaves it out on some lines, inlined headers among them) goes to the
    object of the same build's sources."""
    text = subprocess.run(["callgrind_annotate", "--inclusive=no", "--tree=none", "--auto=no",
                           "--threshold=100", out_file],
                          check=True, capture_output=True, text=True).stdout
    rows, objects = [], {}
    for line in text.splitlines():
        m = re.match(r"\s*([\d,]+)\s+(?:\([^)]*\)\s+)?(\S[^:]*):\S.*?(?:\s+\[(.*)\])?\s*$", line)
        if m and m.group(2) != "PROGRAM TOTALS":
            source, obj = m.group(2), m.group(3) and os.path.basename(m.group(3))
            if obj:
                objects[source] = obj
            rows.append((int(m.group(1).replace(",", "")), source, obj))
    def nearest(source):
        """The object of the known source sharing the longest leading path (an inlined
        header of the same build)."""
        def shared(known):
            both = known.startswith("/") and source.startswith("/")
            return os.path.commonpath([known, source]).count("/") if both else 0

        best = max(objects, key=shared, default=None)
        if best and shared(best) > 2:
            return objects[best]
        return "(no object) " + os.path.basename(source)

    costs = {}
    for count, source, obj in rows:
        obj = obj or objects.get(source) or nearest(source)
        costs[obj] = costs.get(obj, 0) + count
    return costs


def profile(directory, regime):
    """Per event, each shared object's own instructions, per contender, from the callgrind
    files a run with --keep left (pair 0)."""
    n = EVENTS[regime]
    per_event = {}
    for name in CONTENDERS:
        short = out_name(directory, regime, name, 0, n)
        long = out_name(directory, regime, name, 0, 2 * n)
        if not (os.path.exists(short) and os.path.exists(long)):
            continue
        short, long = by_object(short), by_object(long)
        per_event[name] = {o: (long.get(o, 0) - short.get(o, 0)) / n
                           for o in set(short) | set(long)}
    names = list(per_event)
    objects = sorted(set().union(*per_event.values()),
                     key=lambda o: -max(abs(v.get(o, 0)) for v in per_event.values()))
    print(f"instructions per event by shared object (own instructions), {regime}")
    print("".join(f"{name:>14}" for name in names) + "  object")
    for o in objects:
        row = [per_event[name].get(o, 0) for name in names]
        if max(abs(v) for v in row) >= 50:
            print("".join(f"{v:14.0f}" for v in row) + f"  {o}")
    print("".join(f"{sum(per_event[name].values()):14.0f}" for name in names) + "  total")


# --- report --------------------------------------------------------------------------------


def concurrent_cpu(contender, url, n):
    """CPU seconds of this process for n concurrent answers on one loop."""
    import time

    actor = answering_module(contender, url)

    async def main():
        mindset = actor.GptMindset(MODEL)
        await mindset.answer("profile", "prompt")  # the client made, the tokenizer loaded
        start = time.process_time()
        results = await asyncio.gather(*(mindset.answer("profile", "prompt") for _ in range(n)))
        assert all(status["finished_reason"] == "stop" for _, status in results)
        return time.process_time() - start

    with stdout_to_null():
        seconds = asyncio.run(main())
    print(seconds)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--concurrent", type=int, metavar="N")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--cpu-once", nargs=3, metavar=("CONTENDER", "URL", "N"))
    parser.add_argument("--once", nargs=2, metavar=("CONTENDER", "URL"))
    parser.add_argument("--regimes", nargs="+", choices=REGIMES, default=list(REGIMES))
    parser.add_argument("--contenders", nargs="+", choices=CONTENDERS, default=list(CONTENDERS))
    parser.add_argument("--pairs", type=int, default=int(os.environ.get("ZEM_BENCH_PAIRS", "1")))
    parser.add_argument("--workers", type=int,
                        default=int(os.environ.get("ZEM_BENCH_WORKERS", "4")))
    parser.add_argument("--keep", metavar="DIR", help="keep the callgrind files in DIR")
    parser.add_argument("--profile", metavar="DIR",
                        help="per shared object, from the files a run with --keep DIR left")
    args = parser.parse_args()
    if args.cpu_once:
        return concurrent_cpu(args.cpu_once[0], args.cpu_once[1], int(args.cpu_once[2]))
    if args.concurrent:
        with server() as port:
            url = base_url(port, args.regimes[0], 100)
            for name in ("native", "plain"):
                runs = [float(subprocess.run(
                    [sys.executable, __file__, "--cpu-once", name, url, str(args.concurrent)],
                    check=True, capture_output=True, text=True).stdout)
                    for _ in range(args.repeat)]
                median, low, high = summary(runs)
                print(f"  {args.concurrent} concurrent answers of 100 events, {args.regimes[0]}, {name:<7} "
                      f"CPU {median:.2f} s  [{low:.2f} .. {high:.2f}]")
        return None
    if args.once:
        return run_once(*args.once)
    if args.profile:
        for regime in args.regimes:
            profile(args.profile, regime)
        return None
    if not shutil.which("valgrind"):
        sys.exit("bench_socket_stream: needs valgrind (callgrind)")
    import openai

    if not hasattr(openai, "AsyncOpenAI"):
        sys.exit(f"bench_socket_stream: openai {openai.version.VERSION} has no current client; "
                 "run it where openai 1.0 or later is installed")
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
    with server() as port:
        ins = instructions_per_event(port, args.regimes, args.contenders, args.pairs,
                                     args.workers, args.keep)
    py = sys.version.split()[0]
    for regime in args.regimes:
        print(f"== chat answer over a loopback socket, {regime} "
              f"({'one event per read' if regime == 'paced' else 'many events per read'}), "
              f"openai {openai.__version__}, Python {py}")
        print(f" instructions per event (callgrind), N = {EVENTS[regime]}, {args.pairs} pair(s)")
        for name in args.contenders:
            median, low, high = summary(ins[regime, name])
            print(f"  {name:<14} {median:12.0f}  [{low:.0f} .. {high:.0f}]")
        if "native" in args.contenders:
            for name in args.contenders:
                if name != "native":
                    ratio = [a / b for a, b in zip(ins[regime, "native"], ins[regime, name])]
                    print(f"  native / {name:<14} {summary(ratio)[0]:.3f}")


if __name__ == "__main__":
    main()
