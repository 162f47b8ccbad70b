// `await` and `async for` as the host runs them: the iterator an awaitable
// gives, a step of the awaited iterator, and the next item of an async loop.
#include "awaiting.hpp"

#include "errors.hpp"
#include "host_api.hpp"
#include "host_version.hpp"
#include "names.hpp"
#include "ops.hpp"

namespace hostpy {
using namespace literals;

namespace {

PyObject* host_coroutine_type = nullptr;  // types.CoroutineType
PyObject* host_generator_type = nullptr;  // types.GeneratorType

constexpr int kIterableCoroutineFlag = 0x0100;  // CO_ITERABLE_COROUTINE

// PyType_GetSlot reads any type from 3.10 on, only heap types before.
bool slots_readable(PyTypeObject* type) {
  return host::at_least_3_10() || (PyType_GetFlags(type) & Py_TPFLAGS_HEAPTYPE);
}

// A type's slot where the host gives it; else null.
void* type_slot(PyTypeObject* type, int slot) {
  return slots_readable(type) ? PyType_GetSlot(type, slot) : nullptr;
}

// Where the slot cannot be read (a built-in type on 3.9), the method its slot
// wrapper stands for, bound to `o` as the slot would be; null (no error) when
// the type has none. Only built-in types get here, whose metaclass adds none.
Ref bound_special(PyObject* o, PyObject* name) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
  Ref method = optional_attr(type, name);
  if (!method) return Ref();
  Ref binder = optional_attr(reinterpret_cast<PyObject*>(Py_TYPE(method.get())), "__get__"_n);
  if (!binder) return method;
  return call(binder, {method, o, type});
}

// A one-entry cache of a built-in iterator type's unbound `send`, never
// released: a static owning handle would outlive the interpreter.
PyObject* send_type = nullptr;
PyObject* send_descriptor = nullptr;

// One step by send(value) where the host has no PyIter_Send.
PyObject* call_send(PyObject* delegate, PyObject* value) noexcept {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(delegate));
  // Built-in awaitable iterators (an async generator's step, a future's
  // iterator) take send(None) exactly as their __next__; their unbound send,
  // cached, spares a lookup and a bound method per step.
  if (type == send_type) {
    Ref descr = Ref::borrow(send_descriptor);  // a nested step may replace the cache
    return PyObject_CallFunctionObjArgs(descr, delegate, value, nullptr);
  }
  PyObject* send_name = interned_or_null<"send">();
  if (send_name == nullptr) return nullptr;
  if (!(PyType_GetFlags(Py_TYPE(delegate)) & Py_TPFLAGS_HEAPTYPE)) {
    if (Ref descr = Ref::steal_or_null(PyObject_GetAttr(type, send_name))) {
      Py_XDECREF(send_descriptor);
      send_type = type;
      send_descriptor = descr.copy().release();
      return PyObject_CallFunctionObjArgs(descr, delegate, value, nullptr);
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
  }
  if (value == Py_None) {
    // `await` steps any other iterator with None through its __next__ slot,
    // called directly where the host gives it; a bare end returns None.
    if (auto next = reinterpret_cast<iternextfunc>(type_slot(Py_TYPE(delegate), Py_tp_iternext)))
      return next(delegate);
    // Calling the slot's wrapper keeps the StopIteration value that PyIter_Next drops.
    PyObject* next_name = interned_or_null<"__next__">();
    Ref next = Ref::steal_or_null(next_name ? PyObject_GetAttr(type, next_name) : nullptr);
    return next ? PyObject_CallFunctionObjArgs(next, delegate, nullptr) : nullptr;
  }
  // Looked up at each step, as the host does.
  Ref send = Ref::steal_or_null(PyObject_GetAttr(delegate, send_name));
  return send ? PyObject_CallFunctionObjArgs(send, value, nullptr) : nullptr;
}

bool is_host_coroutine(PyObject* o) {
  PyObject* t = reinterpret_cast<PyObject*>(Py_TYPE(o));
  if (t == host_coroutine_type) return true;
  if (t != host_generator_type) return false;
  // A generator made a coroutine by types.coroutine.
  Ref code = getattr(o, "gi_code"_n);
  Ref flags = getattr(code, "co_flags"_n);
  long bits = PyLong_AsLong(flags);
  if (bits == -1 && PyErr_Occurred()) raise();
  return (bits & kIterableCoroutineFlag) != 0;
}

// A host generator or coroutine (types.GeneratorType, types.CoroutineType).
bool is_host_generator(PyObject* o) noexcept {
  PyObject* t = reinterpret_cast<PyObject*>(Py_TYPE(o));
  return t == host_coroutine_type || t == host_generator_type;
}

// The last built-in awaitable type found to be its own iterator (as an async
// generator's __anext__ result is): awaiting it again skips __await__.
PyObject* self_awaiting_type = nullptr;

PyTypeObject* native_coroutine_type = nullptr;
NativeAwaitIterator native_await_iterator = nullptr;

// A delegate's step that did not yield: a pending StopIteration (or none)
// gives its result, any other error is raised where the body waits.
Outcome finished(AwaitState& a) noexcept {
  return fetch_stop_iteration(a.ended.value) ? Outcome::Returned : Outcome::Raised;
}

}  // namespace

Outcome send_to_delegate(AwaitState& a, PyObject* value, PyObject*& out) noexcept {
  PyObject* delegate = a.delegate.get();
  if (host_api::IterSendFn iter_send = host_api::iter_send()) {
    switch (iter_send(delegate, value, &out)) {
      case 1:
        return Outcome::Yielded;
      case 0:
        a.ended.value = Ref::steal_or_null(out);
        out = nullptr;
        return Outcome::Returned;
      default:
        return Outcome::Raised;
    }
  }
  out = call_send(delegate, value);
  return out != nullptr ? Outcome::Yielded : finished(a);
}

namespace {

// An error raised where `await` waits while something is thrown in. From 3.12
// on the host ends the await with a StopIteration's value instead.
Outcome raised_while_throwing(AwaitState& a) noexcept {
  if (host::at_least_3_12() && PyErr_ExceptionMatches(PyExc_StopIteration)) return finished(a);
  return Outcome::Raised;
}

}  // namespace

Outcome throw_to_delegate(AwaitState& a, const Thrown& t, PyObject*& out) noexcept {
  PyObject* delegate = a.delegate.get();
  if (PyErr_GivenExceptionMatches(t.type, PyExc_GeneratorExit)) {
    // Closing: the delegate is closed first; what that raises replaces GeneratorExit.
    PyObject* close_name = interned_or_null<"close">();
    if (close_name == nullptr) return Outcome::Raised;
    Ref close = Ref::steal_or_null(PyObject_GetAttr(delegate, close_name));
    if (!close) {
      if (PyErr_ExceptionMatches(PyExc_AttributeError))
        PyErr_Clear();
      else
        PyErr_WriteUnraisable(delegate);
    } else {
      Ref closed = Ref::steal_or_null(PyObject_CallFunctionObjArgs(close, nullptr));
      if (!closed) return raised_while_throwing(a);
    }
    return set_thrown(t) ? raised_while_throwing(a) : Outcome::Refused;
  }
  {  // the method goes before the step's end is read
    PyObject* throw_name = interned_or_null<"throw">();
    if (throw_name == nullptr) return Outcome::Raised;
    Ref throw_method = Ref::steal_or_null(PyObject_GetAttr(delegate, throw_name));
    if (!throw_method) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return raised_while_throwing(a);
      PyErr_Clear();
      return set_thrown(t) ? raised_while_throwing(a) : Outcome::Refused;
    }
    if (t.value != nullptr && host::at_least_3_12() && is_host_generator(delegate)) {
      // The host hands its own generators the three values without a call,
      // which would warn again; one exception made of them is the same throw.
      if (!set_thrown(t)) return Outcome::Raised;
      Ref exc = fetch_exception();
      out = PyObject_CallFunctionObjArgs(throw_method, exc.get(), nullptr);
    } else {
      out = PyObject_CallFunctionObjArgs(throw_method, t.type, t.value, t.tb, nullptr);
    }
  }
  return out != nullptr ? Outcome::Yielded : finished(a);
}

Ref await_iterator(PyObject* awaitable, bool check_awaited) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(awaitable));
  if (type == self_awaiting_type) return Ref::borrow(awaitable);
  // A host coroutine, or a generator-based one, is its own iterator, as
  // `await` takes it; a host coroutine may have only one awaiter at a time.
  if (type == host_coroutine_type) {
    if (!check_awaited) return Ref::borrow(awaitable);
    Ref awaited = getattr(awaitable, "cr_await"_n);
    if (awaited.get() != Py_None) raise(PyExc_RuntimeError, "coroutine is being awaited already");
    return Ref::borrow(awaitable);
  }
  if (type == host_generator_type && is_host_coroutine(awaitable)) return Ref::borrow(awaitable);
  if (Py_TYPE(awaitable) == native_coroutine_type)
    return native_await_iterator(awaitable, check_awaited);
  // The type's am_await slot, as `await` calls it: a Python class's slot looks
  // __await__ up on the class and binds it as any descriptor.
  Ref it;
  PyTypeObject* awaitable_type = Py_TYPE(awaitable);
  if (slots_readable(awaitable_type)) {
    if (auto am_await = reinterpret_cast<unaryfunc>(PyType_GetSlot(awaitable_type, Py_am_await)))
      it = Ref::steal(am_await(awaitable));
  } else if (Ref method = bound_special(awaitable, "__await__"_n)) {
    it = call(method);
  }
  if (!it) {
    Ref name = type_display_name(awaitable);
    if (host::at_least_3_14()) raise(PyExc_TypeError, "'%.100U' object can't be awaited", name.get());
    raise(PyExc_TypeError, "object %.100U can't be used in 'await' expression", name.get());
  }
  if (host::at_least_3_15()) {
    // 3.15 names the awaitable's type, and calls a types.coroutine generator a coroutine.
    bool coroutine = is_host_coroutine(it);
    if (coroutine || !PyIter_Check(it)) {
      Ref name = type_qualified_name(awaitable);
      Ref got = coroutine ? str("coroutine") : type_qualified_name(it);
      raise(PyExc_TypeError, "%U.__await__() must return an iterator, not %U", name.get(),
            got.get());
    }
  }
  if (is_host_coroutine(it)) raise(PyExc_TypeError, "__await__() returned a coroutine");
  if (!PyIter_Check(it)) {
    Ref name = type_display_name(it);
    raise(PyExc_TypeError, "__await__() returned non-iterator of type '%.100U'", name.get());
  }
  if (it.get() == awaitable && !(PyType_GetFlags(Py_TYPE(awaitable)) & Py_TPFLAGS_HEAPTYPE))
    self_awaiting_type = type;
  return it;
}

AsyncFor::AsyncFor(Borrowed iterable) {
  // As the host's slots are called: looked up on the type, bound through the
  // descriptor protocol, a metaclass's attribute never seen.
  if (slots_readable(Py_TYPE(iterable))) {
    if (auto aiter = reinterpret_cast<unaryfunc>(PyType_GetSlot(Py_TYPE(iterable), Py_am_aiter)))
      iterator_ = Ref::steal(aiter(iterable));
  } else if (Ref method = bound_special(iterable, "__aiter__"_n)) {
    iterator_ = call(method);
  }
  if (!iterator_) {
    Ref name = type_display_name(iterable);
    raise(PyExc_TypeError, "'async for' requires an object with __aiter__ method, got %.100U",
          name.get());
  }
  PyTypeObject* type = Py_TYPE(iterator_.get());
  if (slots_readable(type))
    anext_slot_ = reinterpret_cast<unaryfunc>(PyType_GetSlot(type, Py_am_anext));
  else
    anext_ = bound_special(iterator_, "__anext__"_n);
  if (!anext_slot_ && !anext_) {
    Ref name = type_display_name(iterator_);
    raise(PyExc_TypeError,
          "'async for' received an object from __aiter__ that does not implement __anext__: %.100U",
          name.get());
  }
}

AsyncFor::Next AsyncFor::next() {
  Ref awaitable = Ref::steal_or_null(anext_slot_ != nullptr ? anext_slot_(iterator_)
                                                            : PyObject_CallObject(anext_, nullptr));
  if (!awaitable) {
    // StopAsyncIteration from __anext__ itself ends the loop as one from its awaitable does.
    if (!PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) raise();
    PyErr_Clear();
    return Next::ended();
  }
  Ref it;
  try {
    it = await_iterator(awaitable, false);
  } catch (const Error&) {
    // A failed allocation of this step is no fault of the awaitable: the host
    // makes none there, so it stays what it is.
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw;
    // Whatever else went wrong, the host reports it as this TypeError's cause.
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
  if (ended_) return Ref();
  if (state_->ended.outcome == Outcome::Raised &&
      PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) {
    state_->ended.outcome = Outcome::Returned;
    PyErr_Clear();
    return Ref();
  }
  return HostAwaiter::await_resume();
}

Ref AsyncWith::enter(Borrowed manager) {
  manager_ = Ref::borrow(manager);
  return call(getattr(manager, "__aenter__"_n));
}

void AsyncWith::fail() noexcept {
  set_error_from_current_exception();
  failure_ = fetch_exception();
}

void AsyncWith::raise_failure() noexcept(false) {
  restore_exception(std::move(failure_));
  raise();
}

AsyncWith::Exit AsyncWith::exit() {
  Ref aexit = getattr(manager_, "__aexit__"_n);
  Ref result;
  if (!failure_) {
    result = call(aexit, {Py_None, Py_None, Py_None});
  } else {
    Ref traceback = Ref::steal_or_null(PyException_GetTraceback(failure_));
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(failure_.get()));
    result = call(aexit, {type, failure_, traceback ? traceback.get() : Py_None});
  }
  Ref iterator = await_iterator(result);
  return Exit(std::move(iterator), std::move(result), *this);
}

Ref AsyncWith::Exit::await_resume() {
  Ref suppressed = HostAwaiter::await_resume();
  if (with_->failure_ && !truthy(suppressed)) with_->raise_failure();
  return suppressed;
}

bool set_thrown(const Thrown& t) noexcept {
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
  } catch (...) {
    set_error_from_current_exception();
  }
  return false;
}

void init_awaiting(PyTypeObject* native_type, NativeAwaitIterator native_iterator) {
  native_coroutine_type = native_type;
  native_await_iterator = native_iterator;
  if (host_coroutine_type != nullptr) return;
  Ref types = Ref::steal(PyImport_ImportModule("types"));
  Ref coro_type = getattr(types, "CoroutineType"_n);
  Ref gen_type = getattr(types, "GeneratorType"_n);
  host_coroutine_type = coro_type.release();
  host_generator_type = gen_type.release();
}

}  // namespace hostpy
