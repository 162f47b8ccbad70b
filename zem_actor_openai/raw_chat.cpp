#include "raw_chat.hpp"

#include "hostpy/echo.hpp"
#include "hostpy/errors.hpp"
#include "http_private.hpp"
#include "openai_private.hpp"
#include "wire_body.hpp"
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

std::string_view bytes_of(PyObject* read) {
  if (!PyBytes_Check(read)) {
    Ref name = type_display_name(read);
    raise(PyExc_TypeError, "the response body gave %U, not bytes", name.get());
  }
  return std::string_view(PyBytes_AsString(read), static_cast<std::size_t>(PyBytes_Size(read)));
}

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
  if (wire_open()) return nullptr;
  body_ = http_response_.attr("aiter_bytes"_n)();
  return body_;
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
