// The wire route: the raw route's body read from the connection itself
// (http_private.hpp), through the tap under anyio where it can be, plain or
// TLS (wire_tap.hpp), natively until a handoff, then by h11; and the drain
// after "[DONE]". Apart from raw_chat.cpp (the events and the response's life), as
// the one part that sits on the HTTP stack's private names.
#include "wire_body.hpp"

#include <chrono>

#include "hostpy/errors.hpp"
#include "http_private.hpp"
#include "openai_private.hpp"
#include "wire_tap.hpp"

namespace zem::actor {
using namespace hostpy;
using namespace hostpy::literals;
using namespace openai_private;

RawResponse::Wire::Wire(http_private::Wire& w, PyObject* http_response)
    : read(std::move(w.read)),
      read_size(std::move(w.read_size)),
      timeout(std::move(w.timeout)),
      h11_state(std::move(w.h11_state)),
      held(std::move(w.held)),
      core_protocol_error(std::move(w.core_protocol_error)),
      error_map(std::move(w.error_map)),
      request(getattr(http_response, "request"_n)),
      next_event(getattr(h11_state, "next_event"_n)),
      receive_data(getattr(h11_state, "receive_data"_n)),
      need_data(getattr(w.h11, "NEED_DATA"_n)),
      paused(getattr(w.h11, "PAUSED"_n)),
      data_type(getattr(w.h11, "Data"_n)),
      end_type(getattr(w.h11, "EndOfMessage"_n)),
      h11(std::move(w.h11)) {}

bool RawResponse::wire_open() {
  http_private::Wire w;
  if (!http_private::wire(http_response_, w)) return false;
  wire_ = new Wire(w, http_response_);
  wire_->tap = wire_tap::make(w, wire_->read_size);
  return true;
}

namespace {

Ref bytes(std::string_view b) {
  return Ref::steal(PyBytes_FromStringAndSize(b.data(), static_cast<Py_ssize_t>(b.size())));
}

}  // namespace

bool RawResponse::wire_begin(PyObject* globals, Reply& reply) {
  return wire_step(globals, reply, wire_->held, /*held=*/true, /*drop=*/false);
}

Ref RawResponse::wire_read() {
  wire_->read_timeout = Ref::borrow(wire_->timeout);
  return read_next(wire_->timeout, true);
}

Ref RawResponse::wire_read(Ref waited) {
  Wire& w = *wire_;
  if (w.pending == Wire::Pending::kClient) {
    w.pending = Wire::Pending::kNone;
    return waited;
  }
  return read_next(w.read_timeout, false);  // the tap woke the read
}

bool RawResponse::wire_ready() const noexcept { return wire_->pending == Wire::Pending::kNone; }

// A read through the tap where it can be in place, else (or for what it hands
// back) through the client's own read. `fresh`: a new read, not a wait again.
Ref RawResponse::read_next(PyObject* timeout, bool fresh) {
  Wire& w = *wire_;
  if (w.tap && (wire_tap::engaged(w.tap) || (fresh && wire_tap::engage(w.tap)))) {
    Ref data;
    switch (wire_tap::next(w.tap, data)) {
      case wire_tap::Next::kData:
        w.pending = Wire::Pending::kNone;
        return data;
      case wire_tap::Next::kWait:
        w.pending = Wire::Pending::kTap;
        return wire_tap::wait(w.tap, timeout, fresh);
      case wire_tap::Next::kTimedOut:
        // The client's read with no time left raises its own time-out.
        wire_tap::release(w.tap);
        w.pending = Wire::Pending::kClient;
        return call(w.read, {w.read_size, floating(0.0)});
      case wire_tap::Next::kReplay:
        // The client's read gives what the TLS layer gave the tap.
        wire_tap::release(w.tap);
        w.pending = Wire::Pending::kClient;
        return wire_tap::replay(w.tap, w.read_size, timeout);
      case wire_tap::Next::kEnded:
        wire_tap::release(w.tap);
        break;
    }
  }
  w.pending = Wire::Pending::kClient;
  return call(w.read, {w.read_size, timeout});
}

void RawResponse::release_tap() noexcept {
  if (wire_ != nullptr && wire_->tap) wire_tap::release(wire_->tap);
}

bool RawResponse::wire_take(PyObject* globals, Reply& reply, PyObject* data) {
  return wire_step(globals, reply, data, /*held=*/false, /*drop=*/false);
}

// One read's bytes (the held ones first), from `from` on: natively until a
// handoff, then h11's events. With `drop` (the drain) the data goes nowhere.
bool RawResponse::wire_step(PyObject* globals, Reply& reply, PyObject* data, bool held, bool drop,
                            std::size_t from) {
  Wire& w = *wire_;
  RawTargets t{globals, client_, http_response_, reply};
  std::string_view read = bytes_of(data);
  // An empty read is the connection's end; an empty rest of a read is nothing.
  bool eof = !held && read.empty();
  read.remove_prefix(from);
  if (w.parser) {
    if (!held && (eof || !read.empty())) h11_call(w.receive_data, data, from);
    return parser_events(t, drop);
  }
  auto sink = [&](std::string_view piece) { return drop || !chat_.take(t, piece); };
  sse::ChunkedReader::Stop stop;
  if (held) {
    stop = w.reader.feed_held(read, sink);
  } else if (eof) {
    w.reader.end_of_stream();
    stop = sse::ChunkedReader::Stop::kHandoff;
  } else {
    stop = w.reader.feed(read, sink);
  }
  switch (stop) {
    case sse::ChunkedReader::Stop::kNeedData:
      return false;
    case sse::ChunkedReader::Stop::kStopped:
      w.stopped = Ref::borrow(data);
      w.stopped_at = from + w.reader.stopped_at();
      w.stopped_in_held = held;
      return true;
    case sse::ChunkedReader::Stop::kHandoff:
      break;
  }
  // h11 holds the body's first bytes unparsed: it gets what finishes the
  // chunk across their end, then the rest from the chunk in question on.
  w.parser = true;
  w.skip = w.reader.skip();
  if (!w.reader.handoff().empty()) {
    Ref handoff = bytes(w.reader.handoff());
    h11_call(w.receive_data, handoff);
  }
  if (eof) h11_call(w.receive_data, data);  // the connection's end
  return parser_events(t, drop);
}

Ref RawResponse::h11_call(PyObject* method, PyObject* arg, std::size_t from) {
  Ref part = from == 0 ? Ref::borrow(arg) : Ref();
  if (!part) {
    std::string_view b = bytes_of(arg);
    b.remove_prefix(from);  // not substr, whose range check needs a newer C++ runtime
    part = bytes(b);
  }
  try {
    return call(method, {part});
  } catch (const Error&) {
    if (!wire_->draining) read_failed();  // the drain maps and drops its own
    throw;
  }
}

bool RawResponse::parser_events(const RawTargets& t, bool drop) {
  Wire& w = *wire_;
  for (;;) {
    Ref event;
    try {
      event = call(w.next_event);
    } catch (const Error&) {
      if (!w.draining) read_failed();  // the drain maps and drops its own
      throw;
    }
    if (event.get() == w.need_data.get()) return false;
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(event.get()));
    if (type == w.data_type.get()) {
      Ref raw_data = getattr(event, "data"_n);
      Ref data = Ref::steal(PyBytes_FromObject(raw_data));
      std::string_view piece = bytes_of(data);
      if (w.skip >= piece.size()) {
        w.skip -= piece.size();
        continue;
      }
      piece.remove_prefix(static_cast<std::size_t>(w.skip));
      w.skip = 0;
      if (!drop && chat_.take(t, piece)) return true;
    } else if (type == w.end_type.get() || event.get() == w.paused.get()) {
      w.ended = true;
      if (!drop) chat_.finish(t);
      return true;
    }
  }
}

Ref RawResponse::drain_read() {
  Wire* w = wire_;
  if (w == nullptr || !chat_.done() || w->ended || w->drained || with_.failure()) return Ref();
  if (!w->draining) {
    Ref streaming = streaming_module();
    if (!drain_response_async(streaming).get()) return Ref();  // 2.x: the connection is closed
    Ref seconds = drain_time();
    if (!seconds || !PyFloat_Check(seconds.get())) return Ref();
    w->draining = true;
    w->deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(PyFloat_AsDouble(seconds)));
    // First what is left of the read "[DONE]" came in, or of h11's events.
    Reply unused;
    try {
      if (w->stopped) {
        Ref stopped = std::move(w->stopped);
        wire_step(nullptr, unused, stopped, w->stopped_in_held, true, w->stopped_at);
      } else if (w->parser) {
        parser_events({nullptr, client_, http_response_, unused}, true);
      }
    } catch (const Error&) {
      drain_failed();
      return Ref();
    }
    if (w->ended) return Ref();
  }
  double left = std::chrono::duration<double>(w->deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return Ref();
  w->read_timeout = w->timeout.get() == Py_None ? floating(left)
                    : PyFloat_AsDouble(w->timeout) > left ? floating(left)
                                                          : Ref::borrow(w->timeout);
  return read_next(w->read_timeout, true);
}

void RawResponse::drain_take(PyObject* data) {
  Reply unused;
  try {
    wire_step(nullptr, unused, data, false, true);
  } catch (const Error&) {
    drain_failed();
  }
}

void RawResponse::drain_failed() {
  // Mapped as the client's stream maps it, the error is the client's
  // drain's to drop: request errors and a stream already consumed.
  wire_->drained = true;
  Ref err = fetch_exception();
  bool dropped = false;
  try {
    restore_exception(Ref::borrow(err));
    http_private::map_error(wire_->pieces(), wire_->request);
    err = fetch_exception();
    Ref streaming = streaming_module();
    Ref requests = request_exceptions(streaming);
    Ref consumed = stream_consumed_exceptions();
    if (requests && consumed) {
      Ref kinds = add(call(requests), call(consumed));
      dropped = PyErr_GivenExceptionMatches(reinterpret_cast<PyObject*>(Py_TYPE(err.get())), kinds);
    }
  } catch (...) {
    PyErr_Clear();
  }
  if (dropped) return;
  restore_exception(std::move(err));
  fail();
}

}  // namespace zem::actor
