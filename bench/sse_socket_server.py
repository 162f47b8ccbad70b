"""A minimal HTTP/1.1 server of streamed chat completions over a real loopback socket, for the
benchmarks: run in its own process, so that callgrind counts only the client's instructions.

Every request on a connection (kept alive) is answered with a streamed completion whose path says
how: POST /<regime>/<n>/v1/chat/completions, the body chunked, one SSE event per HTTP chunk, as
the hosted API sends them (the events as the bundled server writes them: tools/openai_server).

- paced: one event per network read on the client's side. After each write the server waits until
  the kernel shows the event acknowledged and the client's receive queue empty (its socket line in
  /proc/net/tcp), so the client's next read finds exactly one event: the way a model streams,
  without depending on how fast either side runs.
- burst: the server runs ahead: the whole response in one write, many events per read.

At scale (--scaled, what `bench_socket_stream.py --concurrent` starts), a thread polling per
event would not keep up with a thousand streams, so one process serves them all from one event
loop (selectors), and paced means: a stream gets its next event only once the client has read
the previous one, as above, checked by one ticker for all streams (every --tick ms, one read of
the kernel's socket diagnostics for every stream waiting) instead of a poll per stream. So a receive queue never
holds more than one event and every client read finds at most one; a client slower than the
ticker sets the pace itself, and the reads of many streams fall in one turn of its loop, as they
do when a thousand answers stream at once. `GET /stats` answers the server's own figures (JSON:
events written, ticks, its CPU seconds) and starts them again from zero.

    python bench/sse_socket_server.py      # prints the port on the first line, serves until killed
    python bench/sse_socket_server.py --scaled [--tick MS]
    python bench/sse_socket_server.py --tls CERT KEY   # the same over TLS, one record a write
"""

import argparse
import json
import selectors
import socket
import ssl
import struct
import sys
import threading
import time

from common import completion_events

HEAD = (b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream; charset=utf-8\r\n"
        b"transfer-encoding: chunked\r\ncache-control: no-cache\r\n\r\n")
LAST_CHUNK = b"0\r\n\r\n"
POLL_SECONDS = 0.0002


def chunked(data):
    return b"%x\r\n%s\r\n" % (len(data), data)


def proc_address(address):
    """127.0.0.1:port as /proc/net/tcp writes it."""
    host, port = address
    packed = socket.inet_aton(host)[::-1].hex().upper()
    return f"{packed}:{port:04X}"


def queues(lines, local, remote):
    """(tx_queue, rx_queue) of the socket from `local` to `remote`, or None."""
    for line in lines:
        fields = line.split()
        if len(fields) > 4 and fields[1] == local and fields[2] == remote:
            tx, rx = fields[4].split(":")
            return int(tx, 16), int(rx, 16)
    return None


def wait_until_read(server_end, client_end):
    """Until what the server sent is acknowledged and the client's receive queue is empty."""
    while True:
        with open("/proc/net/tcp") as f:
            lines = f.readlines()
        ours, theirs = queues(lines, server_end, client_end), queues(lines, client_end, server_end)
        if ours is None or theirs is None:
            return  # the connection is gone
        if ours[0] == 0 and theirs[1] == 0:
            return
        time.sleep(POLL_SECONDS)


def read_request(conn, buffer):
    """(path, rest of the buffer) of the next request, or (None, b"") at the end."""
    while b"\r\n\r\n" not in buffer:
        data = conn.recv(65536)
        if not data:
            return None, b""
        buffer += data
    head, _, buffer = buffer.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    path = lines[0].split()[1]
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value)
    while len(buffer) < length:
        data = conn.recv(65536)
        if not data:
            return None, b""
        buffer += data
    body, buffer = buffer[:length], buffer[length:]
    if body:
        json.loads(body)  # a client that sends a broken body should fail here, not be timed
    return path, buffer


def serve(conn, tls=None):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    server_end = proc_address(conn.getsockname())
    client_end = proc_address(conn.getpeername())
    buffer = b""
    try:
        if tls is not None:
            # One TLS record per write: paced, a read still finds one event.
            conn = tls.wrap_socket(conn, server_side=True)
        while True:
            path, buffer = read_request(conn, buffer)
            if path is None:
                return
            regime, pieces = response(path)
            if regime == "burst":
                conn.sendall(b"".join(pieces))
                continue
            for piece in pieces:
                conn.sendall(piece)
                wait_until_read(server_end, client_end)
    except (ConnectionError, OSError):
        pass
    finally:
        conn.close()


def response(path):
    """(regime, the response's pieces: the head, then one HTTP chunk per event, the last chunk)."""
    regime, n = path.strip("/").split("/")[:2]
    return regime, [HEAD] + [chunked(e) for e in completion_events(int(n))] + [LAST_CHUNK]


# --- at scale: one loop, one ticker ----------------------------------------------------------

# The kernel's socket diagnostics (sock_diag, netlink): the queues of the sockets on one port,
# in binary. Reading /proc/net/tcp instead costs milliseconds per tick with thousands of sockets.
NETLINK_SOCK_DIAG, SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST, NLM_F_DUMP = 4, 20, 1, 0x300
NLMSG_ERROR, NLMSG_DONE = 2, 3
INET_DIAG_REQ_BYTECODE, BC_S_EQ, BC_D_EQ = 1, 11, 12
TCP_ESTABLISHED = 1


def diag_request(op, port):
    """A dump of the established IPv4 TCP sockets whose source (BC_S_EQ) or destination
    (BC_D_EQ) port is `port`: the filter runs in the kernel."""
    code = struct.pack("=BBH", op, 8, 12) + struct.pack("=BBH", 0, 0, port)
    attr = struct.pack("=HH", 4 + len(code), INET_DIAG_REQ_BYTECODE) + code
    body = struct.pack("=BBBBI", socket.AF_INET, socket.IPPROTO_TCP, 0, 0,
                       1 << TCP_ESTABLISHED) + bytes(48) + attr
    return struct.pack("=IHHII", 16 + len(body), SOCK_DIAG_BY_FAMILY,
                       NLM_F_REQUEST | NLM_F_DUMP, 1, 0) + body


class Queues:
    """Which sockets to and from one port have bytes unread or unacknowledged."""

    def __init__(self, port):
        self.netlink = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_SOCK_DIAG)
        self.requests = diag_request(BC_S_EQ, port), diag_request(BC_D_EQ, port)

    def busy(self):
        """{(source port, destination port)} of the sockets with a queue not empty: the server's
        ends (bytes not yet acknowledged) and the clients' (bytes not yet read)."""
        busy = set()
        for request in self.requests:
            self.netlink.send(request)
            while not self.read_into(busy):
                pass
        return busy

    def read_into(self, busy):
        """Reads one batch of the dump's messages; True at its end."""
        data = self.netlink.recv(1 << 20)
        at = 0
        while at < len(data):
            length, kind = struct.unpack_from("=IH", data, at)
            if kind == NLMSG_DONE:
                return True
            if kind == NLMSG_ERROR:
                raise OSError(-struct.unpack_from("=i", data, at + 16)[0], "sock_diag")
            # inet_diag_msg after the 16-byte header: the ports at 4, the queues at 56
            rqueue, wqueue = struct.unpack_from("=II", data, at + 72)
            if rqueue or wqueue:
                busy.add(struct.unpack_from(">HH", data, at + 20))
            at += (length + 3) & ~3
        return False


class Stream:
    """One connection: its request bytes, then the pieces of the response it is being sent."""

    def __init__(self, conn):
        self.conn = conn
        server_port, client_port = conn.getsockname()[1], conn.getpeername()[1]
        self.ends = (server_port, client_port), (client_port, server_port)
        self.inbox = b""
        self.pieces = []   # what is still to be sent, in order
        self.unsent = b""  # the rest of a piece the kernel did not take at once

    def take_request(self):
        """The next complete request's path in the inbox, or None."""
        head, found, rest = self.inbox.partition(b"\r\n\r\n")
        if not found:
            return None
        lines = head.decode("latin-1").split("\r\n")
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value)
        if len(rest) < length:
            return None
        if length:
            json.loads(rest[:length])  # as above: a broken body fails here
        self.inbox = rest[length:]
        return lines[0].split()[1]

    def send(self, data):
        """Sends what the kernel takes; True when all of it went."""
        data = self.unsent + data
        try:
            sent = self.conn.send(data)
        except BlockingIOError:
            sent = 0
        self.unsent = data[sent:]
        return not self.unsent


class ScaledServer:
    def __init__(self, listener, tick):
        self.listener = listener
        self.tick = tick
        self.queues = Queues(listener.getsockname()[1])
        self.selector = selectors.DefaultSelector()
        self.selector.register(listener, selectors.EVENT_READ)
        self.waiting = set()  # paced streams whose last event the client may not have read yet
        self.flushing = set()  # streams with bytes the kernel did not take
        self.reset()

    def reset(self):
        self.stats = {"events": 0, "ticks": 0, "tick_seconds": 0.0, "max_tick_seconds": 0.0,
                      "cpu_start": time.process_time(), "wall_start": time.monotonic()}

    def report(self):
        s = self.stats
        return {"events": s["events"], "ticks": s["ticks"], "tick_seconds": s["tick_seconds"],
                "max_tick_seconds": s["max_tick_seconds"],
                "cpu_seconds": time.process_time() - s["cpu_start"],
                "wall_seconds": time.monotonic() - s["wall_start"]}

    def run(self):
        next_tick = time.monotonic()
        while True:
            timeout = max(0.0, next_tick - time.monotonic()) if self.waiting else None
            for key, mask in self.selector.select(timeout):
                if key.fileobj is self.listener:
                    self.accept()
                elif mask & selectors.EVENT_READ:
                    self.readable(key.data)
                else:
                    self.writable(key.data)
            now = time.monotonic()
            if self.waiting and now >= next_tick:
                self.on_tick()
                next_tick = max(next_tick + self.tick, now)

    def accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except BlockingIOError:
                return
            conn.setblocking(False)
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            stream = Stream(conn)
            self.selector.register(conn, selectors.EVENT_READ, stream)

    def close(self, stream):
        self.waiting.discard(stream)
        self.flushing.discard(stream)
        self.selector.unregister(stream.conn)
        stream.conn.close()

    def readable(self, stream):
        try:
            data = stream.conn.recv(65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if not data:
            return self.close(stream)
        stream.inbox += data
        if not stream.pieces:
            self.start(stream)

    def start(self, stream):
        """Begins the next response, if a whole request is in."""
        path = stream.take_request()
        if path is None:
            return
        if path == "/stats":
            body = json.dumps(self.report()).encode()
            self.reset()
            stream.pieces = [b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
                             b"content-length: %d\r\n\r\n%s" % (len(body), body)]
            return self.flush(stream)
        regime, pieces = response(path)
        if regime == "burst":
            stream.pieces = [b"".join(pieces)]
            return self.flush(stream)
        stream.pieces = pieces
        self.send_next(stream)

    def send_next(self, stream):
        """One piece of a paced response; waits for the client's read of it (or the kernel)."""
        piece = stream.pieces.pop(0)
        self.stats["events"] += piece.startswith(b"data: ", piece.index(b"\n") + 1)
        if stream.send(piece):
            self.waiting.add(stream)
        else:
            self.want_write(stream)

    def flush(self, stream):
        """Sends everything that is left of a burst (or /stats) response."""
        data = b"".join(stream.pieces)
        stream.pieces = []
        if stream.send(data):
            return self.done(stream)
        stream.pieces = [b""]  # the response is under way
        self.want_write(stream)

    def want_write(self, stream):
        self.flushing.add(stream)
        self.selector.modify(stream.conn, selectors.EVENT_WRITE, stream)

    def writable(self, stream):
        try:
            finished = stream.send(b"")
        except OSError:
            return self.close(stream)
        if not finished:
            return
        self.flushing.discard(stream)
        self.selector.modify(stream.conn, selectors.EVENT_READ, stream)
        if stream.pieces == [b""] or not stream.pieces:
            return self.done(stream)
        self.waiting.add(stream)

    def done(self, stream):
        stream.pieces = []
        self.start(stream)  # a request that came in meanwhile

    def on_tick(self):
        start = time.perf_counter()
        busy = self.queues.busy()
        for stream in list(self.waiting):
            if not busy.isdisjoint(stream.ends):
                continue  # the client has not read the last piece yet
            self.waiting.discard(stream)
            try:
                if stream.pieces:
                    self.send_next(stream)
                else:
                    self.done(stream)
            except OSError:
                self.close(stream)
        spent = time.perf_counter() - start
        self.stats["ticks"] += 1
        self.stats["tick_seconds"] += spent
        self.stats["max_tick_seconds"] = max(self.stats["max_tick_seconds"], spent)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scaled", action="store_true",
                        help="one loop for every connection, paced by one ticker")
    parser.add_argument("--tick", type=float, default=2.0, metavar="MS")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"),
                        help="serve over TLS with this certificate and key (not with --scaled)")
    args = parser.parse_args()
    tls = None
    if args.tls:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(*args.tls)
    listener = socket.create_server(("127.0.0.1", 0), backlog=4096)
    print(listener.getsockname()[1], flush=True)
    if args.scaled:
        listener.setblocking(False)
        return ScaledServer(listener, args.tick / 1000).run()
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, tls), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
