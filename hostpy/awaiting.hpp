// Body-side awaiting: `co_await hostpy::await(x)` is `await x`, AsyncFor is
// `async for` and AsyncWith `async with`, as the host runs them; and the steps of the host iterator a
// suspended body waits on. The seam to the coroutine object, which sits above
// this file: AwaitState, which its promise holds and its resume drives through
// the two step functions, and init_awaiting, through which it names its type.
#pragma once

#include <Python.h>

#include <coroutine>
#include <utility>

#include "local.hpp"
#include "ref.hpp"

namespace hostpy {

// How a step ended. Yielded: with what was yielded. Returned: with the result.
// Raised: the error indicator holds the exception. Refused: throw()'s
// arguments were rejected; nothing was resumed.
enum class Outcome { Yielded, Returned, Raised, Refused };

// How a coroutine's step, or an await, ended, as the host's send gives it.
struct Step {
  Outcome outcome;
  Ref value;
};

// What throw() was given, unchecked: an awaited iterator gets it as it is.
struct Thrown {
  PyObject* type;
  PyObject* value;  // may be null
  PyObject* tb;     // may be null
};

// Sets the error throw() raises where the coroutine waits, after the host's
// checks of its arguments; false (with TypeError set) when they fail.
bool set_thrown(const Thrown& t) noexcept;

// A body's current await: the iterator it waits on, and how that ended.
struct AwaitState {
  Ref awaited;   // the awaitable a co_await took over, while it waits
  Ref delegate;  // the host iterator stepped while the body waits
  Step ended{Outcome::Returned, Ref()};  // Returned with the await's result, or Raised

  // The delegate finished (Returned, its result in ended.value, or Raised):
  // the body resumes with how.
  void finish(Outcome outcome) noexcept {
    ended.outcome = outcome;
    delegate = Ref();
    awaited = Ref();
  }
  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(awaited.get());
    Py_VISIT(delegate.get());
    Py_VISIT(ended.value.get());
    return 0;
  }
};

// One step of the delegate by send(value), or by what throw() was given, as
// `await` hands them on: Yielded with `out` set, Returned with the result in
// a.ended.value, Raised, or (throw only) Refused. Nothing here throws.
Outcome send_to_delegate(AwaitState& a, PyObject* value, PyObject*& out) noexcept;
Outcome throw_to_delegate(AwaitState& a, const Thrown& t, PyObject*& out) noexcept;

// The iterator `await` drives for an awaitable, with the host's messages.
// `async for` takes its __anext__ result without checking whether a
// coroutine is being awaited already (check_awaited false).
Ref await_iterator(PyObject* awaitable, bool check_awaited = true);

// How the runtime's own coroutine type is awaited: its `__await__` iterator,
// refused when checking and awaited already. Given by the coroutine object,
// which sits above this file, once it has made its type.
using NativeAwaitIterator = Ref (*)(PyObject* coroutine, bool check_awaited);
void init_awaiting(PyTypeObject* native_type, NativeAwaitIterator native_iterator);

// `co_await hostpy::await(x)` is `await x`. Any promise with an AwaitState
// member `awaiting` can await it.
class HostAwaiter {
 public:
  explicit HostAwaiter(Ref iterator, Ref awaited = Ref()) noexcept
      : iterator_(std::move(iterator)), awaited_(std::move(awaited)) {}
  bool await_ready() const noexcept { return false; }
  template <class Promise>
  void await_suspend(std::coroutine_handle<Promise> h) noexcept {
    state_ = &h.promise().awaiting;
    state_->delegate = std::move(iterator_);
    state_->awaited = std::move(awaited_);
  }
  Ref await_resume() {
    if (state_->ended.outcome == Outcome::Raised) raise();
    return std::move(state_->ended.value);
  }

 protected:
  AwaitState* state_ = nullptr;

 private:
  Ref iterator_;
  Ref awaited_;
};

inline HostAwaiter await(Borrowed awaitable) { return HostAwaiter(await_iterator(awaitable)); }
// A temporary awaitable is taken over by the coroutine while it waits: a
// temporary the body kept would be a reference the collector cannot see.
inline HostAwaiter await(Ref&& awaitable) {
  Ref iterator = await_iterator(awaitable.get());
  return HostAwaiter(std::move(iterator), std::move(awaitable));
}

// `async for item in iterable` as a loop:
//   AsyncFor items(iterable);
//   while (Ref item = co_await items.next()) ...
class AsyncFor {
 public:
  explicit AsyncFor(Borrowed iterable);

  // Gives the next item, or an empty Ref when the iteration ends.
  class Next : public HostAwaiter {
   public:
    using HostAwaiter::HostAwaiter;
    // The loop's end, known before anything is awaited.
    static Next ended() {
      Next n{Ref()};
      n.ended_ = true;
      return n;
    }
    bool await_ready() const noexcept { return ended_; }
    Ref await_resume();

   private:
    bool ended_ = false;
  };
  Next next();

 private:
  Local iterator_;
  // The iterator type's __anext__ slot, called as `async for` calls it, where
  // the host gives it; else the iterator's __anext__, bound.
  unaryfunc anext_slot_ = nullptr;
  Local anext_;
};

// `async with manager as value:` in steps, since a body cannot await inside
// a catch handler:
//   AsyncWith with;
//   Local value = co_await await(with.enter(manager));
//   try { ... } catch (...) { with.fail(); }
//   co_await with.exit();
// __aenter__ and __aexit__ are read from the manager when each is called.
class AsyncWith {
 public:
  // manager.__aenter__(): the awaitable whose result is the `as` value.
  Ref enter(Borrowed manager);
  // Keeps the exception in flight, a C++ failure as the host's, as the one
  // that left the block. Called in a catch handler.
  void fail() noexcept;
  PyObject* failure() const noexcept { return failure_.get(); }
  // Raises the kept failure again.
  [[noreturn]] void raise_failure() noexcept(false);

  // manager.__aexit__(type, value, traceback) of the failure, or with three
  // Nones; awaited, it raises the failure again unless __aexit__ gave true.
  class Exit : public HostAwaiter {
   public:
    Exit(Ref iterator, Ref awaited, AsyncWith& with) noexcept
        : HostAwaiter(std::move(iterator), std::move(awaited)), with_(&with) {}
    Ref await_resume();

   private:
    AsyncWith* with_;
  };
  Exit exit();

 private:
  Local manager_;
  Local failure_;
};

}  // namespace hostpy
