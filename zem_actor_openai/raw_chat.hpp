// The chat stream of the current openai client read as raw bytes: the client
// makes the request (configuration, authentication, retries, the typed errors
// for HTTP statuses), the answer splits and decodes the server-sent events
// itself, with the outcome of the client's own typed stream.
#pragma once

#include <new>
#include <string>

#include "hostpy/runtime.hpp"
#include "reply.hpp"
#include "zem_actor_openai/sse/chunked.hpp"
#include "zem_actor_openai/sse/sse.hpp"

namespace zem::actor {

// Whether the client's stream can be read raw, checked once per answer: the
// bound `create` (client.chat.completions.create) and the typed stream's
// iteration are the package's own functions, not wrapped, patched or
// overridden, and its event decoder is the package's (a client that makes
// another keeps its typed stream); and how that decoder frames lines.
struct RawPlan {
  bool usable = false;
  sse::Framing framing = sse::Framing::kIncremental;
};
RawPlan raw_plan(PyObject* openai, PyObject* client, PyObject* completions, PyObject* create);

// The debug line naming the route an answer takes ("0.x", "typed", "raw"),
// on the logger "zem_actor_openai", written before its request is made.
void log_route(const char* route);

// What reading one answer's events writes to, for one synchronous step.
struct RawTargets {
  PyObject* globals;  // the module's, for its names read at each use
  PyObject* client;
  PyObject* http_response;
  Reply& reply;
};

// One answer's reading of the body's bytes: C++ values only.
class RawChat {
 public:
  explicit RawChat(sse::Framing framing) noexcept : lines_(framing) {}

  // One read of the body. True once "[DONE]" ended the stream; nothing
  // after it is read.
  bool take(const RawTargets& t, PyObject* read);
  bool take(const RawTargets& t, std::string_view bytes);
  // The end of the body: its last line, if unterminated.
  void finish(const RawTargets& t);
  bool done() const noexcept { return done_; }

 private:
  bool line(const RawTargets& t, std::string_view line);
  void event(const RawTargets& t, const sse::Event& e);
  hostpy::Ref text(const std::string_view raw, bool escaped);

  sse::LineSplitter lines_;
  sse::EventDecoder events_;
  std::string scratch_;  // an escaped string's text
  bool done_ = false;
};

// The raw route's response, held as `async with manager as response:` holds
// it, and its reader. On the heap, so the frame of every suspended answer
// grows by a pointer only. Its steps, in order:
//   enter(manager), awaited;  open(response);  take(...) per read, finish();
//   read_failed() when a read raised;  fail() when the reading ended by an
//   exception;  then release: the drain(), awaited, and exit(), awaited.
class RawResponse {
  struct Wire;  // the wire route's state (wire_body.hpp)

 public:
  RawResponse(hostpy::Borrowed client, sse::Framing framing);

  // From the host's allocator, as coroutine frames are, so its accounting
  // sees what a suspended answer holds (its strings' buffers aside).
  static void* operator new(std::size_t size);
  static void operator delete(void* p) noexcept;

  ~RawResponse();

  // manager.__aenter__(), whose result is the response.
  hostpy::Ref enter(hostpy::Borrowed manager) { return with_.enter(manager); }
  // The body's byte iterator (response.http_response.aiter_bytes()). Held
  // here, it outlives the response's release: dropped while the response is
  // open, a loop without a finalizer for async generators would close it
  // synchronously, which cannot release the connection.
  // Where the body can be read from the connection itself (the wire route:
  // see http_private.hpp), nothing is made and it returns null.
  PyObject* open(hostpy::Borrowed response);

  // The wire route, instead of take() per read of the body's iterator:
  //   wire_begin(), then until one returns true: a read, and wire_take() with
  //   what it gave (read_failed() when it raised). A read:
  //     data = wire_read();
  //     while (!wire_ready()) data = wire_read(co_await await(data));
  //   its bytes when they are in, else what to await and hand back.
  // True when the body ended (then its last line was read) or "[DONE]" came.
  bool wire() const noexcept { return wire_ != nullptr; }
  bool wire_begin(PyObject* globals, Reply& reply);
  hostpy::Ref wire_read();
  hostpy::Ref wire_read(hostpy::Ref waited);
  bool wire_ready() const noexcept;
  bool wire_take(PyObject* globals, Reply& reply, PyObject* data);

  // The wire route's drain after "[DONE]", where the client drains: the rest
  // of the body read and dropped within the client's drain time, so the
  // connection can be reused. drain_read() gives the next read to await, or
  // an empty handle when done; drain_take() takes what it gave, and
  // drain_failed() a read that raised (a request error is dropped, as the
  // client's drain drops it; anything else is a fail()). The read is
  // completed as wire_read()'s is.
  hostpy::Ref drain_read();
  void drain_take(PyObject* data);
  void drain_failed();

  bool take(PyObject* globals, Reply& reply, PyObject* read) {
    return chat_.take({globals, client_, http_response_, reply}, read);
  }
  void finish(PyObject* globals, Reply& reply) {
    chat_.finish({globals, client_, http_response_, reply});
  }
  // A failed read of the body becomes what the client's stream raises for
  // it: from 3.0 on, its time-out and connection errors (the cause kept).
  void read_failed() noexcept;

  // Keeps the exception in flight as the one the response is released
  // after, in a catch handler. A close or an interrupt (KeyboardInterrupt,
  // SystemExit) is raised again at once: a closed coroutine cannot wait, and
  // an interrupt must reach the loop; the body's generators are then left to
  // the loop's finalizer, as the typed stream's are (on the wire route, with
  // none, a task of the running loop closes the response).
  void fail();

  // The release. First, after "[DONE]", the client's drain of an HTTP/1.1
  // body, so its connection is reused, where the client has one (a failed
  // drain is a fail()); else an empty handle.
  hostpy::Ref drain();
  // Then manager.__aexit__ with the failure, if any, raised again unless
  // __aexit__ suppresses it.
  hostpy::AsyncWith::Exit exit() { return with_.exit(); }

 private:
  hostpy::AsyncWith with_;
  hostpy::Local client_;
  hostpy::Local http_response_;
  bool wire_open();  // open() on the wire route: false where it is not one
  bool wire_step(PyObject* globals, Reply& reply, PyObject* data, bool held, bool drop,
                 std::size_t from = 0);
  bool parser_events(const RawTargets& t, bool drop);
  void close_later() noexcept;
  hostpy::Ref h11_call(PyObject* method, PyObject* arg, std::size_t from = 0);
  hostpy::Ref read_next(PyObject* timeout, bool fresh);
  void release_tap() noexcept;

  hostpy::Local body_;
  RawChat chat_;
  Wire* wire_ = nullptr;  // on the wire route; from the host's allocator
};

}  // namespace zem::actor
