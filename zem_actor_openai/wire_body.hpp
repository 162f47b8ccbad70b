// The wire route's state (wire_body.cpp), which the response's life in
// raw_chat.cpp also reaches: it is made by open(), mapped by read_failed(),
// looked at by fail() and freed with the response.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>

#include "hostpy/runtime.hpp"
#include "http_private.hpp"
#include "raw_chat.hpp"
#include "zem_actor_openai/sse/chunked.hpp"

namespace zem::actor {

// The bytes of one read of the body; a TypeError for anything else.
std::string_view bytes_of(PyObject* read);

// The wire route's state: the connection's pieces (Locals: the answer's
// coroutine visits them) and the reading of its chunked body, natively until
// a handoff, then by h11 (`parser`).
struct RawResponse::Wire {
  explicit Wire(http_private::Wire& w, PyObject* http_response);

  static void* operator new(std::size_t size) {
    if (void* p = PyMem_Malloc(size)) return p;
    throw std::bad_alloc();
  }
  static void operator delete(void* p) noexcept { PyMem_Free(p); }

  http_private::Wire pieces() const {
    http_private::Wire w;
    w.h11 = hostpy::Ref::borrow(h11);
    w.core_protocol_error = hostpy::Ref::borrow(core_protocol_error);
    w.error_map = hostpy::Ref::borrow(error_map);
    return w;
  }

  hostpy::Local read, read_size, timeout, h11_state, held, core_protocol_error, error_map, request;
  hostpy::Local next_event, receive_data, need_data, paused, data_type, end_type, h11;
  hostpy::Local tap;           // under anyio, where the connection allows one (wire_tap.hpp)
  hostpy::Local read_timeout;  // the read in progress's
  enum class Pending { kNone, kTap, kClient } pending = Pending::kNone;  // what it awaits
  hostpy::Local stopped;  // the read "[DONE]" came in, kept for the drain
  std::size_t stopped_at = 0;
  bool stopped_in_held = false;
  sse::ChunkedReader reader;
  bool parser = false;  // h11 reads the rest of the body
  std::uint64_t skip = 0;  // chunk data h11 gives again that the answer had
  bool ended = false;      // h11 gave the end of the message: the connection can be reused
  bool draining = false, drained = false;
  std::chrono::steady_clock::time_point deadline;
};

}  // namespace zem::actor
