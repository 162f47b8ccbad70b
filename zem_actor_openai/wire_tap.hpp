// A native protocol put in place of anyio's on the connection while the wire
// route reads a body (TCP on asyncio's selector transport, plain or under
// anyio's TLSStream, see http_private.hpp). Each read through the client pays
// anyio's receive and httpcore's cancel scope with its timer; the tap keeps
// the bytes the transport delivers and hands them over with no await when
// they are in. Only that fast path is its own: the connection's end, its
// loss, a read time-out and anything anyio already held go back to the
// client's own read, so the exceptions are the client's. A time-out never
// cancels the task (one timer per answer resolves the wait), so a user's
// cancel stays a cancel.
//
// Under TLS the tap feeds the ciphertext it keeps to the TLS layer's read BIO
// and reads plaintext from its SSLObject, as anyio's receive does. Only data
// and "wants more" are its own; everything else is the client's read's: the
// end (close_notify too), the TLS layer wanting to write (anyio sends that
// first), and an error. An error cannot be left for the client's read to meet
// again (OpenSSL raises it once, then another), so the read whose SSLObject
// call raised, or gave data with bytes to send, is replayed through the
// client's read: anyio's handling and httpcore's mapping then give it.
#pragma once

#include "hostpy/runtime.hpp"
#include "http_private.hpp"

namespace zem::actor::wire_tap {

// A tap over the connection `w` names, not yet in place; an empty handle when
// w has no tap pieces. `limit`: the bytes kept before the transport pauses;
// under TLS also the size of the SSLObject's reads (the client's read size).
hostpy::Ref make(const http_private::Wire& w, PyObject* limit);

// Puts the tap in place of anyio's protocol and resumes reading, when anyio's
// side is empty and quiet; false (nothing changed) otherwise. True at once
// when in place already.
bool engage(PyObject* tap);
bool engaged(PyObject* tap) noexcept;

// What a read gets now from a tap in place.
enum class Next {
  kData,      // `data` holds the first bytes kept
  kEnded,     // the connection ended or was lost, or (TLS) close_notify came or the
              // TLS layer has bytes to send: the client's read takes it from here
  kTimedOut,  // the wait passed the read time-out: the client's read raises it
  kWait,      // nothing yet: await wait()
  kReplay,    // TLS: the outcome is held; await replay()
};
Next next(PyObject* tap, hostpy::Ref& data);

// A future of the running loop the tap resolves (with None) on data, the end,
// or the time-out. `timeout` (seconds, or None) runs from the wait's start
// when `fresh`, else from the start of the read's first wait.
hostpy::Ref wait(PyObject* tap, PyObject* timeout, bool fresh);

// The client's read (AnyIOStream.read over the tap in place of anyio's
// TLSStream.receive) giving the outcome next() held, through anyio's TLS
// handling: its flush of what the TLS layer would send, its mapping of an
// error. Call it once the tap is released.
hostpy::Ref replay(PyObject* tap, PyObject* size, PyObject* timeout);

// anyio's protocol back in place, bytes nobody read back at the front of its
// queue, its timer cancelled, the transport paused as anyio leaves it: the
// connection is then the client's exactly. Idempotent; host errors cleared.
void release(PyObject* tap) noexcept;

}  // namespace zem::actor::wire_tap
