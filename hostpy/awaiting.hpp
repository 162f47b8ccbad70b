// How a suspended coroutine hands send, throw and close to the iterator it
// awaits, as `await` does. Nothing here throws: a failure is an outcome.
#pragma once

#include <Python.h>

#include "coroutine.hpp"
#include "errors.hpp"

namespace hostpy {

// What throw() was given, unchecked: an awaited iterator gets it as it is.
struct Thrown {
  PyObject* type;
  PyObject* value;  // may be null
  PyObject* tb;     // may be null
};

// Sets the error throw() raises where the coroutine waits, after the host's
// checks of its arguments; false (with TypeError set) when they fail.
bool set_thrown(const Thrown& t) noexcept;


// Yielded: `out` is what the delegate yielded. Returned: p.received is its
// result. Raised: the error is set, to be raised where the body waits.
// Refused: throw()'s arguments were rejected; the coroutine stays as it was.
enum class Outcome { Yielded, Returned, Raised, Refused };

// One advance of a native coroutine: Yielded with what it yielded, Returned
// with its result, or Raised (the error indicator holds the exception).
// StopIteration is made of a result only where the host asks for one.
struct Step {
  Outcome outcome;
  Ref value;
};

// Hands the value to the delegate.
Outcome step_delegate(AsyncPromise& p, PyObject* value, PyObject*& out) noexcept;

// Hands what throw() was given to the delegate, as the host does.
Outcome throw_into_delegate(AsyncPromise& p, const Thrown& t, PyObject*& out) noexcept;

// From the coroutine object: the native coroutine whose `__await__` iterator
// `o` is, or null; and its one step, by send(value) or by throwing `thrown`.
PyObject* coroutine_behind_iterator(PyObject* o) noexcept;
Step resume_with(PyObject* coroutine, PyObject* value, const Thrown* thrown) noexcept;
// The `__await__` iterator of a native coroutine, refused (RuntimeError) when
// checking and it is awaited already; an empty Ref for anything else.
Ref native_await_iterator(PyObject* awaitable, bool check_awaited);

// Looks up the host types `await` treats as their own iterators.
void init_awaiting();

}  // namespace hostpy
