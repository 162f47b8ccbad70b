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

    python bench/sse_socket_server.py      # prints the port on the first line, serves until killed
"""

import json
import socket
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


def serve(conn):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    server_end = proc_address(conn.getsockname())
    client_end = proc_address(conn.getpeername())
    buffer = b""
    try:
        while True:
            path, buffer = read_request(conn, buffer)
            if path is None:
                return
            regime, n = path.strip("/").split("/")[:2]
            body = [chunked(e) for e in completion_events(int(n))] + [LAST_CHUNK]
            if regime == "burst":
                conn.sendall(HEAD + b"".join(body))
                continue
            conn.sendall(HEAD)
            wait_until_read(server_end, client_end)
            for piece in body:
                conn.sendall(piece)
                wait_until_read(server_end, client_end)
    except (ConnectionError, OSError):
        pass
    finally:
        conn.close()


def main():
    listener = socket.create_server(("127.0.0.1", 0), backlog=64)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
