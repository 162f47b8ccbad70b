// The chat stream of the current openai client read as raw bytes: the client
// makes the request (configuration, authentication, retries, the typed errors
// for HTTP statuses), the answer splits and decodes the server-sent events
// itself, with the outcome of the client's own typed stream.
#pragma once

#include <new>
#include <string>

#include "hostpy/runtime.hpp"
#include "zem_actor_openai/sse/sse.hpp"

namespace zem::actor {

// One typed chunk of the current client's stream (gpt_mindset.cpp): what an
// event the raw reader cannot decide is read as.
void take_typed_chunk(PyObject* globals, hostpy::Borrowed chunk, PyObject* fragments,
                      hostpy::Ref& finished_reason);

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

// What reading one answer's events writes to, borrowed from its Locals for
// one synchronous step.
struct RawTargets {
  PyObject* globals;  // the module's, for its names read at each use
  PyObject* client;
  PyObject* http_response;
  PyObject* fragments;
  hostpy::Ref& finished_reason;
};

// One answer's reading state: C++ values only, so it may live in the
// coroutine's frame across suspensions.
class RawChat {
 public:
  explicit RawChat(sse::Framing framing) noexcept : lines_(framing) {}

  // From the host's allocator, as coroutine frames are, so its accounting
  // sees what a suspended answer holds (its strings' buffers aside).
  static void* operator new(std::size_t size);
  static void operator delete(void* p) noexcept;

  // One read of the body. True once "[DONE]" ended the stream; nothing
  // after it is read.
  bool take(const RawTargets& t, PyObject* read);
  // The end of the body: its last line, if unterminated.
  void finish(const RawTargets& t);

 private:
  bool line(const RawTargets& t, std::string_view line);
  void event(const RawTargets& t, const sse::Event& e);
  hostpy::Ref text(const std::string_view raw, bool escaped);

  sse::LineSplitter lines_;
  sse::EventDecoder events_;
  std::string scratch_;  // an escaped string's text
  bool done_ = false;
};

// A failed read of the body becomes what the client's stream raises for it:
// from 3.0 on, its time-out and connection errors (the cause kept).
void map_read_error(PyObject* http_response) noexcept;

// After "[DONE]": the client's drain of an HTTP/1.1 body, so its connection
// is reused, where the client has one; else an empty handle.
hostpy::Ref drain_after_done(PyObject* http_response);

// manager.__aexit__(type, value, traceback) for the exception that ended the
// reading, or with three Nones.
hostpy::Ref exit_call(PyObject* manager, PyObject* failure);

}  // namespace zem::actor
