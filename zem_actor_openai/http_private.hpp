// The HTTP stack's private names the raw route's body read relies on, in one
// place, each with the versions it was seen in: httpx 0.28.1 and httpcore
// 1.0.9 (under openai 2.x), httpx2 and httpcore2 2.14.0 (under openai 3.x),
// h11 0.16.0 under both; and, for the tap under anyio (wire_tap.hpp), anyio
// 4.12.1 (under httpcore 1.0.9) and 4.16.0 (under httpcore2 2.14.0) on
// asyncio's selector socket transport, plain or under anyio's TLSStream over
// the ssl module's SSLObject and MemoryBIOs. Any other version, class or
// state reads as "not shown", and the body is read through the client.
#pragma once

#include "hostpy/runtime.hpp"

namespace zem::actor::http_private {

// What reading a response's body from its connection needs: the connection's
// read, with its size and the request's read time-out, and the connection's
// h11 state, holding the body's bytes that came with the headers.
struct Wire {
  hostpy::Ref read;       // connection._network_stream.read (an AnyIOStream's)
  hostpy::Ref read_size;  // connection.READ_NUM_BYTES
  hostpy::Ref timeout;    // request.extensions["timeout"]["read"], or None
  hostpy::Ref h11_state;  // connection._h11_state
  hostpy::Ref held;       // h11_state.trailing_data's bytes
  hostpy::Ref h11;        // the h11 module
  hostpy::Ref core_protocol_error;  // httpcore's RemoteProtocolError
  hostpy::Ref error_map;  // httpx's _transports.default.HTTPCORE_EXC_MAP, loaded
  // Where the connection is TCP on the running loop's selector transport
  // (see tap_quiet), the pieces the tap swaps; else all empty.
  hostpy::Ref stream;     // exactly anyio's asyncio SocketStream: AnyIOStream._stream, or
                          // under TLS its transport_stream
  hostpy::Ref transport;  // stream._transport: exactly asyncio's _SelectorSocketTransport
  hostpy::Ref protocol;   // stream._protocol: exactly anyio's StreamProtocol
  hostpy::Ref loop;       // transport._loop, the running loop
  // Under TLS (else empty): the pieces anyio's TLSStream decrypts with.
  hostpy::Ref tls;        // AnyIOStream._stream: exactly anyio's TLSStream, not _broken
  hostpy::Ref ssl_object;  // tls._ssl_object: exactly ssl.SSLObject
  hostpy::Ref read_bio;   // tls._read_bio: exactly ssl.MemoryBIO
  hostpy::Ref write_bio;  // tls._write_bio: exactly ssl.MemoryBIO
  // The replay of a TLS read through the client's own handling: anyio's
  // tls._call_sslobject_method, bound, and the AnyIOStream class, built around
  // a stand-in for the TLSStream (its constructor takes the stream alone).
  hostpy::Ref tls_call;
  hostpy::Ref network_type;
};

// The wire under `http_response` when it is shown to be the client's default
// transport's HTTP/1.1 connection from its own pool, with an identity,
// chunked body none of which h11 has parsed; else false. Host errors while
// looking (an attribute a version lacks) are cleared: they only mean "not shown".
bool wire(PyObject* http_response, Wire& out);

// Whether anyio's side of the connection is empty and quiet, so a tap can be
// put in its place: its read_event not set, read_queue empty, not is_at_eof,
// no exception, the stream not _closed, the transport not closing and its
// protocol anyio's. Host errors while looking count as "not quiet".
bool tap_quiet(PyObject* stream, PyObject* transport, PyObject* protocol) noexcept;

// Gives anyio's protocol back bytes a tap took but nobody read, in order at the
// front of its read_queue, and sets its read_event. Raises on host errors.
void anyio_requeue(PyObject* protocol, PyObject* const* data, std::size_t n);

// The error in flight, raised by the connection's read or by h11, becomes what
// httpx's response stream raises for it: h11's protocol error as httpcore's
// (httpcore's map), then httpcore's as httpx's, with its request.
void map_error(const Wire& w, PyObject* request) noexcept;

}  // namespace zem::actor::http_private
