#include "raw_chat.hpp"

#include <chrono>

#include "hostpy/echo.hpp"
#include "hostpy/errors.hpp"
#include "http_private.hpp"
#include "openai_private.hpp"
#include "wire_tap.hpp"
#include "zem_actor_openai/sse/chunk_json.hpp"

namespace zem::actor {
using namespace hostpy;
using namespace hostpy::literals;
using namespace openai_private;

namespace {

// Text already checked as UTF-8.
Ref decoded(std::string_view bytes, const char* errors = nullptr) {
  return Ref::steal(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), errors));
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}

// Raises what the client's raw_line.decode("utf-8") raises for a line.
[[noreturn]] void raise_undecodable(std::string_view line) {
  decoded(line);
  raise(PyExc_SystemError, "a line refused as UTF-8 was decoded");
}

// int(value) succeeds, for a retry field the reader leaves to the host.
bool host_int(std::string_view value) {
  Ref text = decoded(value);
  PyObject* number = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyLong_Type),
                                                  text.get(), nullptr);
  if (number != nullptr) {
    Py_DECREF(number);
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError)) raise();
  PyErr_Clear();
  return false;
}

// The client's check of a decoded event: a mapping whose "error" is true
// raises its APIError with the error's message, or its stock one.
void raise_stream_error(const RawTargets& t, PyObject* value) {
  if (!PyDict_Check(value)) return;
  Ref error = get(value, "error"_n, Py_None);
  if (!truthy(error)) return;
  Ref message;
  if (PyDict_Check(error.get())) message = get(error, "message"_n, Py_None);
  if (!message || !truthy(message) || !PyUnicode_Check(message.get()))
    message = str("An error occurred during streaming");
  Ref request = getattr(t.http_response, "request"_n);
  Ref body = getitem(value, "error"_n);
  Ref kwargs = dict({{"message"_n, message}, {"request"_n, request}, {"body"_n, body}});
  Ref api_error = getattr(load_global(t.globals, "openai"_n), "APIError"_n);
  Ref exc = call(api_error, {}, kwargs);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc);
  raise();
}

// An event the reader leaves to the host, read as the client's stream reads
// it: json.loads, the error check, the typed chunk.
void take_decoded(const RawTargets& t, const sse::Event& e, bool thread_event) {
  Ref json = import(t.globals, "json");
  Ref data = decoded(e.data);
  Ref value = call(getattr(json, "loads"_n), {data});
  Ref body;
  if (thread_event) {
    Ref event = decoded(e.event);
    body = dict({{"data"_n, value}, {"event"_n, event}});
  } else {
    raise_stream_error(t, value);
    body = std::move(value);
  }
  Ref types = import(t.globals, "openai.types.chat", {"ChatCompletionChunk"});
  Ref chunk_type = import_from(types, "ChatCompletionChunk"_n);
  Ref chunk = process_response_data(t.client, body, chunk_type, t.http_response);
  t.reply.take_typed(t.globals, chunk);
}

// Whether `fn` is a plain function the openai package defines: its code lies
// in a file under the package's folder. A wrapper, a proxy or a subclass's
// override is anything else, however it names itself.
bool package_function(PyObject* fn, PyObject* function_type, PyObject* package_dir) {
  if (reinterpret_cast<PyObject*>(Py_TYPE(fn)) != function_type) return false;
  Ref code = getattr(fn, "__code__"_n);
  Ref filename = getattr(code, "co_filename"_n);
  if (!PyUnicode_Check(filename.get())) return false;
  Py_ssize_t at = PyUnicode_Tailmatch(filename, package_dir, 0, PY_SSIZE_T_MAX, -1);
  if (at < 0) raise();
  return at == 1;
}

// Whether what the typed route would go through is the package's own: the
// bound chat.completions.create, and the stream's iteration. Otherwise
// something instruments it (a tracing wrapper, a patch, a subclass), and only
// the typed route lets it see what it sees with plain Python.
bool package_path(PyObject* openai, PyObject* streaming, PyObject* completions, PyObject* create) {
  Ref file = optional_attr(openai, "__file__"_n);
  if (!file || !PyUnicode_Check(file.get())) return false;
  Ref os_path = Ref::steal(PyImport_ImportModule("os.path"));
  Ref folder = call(getattr(os_path, "dirname"_n), {file});
  Ref package_dir = call(getattr(os_path, "join"_n), {folder, ""_n});
  Ref types = Ref::steal(PyImport_ImportModule("types"));
  Ref function_type = getattr(types, "FunctionType"_n);
  Ref method_type = getattr(types, "MethodType"_n);
  if (reinterpret_cast<PyObject*>(Py_TYPE(create)) != method_type.get()) return false;
  if (getattr(create, "__self__"_n).get() != completions) return false;
  Ref function = getattr(create, "__func__"_n);
  if (!package_function(function, function_type, package_dir)) return false;
  Ref stream_type = optional_attr(streaming, "AsyncStream"_n);
  if (!stream_type) return false;
  for (PyObject* name : stream_methods()) {
    Ref method = optional_attr(stream_type, name);
    if (!method || !package_function(method, function_type, package_dir)) return false;
  }
  return true;
}

}  // namespace

void log_route(const char* route) {
  Ref logging = Ref::steal(PyImport_ImportModule("logging"));
  Ref logger = call(getattr(logging, "getLogger"_n), {"zem_actor_openai"_n});
  Ref name = str(route);
  call(getattr(logger, "debug"_n), {"GptMindset.answer: %s route"_n, name});
}

RawPlan raw_plan(PyObject* openai, PyObject* client, PyObject* completions, PyObject* create) {
  RawPlan plan;
  Ref streaming = streaming_module();
  if (!package_path(openai, streaming, completions, create)) return plan;
  Ref make_decoder = make_sse_decoder(client);
  Ref standard = standard_sse_decoder(streaming);
  if (!make_decoder || !standard) return plan;
  Ref decoder = call(make_decoder);
  plan.usable = reinterpret_cast<PyObject*>(Py_TYPE(decoder.get())) == standard.get();
  plan.framing = incremental_lines(streaming) ? sse::Framing::kIncremental : sse::Framing::kGathered;
  return plan;
}

Ref RawChat::text(std::string_view raw, bool escaped) {
  if (!escaped) return decoded(raw);
  bool surrogates = false;
  sse::unescape(raw, scratch_, surrogates);
  return decoded(scratch_, surrogates ? "surrogatepass" : nullptr);
}

void RawChat::event(const RawTargets& t, const sse::Event& e) {
  bool thread_event = starts_with(e.event, "thread.");
  if (!thread_event) {
    sse::ChunkReading r = sse::read_chunk(e.data);
    switch (r.kind) {
      case sse::ChunkReading::kNoChoice:
        return;
      case sse::ChunkReading::kContent: {
        if (r.null) return;  // a tool-call delta: no text
        t.reply.take_text(t.globals, text(r.text.raw, r.text.escaped));
        return;
      }
      case sse::ChunkReading::kFinish:
        t.reply.take_finish(r.null ? none() : text(r.text.raw, r.text.escaped));
        return;
      case sse::ChunkReading::kUndecided:
        break;
    }
  }
  take_decoded(t, e, thread_event);
}

bool RawChat::line(const RawTargets& t, std::string_view line) {
  if (!sse::valid_utf8(line)) raise_undecodable(line);
  if (!events_.line(line)) {
    if (events_.field() == sse::EventDecoder::Field::kRetry) {
      sse::IntText kind = sse::python_int_text(events_.field_value());
      if (kind == sse::IntText::kInt ||
          (kind == sse::IntText::kAsk && host_int(events_.field_value())))
        events_.set_retry();
    }
    return true;
  }
  const sse::Event& e = events_.event();
  if (starts_with(e.data, "[DONE]")) {
    done_ = true;
    return false;
  }
  event(t, e);
  return true;
}

namespace {

std::string_view bytes_of(PyObject* read) {
  if (!PyBytes_Check(read)) {
    Ref name = type_display_name(read);
    raise(PyExc_TypeError, "the response body gave %U, not bytes", name.get());
  }
  return std::string_view(PyBytes_AsString(read), static_cast<std::size_t>(PyBytes_Size(read)));
}

}  // namespace

bool RawChat::take(const RawTargets& t, PyObject* read) {
  // The read stays alive in the caller while its bytes are viewed here.
  return take(t, bytes_of(read));
}

bool RawChat::take(const RawTargets& t, std::string_view bytes) {
  if (done_) return true;
  lines_.feed(bytes, [&](std::string_view l) { return line(t, l); });
  return done_;
}

void RawChat::finish(const RawTargets& t) {
  lines_.finish([&](std::string_view l) { return line(t, l); });
}

namespace {

// Whether the response is released after `failure`: for errors and
// cancellation, not for a close or an interrupt.
bool releases_response(PyObject* failure) {
  return !PyErr_GivenExceptionMatches(failure, PyExc_GeneratorExit) &&
         !PyErr_GivenExceptionMatches(failure, PyExc_KeyboardInterrupt) &&
         !PyErr_GivenExceptionMatches(failure, PyExc_SystemExit);
}

}  // namespace

// The wire route's state: the connection's pieces (Locals: the answer's
// coroutine visits them) and the reading of its chunked body, natively until
// a handoff, then by h11 (`parser`).
struct RawResponse::Wire {
  explicit Wire(http_private::Wire& w, PyObject* http_response)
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

  static void* operator new(std::size_t size) {
    if (void* p = PyMem_Malloc(size)) return p;
    throw std::bad_alloc();
  }
  static void operator delete(void* p) noexcept { PyMem_Free(p); }

  http_private::Wire pieces() const {
    http_private::Wire w;
    w.h11 = Ref::borrow(h11);
    w.core_protocol_error = Ref::borrow(core_protocol_error);
    w.error_map = Ref::borrow(error_map);
    return w;
  }

  Local read, read_size, timeout, h11_state, held, core_protocol_error, error_map, request;
  Local next_event, receive_data, need_data, paused, data_type, end_type, h11;
  Local tap;           // under anyio, where the connection allows one (wire_tap.hpp)
  Local read_timeout;  // the read in progress's
  enum class Pending { kNone, kTap, kClient } pending = Pending::kNone;  // what it awaits
  Local stopped;  // the read "[DONE]" came in, kept for the drain
  std::size_t stopped_at = 0;
  bool stopped_in_held = false;
  sse::ChunkedReader reader;
  bool parser = false;  // h11 reads the rest of the body
  std::uint64_t skip = 0;  // chunk data h11 gives again that the answer had
  bool ended = false;      // h11 gave the end of the message: the connection can be reused
  bool draining = false, drained = false;
  std::chrono::steady_clock::time_point deadline;
};

RawResponse::RawResponse(Borrowed client, sse::Framing framing)
    : client_(Ref::borrow(client)), chat_(framing) {}

RawResponse::~RawResponse() {
  release_tap();
  delete wire_;
}

void* RawResponse::operator new(std::size_t size) {
  if (void* p = PyMem_Malloc(size)) return p;
  throw std::bad_alloc();
}

void RawResponse::operator delete(void* p) noexcept { PyMem_Free(p); }

PyObject* RawResponse::open(Borrowed response) {
  http_response_ = response.attr("http_response"_n);
  http_private::Wire w;
  if (http_private::wire(http_response_, w)) {
    wire_ = new Wire(w, http_response_);
    wire_->tap = wire_tap::make(w, wire_->read_size);
    return nullptr;
  }
  body_ = http_response_.attr("aiter_bytes"_n)();
  return body_;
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

void RawResponse::fail() {
  with_.fail();
  release_tap();
  if (releases_response(with_.failure())) return;
  if (wire_ != nullptr && !wire_->ended) close_later();
  with_.raise_failure();
}

void RawResponse::close_later() noexcept {
  // What a loop's finalizer does for the client's body generators, which
  // the wire route never made: the response closed by a task of its own.
  try {
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    Ref loop = call(getattr(asyncio, "get_running_loop"_n));
    Ref closing = call(getattr(http_response_, "aclose"_n));
    call(getattr(loop, "create_task"_n), {closing});
  } catch (...) {
    PyErr_Clear();  // no running loop: nothing can wait for the close
  }
}

void RawResponse::read_failed() noexcept {
  if (wire_ != nullptr) http_private::map_error(wire_->pieces(), wire_->request);
  Ref err = fetch_exception();
  PyObject* replacement = nullptr;
  try {
    Ref streaming = streaming_module();
    Ref timeouts = timeout_exceptions(streaming);
    Ref requests = request_exceptions(streaming);
    if (timeouts && requests) {
      PyObject* kind = reinterpret_cast<PyObject*>(Py_TYPE(err.get()));
      Ref openai = Ref::steal(PyImport_ImportModule("openai"));
      Ref request = getattr(http_response_, "request"_n);
      Ref kwargs = dict({{"request"_n, request}});
      Ref timeout_kinds = call(timeouts), request_kinds = call(requests);
      if (PyErr_GivenExceptionMatches(kind, timeout_kinds))
        replacement = call(getattr(openai, "APITimeoutError"_n), {}, kwargs).release();
      else if (PyErr_GivenExceptionMatches(kind, request_kinds))
        replacement = call(getattr(openai, "APIConnectionError"_n), {}, kwargs).release();
    }
  } catch (...) {
    // A failure while mapping: the read's own error stands.
    PyErr_Clear();
  }
  if (replacement == nullptr) {
    restore_exception(std::move(err));
    return;
  }
  // raise ... from err, inside the handler of err.
  PyException_SetContext(replacement, Ref::borrow(err.get()).release());
  PyException_SetCause(replacement, err.release());
  restore_exception(Ref::steal_or_null(replacement));
}

Ref RawResponse::drain() {
  release_tap();  // the connection is the client's again before its release
  if (wire_ != nullptr || !chat_.done() || with_.failure()) return Ref();
  Ref streaming = streaming_module();
  Ref drain = drain_response_async(streaming);
  if (!drain) return Ref();
  Ref version = getattr(http_response_, "http_version"_n);
  Ref http11 = str("HTTP/1.1");
  if (!truthy(equal(version, http11))) return Ref();
  return call(drain, {http_response_});
}

}  // namespace zem::actor
