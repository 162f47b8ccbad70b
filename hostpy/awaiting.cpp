// `await` and `async for` as the host runs them: the iterator an awaitable
// gives, a step of the awaited iterator, and the next item of an async loop.
#include "awaiting.hpp"

#include "host_api.hpp"
#include "names.hpp"
#include "ops.hpp"

namespace hostpy {
using namespace literals;

namespace {

PyObject* host_coroutine_type = nullptr;  // types.CoroutineType
PyObject* host_generator_type = nullptr;  // types.GeneratorType

constexpr int kIterableCoroutineFlag = 0x0100;  // CO_ITERABLE_COROUTINE

// A type's slot where the host gives it: from 3.10 on for any type, before
// only for heap types; else null.
void* type_slot(PyTypeObject* type, int slot) {
  if (host_api::hexversion() < 0x030A0000 && !(PyType_GetFlags(type) & Py_TPFLAGS_HEAPTYPE))
    return nullptr;
  return PyType_GetSlot(type, slot);
}

// A one-entry cache of a built-in iterator type's unbound `send`, never
// released: a static owning handle would outlive the interpreter.
PyObject* send_type = nullptr;
PyObject* send_descriptor = nullptr;

// One step by send(value) where the host has no PyIter_Send.
PyObject* call_send(AsyncPromise& p, PyObject* value) noexcept {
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
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
  }
  if (value == Py_None) {
    // `await` steps any other iterator with None through its __next__ slot,
    // called directly where the host gives it; a bare end returns None.
    if (auto next = reinterpret_cast<iternextfunc>(type_slot(Py_TYPE(delegate), Py_tp_iternext)))
      return next(delegate);
    // Calling the slot's wrapper keeps the StopIteration value that PyIter_Next drops.
    Ref next = Ref::steal_or_null(PyObject_GetAttr(type, "__next__"_n));
    return next ? PyObject_CallFunctionObjArgs(next, delegate, nullptr) : nullptr;
  }
  // Looked up at each step, as the host does.
  Ref send = Ref::steal_or_null(PyObject_GetAttr(delegate, "send"_n));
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

// The last built-in awaitable type found to be its own iterator (as an async
// generator's __anext__ result is): awaiting it again skips __await__.
PyObject* self_awaiting_type = nullptr;

}  // namespace

Outcome step_delegate(AsyncPromise& p, PyObject* value, PyObject*& out) noexcept {
  PyObject* delegate = p.delegate.get();
  if (PyObject* coroutine = coroutine_behind_iterator(delegate)) {
    out = resume_with(coroutine, value);  // a native coroutine: no method call needed
  } else if (host_api::IterSendFn iter_send = host_api::iter_send()) {
    switch (iter_send(delegate, value, &out)) {
      case 1:
        return Outcome::Yielded;
      case 0:
        p.received = Ref::steal_or_null(out);
        out = nullptr;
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

namespace {

// An error raised where `await` waits while something is thrown in. From 3.12
// on the host ends the await with a StopIteration's value instead.
Outcome raised_while_throwing(AsyncPromise& p) noexcept {
  if (host_api::hexversion() >= 0x030C0000 && PyErr_ExceptionMatches(PyExc_StopIteration))
    return fetch_stop_iteration(p.received) ? Outcome::Returned : Outcome::Raised;
  return Outcome::Raised;
}

}  // namespace

Outcome throw_into_delegate(AsyncPromise& p, const Thrown& t, PyObject*& out) noexcept {
  PyObject* delegate = p.delegate.get();
  if (PyErr_GivenExceptionMatches(t.type, PyExc_GeneratorExit)) {
    // Closing: the delegate is closed first; what that raises replaces GeneratorExit.
    Ref close = Ref::steal_or_null(PyObject_GetAttr(delegate, "close"_n));
    if (!close) {
      if (PyErr_ExceptionMatches(PyExc_AttributeError))
        PyErr_Clear();
      else
        PyErr_WriteUnraisable(delegate);
    } else {
      Ref closed = Ref::steal_or_null(PyObject_CallFunctionObjArgs(close, nullptr));
      if (!closed) return raised_while_throwing(p);
    }
    return set_thrown(t) ? raised_while_throwing(p) : Outcome::Refused;
  }
  Ref throw_method = Ref::steal_or_null(PyObject_GetAttr(delegate, "throw"_n));
  if (!throw_method) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return raised_while_throwing(p);
    PyErr_Clear();
    return set_thrown(t) ? raised_while_throwing(p) : Outcome::Refused;
  }
  out = PyObject_CallFunctionObjArgs(throw_method, t.type, t.value, t.tb, nullptr);
  if (out != nullptr) return Outcome::Yielded;
  return fetch_stop_iteration(p.received) ? Outcome::Returned : Outcome::Raised;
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
  if (Ref native = native_await_iterator(awaitable)) return native;
  Ref method = Ref::steal_or_null(PyObject_GetAttr(type, "__await__"_n));
  if (!method) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise();
    PyErr_Clear();
    Ref name = type_display_name(awaitable);
    raise(PyExc_TypeError, "object %.100U can't be used in 'await' expression", name.get());
  }
  Ref it = call(method, {awaitable});
  if (host_api::hexversion() >= 0x030F0000) {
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
  anext_slot_ = reinterpret_cast<unaryfunc>(type_slot(Py_TYPE(iterator_.get()), Py_am_anext));
  if (anext_slot_ != nullptr) return;
  // Bound once, as the type's slot would bind it; a non-descriptor is called bare.
  Ref binder = Ref::steal_or_null(
      PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(anext.get())), "__get__"_n));
  if (binder) {
    anext_ =
        call(binder, {anext, iterator_, reinterpret_cast<PyObject*>(Py_TYPE(iterator_.get()))});
  } else {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise();
    PyErr_Clear();
    anext_ = std::move(anext);
  }
}

AsyncFor::Next AsyncFor::next() {
  Ref awaitable = Ref::steal(anext_slot_ != nullptr ? anext_slot_(iterator_)
                                                    : PyObject_CallObject(anext_, nullptr));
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
  if (promise_->delegate_failed && PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) {
    promise_->delegate_failed = false;
    PyErr_Clear();
    return Ref();
  }
  return HostAwaiter::await_resume();
}

void init_awaiting() {
  if (host_coroutine_type != nullptr) return;
  Ref types = Ref::steal(PyImport_ImportModule("types"));
  Ref coro_type = getattr(types, "CoroutineType"_n);
  Ref gen_type = getattr(types, "GeneratorType"_n);
  host_coroutine_type = coro_type.release();
  host_generator_type = gen_type.release();
}

}  // namespace hostpy
