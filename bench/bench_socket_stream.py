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
                 the body's last chunk (a raw socket read per read: a floor for reading the body
                 below the client);
- raw socket:    an asyncio transport and protocol reading the same response bytes (the lowest
                 floor: the event loop and the socket, no HTTP library).

With --concurrent N [N ...], instead: N answers of 100 events at once on one loop, per regime,
native and plain (and "native before", the build tree --before names), each run in a fresh
process; the process's CPU seconds from the first request to the last answer's end, median of
--repeat runs. The server runs --scaled (sse_socket_server.py): paced then means that a stream's
next event is written only once the client has read the previous one, checked for all streams by
one ticker. Beside the timed runs, one more run per row counts the client's reads (the anyio
stream's protocol's data_received, which every contender's body comes through): reads per answer
and the events each read held, to show how close paced stays to one event per read; and the
server's own CPU and wall seconds per run, to show it is not what the client waits for.

Instructions per event: callgrind runs of N and 2N events, (I(2N) - I(N)) / N, each in a fresh
process, so start-up, imports, the tokenizer's load and the request cancel out.

With --tls, the same over TLS (a certificate made for the run with the openssl command, which the
client trusts through SSL_CERT_FILE): native, plain and client bytes, the floors below the client
reading plain TCP only.

    python bench/bench_socket_stream.py [--regimes paced burst] [--keep DIR] [--tls]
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
def server(*options):
    """The server process; yields its port."""
    proc = subprocess.Popen([sys.executable, str(HERE / "sse_socket_server.py"), *options],
                            stdout=subprocess.PIPE, text=True)
    try:
        yield int(proc.stdout.readline())
    finally:
        proc.kill()
        proc.wait()


def base_url(port, regime, n, scheme="http"):
    return f"{scheme}://127.0.0.1:{port}/{regime}/{n}/v1"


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


def callgrind(contender, url, out_file, env=None):
    return callgrind_instructions([sys.executable, __file__, "--once", contender, url], out_file,
                                  env)


def out_name(directory, regime, name, p, size):
    return os.path.join(directory, f"{regime}-{name.replace(' ', '_')}-{p}-{size}.out")


def instructions_per_event(port, regimes, contenders, pairs, workers, keep=None, cert=None):
    """{(regime, contender): [instructions per event, one per pair]}; with `keep`, the
    callgrind files stay in that folder (for --profile); with `cert`, over TLS."""
    scheme, env = "http", None
    if cert:
        scheme, env = "https", dict(os.environ, SSL_CERT_FILE=cert)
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
                            callgrind, name, base_url(port, regime, size, scheme), out, env)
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


def count_reads():
    """Counts the reads of every connection the loop makes through anyio (the client's HTTP
    library reads its connections from anyio streams): a list, one entry per read, of the SSE
    events it held."""
    from anyio._backends._asyncio import StreamProtocol

    reads = []
    received = StreamProtocol.data_received

    def data_received(self, data):
        reads.append(data.count(b"data: "))
        return received(self, data)

    StreamProtocol.data_received = data_received
    return reads


def concurrent_cpu(contender, url, n, counting=False, cprofile=None):
    """Prints (JSON) this process's CPU seconds and wall seconds for n concurrent answers on one
    loop; counting, the reads instead of the time; with cprofile, the answers' profile goes to
    that file."""
    import cProfile
    import json
    import time

    actor = answering_module("native" if contender == "native before" else contender, url)
    reads = count_reads() if counting else None

    async def main():
        mindset = actor.GptMindset(MODEL)
        await mindset.answer("profile", "prompt")  # the client made, the tokenizer loaded
        if counting:
            del reads[:]
        start, wall = time.process_time(), time.monotonic()
        profiler = cProfile.Profile() if cprofile else None
        if profiler:
            profiler.enable()
        results = await asyncio.gather(*(mindset.answer("profile", "prompt") for _ in range(n)))
        if profiler:
            profiler.disable()
            profiler.dump_stats(cprofile)
        assert all(status["finished_reason"] == "stop" for _, status in results)
        return time.process_time() - start, time.monotonic() - wall

    with stdout_to_null():
        seconds, wall = asyncio.run(main())
    result = {"cpu": seconds, "wall": wall}
    if counting:
        result["reads"] = len(reads) / n
        result["events"] = sum(reads) / n
        result["several"] = sum(1 for r in reads if r > 1) / max(1, sum(1 for r in reads if r))
        result["most"] = max(reads)
    print(json.dumps(result))


def server_stats(port):
    """The scaled server's figures since the last call (it starts them again)."""
    import json
    import socket

    with socket.create_connection(("127.0.0.1", port)) as sock:
        sock.sendall(b"GET /stats HTTP/1.1\r\nhost: bench\r\n\r\n")
        data = b""
        while True:
            head, _, body = data.partition(b"\r\n\r\n")
            length = re.search(rb"content-length: (\d+)", head)
            if length and len(body) >= int(length.group(1)):
                return json.loads(body)
            data += sock.recv(65536)


def child_env(contender, before):
    """The environment of a run: for "native before", its build tree in the place of ours."""
    env = dict(os.environ)
    if contender == "native before":
        ours = os.environ.get("ZEM_TREE", str(HERE.parent / "build" / "tree"))
        paths = os.environ.get("PYTHONPATH", "").split(os.pathsep)
        env["PYTHONPATH"] = os.pathsep.join(before if p == ours else p for p in paths)
        env["ZEM_TREE"] = before
    return env


def concurrent(args):
    import json
    import openai

    contenders = args.concurrent_contenders + (["native before"] if args.before else [])
    py = sys.version.split()[0]
    print(f"== {', '.join(map(str, args.concurrent))} concurrent answers of 100 events, "
          f"openai {openai.__version__}, Python {py}, CPU seconds of the client, median of "
          f"{args.repeat} (server: --scaled --tick {args.tick})")
    with server("--scaled", "--tick", str(args.tick)) as port:
        for regime in args.regimes:
            url = base_url(port, regime, 100)
            for n in args.concurrent:
                for name in contenders:
                    def run(*extra):
                        server_stats(port)
                        out = json.loads(subprocess.run(
                            [sys.executable, __file__, "--cpu-once", name, url, str(n), *extra],
                            check=True, capture_output=True, text=True,
                            env=child_env(name, args.before)).stdout)
                        out["server"] = server_stats(port)
                        return out

                    runs = [run() for _ in range(args.repeat)]
                    median, low, high = summary([r["cpu"] for r in runs])
                    wall = summary([r["wall"] for r in runs])[0]
                    srv = summary([r["server"]["cpu_seconds"] for r in runs])[0]
                    line = (f"  {regime:<5} {n:>5} {name:<13} CPU {median:7.2f} s "
                            f"[{low:.2f} .. {high:.2f}]  wall {wall:6.2f} s  server CPU {srv:5.2f} s")
                    if args.count_reads:
                        c = run("--count")
                        line += (f"  reads/answer {c['reads']:.1f} ({c['events']:.0f} events), "
                                 f"{100 * c['several']:.2f} % with >1 event, most {c['most']}")
                    print(line, flush=True)
                    if args.cprofile:
                        out = os.path.join(args.cprofile, f"{regime}-{n}-{name.replace(' ', '_')}.prof")
                        run("--cprofile", out)
                        print(by_package(out), flush=True)


def by_package(prof_file):
    """A profile's own time per package (the file's folder under site-packages, the standard
    library, or the built-ins, the native module's functions among them), largest first."""
    import pstats

    stats = pstats.Stats(prof_file).stats
    total, costs = 0.0, {}
    for (path, _, function), (_, _, own, _, _) in stats.items():
        if path == "~":
            where = "built-ins: " + function.split(" of ")[0].strip("<>{}").split("'")[0]
        elif "site-packages/" in path:
            where = path.split("site-packages/")[1].split("/")[0]
        elif "/lib/python3" in path:
            where = "stdlib " + path.split("/lib/python3")[1].split("/")[1]
        else:
            where = os.path.basename(path)
        costs[where] = costs.get(where, 0.0) + own
        total += own
    rows = sorted(costs.items(), key=lambda kv: -kv[1])
    return "\n".join(f"      {own:7.2f} s {100 * own / total:5.1f} %  {where}"
                     for where, own in rows if own >= 0.01 * total)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--concurrent", type=int, nargs="+", metavar="N")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--cpu-once", nargs=3, metavar=("CONTENDER", "URL", "N"))
    parser.add_argument("--count", action="store_true", help="with --cpu-once: count the reads")
    parser.add_argument("--cprofile", metavar="PATH",
                        help="with --concurrent: one more run per row under cProfile, its file in "
                             "this folder, its own time per package printed")
    parser.add_argument("--before", metavar="TREE",
                        help="with --concurrent: also run this build tree's native module")
    parser.add_argument("--concurrent-contenders", nargs="+", default=["native", "plain"],
                        choices=["native", "plain"])
    parser.add_argument("--count-reads", action="store_true",
                        help="with --concurrent: one more run per row, counting the client's reads")
    parser.add_argument("--tick", type=float, default=5.0, metavar="MS",
                        help="with --concurrent: the scaled server's ticker")
    parser.add_argument("--once", nargs=2, metavar=("CONTENDER", "URL"))
    parser.add_argument("--regimes", nargs="+", choices=REGIMES, default=list(REGIMES))
    parser.add_argument("--contenders", nargs="+", choices=CONTENDERS, default=list(CONTENDERS))
    parser.add_argument("--pairs", type=int, default=int(os.environ.get("ZEM_BENCH_PAIRS", "1")))
    parser.add_argument("--workers", type=int,
                        default=int(os.environ.get("ZEM_BENCH_WORKERS", "4")))
    parser.add_argument("--keep", metavar="DIR", help="keep the callgrind files in DIR")
    parser.add_argument("--tls", action="store_true",
                        help="over TLS: native, plain and client bytes (needs openssl)")
    parser.add_argument("--profile", metavar="DIR",
                        help="per shared object, from the files a run with --keep DIR left")
    args = parser.parse_args()
    if args.cpu_once:
        return concurrent_cpu(args.cpu_once[0], args.cpu_once[1], int(args.cpu_once[2]),
                              args.count, args.cprofile)
    if args.concurrent:
        if args.cprofile:
            os.makedirs(args.cprofile, exist_ok=True)
        return concurrent(args)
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
    with tempfile.TemporaryDirectory() as tmp:
        cert = key = None
        if args.tls:
            if not shutil.which("openssl"):
                sys.exit("bench_socket_stream: --tls needs the openssl command")
            cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj",
                            "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                            "-keyout", key, "-out", cert], check=True, capture_output=True)
            args.contenders = [c for c in args.contenders if c in ("native", "plain",
                                                                   "client bytes")]
        with server(*(["--tls", cert, key] if args.tls else [])) as port:
            ins = instructions_per_event(port, args.regimes, args.contenders, args.pairs,
                                         args.workers, args.keep, cert)
    py = sys.version.split()[0]
    for regime in args.regimes:
        print(f"== chat answer over a loopback socket{' with TLS' if args.tls else ''}, {regime} "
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
