#include "http_private.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "hostpy/errors.hpp"

namespace zem::actor::http_private {
using namespace hostpy;
using namespace hostpy::literals;

namespace {

Ref module(const char* name) { return Ref::steal(PyImport_ImportModule(name)); }

std::string text_of(PyObject* s) {
  Ref utf8 = Ref::steal(PyUnicode_AsUTF8String(s));
  return std::string(PyBytes_AsString(utf8), static_cast<std::size_t>(PyBytes_Size(utf8)));
}

// The top package of the module that defines o's class.
std::string top_package(PyObject* o) {
  Ref name = getattr(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__module__"_n);
  if (!PyUnicode_Check(name.get())) return {};
  std::string s = text_of(name);
  // resize, not substr: substr's range check needs a newer C++ runtime than manylinux2014's.
  s.resize(std::min(s.size(), s.find('.')));
  return s;
}

bool version_is(PyObject* package, const char* version) {
  Ref v = optional_attr(package, "__version__"_n);
  if (!v || !PyUnicode_Check(v.get())) return false;
  return text_of(v) == version;
}

// type(o) is exactly `module`.`name`.
bool is_exactly(PyObject* o, const std::string& module_name, PyObject* name) {
  Ref m = module(module_name.c_str());
  Ref type = getattr(m, name);
  return reinterpret_cast<PyObject*>(Py_TYPE(o)) == type.get();
}

bool header_is(PyObject* headers, PyObject* key, const char* expected) {
  Ref values = call(getattr(headers, "get_list"_n), {key});
  if (!PyList_Check(values.get()) || PyList_Size(values) != 1) return false;
  Ref lowered = call(getattr(PyList_GetItem(values, 0), "lower"_n));
  Ref stripped = call(getattr(lowered, "strip"_n));
  return truthy(equal(stripped, str(expected)));
}

// anyio's distribution version is one seen (4.12.1, 4.16.0): read once per
// process, as its metadata does not change under a running interpreter.
bool anyio_seen() {
  static int seen = -1;
  if (seen < 0) {
    Ref metadata = module("importlib.metadata");
    Ref version = call(getattr(metadata, "version"_n), {"anyio"_n});
    std::string v = PyUnicode_Check(version.get()) ? text_of(version) : std::string();
    seen = v == "4.12.1" || v == "4.16.0";
  }
  return seen == 1;
}

bool tap_parts_or_throw(PyObject* network, Wire& w) {
  Ref stream = getattr(network, "_stream"_n);
  if (is_exactly(stream, "anyio.streams.tls", "TLSStream"_n)) {
    // The TLS layer decrypts in Python over memory BIOs: the tap feeds them as
    // anyio's receive would. A stream broken by a failed send is the client's.
    Ref broken = optional_attr(stream, "_broken"_n);
    if (broken && broken.get() != Py_False) return false;
    Ref ssl = module("ssl");
    Ref ssl_object = getattr(stream, "_ssl_object"_n);
    if (!is_exactly(ssl_object, "ssl", "SSLObject"_n)) return false;
    Ref read_bio = getattr(stream, "_read_bio"_n);
    Ref write_bio = getattr(stream, "_write_bio"_n);
    Ref bio = getattr(ssl, "MemoryBIO"_n);
    if (reinterpret_cast<PyObject*>(Py_TYPE(read_bio.get())) != bio.get() ||
        reinterpret_cast<PyObject*>(Py_TYPE(write_bio.get())) != bio.get())
      return false;
    w.tls = std::move(stream);
    w.ssl_object = std::move(ssl_object);
    w.read_bio = std::move(read_bio);
    w.write_bio = std::move(write_bio);
    w.tls_call = getattr(w.tls, "_call_sslobject_method"_n);
    w.network_type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(network)));
    stream = getattr(w.tls, "transport_stream"_n);
  }
  if (!is_exactly(stream, "anyio._backends._asyncio", "SocketStream"_n)) return false;
  if (!anyio_seen()) return false;
  // asyncio's own selector transport (uvloop's and the proactor's are others), on the running loop.
  Ref transport = getattr(stream, "_transport"_n);
  if (!is_exactly(transport, "asyncio.selector_events", "_SelectorSocketTransport"_n)) return false;
  Ref protocol = getattr(stream, "_protocol"_n);
  if (!is_exactly(protocol, "anyio._backends._asyncio", "StreamProtocol"_n)) return false;
  Ref loop = getattr(transport, "_loop"_n);
  Ref asyncio = module("asyncio");
  Ref running = call(getattr(asyncio, "get_running_loop"_n));
  if (loop.get() != running.get()) return false;
  w.stream = std::move(stream);
  w.transport = std::move(transport);
  w.protocol = std::move(protocol);
  w.loop = std::move(loop);
  return true;
}

// The tap's pieces, or none: a failure here only means the client's read.
void tap_parts(PyObject* network, Wire& w) {
  try {
    if (tap_parts_or_throw(network, w)) return;
  } catch (const Error&) {
    PyErr_Clear();
  }
  for (Ref* r : {&w.stream, &w.transport, &w.protocol, &w.loop, &w.tls,
                 &w.ssl_object, &w.read_bio, &w.write_bio, &w.tls_call, &w.network_type})
    *r = Ref();
}

bool wire_or_throw(PyObject* http_response, Wire& w) {
  // httpx 0.28.1 or httpx2 2.14.0, with its httpcore line.
  std::string http = top_package(http_response);
  const char* core_name;
  if (http == "httpx") {
    if (!version_is(module("httpx").get(), "0.28.1")) return false;
    core_name = "httpcore";
  } else if (http == "httpx2") {
    if (!version_is(module("httpx2").get(), "2.14.0")) return false;
    core_name = "httpcore2";
  } else {
    return false;
  }
  std::string core = core_name;
  if (!version_is(module(core_name).get(), http == "httpx" ? "1.0.9" : "2.14.0")) return false;
  w.h11 = module("h11");
  if (!version_is(w.h11, "0.16.0")) return false;

  // HTTP/1.1, a body in the chunked coding only, with no content coding.
  Ref version = getattr(http_response, "http_version"_n);
  if (!truthy(equal(version, "HTTP/1.1"_n))) return false;
  Ref status = getattr(http_response, "status_code"_n);
  long code = PyLong_Check(status.get()) ? PyLong_AsLong(status) : -1;
  if (code < 200 || code == 204 || code == 304) return false;
  Ref headers = getattr(http_response, "headers"_n);
  if (!header_is(headers, "transfer-encoding"_n, "chunked")) return false;
  if (contains(headers, "content-encoding"_n) || contains(headers, "content-length"_n)) return false;

  // httpx's stream from its default transport, over httpcore's own pool (a
  // proxy's pool is a subclass), over an HTTP/1.1 connection's byte stream.
  Ref bound = getattr(http_response, "stream"_n);
  if (!is_exactly(bound, http + "._client", "BoundAsyncStream"_n)) return false;
  Ref response_stream = getattr(bound, "_stream"_n);
  if (!is_exactly(response_stream, http + "._transports.default", "AsyncResponseStream"_n))
    return false;
  Ref pool_stream = getattr(response_stream, "_httpcore_stream"_n);
  if (!is_exactly(pool_stream, core + "._async.connection_pool", "PoolByteStream"_n)) return false;
  Ref pool = getattr(pool_stream, "_pool"_n);
  if (!is_exactly(pool, core + "._async.connection_pool", "AsyncConnectionPool"_n)) return false;
  Ref byte_stream = getattr(pool_stream, "_stream"_n);
  if (!is_exactly(byte_stream, core + "._async.http11", "HTTP11ConnectionByteStream"_n))
    return false;
  if (getattr(byte_stream, "_closed"_n).get() != Py_False) return false;
  Ref connection = getattr(byte_stream, "_connection"_n);
  if (!is_exactly(connection, core + "._async.http11", "AsyncHTTP11Connection"_n)) return false;
  Ref network = getattr(connection, "_network_stream"_n);
  if (!is_exactly(network, core + "._backends.anyio", "AnyIOStream"_n)) return false;

  // No trace hook (it would see the body's reads); the read time-out.
  Ref request = getattr(byte_stream, "_request"_n);
  Ref extensions = getattr(request, "extensions"_n);
  if (!PyDict_Check(extensions.get()) || contains(extensions, "trace"_n)) return false;
  Ref timeouts = get(extensions, "timeout"_n, Py_None);
  if (timeouts.get() == Py_None) {
    w.timeout = none();
  } else {
    if (!PyDict_Check(timeouts.get())) return false;
    w.timeout = get(timeouts, "read"_n, Py_None);
  }

  // h11 has the response's head and none of its body parsed: all it holds of
  // the body is unparsed bytes, and the connection has not ended.
  w.h11_state = getattr(connection, "_h11_state"_n);
  if (!is_exactly(w.h11_state, std::string("h11"), "Connection"_n)) return false;
  if (getattr(w.h11_state, "our_state"_n).get() != getattr(w.h11, "DONE"_n).get()) return false;
  if (getattr(w.h11_state, "their_state"_n).get() != getattr(w.h11, "SEND_BODY"_n).get())
    return false;
  Ref trailing = getattr(w.h11_state, "trailing_data"_n);
  if (!PyTuple_Check(trailing.get()) || PyTuple_Size(trailing) != 2) return false;
  if (PyTuple_GetItem(trailing, 1) != Py_False) return false;
  w.held = Ref::steal(PyBytes_FromObject(PyTuple_GetItem(trailing, 0)));

  tap_parts(network, w);
  w.read = getattr(network, "read"_n);
  w.read_size = getattr(connection, "READ_NUM_BYTES"_n);
  if (!PyLong_Check(w.read_size.get())) return false;
  w.core_protocol_error = getattr(module(core_name), "RemoteProtocolError"_n);
  Ref transport = module((http + "._transports.default").c_str());
  w.error_map = getattr(transport, "HTTPCORE_EXC_MAP"_n);
  if (!PyDict_Check(w.error_map.get())) return false;
  if (PyDict_Size(w.error_map) == 0) {
    w.error_map = call(getattr(transport, "_load_httpcore_exceptions"_n));
    if (!PyDict_Check(w.error_map.get())) return false;
  }
  return true;
}

// raise replacement from cause, inside the handler of cause.
Ref chained(Ref replacement, PyObject* cause) {
  PyException_SetContext(replacement, Ref::borrow(cause).release());
  PyException_SetCause(replacement, Ref::borrow(cause).release());
  return replacement;
}

}  // namespace

bool wire(PyObject* http_response, Wire& out) {
  try {
    Wire w;
    if (!wire_or_throw(http_response, w)) return false;
    out = std::move(w);
    return true;
  } catch (const Error&) {
    PyErr_Clear();
    return false;
  }
}

bool tap_quiet(PyObject* stream, PyObject* transport, PyObject* protocol) noexcept {
  try {
    Ref current = call(getattr(transport, "get_protocol"_n));
    if (current.get() != protocol) return false;
    if (truthy(call(getattr(transport, "is_closing"_n)))) return false;
    if (getattr(stream, "_closed"_n).get() != Py_False) return false;
    if (getattr(protocol, "is_at_eof"_n).get() != Py_False) return false;
    if (getattr(protocol, "exception"_n).get() != Py_None) return false;
    Ref event = getattr(protocol, "read_event"_n);
    if (truthy(call(getattr(event, "is_set"_n)))) return false;
    Ref queue = getattr(protocol, "read_queue"_n);
    return !truthy(queue);
  } catch (const Error&) {
    PyErr_Clear();
    return false;
  }
}

void anyio_requeue(PyObject* protocol, PyObject* const* data, std::size_t n) {
  if (n == 0) return;
  Ref queue = getattr(protocol, "read_queue"_n);
  Ref appendleft = getattr(queue, "appendleft"_n);
  for (std::size_t i = n; i-- > 0;) call(appendleft, {data[i]});
  Ref event = getattr(protocol, "read_event"_n);
  call(getattr(event, "set"_n));
}

void map_error(const Wire& w, PyObject* request) noexcept {
  Ref err = fetch_exception();
  try {
    Ref h11_error = getattr(w.h11, "RemoteProtocolError"_n);
    if (PyObject_IsInstance(err, h11_error) == 1)
      err = chained(call(w.core_protocol_error, {err}), err);
    // The most specific of httpx's classes mapped from one the error is. The
    // entries are held: an instance or subclass check can run Python code.
    Ref items = Ref::steal(PyDict_Items(w.error_map));
    Ref mapped;
    for (Py_ssize_t i = 0; i < PyList_Size(items); ++i) {
      PyObject* item = PyList_GetItem(items, i);
      PyObject* key = PyTuple_GetItem(item, 0);
      PyObject* value = PyTuple_GetItem(item, 1);
      if (check(PyObject_IsInstance(err, key)) != 1) continue;
      if (!mapped || check(PyObject_IsSubclass(value, mapped)) == 1) mapped = Ref::borrow(value);
    }
    if (mapped) {
      Ref message = Ref::steal(PyObject_Str(err));
      Ref replacement = chained(call(mapped, {message}), err);
      setattr(replacement, "request"_n, request);
      err = std::move(replacement);
    }
  } catch (...) {
    PyErr_Clear();  // a failure while mapping: the error as it stands
  }
  restore_exception(std::move(err));
}

}  // namespace zem::actor::http_private
