// The host coroutine object and its `__await__` iterator. One routine,
// resume(), advances a coroutine and says how the step ended; send, throw,
// close, __next__ and the iterator's methods are thin adapters around it,
// each a boundary, and only they make a StopIteration of a result.
#include "coroutine.hpp"

#include <structmember.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

#include "awaiting.hpp"
#include "errors.hpp"
#include "host_version.hpp"
#include "names.hpp"
#include "ops.hpp"
#include "stack_bounds.hpp"

namespace hostpy {
using namespace literals;

namespace {

PyTypeObject* coroutine_type = nullptr;
PyTypeObject* wrapper_type = nullptr;

// Where a coroutine is in its life, as the host's frame states say it. The
// body exists until Finished. The finalizer runs once, as the host's does: a
// Created coroutine it warned about is Unawaited from then on (it still runs
// if something kept it), a Suspended one it closes.
enum class Life : unsigned char { Created, Unawaited, Running, Suspended, Finished };

bool not_started(Life life) { return life == Life::Created || life == Life::Unawaited; }

struct CoroutineState {
  Frame frame;
  Ref name, qualname;
  Ref origin;        // cr_origin: where it was made, when the host tracks that
  LocalLink locals;  // the body's Locals, linked while they live
  Life life = Life::Created;
#if HOSTPY_BODY_CHECKS
  FrameRefs frame_refs;  // the body rule's count (local.hpp)
#endif
  // Last, so it goes first: the body refers to the frame and unlinks its Locals.
  Async body;

  static void* operator new(std::size_t size) {
    if (void* p = PyMem_Malloc(size)) return p;
    throw std::bad_alloc();
  }
  static void operator delete(void* p) noexcept { PyMem_Free(p); }

  CoroutineState(Frame&& f, PyObject* n, PyObject* q)
      : frame(std::move(f)), name(Ref::borrow(n)), qualname(Ref::borrow(q)) {}
  CoroutineState(const CoroutineState&) = delete;
  CoroutineState& operator=(const CoroutineState&) = delete;

  AsyncPromise& promise() const { return body.promise(); }
  void finish() noexcept {
    life = Life::Finished;
    body.reset();
  }
};

// The state is made before the object and lives as long as it does.
struct CoroutineObject {
  PyObject ob_base;
  CoroutineState* state;
  PyObject* weakrefs;
};

struct WrapperObject {
  PyObject ob_base;
  PyObject* coroutine;
};

CoroutineState& state_of(PyObject* self) {
  return *reinterpret_cast<CoroutineObject*>(self)->state;
}

PyObject* wrapped(PyObject* self) { return reinterpret_cast<WrapperObject*>(self)->coroutine; }

// The native coroutine whose `__await__` iterator `o` is, or null.
PyObject* coroutine_behind_iterator(PyObject* o) noexcept {
  return Py_TYPE(o) == wrapper_type ? wrapped(o) : nullptr;
}

bool closes_with_return_value() { return host::at_least_3_13(); }

Step raised() noexcept { return Step{Outcome::Raised, Ref()}; }

// Native awaiting native nests C++ frames the host does not see. Each level
// counts as a call, and against the recursion limit as a Python await's frame
// does (from 3.12 on the host's call count alone allows far more levels).
thread_local int native_await_depth = 0;

// The address below which this thread's stack is left to the code that runs
// at the deepest level: an eighth of the stack, at least 64 KiB. The limit
// alone does not bound the C stack: frames are larger in some builds, and
// threads may have small stacks. 0 when the bounds are unknown.
std::uintptr_t stack_floor() noexcept {
  thread_local const std::uintptr_t floor = [] {
    StackBounds stack;
    if (!this_thread_stack(stack)) return std::uintptr_t{0};
    std::size_t reserve = std::max<std::size_t>(stack.size / 8, 64 * 1024);
    return stack.low + reserve;
  }();
  return floor;
}

class NestedAwait {
 public:
  NestedAwait() noexcept {
    if (native_await_depth >= Py_GetRecursionLimit() ||
        reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < stack_floor()) {
      PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
      return;
    }
    if (Py_EnterRecursiveCall("")) return;
    ++native_await_depth;
    entered_ = true;
  }
  ~NestedAwait() {
    if (!entered_) return;
    --native_await_depth;
    Py_LeaveRecursiveCall();
  }
  NestedAwait(const NestedAwait&) = delete;
  NestedAwait& operator=(const NestedAwait&) = delete;
  explicit operator bool() const noexcept { return entered_; }

 private:
  bool entered_ = false;
};

Step resume(PyObject* self, PyObject* value, const Thrown* thrown) noexcept;

// One step of what a suspended body awaits, as the delegate steps report it.
// A native coroutine is resumed directly, as the host's coroutines step each
// other (so a 3-argument throw() warns once, where it was made); closing goes
// through its close() as for any delegate. A StopIteration it raised (a
// just-started coroutine thrown one, from 3.12 on) ends the await with its
// value, as from any delegate.
Outcome step_awaited(AwaitState& a, PyObject* value, const Thrown* thrown,
                     PyObject*& out) noexcept {
  PyObject* native = coroutine_behind_iterator(a.delegate.get());
  bool closing = thrown && PyErr_GivenExceptionMatches(thrown->type, PyExc_GeneratorExit);
  if (native == nullptr || closing)
    return thrown ? throw_to_delegate(a, *thrown, out) : send_to_delegate(a, value, out);
  NestedAwait nested;
  if (!nested) return Outcome::Raised;
  Ref held = Ref::borrow(native);
  Step step = resume(held, value, thrown);
  switch (step.outcome) {
    case Outcome::Yielded:
      out = step.value.release();
      return Outcome::Yielded;
    case Outcome::Returned:
      a.ended.value = std::move(step.value);
      return Outcome::Returned;
    default:
      return fetch_stop_iteration(a.ended.value) ? Outcome::Returned : Outcome::Raised;
  }
}

// The one routine that advances a coroutine: by sending `value`, or by
// throwing `thrown` in where it waits.
Step resume(PyObject* self, PyObject* value, const Thrown* thrown) noexcept {
  CoroutineState& st = state_of(self);
  bool to_delegate = thrown && st.life == Life::Suspended && st.promise().awaiting.delegate;
  // Unless a delegate takes it as given, a thrown exception is checked and set first.
  if (thrown && !to_delegate && !set_thrown(*thrown)) return raised();
  switch (st.life) {
    case Life::Finished:
      PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
      return raised();
    case Life::Running:
      PyErr_SetString(PyExc_ValueError, "coroutine already executing");
      return raised();
    case Life::Created:
    case Life::Unawaited:
      if (thrown) {  // raised at the first line: the body never runs
        st.finish();
        // Before 3.12 the host turns it into RuntimeError there too.
        if (!host::at_least_3_12() && PyErr_ExceptionMatches(PyExc_StopIteration))
          replace_error(PyExc_RuntimeError, "coroutine raised StopIteration");
        return raised();
      }
      if (value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return raised();
      }
      break;
    case Life::Suspended:
      break;
  }
  st.life = Life::Running;
  AsyncPromise& p = st.promise();
  for (;;) {
    if (p.awaiting.delegate) {
      PyObject* yielded = nullptr;
      Outcome outcome = step_awaited(p.awaiting, value, thrown, yielded);
      if (outcome == Outcome::Yielded) {
        st.life = Life::Suspended;
        return Step{Outcome::Yielded, Ref::steal_or_null(yielded)};
      }
      if (outcome == Outcome::Refused) {  // throw()'s arguments: nothing was resumed
        st.life = Life::Suspended;
        return raised();
      }
      // A failed step the host left without an exception (3.12 and 3.13 do under
      // memory pressure) reads as the host reads any such return.
      if (outcome == Outcome::Raised && !PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
      p.awaiting.finish(outcome);
    } else if (thrown) {
      p.awaiting.ended.outcome = Outcome::Raised;
    }
    {
      LocalScope scope(st.locals);
#if HOSTPY_BODY_CHECKS
      FrameScope counting(st.frame_refs);
#endif
      st.body.resume();
    }
#if HOSTPY_BODY_CHECKS
    if (!st.body.done()) check_frame_refs(st.frame_refs, st.locals, st.qualname);
#endif
    if (st.body.done()) {
      Step step = raised();
      if (p.result.raised) {
        if (PyErr_ExceptionMatches(PyExc_StopIteration))
          replace_error(PyExc_RuntimeError, "coroutine raised StopIteration");
      } else if (!p.result.returned) {
        PyErr_Format(PyExc_SystemError, "coroutine %U ended without a return value",
                     st.qualname.get());
      } else {
        step = Step{Outcome::Returned, std::move(p.result.value)};
      }
      st.finish();
      return step;
    }
    // Suspended at a new co_await: its delegate starts with None.
    value = Py_None;
    thrown = nullptr;
  }
}

// A step as send(), throw() and __next__ give it to the host: the value
// yielded, or null with StopIteration(result) or the error set.
PyObject* deliver(Step step) noexcept {
  switch (step.outcome) {
    case Outcome::Yielded:
      return step.value.release();
    case Outcome::Returned:
      set_stop_iteration(step.value);
      return nullptr;
    default:
      return nullptr;
  }
}

// close() as the host defines it; 3.13 on gives what the body returned.
PyObject* close_coroutine(PyObject* self) noexcept {
  CoroutineState& st = state_of(self);
  if (not_started(st.life) || st.life == Life::Finished) {
    st.finish();
    Py_RETURN_NONE;
  }
  Thrown exit{PyExc_GeneratorExit, nullptr, nullptr};
  Step step = resume(self, nullptr, &exit);
  switch (step.outcome) {
    case Outcome::Yielded:
      PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
      return nullptr;
    case Outcome::Returned:
      return closes_with_return_value() ? step.value.release() : Ref::borrow(Py_None).release();
    default:
      if (!PyErr_ExceptionMatches(PyExc_GeneratorExit)) return nullptr;
      PyErr_Clear();
      Py_RETURN_NONE;
  }
}

// throw()'s arguments checked and its deprecation warned of, then the step.
Step throw_coroutine(PyObject* self, PyObject* args) noexcept {
  Thrown thrown{nullptr, nullptr, nullptr};
  if (!PyArg_UnpackTuple(args, "throw", 1, 3, &thrown.type, &thrown.value, &thrown.tb))
    return raised();
  if (PyTuple_Size(args) > 1 && host::at_least_3_12() &&
      PyErr_WarnEx(PyExc_DeprecationWarning,
                   "the (type, exc, tb) signature of throw() is deprecated, use the single-arg "
                   "signature instead.",
                   1) < 0)
    return raised();
  return resume(self, nullptr, &thrown);
}

// --- coroutine methods -----------------------------------------------------

PyObject* coro_send(PyObject* self, PyObject* value) {
  return boundary([&] { return Ref::steal_or_null(deliver(resume(self, value, nullptr))); });
}

PyObject* coro_throw(PyObject* self, PyObject* args) {
  return boundary([&] { return Ref::steal_or_null(deliver(throw_coroutine(self, args))); });
}

PyObject* coro_close(PyObject* self, PyObject*) {
  return boundary([&] { return Ref::steal_or_null(close_coroutine(self)); });
}

Ref make_wrapper(PyObject* coroutine) {
  auto* w = PyObject_GC_New(WrapperObject, wrapper_type);
  if (w == nullptr) raise();
  Py_INCREF(coroutine);
  w->coroutine = coroutine;
  PyObject_GC_Track(w);
  return Ref::steal(reinterpret_cast<PyObject*>(w));
}

// `await` refuses a coroutine suspended in an await of its own: it has an
// awaiter already, whose steps a second one would steal.
void check_not_awaited(PyObject* self) {
  const CoroutineState& st = state_of(self);
  if (st.life == Life::Suspended && st.promise().awaiting.delegate)
    raise(PyExc_RuntimeError, "coroutine is being awaited already");
}

// The am_await slot, which `await` calls; calling __await__() by name does
// not check, as the host's does not.
PyObject* coro_await(PyObject* self) {
  return boundary([&] {
    check_not_awaited(self);
    return make_wrapper(self);
  });
}

PyObject* coro_await_method(PyObject* self, PyObject*) {
  return boundary([&] { return make_wrapper(self); });
}

PyObject* coro_repr(PyObject* self) {
  return boundary([&] {
    return Ref::steal(
        PyUnicode_FromFormat("<coroutine object %U at %p>", state_of(self).qualname.get(), self));
  });
}

int coro_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const CoroutineState& st = state_of(self);
  if (int r = st.frame.traverse(visit, arg)) return r;
  if (int r = Local::traverse(st.locals, visit, arg)) return r;
  if (st.life != Life::Finished) {
    const AsyncPromise& p = st.promise();
    if (int r = p.awaiting.traverse(visit, arg)) return r;
    if (int r = p.result.traverse(visit, arg)) return r;
  }
  Py_VISIT(st.origin.get());
  return 0;
}

int coro_clear(PyObject* self) {
  CoroutineState& st = state_of(self);
  if (st.life != Life::Running) {
    // Dropping the body releases every reference it holds, its Locals included.
    st.finish();
    st.frame = Frame();
  }
  return 0;
}

// The host's never-awaited warning, sent as the host sends it: through
// warnings._warn_unawaited_coroutine when the warnings module is loaded.
void warn_never_awaited(PyObject* self) noexcept {
  bool warned = false;
  // Held: the lookup below may run code that drops it from sys.modules.
  Ref warnings = Ref::borrow(PyDict_GetItemString(PyImport_GetModuleDict(), "warnings"));
  if (warnings) {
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

// Whether the finalizer has anything left to do: it runs once.
bool needs_finalizing(Life life) { return life == Life::Created || life == Life::Suspended; }

// tp_finalize, as the host's coroutines have it: a coroutine never started
// warns, a suspended one is closed (its body sees GeneratorExit). One that
// ignores the close is finished here: its finalizer has run.
void coro_finalize(PyObject* self) {
  CoroutineState& st = state_of(self);
  if (!needs_finalizing(st.life)) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (st.life == Life::Created) {
    st.life = Life::Unawaited;
    warn_never_awaited(self);
  } else {
    if (PyObject* closed = close_coroutine(self))
      Py_DECREF(closed);
    else
      PyErr_WriteUnraisable(self);
    if (st.life == Life::Suspended) st.finish();
  }
  PyErr_Restore(type, value, tb);
}

void coro_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<CoroutineObject*>(self);
  // As the host's coroutines: weak references die before the finalizer runs.
  if (obj->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  if (needs_finalizing(obj->state->life)) {
    // As the host calls a finalizer from dealloc: the object is alive
    // meanwhile, and stays alive if the finalizer kept a reference to it.
    Py_SET_REFCNT(self, 1);
    coro_finalize(self);
    Py_SET_REFCNT(self, Py_REFCNT(self) - 1);
    if (Py_REFCNT(self) != 0) return;
  }
  PyObject_GC_UnTrack(self);
  {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    delete std::exchange(obj->state, nullptr);
    PyErr_Restore(type, value, tb);
  }
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_Del(self);
  Py_DECREF(tp);
}

PyObject* get_name(PyObject* self, void*) {
  return boundary([&] { return state_of(self).name.copy(); });
}
PyObject* get_qualname(PyObject* self, void*) {
  return boundary([&] { return state_of(self).qualname.copy(); });
}

int set_text(Ref& field, PyObject* value, const char* what) {
  return boundary_status([&] {
    if (value == nullptr || !PyUnicode_Check(value))
      raise(PyExc_TypeError, "%s must be set to a string object", what);
    field = Ref::borrow(value);
  });
}
int set_name(PyObject* self, PyObject* v, void*) {
  return set_text(state_of(self).name, v, "__name__");
}
int set_qualname(PyObject* self, PyObject* v, void*) {
  return set_text(state_of(self).qualname, v, "__qualname__");
}

PyObject* get_cr_await(PyObject* self, void*) {
  return boundary([&] {
    CoroutineState& st = state_of(self);
    PyObject* d = st.life != Life::Finished ? st.promise().awaiting.delegate.get() : nullptr;
    return Ref::borrow(d ? d : Py_None);
  });
}
PyObject* get_cr_running(PyObject* self, void*) {
  return boundary(
      [&] { return Ref::steal(PyBool_FromLong(state_of(self).life == Life::Running)); });
}
// The function's code, where it has one, as a host coroutine's is its function's.
Ref code_of(const CoroutineState& st) {
  PyObject* function = st.frame.function();
  if (function == nullptr) return none();
  Ref code = optional_attr(function, "__code__"_n);
  return code ? std::move(code) : none();
}

PyObject* get_cr_code(PyObject* self, void*) {
  return boundary([&] { return code_of(state_of(self)); });
}

// frame.clear() by the host's rules, bound to (coroutine, f_locals): an
// executing frame refuses, and from 3.13 on a suspended one too; otherwise the
// coroutine is finalized (a suspended one closed, one never started warned
// about). A coroutine never started cannot run afterwards before 3.11 (its
// values go too; the host keeps calling it CREATED, here it is closed) and
// from 3.15 on (closed); from 3.11 to 3.14 it keeps its frame and still runs.
PyObject* frame_clear(PyObject* bound, PyObject*) {
  return boundary([&] {
    PyObject* self = PyTuple_GetItem(bound, 0);
    CoroutineState& st = state_of(self);
    if (st.life == Life::Running) raise(PyExc_RuntimeError, "cannot clear an executing frame");
    if (st.life == Life::Suspended && host::at_least_3_13())
      raise(PyExc_RuntimeError, host::at_least_3_15() ? "cannot clear an suspended frame"
                                                      : "cannot clear a suspended frame");
    coro_finalize(self);
    bool before_3_11 = !host::at_least_3_11();
    if ((before_3_11 || host::at_least_3_15()) && st.life != Life::Running) {
      st.finish();
      st.frame = Frame();
      if (before_3_11) PyDict_Clear(PyTuple_GetItem(bound, 1));
    }
    return none();
  });
}

PyMethodDef frame_clear_def = {"clear", frame_clear, METH_NOARGS,
                               "F.clear(): clear all references held by the frame"};

// What inspect and asyncio read from a coroutine's frame, in a small object
// made at each read: f_lasti is -1 until the body starts (inspect before 3.12
// tells CREATED by it), f_locals the bound arguments (the body's own values
// live in C++), and None stands for the frame once the body is gone.
PyObject* get_cr_frame(PyObject* self, void*) {
  return boundary([&] {
    CoroutineState& st = state_of(self);
    if (st.life == Life::Finished) return none();
    Ref code = code_of(st);
    Ref line = code.get() == Py_None ? integer(0) : getattr(code, "co_firstlineno"_n);
    Ref globals = Ref::borrow(st.frame.globals() ? st.frame.globals() : Py_None);
    Ref lasti = integer(not_started(st.life) ? -1 : 0);
    Ref locals = frame_locals(st.frame);
    Ref bound = tuple({self, locals});
    Ref clear = Ref::steal(PyCFunction_NewEx(&frame_clear_def, bound, nullptr));
    Ref fields = dict({{"f_code"_n, code},
                       {"f_lineno"_n, line},
                       {"f_lasti"_n, lasti},
                       {"f_globals"_n, globals},
                       {"f_locals"_n, locals},
                       {"f_back"_n, Py_None},
                       {"clear"_n, clear}});
    Ref types = Ref::steal(PyImport_ImportModule("types"));
    return call(getattr(types, "SimpleNamespace"_n), {}, fields);
  });
}

PyObject* get_cr_origin(PyObject* self, void*) {
  return boundary([&] {
    const Ref& origin = state_of(self).origin;
    return origin ? origin.copy() : none();
  });
}

// inspect.getcoroutinestate reads it from 3.15 on: the state's name.
PyObject* get_cr_state(PyObject* self, void*) {
  return boundary([&] {
    switch (state_of(self).life) {
      case Life::Running: return str("CORO_RUNNING");
      case Life::Suspended: return str("CORO_SUSPENDED");
      case Life::Finished: return str("CORO_CLOSED");
      default: return str("CORO_CREATED");
    }
  });
}

PyObject* get_cr_suspended(PyObject* self, void*) {
  return boundary(
      [&] { return Ref::steal(PyBool_FromLong(state_of(self).life == Life::Suspended)); });
}

// The host's cr_origin: (filename, line, function name) of up to `depth`
// calling frames, innermost first.
Ref origin_of_call(long depth) {
  Ref sys = Ref::steal(PyImport_ImportModule("sys"));
  Ref frame = call(getattr(sys, "_getframe"_n));
  Ref frames = list();
  for (long i = 0; i < depth && frame.get() != Py_None; ++i) {
    Ref code = getattr(frame, "f_code"_n);
    append(frames, tuple({getattr(code, "co_filename"_n), getattr(frame, "f_lineno"_n),
                          getattr(code, "co_name"_n)}));
    frame = getattr(frame, "f_back"_n);
  }
  return Ref::steal(PyList_AsTuple(frames));
}

// sys.get_coroutine_origin_tracking_depth(), which the stable ABI does not offer.
long origin_tracking_depth() {
  PyObject* get = PySys_GetObject("get_coroutine_origin_tracking_depth");
  if (get == nullptr) return 0;
  Ref depth = call(Ref::borrow(get));
  long n = PyLong_AsLong(depth);
  if (n == -1 && PyErr_Occurred()) raise();
  return n;
}

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O,
     "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", coro_throw, METH_VARARGS,
     "throw(typ[,val[,tb]]) -> raise exception in coroutine,\nreturn next iterated value or raise "
     "StopIteration."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {"__await__", coro_await_method, METH_NOARGS | METH_COEXIST,
     "Return an iterator to be used in await expression."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"cr_await", get_cr_await, nullptr, "object being awaited on, or None", nullptr},
    {"cr_running", get_cr_running, nullptr, nullptr, nullptr},
    {"cr_frame", get_cr_frame, nullptr, nullptr, nullptr},
    {"cr_code", get_cr_code, nullptr, nullptr, nullptr},
    {"cr_origin", get_cr_origin, nullptr, nullptr, nullptr},
    // What later hosts added, newest last: each is cut off where the host has none.
    {"cr_suspended", get_cr_suspended, nullptr, nullptr, nullptr},  // from 3.11
    {"cr_state", get_cr_state, nullptr, nullptr, nullptr},  // from 3.15
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef coro_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroutineObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot coro_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(coro_await)},
    {Py_tp_new, reinterpret_cast<void*>(refuse_new<"hostpy.coroutine">)},
    {Py_tp_repr, reinterpret_cast<void*>(coro_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
    {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
    {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
    {Py_tp_methods, coro_methods},
    {Py_tp_getset, coro_getset},
    {Py_tp_members, coro_members},
    {0, nullptr},
};

PyType_Spec coro_spec = {"hostpy.coroutine", sizeof(CoroutineObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, coro_slots};

// --- the iterator `__await__` gives ----------------------------------------

// The coroutine behind a wrapper; one the collector cleared is used up.
PyObject* coroutine_of(PyObject* wrapper) {
  PyObject* coroutine = wrapped(wrapper);
  if (coroutine == nullptr)
    raise(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
  return coroutine;
}

PyObject* wrapper_next(PyObject* self) {
  return boundary(
      [&] { return Ref::steal_or_null(deliver(resume(coroutine_of(self), Py_None, nullptr))); });
}
PyObject* wrapper_send(PyObject* self, PyObject* value) {
  return boundary(
      [&] { return Ref::steal_or_null(deliver(resume(coroutine_of(self), value, nullptr))); });
}
PyObject* wrapper_throw(PyObject* self, PyObject* args) {
  return boundary(
      [&] { return Ref::steal_or_null(deliver(throw_coroutine(coroutine_of(self), args))); });
}
PyObject* wrapper_close(PyObject* self, PyObject*) {
  return boundary([&] { return Ref::steal_or_null(close_coroutine(coroutine_of(self))); });
}
int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(wrapped(self));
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
    {Py_tp_new, reinterpret_cast<void*>(refuse_new<"hostpy.coroutine_wrapper">)},
    {Py_tp_iternext, reinterpret_cast<void*>(wrapper_next)},
    {Py_tp_traverse, reinterpret_cast<void*>(wrapper_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(wrapper_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(wrapper_dealloc)},
    {Py_tp_methods, wrapper_methods},
    {0, nullptr},
};

PyType_Spec wrapper_spec = {"hostpy.coroutine_wrapper", sizeof(WrapperObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, wrapper_slots};

// The am_await slot's iterator, for `await` inside the runtime.
Ref native_await_iterator(PyObject* awaitable, bool check_awaited) {
  if (check_awaited) check_not_awaited(awaitable);
  return make_wrapper(awaitable);
}

}  // namespace

Ref make_coroutine(Frame&& frame, AsyncBody body, PyObject* name, PyObject* qualname) {
  long origin_depth = origin_tracking_depth();
  std::unique_ptr<CoroutineState> st(new CoroutineState(std::move(frame), name, qualname));
  if (origin_depth > 0) st->origin = origin_of_call(origin_depth);
  st->body = body(st->frame);
#if HOSTPY_BODY_CHECKS
  st->frame_refs = st->body.frame_refs();
#endif
  auto* obj = PyObject_GC_New(CoroutineObject, coroutine_type);
  if (obj == nullptr) raise();
  obj->state = st.release();
  obj->weakrefs = nullptr;
  PyObject_GC_Track(obj);
  return Ref::steal(reinterpret_cast<PyObject*>(obj));
}

void init_coroutine_types() {
  if (coroutine_type != nullptr) return;
  int added_later = !host::at_least_3_11() ? 2 : !host::at_least_3_15() ? 1 : 0;
  PyGetSetDef* end = coro_getset;
  while (end->name != nullptr) ++end;
  *(end - added_later) = PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr};
  Ref ct = make_runtime_type(coro_spec);
  Ref wt = make_runtime_type(wrapper_spec);
  // asyncio accepts anything registered as a collections.abc.Coroutine.
  Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
  Ref coroutine_abc = getattr(abc, "Coroutine"_n);
  Ref registered = call(getattr(coroutine_abc, "register"_n), {ct});
  coroutine_type = reinterpret_cast<PyTypeObject*>(ct.release());
  wrapper_type = reinterpret_cast<PyTypeObject*>(wt.release());
  init_awaiting(coroutine_type, native_await_iterator);
}

}  // namespace hostpy
