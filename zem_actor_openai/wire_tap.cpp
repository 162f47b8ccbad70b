#include "wire_tap.hpp"

#include <new>
#include <vector>

#include "hostpy/errors.hpp"

namespace zem::actor::wire_tap {
using namespace hostpy;
using namespace hostpy::literals;

namespace {

struct State {
  Ref transport, protocol, stream;        // protocol: anyio's
  Ref create_future, loop_time, call_at;  // the running loop's, bound
  Ref waiter;  // the future a read awaits
  Ref timer;   // the answer's one TimerHandle, while armed
  // Under TLS: anyio's TLSStream, its SSLObject's read, its read BIO's write,
  // its write BIO; the read's size, ssl's SSLWantReadError; the AnyIOStream's
  // class, and the outcome held for replay() (bytes, or an exception).
  Ref tls, ssl_read, read_bio, bio_write, write_bio, read_size, want_read, tls_call, network_type,
      held;
  // Bytes delivered, not yet read: queue[head:]. A vector, not a deque, whose
  // allocation needs a newer C++ runtime than manylinux2014's.
  std::vector<Ref> queue;
  std::size_t head = 0;
  Py_ssize_t queued = 0, limit = 0;
  double deadline = 0, timer_when = 0;
  bool engaged = false, ended = false, timed_out = false, paused = false, has_deadline = false;
};

struct TapObject {
  PyObject_HEAD
  State s;
};

State& state(PyObject* tap) { return reinterpret_cast<TapObject*>(tap)->s; }

// What the tap did, process-wide, for the tests to see it at work.
struct Counts {
  long long engaged = 0, refused = 0, ended = 0, timed_out = 0, to_send = 0, replayed = 0;
} counts;

PyTypeObject* tap_type = nullptr;

// Resolves the waiting read's future; the transport's callbacks must not raise.
void wake(State& s) noexcept {
  if (!s.waiter) return;
  Ref waiter = std::move(s.waiter);
  // A cancelled future refuses the result: the cancel is the read's outcome.
  PyObject* r = PyObject_CallMethodObjArgs(waiter, "set_result"_n, Py_None, nullptr);
  if (r == nullptr) PyErr_Clear();
  Py_XDECREF(r);
}

bool waiting(State& s) {
  return s.waiter && !truthy(call(getattr(s.waiter, "done"_n)));
}

double loop_time(State& s) {
  Ref now = call(s.loop_time);
  double t = PyFloat_AsDouble(now);
  if (t == -1.0 && PyErr_Occurred()) raise();
  return t;
}

void arm(PyObject* self, State& s) {
  if (s.timer) call(getattr(s.timer, "cancel"_n));
  s.timer = Ref();
  Ref fired = getattr(self, "_timer_fired"_n);
  Ref when = floating(s.deadline);
  s.timer = call(s.call_at, {when, fired});
  s.timer_when = s.deadline;
}

// --- the protocol the transport calls --------------------------------------

PyObject* data_received(PyObject* self, PyObject* data) {
  return boundary([&] {
    State& s = state(self);
    if (!s.protocol) return none();  // cleared by the collector
    if (!s.engaged) return call(getattr(s.protocol, "data_received"_n), {data});
    try {
      Ref bytes = PyBytes_CheckExact(data) ? Ref::borrow(data) : Ref::steal(PyBytes_FromObject(data));
      s.queued += PyBytes_Size(bytes);
      s.queue.push_back(std::move(bytes));
      if (s.queued > s.limit && !s.paused) {
        s.paused = true;
        call(getattr(s.transport, "pause_reading"_n));
      }
    } catch (const Error&) {
      // Kept bytes are read first; the client's read then reports the state.
      PyErr_Clear();
      s.ended = true;
    }
    wake(s);
    return none();
  });
}

// The connection's end or its loss: anyio's protocol is told at once, and the
// next read is the client's, which reports it from there.
template <class... Args>
PyObject* end_and_forward(PyObject* self, PyObject* method, Args... args) {
  return boundary([&] {
    State& s = state(self);
    if (!s.protocol) return none();
    if (s.engaged) {
      s.ended = true;
      wake(s);
    }
    return call(getattr(s.protocol, method), {args...});
  });
}

PyObject* eof_received(PyObject* self, PyObject*) {
  return end_and_forward(self, "eof_received"_n);
}

PyObject* connection_lost(PyObject* self, PyObject* exc) {
  return end_and_forward(self, "connection_lost"_n, exc);
}

PyObject* pause_writing(PyObject* self, PyObject*) {
  return boundary([&] {
    PyObject* protocol = state(self).protocol.get();
    return protocol ? call(getattr(protocol, "pause_writing"_n)) : none();
  });
}

PyObject* resume_writing(PyObject* self, PyObject*) {
  return boundary([&] {
    PyObject* protocol = state(self).protocol.get();
    return protocol ? call(getattr(protocol, "resume_writing"_n)) : none();
  });
}

// The read time-out, checked lazily: the timer is re-armed only when it fires
// before the wait in progress is due, and dropped when nothing waits.
PyObject* timer_fired(PyObject* self, PyObject*) {
  return boundary([&] {
    State& s = state(self);
    s.timer = Ref();
    if (!s.engaged || !s.has_deadline || !waiting(s)) return none();
    if (loop_time(s) >= s.deadline) {
      s.timed_out = true;
      wake(s);
    } else {
      arm(self, s);
    }
    return none();
  });
}

PyObject* tap_counts(PyObject*, PyObject*) {
  return boundary([] {
    Ref engaged = integer(counts.engaged), refused = integer(counts.refused),
        ended = integer(counts.ended), timed_out = integer(counts.timed_out),
        to_send = integer(counts.to_send), replayed = integer(counts.replayed);
    return dict({{"engaged"_n, engaged},
                 {"refused"_n, refused},
                 {"ended"_n, ended},
                 {"timed_out"_n, timed_out},
                 {"to_send"_n, to_send},
                 {"replayed"_n, replayed}});
  });
}

// --- the replay: the tap stands in for TLSStream under the client's read ----

// receive(max_bytes=...): anyio's TLS call around the outcome held, so its
// handling (the flush, the error's mapping) is the one the client's read had.
PyObject* tls_receive(PyObject* self, PyObject*, PyObject*) {
  return boundary([&] {
    State& s = state(self);
    Ref held = getattr(self, "_held"_n);
    return call(s.tls_call, {held});
  });
}

// What the SSLObject's read gave, once: the bytes, or its exception again.
PyObject* held_outcome(PyObject* self, PyObject*) {
  State& s = state(self);
  Ref held = std::move(s.held);
  if (!held) {
    PyErr_SetString(PyExc_RuntimeError, "no read to replay");
    return nullptr;
  }
  if (PyExceptionInstance_Check(held.get())) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(held.get())), held.get());
    return nullptr;
  }
  return held.release();
}

// --- the object -------------------------------------------------------------

int tap_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  State& s = state(self);
  for (const Ref* r : {&s.transport, &s.protocol, &s.stream, &s.create_future,
                       &s.loop_time, &s.call_at, &s.waiter, &s.timer, &s.tls, &s.ssl_read, &s.read_bio,
                       &s.bio_write, &s.write_bio, &s.read_size, &s.want_read,
                       &s.tls_call, &s.network_type, &s.held})
    Py_VISIT(r->get());
  for (std::size_t i = s.head; i < s.queue.size(); ++i) Py_VISIT(s.queue[i].get());
  return 0;
}

int tap_clear(PyObject* self) {
  State& s = state(self);
  // Moved out first: a release may run Python code that reaches this object.
  State old = std::move(s);
  s = State();
  return 0;
}

void tap_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  state(self).~State();
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_Del(self);
  Py_DECREF(tp);
}

PyMethodDef tap_methods[] = {
    {"data_received", data_received, METH_O, nullptr},
    {"eof_received", eof_received, METH_NOARGS, nullptr},
    {"connection_lost", connection_lost, METH_O, nullptr},
    {"pause_writing", pause_writing, METH_NOARGS, nullptr},
    {"resume_writing", resume_writing, METH_NOARGS, nullptr},
    {"_timer_fired", timer_fired, METH_NOARGS, nullptr},
    {"receive", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tls_receive)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_held", held_outcome, METH_NOARGS, nullptr},
    {"_counts", tap_counts, METH_NOARGS | METH_CLASS,
     "How often taps were put in place, refused, handed an end, a time-out or a TLS layer with "
     "bytes to send to the client, and replayed a TLS read through it."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot tap_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(refuse_new<"zem_actor_openai.WireTap">)},
    {Py_tp_traverse, reinterpret_cast<void*>(tap_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(tap_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(tap_dealloc)},
    {Py_tp_methods, tap_methods},
    {0, nullptr},
};

PyType_Spec tap_spec = {"zem_actor_openai.WireTap", sizeof(TapObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, tap_slots};

}  // namespace

Ref make(const http_private::Wire& w, PyObject* limit) {
  if (!w.transport) return Ref();
  if (tap_type == nullptr) tap_type = reinterpret_cast<PyTypeObject*>(make_runtime_type(tap_spec).release());
  Py_ssize_t n = PyLong_AsSsize_t(limit);
  if (n == -1 && PyErr_Occurred()) raise();
  Ref create_future = getattr(w.loop, "create_future"_n);
  Ref time = getattr(w.loop, "time"_n);
  Ref call_at = getattr(w.loop, "call_at"_n);
  auto* obj = PyObject_GC_New(TapObject, tap_type);
  if (obj == nullptr) raise();
  new (&obj->s) State();
  Ref tap = Ref::steal(reinterpret_cast<PyObject*>(obj));
  State& s = obj->s;
  s.transport = Ref::borrow(w.transport);
  s.protocol = Ref::borrow(w.protocol);
  s.stream = Ref::borrow(w.stream);
  s.create_future = std::move(create_future);
  s.loop_time = std::move(time);
  s.call_at = std::move(call_at);
  s.limit = n;
  if (w.tls) {
    s.tls = Ref::borrow(w.tls);
    s.ssl_read = getattr(w.ssl_object, "read"_n);
    s.read_bio = Ref::borrow(w.read_bio);
    s.bio_write = getattr(w.read_bio, "write"_n);
    s.write_bio = Ref::borrow(w.write_bio);
    s.read_size = Ref::borrow(limit);
    Ref ssl = Ref::steal(PyImport_ImportModule("ssl"));
    s.want_read = getattr(ssl, "SSLWantReadError"_n);
    s.tls_call = Ref::borrow(w.tls_call);
    s.network_type = Ref::borrow(w.network_type);
  }
  PyObject_GC_Track(tap.get());
  return tap;
}

bool engaged(PyObject* tap) noexcept { return state(tap).engaged; }

bool engage(PyObject* tap) {
  State& s = state(tap);
  if (s.engaged) return true;
  if (!http_private::tap_quiet(s.stream, s.transport, s.protocol)) {
    ++counts.refused;
    return false;
  }
  call(getattr(s.transport, "set_protocol"_n), {tap});
  s.engaged = true;
  s.ended = s.timed_out = s.paused = false;
  ++counts.engaged;
  call(getattr(s.transport, "resume_reading"_n));
  return true;
}

namespace {

// The first bytes kept; the transport resumes once none are.
Ref take(State& s) {
  Ref data = std::move(s.queue[s.head++]);
  s.queued -= PyBytes_Size(data);
  if (s.head == s.queue.size()) {
    s.queue.clear();
    s.head = 0;
  }
  if (s.paused && s.queue.empty()) {
    s.paused = false;
    call(getattr(s.transport, "resume_reading"_n));
  }
  return data;
}

// All the ciphertext kept, into the TLS layer's read BIO, as anyio writes
// what its receive gets.
void feed(State& s) {
  while (s.head < s.queue.size()) {
    Ref cipher = take(s);
    call(s.bio_write, {cipher});
  }
}

bool write_pending(State& s) {
  Ref pending = getattr(s.write_bio, "pending"_n);
  return truthy(pending);
}

Next ended_or_late(State& s) {
  if (s.ended) {
    ++counts.ended;
    return Next::kEnded;
  }
  if (s.timed_out) {
    ++counts.timed_out;
    return Next::kTimedOut;
  }
  return Next::kWait;
}

// TLSStream.receive's loop up to where it would await: plaintext the
// SSLObject has, else the ciphertext kept fed to it, then the tap's state.
Next next_tls(State& s, Ref& data) {
  // Ciphertext ahead of a read that would only ask for it: the read's outcome
  // is the same (the SSLObject reads what it holds first), without its raise.
  if (s.head < s.queue.size() && !truthy(getattr(s.read_bio, "pending"_n))) feed(s);
  for (;;) {
    PyObject* got = PyObject_CallFunctionObjArgs(s.ssl_read, s.read_size.get(), nullptr);
    if (got != nullptr) {
      Ref plain = Ref::steal(got);
      // close_notify reads as b"" again in the client's read.
      if (!PyBytes_Check(got) || PyBytes_Size(got) == 0) {
        ++counts.ended;
        return Next::kEnded;
      }
      s.timed_out = false;  // the data came: the read is not late
      if (!write_pending(s)) {
        data = std::move(plain);
        return Next::kData;
      }
      s.held = std::move(plain);  // anyio sends first, then returns it
      ++counts.replayed;
      return Next::kReplay;
    }
    if (!PyErr_ExceptionMatches(s.want_read)) {
      s.held = fetch_exception();
      ++counts.replayed;
      return Next::kReplay;
    }
    PyErr_Clear();
    // The read may have left a reply to send (a post-handshake message's):
    // anyio sends it before it waits for more.
    if (write_pending(s)) {
      ++counts.to_send;
      return Next::kEnded;
    }
    if (s.head == s.queue.size()) return ended_or_late(s);
    feed(s);
  }
}

}  // namespace

Next next(PyObject* tap, Ref& data) {
  State& s = state(tap);
  if (s.tls) return next_tls(s, data);
  if (s.head < s.queue.size()) {
    data = take(s);
    s.timed_out = false;  // the data came: the read is not late
    return Next::kData;
  }
  return ended_or_late(s);
}

Ref replay(PyObject* tap, PyObject* size, PyObject* timeout) {
  State& s = state(tap);
  Ref stream = call(s.network_type, {tap});
  return call(getattr(stream, "read"_n), {size, timeout});
}

Ref wait(PyObject* tap, PyObject* timeout, bool fresh) {
  State& s = state(tap);
  Ref future = call(s.create_future);
  if (fresh) {
    s.has_deadline = timeout != Py_None;
    if (s.has_deadline) {
      double seconds = PyFloat_AsDouble(timeout);
      if (seconds == -1.0 && PyErr_Occurred()) raise();
      s.deadline = loop_time(s) + seconds;
    }
  }
  // One timer per answer: armed when none is, moved up when due after this wait.
  if (s.has_deadline && (!s.timer || s.timer_when > s.deadline)) arm(tap, s);
  s.waiter = future.copy();
  return future;
}

void release(PyObject* tap) noexcept {
  if (tap == nullptr) return;
  State& s = state(tap);
  if (!s.engaged) return;
  s.engaged = false;
  s.waiter = Ref();
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // Each step on its own: one failing leaves the others to do.
  auto step = [](auto&& body) {
    try {
      body();
    } catch (...) {
      PyErr_Clear();
    }
  };
  step([&] {
    Ref timer = std::move(s.timer);
    if (timer) call(getattr(timer, "cancel"_n));
  });
  step([&] {
    Ref current = call(getattr(s.transport, "get_protocol"_n));
    if (current.get() == tap) call(getattr(s.transport, "set_protocol"_n), {s.protocol});
  });
  step([&] {
    std::vector<Ref> kept = std::move(s.queue);
    std::size_t head = s.head;
    s.queue.clear();
    s.head = 0;
    s.queued = 0;
    std::vector<PyObject*> items;
    for (std::size_t i = head; i < kept.size(); ++i) items.push_back(kept[i].get());
    http_private::anyio_requeue(s.protocol, items.data(), items.size());
  });
  step([&] {
    if (!truthy(call(getattr(s.transport, "is_closing"_n))))
      call(getattr(s.transport, "pause_reading"_n));
  });
  s.ended = s.timed_out = s.paused = false;
  PyErr_Restore(type, value, traceback);
}

}  // namespace zem::actor::wire_tap
