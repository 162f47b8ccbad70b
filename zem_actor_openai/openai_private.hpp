// The openai package's private names the raw route relies on, in one place,
// each with the versions it was seen in. A name a version lacks reads as an
// empty handle, and the route then does without it or stays typed.
#pragma once

#include <array>

#include "hostpy/runtime.hpp"

namespace zem::actor::openai_private {
using hostpy::optional_attr;
using hostpy::Ref;
using namespace hostpy::literals;

// openai._streaming (2.48.0, 3.68.0).
inline Ref streaming_module() { return Ref::steal(PyImport_ImportModule("openai._streaming")); }

// AsyncStream's iteration: __aiter__, __anext__ and the private __stream__
// and _iter_events (2.48.0, 3.68.0).
inline std::array<PyObject*, 4> stream_methods() {
  return {"__aiter__"_n, "__anext__"_n, "__stream__"_n, "_iter_events"_n};
}

// client._make_sse_decoder (2.48.0, 3.68.0).
inline Ref make_sse_decoder(PyObject* client) {
  return optional_attr(client, "_make_sse_decoder"_n);
}

// _streaming.SSEDecoder, the package's own decoder (2.48.0, 3.68.0).
inline Ref standard_sse_decoder(PyObject* streaming) {
  return optional_attr(streaming, "SSEDecoder"_n);
}

// _streaming._SSELineDecoder: lines split as the bytes arrive (3.68.0);
// without it (2.48.0) whole lines are gathered first.
inline bool incremental_lines(PyObject* streaming) {
  return optional_attr(streaming, "_SSELineDecoder"_n).get() != nullptr;
}

// client._process_response_data(data=, cast_to=, response=): the typed
// chunk the client's stream builds from decoded data (2.48.0, 3.68.0).
inline Ref process_response_data(PyObject* client, PyObject* data, PyObject* cast_to,
                                 PyObject* response) {
  Ref kwargs = hostpy::dict({{"data"_n, data}, {"cast_to"_n, cast_to}, {"response"_n, response}});
  return hostpy::call(hostpy::getattr(client, "_process_response_data"_n), {}, kwargs);
}

// _streaming.timeout_exceptions and request_exceptions, functions giving
// what the stream maps to APITimeoutError and APIConnectionError (3.68.0;
// 2.48.0 maps none).
inline Ref timeout_exceptions(PyObject* streaming) {
  return optional_attr(streaming, "timeout_exceptions"_n);
}
inline Ref request_exceptions(PyObject* streaming) {
  return optional_attr(streaming, "request_exceptions"_n);
}

// _streaming.drain_response_async, awaited on HTTP/1.1 after "[DONE]" so the
// connection is reused (3.68.0).
inline Ref drain_response_async(PyObject* streaming) {
  return optional_attr(streaming, "drain_response_async"_n);
}

// _streaming_cleanup._DRAIN_TIMEOUT, the seconds that drain reads for
// (3.68.0).
inline Ref drain_time() {
  Ref cleanup = Ref::steal_or_null(PyImport_ImportModule("openai._streaming_cleanup"));
  if (!cleanup) {
    PyErr_Clear();
    return Ref();
  }
  return optional_attr(cleanup, "_DRAIN_TIMEOUT"_n);
}

// _streaming's stream_consumed_exceptions (via _httpx2), what the drain
// drops beside request_exceptions (3.68.0).
inline Ref stream_consumed_exceptions() {
  Ref module = Ref::steal_or_null(PyImport_ImportModule("openai._httpx2"));
  if (!module) {
    PyErr_Clear();
    return Ref();
  }
  return optional_attr(module, "stream_consumed_exceptions"_n);
}

}  // namespace zem::actor::openai_private
