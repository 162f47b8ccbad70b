// The host coroutine object and its `__await__` iterator. One routine,
// resume(), advances a coroutine; send, throw, close, __next__ and the
// iterator's methods are thin adapters around it.
#include "coroutine.hpp"

#include <structmember.h>

#include <cstdarg>
#include <new>

#include "host_api.hpp"
#include "names.hpp"
#include "ops.hpp"

namespace hostpy {
using namespace literals;

namespace {

PyTypeObject* coroutine_type = nullptr;
PyTypeObject* wrapper_type = nullptr;
PyObject* host_coroutine_type = nullptr;  // types.CoroutineType
PyObject* host_generator_type = nullptr;  // types.GeneratorType

constexpr int kIterableCoroutineFlag = 0x0100;  // CO_ITERABLE_COROUTINE

enum class Status { Created, Suspended, Running, Finished };

struct CoroutineState {
  Frame frame;
  Async::Handle handle;
  Ref name, qualname;
  Status status = Status::Created;
  bool finalized = false;  // the finalizer ran (it runs once, as the host's does)

  static void* operator new(std::size_t size) {
    if (void* p = PyMem_Malloc(size)) return p;
    throw std::bad_alloc();
  }
  static void operator delete(void* p) noexcept { PyMem_Free(p); }

  ~CoroutineState() {
    // The body refers to the frame, so it goes first.
    if (handle) handle.destroy();
  }
  AsyncPromise& promise() const { return handle.promise(); }
  void finish() {
    status = Status::Finished;
    if (handle) std::exchange(handle, {}).destroy();
  }
};

struct CoroutineObject {
  PyObject ob_base;
  CoroutineState* state;
};

struct WrapperObject {
  PyObject ob_base;
  PyObject* coroutine;
};

CoroutineState& state_of(PyObject* self) {
  return *reinterpret_cast<CoroutineObject*>(self)->state;
}

// Takes the value out of a pending StopIteration; false if another error is pending.
bool fetch_stop_iteration(Ref& value) {
  if (!PyErr_Occurred()) {
    value = none();
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return false;
  PyObject *type, *exc, *tb;
  PyErr_Fetch(&type, &exc, &tb);
  Ref t = Ref::steal_or_null(type), e = Ref::steal_or_null(exc), b = Ref::steal_or_null(tb);
  if (!e || e.get() == Py_None) {
    value = none();
  } else if (PyExceptionInstance_Check(e)) {
    value = Ref::steal(PyObject_GetAttr(e, "value"_n));
  } else {
    value = std::move(e);  // an unnormalised StopIteration carries the value itself
    if (PyTuple_Check(value) && PyTuple_Size(value) >= 1)
      value = Ref::borrow(PyTuple_GetItem(value, 0));
  }
  return true;
}

// Sets StopIteration(value), wrapping the value so that a tuple stays one value.
void set_stop_iteration(PyObject* value) {
  if (value == Py_None) {
    PyErr_SetNone(PyExc_StopIteration);
    return;
  }
  PyObject* exc = PyObject_CallFunctionObjArgs(PyExc_StopIteration, value, nullptr);
  if (exc == nullptr) return;
  PyErr_SetObject(PyExc_StopIteration, exc);
  Py_DECREF(exc);
}

// The pending exception as one normalised instance with its traceback attached.
Ref fetch_exception() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return Ref::steal_or_null(value);
}

void restore_exception(Ref exc) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.get()));
  Py_INCREF(type);
  PyErr_Restore(type, exc.release(), nullptr);
  // The traceback travels on the instance; PyErr_Restore without it is fine,
  // the next raise point appends to it.
}

// Replaces the pending error with a new one whose cause and context it is.
void replace_error(PyObject* type, const char* format, ...) {
  Ref cause = fetch_exception();
  va_list args;
  va_start(args, format);
  PyErr_FormatV(type, format, args);
  va_end(args);
  Ref exc = fetch_exception();
  if (!exc) return;
  if (cause) {
    PyException_SetContext(exc, cause.copy().release());
    PyException_SetCause(exc, cause.release());
  }
  restore_exception(std::move(exc));
}

// What throw() was given, unchecked: the awaited iterator gets it as it is.
struct Thrown {
  PyObject* type;
  PyObject* value;  // may be null
  PyObject* tb;     // may be null
};

// Sets the error throw() raises where the coroutine waits, after the host's
// checks of its arguments; false (with TypeError set) when they fail.
bool set_thrown(const Thrown& t) {
  PyObject *type = t.type, *value = t.value == Py_None ? nullptr : t.value;
  PyObject* tb = t.tb == Py_None ? nullptr : t.tb;
  if (tb != nullptr && !PyTraceBack_Check(tb)) {
    PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
    return false;
  }
  if (PyExceptionClass_Check(type)) {
    Py_INCREF(type);
    Py_XINCREF(value);
    Py_XINCREF(tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value != nullptr && tb != nullptr) PyException_SetTraceback(value, tb);
    PyErr_Restore(type, value, tb);
    return true;
  }
  if (PyExceptionInstance_Check(type)) {
    if (value != nullptr) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return false;
    }
    PyObject* exc_type = reinterpret_cast<PyObject*>(Py_TYPE(type));
    if (tb == nullptr)
      tb = PyException_GetTraceback(type);
    else
      Py_INCREF(tb);
    Py_INCREF(exc_type);
    Py_INCREF(type);
    PyErr_Restore(exc_type, type, tb);
    return true;
  }
  try {
    Ref name = type_display_name(type);
    PyErr_Format(PyExc_TypeError,
                 "exceptions must be classes or instances deriving from BaseException, not %U",
                 name.get());
  } catch (const Error&) {
  }
  return false;
}

// PyIter_Send joined the stable ABI in 3.10; it is null on 3.9, where a
// method call takes its place.
using IterSendFn = int (*)(PyObject*, PyObject*, PyObject**);
IterSendFn iter_send = nullptr;

// A one-entry cache of a built-in iterator type's unbound `send`, never
// released: a static owning handle would outlive the interpreter.
PyObject* send_type = nullptr;
PyObject* send_descriptor = nullptr;

PyObject* call_send(AsyncPromise& p, PyObject* value) {
  PyObject* delegate = p.delegate.get();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(delegate));
  // Built-in awaitable iterators (an async generator's step, a future's
  // iterator) take send(None) exactly as their __next__; their unbound send,
  // cached, spares a lookup and a bound method per step.
  if (type == send_type)
    return PyObject_CallFunctionObjArgs(send_descriptor, delegate, value, nullptr);
  if (!(PyType_GetFlags(Py_TYPE(delegate)) & Py_TPFLAGS_HEAPTYPE)) {
    if (Ref descr = Ref::steal_or_null(PyObject_GetAttr(type, "send"_n))) {
      Py_XDECREF(send_descriptor);
      send_type = type;
      send_descriptor = descr.release();
      return PyObject_CallFunctionObjArgs(send_descriptor, delegate, value, nullptr);
    }
    PyErr_Clear();
  }
  if (value == Py_None) {
    // `await` steps any other iterator with None through its __next__ slot;
    // calling the slot keeps the StopIteration value that PyIter_Next drops.
    Ref next = Ref::steal_or_null(PyObject_GetAttr(type, "__next__"_n));
    return next ? PyObject_CallFunctionObjArgs(next, delegate, nullptr) : nullptr;
  }
  if (!p.delegate_send) p.delegate_send = Ref::steal_or_null(PyObject_GetAttr(delegate, "send"_n));
  return p.delegate_send ? PyObject_CallFunctionObjArgs(p.delegate_send, value, nullptr) : nullptr;
}

PyObject* resume(PyObject* self, PyObject* value, const Thrown* thrown);

// Yielded: `out` is what the delegate yielded. Returned: p.received is its
// result. Raised: the error is set, to be raised where the body waits.
// Refused: throw()'s arguments were rejected; the coroutine stays as it was.
enum class Outcome { Yielded, Returned, Raised, Refused };

// Hands the value to the delegate.
Outcome step_delegate(AsyncPromise& p, PyObject* value, PyObject*& out) {
  PyObject* delegate = p.delegate.get();
  if (Py_TYPE(delegate) == coroutine_type) {
    out = resume(delegate, value, nullptr);  // our own coroutine: no method call needed
  } else if (iter_send != nullptr) {
    switch (iter_send(delegate, value, &out)) {
      case 1:
        return Outcome::Yielded;
      case 0:
        p.received = Ref::steal_or_null(out);
        return Outcome::Returned;
      default:
        return Outcome::Raised;
    }
  } else {
    out = call_send(p, value);
  }
  if (out != nullptr) return Outcome::Yielded;
  return fetch_stop_iteration(p.received) ? Outcome::Returned : Outcome::Raised;
}

// Hands what throw() was given to the delegate, as the host does.
Outcome throw_into_delegate(AsyncPromise& p, const Thrown& t, PyObject*& out) {
  PyObject* delegate = p.delegate.get();
  if (PyErr_GivenExceptionMatches(t.type, PyExc_GeneratorExit)) {
    // Closing: the delegate is closed first; what that raises replaces GeneratorExit.
    Ref close = Ref::steal_or_null(PyObject_GetAttr(delegate, "close"_n));
    if (!close) {
      if (PyErr_ExceptionMatches(PyExc_AttributeError))
        PyErr_Clear();
      else
        PyErr_WriteUnraisable(delegate);
    } else if (!Ref::steal_or_null(PyObject_CallFunctionObjArgs(close, nullptr))) {
      return Outcome::Raised;
    }
    return set_thrown(t) ? Outcome::Raised : Outcome::Refused;
  }
  Ref throw_method = Ref::steal_or_null(PyObject_GetAttr(delegate, "throw"_n));
  if (!throw_method) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Outcome::Refused;
    PyErr_Clear();
    return set_thrown(t) ? Outcome::Raised : Outcome::Refused;
  }
  out = PyObject_CallFunctionObjArgs(throw_method, t.type, t.value, t.tb, nullptr);
  if (out != nullptr) return Outcome::Yielded;
  return fetch_stop_iteration(p.received) ? Outcome::Returned : Outcome::Raised;
}

// The one routine that advances a coroutine: by sending `value`, or by
// throwing `thrown` in where it waits. Returns the value yielded outwards, or
// null with StopIteration(result) or the error set.
PyObject* resume(PyObject* self, PyObject* value, const Thrown* thrown) {
  CoroutineState& st = state_of(self);
  bool to_delegate = thrown && st.status == Status::Suspended && st.promise().delegate;
  // Unless a delegate takes it as given, a thrown exception is checked and set first.
  if (thrown && !to_delegate && !set_thrown(*thrown)) return nullptr;
  switch (st.status) {
    case Status::Finished:
      PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
      return nullptr;
    case Status::Running:
      PyErr_SetString(PyExc_ValueError, "coroutine already executing");
      return nullptr;
    case Status::Created:
      if (thrown) {  // raised at the first line: the body never runs
        st.finish();
        if (PyErr_ExceptionMatches(PyExc_StopIteration))
          replace_error(PyExc_RuntimeError, "coroutine raised StopIteration");
        return nullptr;
      }
      if (value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return nullptr;
      }
      break;
    case Status::Suspended:
      break;
  }
  st.status = Status::Running;
  AsyncPromise& p = st.promise();
  for (;;) {
    if (p.delegate) {
      PyObject* yielded = nullptr;
      Outcome outcome =
          thrown ? throw_into_delegate(p, *thrown, yielded) : step_delegate(p, value, yielded);
      if (outcome == Outcome::Yielded || outcome == Outcome::Refused) {
        st.status = Status::Suspended;
        return yielded;
      }
      p.delegate_failed = outcome == Outcome::Raised;
      p.delegate = Ref();
      p.delegate_send = Ref();
    } else if (thrown) {
      p.delegate_failed = true;
    }
    st.handle.resume();
    if (st.handle.done()) {
      if (!p.failed)
        set_stop_iteration(p.result);
      else if (PyErr_ExceptionMatches(PyExc_StopIteration))
        replace_error(PyExc_RuntimeError, "coroutine raised StopIteration");
      st.finish();
      return nullptr;
    }
    // Suspended at a new co_await: its delegate starts with None.
    value = Py_None;
    thrown = nullptr;
  }
}

// --- coroutine methods -----------------------------------------------------

PyObject* coro_send(PyObject* self, PyObject* value) { return resume(self, value, nullptr); }

PyObject* coro_throw(PyObject* self, PyObject* args) {
  Thrown thrown{nullptr, nullptr, nullptr};
  if (!PyArg_UnpackTuple(args, "throw", 1, 3, &thrown.type, &thrown.value, &thrown.tb))
    return nullptr;
  return resume(self, nullptr, &thrown);
}

PyObject* coro_close(PyObject* self, PyObject*) {
  CoroutineState& st = state_of(self);
  if (st.status == Status::Created || st.status == Status::Finished) {
    st.finish();
    Py_RETURN_NONE;
  }
  Thrown exit{PyExc_GeneratorExit, nullptr, nullptr};
  if (PyObject* yielded = resume(self, nullptr, &exit)) {
    Py_DECREF(yielded);
    PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
    return nullptr;
  }
  if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return nullptr;
}

PyObject* coro_await(PyObject* self) {
  auto* w = PyObject_GC_New(WrapperObject, wrapper_type);
  if (w == nullptr) return nullptr;
  Py_INCREF(self);
  w->coroutine = self;
  PyObject_GC_Track(w);
  return reinterpret_cast<PyObject*>(w);
}

PyObject* coro_repr(PyObject* self) {
  return PyUnicode_FromFormat("<coroutine object %U at %p>", state_of(self).qualname.get(), self);
}

int coro_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  CoroutineState* st = reinterpret_cast<CoroutineObject*>(self)->state;
  if (st == nullptr) return 0;
  if (int r = st->frame.traverse(visit, arg)) return r;
  if (st->handle) {
    AsyncPromise& p = st->promise();
    Py_VISIT(p.delegate.get());
    Py_VISIT(p.delegate_send.get());
    Py_VISIT(p.received.get());
    Py_VISIT(p.result.get());
  }
  return 0;
}

int coro_clear(PyObject* self) {
  CoroutineState* st = reinterpret_cast<CoroutineObject*>(self)->state;
  if (st != nullptr && st->status != Status::Running) {
    // Dropping the body releases every reference it holds, cycles included.
    st->finish();
    st->frame = Frame();
  }
  return 0;
}

// The host's never-awaited warning, sent as the host sends it: through
// warnings._warn_unawaited_coroutine when the warnings module is loaded.
void warn_never_awaited(PyObject* self) {
  bool warned = false;
  if (PyObject* warnings = PyDict_GetItemString(PyImport_GetModuleDict(), "warnings")) {
    Ref warn = Ref::steal_or_null(PyObject_GetAttrString(warnings, "_warn_unawaited_coroutine"));
    if (warn) {
      Ref done = Ref::steal_or_null(PyObject_CallFunctionObjArgs(warn, self, nullptr));
      warned = done || PyErr_ExceptionMatches(PyExc_RuntimeWarning);
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
    }
  }
  if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
  if (!warned && PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited",
                                  state_of(self).qualname.get()) < 0)
    PyErr_WriteUnraisable(self);
}

// tp_finalize, as the host's coroutines have it: a coroutine never started
// warns, a suspended one is closed (its body sees GeneratorExit).
void coro_finalize(PyObject* self) {
  CoroutineState* st = reinterpret_cast<CoroutineObject*>(self)->state;
  if (st == nullptr || st->finalized) return;
  st->finalized = true;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (st->status == Status::Created) {
    warn_never_awaited(self);
  } else if (st->status == Status::Suspended) {
    if (PyObject* closed = coro_close(self, nullptr))
      Py_DECREF(closed);
    else
      PyErr_WriteUnraisable(self);
  }
  PyErr_Restore(type, value, tb);
}

void coro_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<CoroutineObject*>(self);
  if (obj->state != nullptr && !obj->state->finalized) {
    // As the host calls a finalizer from dealloc: the object is alive
    // meanwhile, and stays alive if the finalizer kept a reference to it.
    Py_SET_REFCNT(self, 1);
    coro_finalize(self);
    Py_SET_REFCNT(self, Py_REFCNT(self) - 1);
    if (Py_REFCNT(self) != 0) return;
  }
  PyObject_GC_UnTrack(self);
  if (CoroutineState* st = obj->state) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    delete st;
    obj->state = nullptr;
    PyErr_Restore(type, value, tb);
  }
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_Del(self);
  Py_DECREF(tp);
}

PyObject* get_name(PyObject* self, void*) { return state_of(self).name.copy().release(); }
PyObject* get_qualname(PyObject* self, void*) { return state_of(self).qualname.copy().release(); }

int set_text(Ref& field, PyObject* value, const char* what) {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  field = Ref::borrow(value);
  return 0;
}
int set_name(PyObject* self, PyObject* v, void*) {
  return set_text(state_of(self).name, v, "__name__");
}
int set_qualname(PyObject* self, PyObject* v, void*) {
  return set_text(state_of(self).qualname, v, "__qualname__");
}

PyObject* get_cr_await(PyObject* self, void*) {
  CoroutineState& st = state_of(self);
  PyObject* d = st.handle ? st.promise().delegate.get() : nullptr;
  return Ref::borrow(d ? d : Py_None).release();
}
PyObject* get_cr_running(PyObject* self, void*) {
  return PyBool_FromLong(state_of(self).status == Status::Running);
}
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O,
     "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", coro_throw, METH_VARARGS,
     "throw(typ[,val[,tb]]) -> raise exception in coroutine,\nreturn next iterated value or raise "
     "StopIteration."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"cr_await", get_cr_await, nullptr, "object being awaited on, or None", nullptr},
    {"cr_running", get_cr_running, nullptr, nullptr, nullptr},
    {"cr_frame", get_none, nullptr, nullptr, nullptr},
    {"cr_origin", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot coro_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(coro_await)},
    {Py_tp_repr, reinterpret_cast<void*>(coro_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
    {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
    {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
    {Py_tp_methods, coro_methods},
    {Py_tp_getset, coro_getset},
    {0, nullptr},
};

PyType_Spec coro_spec = {"hostpy.coroutine", sizeof(CoroutineObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, coro_slots};

// --- the iterator `__await__` gives ----------------------------------------

PyObject* wrapper_next(PyObject* self) {
  return resume(reinterpret_cast<WrapperObject*>(self)->coroutine, Py_None, nullptr);
}
PyObject* wrapper_send(PyObject* self, PyObject* value) {
  return resume(reinterpret_cast<WrapperObject*>(self)->coroutine, value, nullptr);
}
PyObject* wrapper_throw(PyObject* self, PyObject* args) {
  return coro_throw(reinterpret_cast<WrapperObject*>(self)->coroutine, args);
}
PyObject* wrapper_close(PyObject* self, PyObject* args) {
  return coro_close(reinterpret_cast<WrapperObject*>(self)->coroutine, args);
}
int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(reinterpret_cast<WrapperObject*>(self)->coroutine);
  return 0;
}
int wrapper_clear(PyObject* self) {
  auto* w = reinterpret_cast<WrapperObject*>(self);
  PyObject* c = w->coroutine;
  w->coroutine = nullptr;
  Py_XDECREF(c);
  return 0;
}
void wrapper_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  wrapper_clear(self);
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_Del(self);
  Py_DECREF(tp);
}

PyMethodDef wrapper_methods[] = {
    {"send", wrapper_send, METH_O, nullptr},
    {"throw", wrapper_throw, METH_VARARGS, nullptr},
    {"close", wrapper_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot wrapper_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(wrapper_next)},
    {Py_tp_traverse, reinterpret_cast<void*>(wrapper_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(wrapper_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(wrapper_dealloc)},
    {Py_tp_methods, wrapper_methods},
    {0, nullptr},
};

PyType_Spec wrapper_spec = {"hostpy.coroutine_wrapper", sizeof(WrapperObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, wrapper_slots};

bool is_host_coroutine(PyObject* o) {
  PyObject* t = reinterpret_cast<PyObject*>(Py_TYPE(o));
  if (t == host_coroutine_type) return true;
  if (t != host_generator_type) return false;
  // A generator made a coroutine by types.coroutine.
  Ref code = Ref::steal_or_null(PyObject_GetAttr(o, "gi_code"_n));
  Ref flags = code ? Ref::steal_or_null(PyObject_GetAttr(code, "co_flags"_n)) : Ref();
  if (!flags) {
    PyErr_Clear();
    return false;
  }
  return (PyLong_AsLong(flags) & kIterableCoroutineFlag) != 0;
}

}  // namespace

void AsyncPromise::unhandled_exception() noexcept {
  failed = true;
  set_error_from_current_exception();
}

// The last built-in awaitable type found to be its own iterator (as an async
// generator's __anext__ result is): awaiting it again skips __await__.
PyObject* self_awaiting_type = nullptr;

Ref await_iterator(PyObject* awaitable) {
  if (reinterpret_cast<PyObject*>(Py_TYPE(awaitable)) == self_awaiting_type)
    return Ref::borrow(awaitable);
  // A host coroutine, or a generator-based one, is its own iterator, as
  // `await` takes it; a host coroutine may have only one awaiter at a time.
  if (reinterpret_cast<PyObject*>(Py_TYPE(awaitable)) == host_coroutine_type) {
    Ref awaited = getattr(awaitable, "cr_await"_n);
    if (awaited.get() != Py_None) raise(PyExc_RuntimeError, "coroutine is being awaited already");
    return Ref::borrow(awaitable);
  }
  if (reinterpret_cast<PyObject*>(Py_TYPE(awaitable)) == host_generator_type &&
      is_host_coroutine(awaitable))
    return Ref::borrow(awaitable);
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(awaitable));
  Ref method = Ref::steal_or_null(PyObject_GetAttr(type, "__await__"_n));
  if (!method) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise();
    PyErr_Clear();
    Ref name = type_display_name(awaitable);
    raise(PyExc_TypeError, "object %.100U can't be used in 'await' expression", name.get());
  }
  Ref it = call(method, {awaitable});
  if (is_host_coroutine(it)) raise(PyExc_TypeError, "__await__() returned a coroutine");
  if (!PyIter_Check(it)) {
    Ref name = type_display_name(it);
    raise(PyExc_TypeError, "__await__() returned non-iterator of type '%.100U'", name.get());
  }
  if (it.get() == awaitable && !(PyType_GetFlags(Py_TYPE(awaitable)) & Py_TPFLAGS_HEAPTYPE))
    self_awaiting_type = type;
  return it;
}

AsyncFor::AsyncFor(PyObject* iterable) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(iterable));
  Ref aiter = Ref::steal_or_null(PyObject_GetAttr(type, "__aiter__"_n));
  if (!aiter) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise();
    PyErr_Clear();
    Ref name = type_display_name(iterable);
    raise(PyExc_TypeError, "'async for' requires an object with __aiter__ method, got %.100U",
          name.get());
  }
  iterator_ = call(aiter, {iterable});
  Ref anext = Ref::steal_or_null(
      PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(iterator_.get())), "__anext__"_n));
  if (!anext) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise();
    PyErr_Clear();
    Ref name = type_display_name(iterator_);
    raise(PyExc_TypeError,
          "'async for' received an object from __aiter__ that does not implement __anext__: %.100U",
          name.get());
  }
  // Bound once, as the type's slot would bind it; a non-descriptor is called bare.
  Ref binder = Ref::steal_or_null(
      PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(anext.get())), "__get__"_n));
  if (binder) {
    anext_ =
        call(binder, {anext, iterator_, reinterpret_cast<PyObject*>(Py_TYPE(iterator_.get()))});
  } else {
    PyErr_Clear();
    anext_ = std::move(anext);
  }
}

AsyncFor::Next AsyncFor::next() {
  Ref awaitable = Ref::steal(PyObject_CallObject(anext_, nullptr));
  Ref it;
  try {
    it = await_iterator(awaitable);
  } catch (const Error&) {
    // Whatever went wrong, the host reports it as this TypeError's cause.
    Ref cause = fetch_exception();
    Ref name = type_display_name(awaitable);
    restore_exception(std::move(cause));
    replace_error(PyExc_TypeError, "'async for' received an invalid object from __anext__: %.100U",
                  name.get());
    throw;
  }
  return Next(std::move(it));
}

Ref AsyncFor::Next::await_resume() {
  if (promise_->delegate_failed && PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) {
    promise_->delegate_failed = false;
    PyErr_Clear();
    return Ref();
  }
  return HostAwaiter::await_resume();
}

Ref make_coroutine(Frame&& frame, AsyncBody body, PyObject* name, PyObject* qualname) {
  auto* obj = PyObject_GC_New(CoroutineObject, coroutine_type);
  if (obj == nullptr) raise();
  obj->state = nullptr;
  Ref self = Ref::steal(reinterpret_cast<PyObject*>(obj));
  auto* st = new CoroutineState{
      std::move(frame), {}, Ref::borrow(name), Ref::borrow(qualname), Status::Finished};
  obj->state = st;
  st->handle = body(st->frame).release();
  st->status = Status::Created;
  PyObject_GC_Track(obj);
  return self;
}

void init_coroutine_types() {
  if (coroutine_type != nullptr) return;
  iter_send = PyIter_Send;
  Ref types = Ref::steal(PyImport_ImportModule("types"));
  Ref coro_type = getattr(types, "CoroutineType"_n);
  Ref gen_type = getattr(types, "GeneratorType"_n);
  Ref ct = Ref::steal(PyType_FromSpec(&coro_spec));
  Ref wt = Ref::steal(PyType_FromSpec(&wrapper_spec));
  // asyncio accepts anything registered as a collections.abc.Coroutine.
  Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
  Ref coroutine_abc = getattr(abc, "Coroutine"_n);
  Ref registered = call(getattr(coroutine_abc, "register"_n), {ct});
  host_coroutine_type = coro_type.release();
  host_generator_type = gen_type.release();
  coroutine_type = reinterpret_cast<PyTypeObject*>(ct.release());
  wrapper_type = reinterpret_cast<PyTypeObject*>(wt.release());
}

}  // namespace hostpy
