// C++20 coroutines whose object, seen from the host, is a coroutine: lazily
// started, driven by send/throw/close or `await`, and able to `co_await` any
// host awaitable exactly as `await` delegates to it.
#pragma once

#include <Python.h>

#include <coroutine>
#include <new>
#include <utility>

#include "frame.hpp"
#include "ref.hpp"

namespace hostpy {

class Async;

// The links of a Local in its coroutine's list.
struct LocalLink {
  LocalLink* prev = this;
  LocalLink* next = this;
};

// A value an async body keeps across co_await, declared as a Ref would be:
//   Local total_messages = list();
// While alive it is linked into the list of the coroutine whose body made it,
// so the coroutine visits it for the cycle collector, as a Python frame's
// locals are. A Ref in a body must not outlive a suspension; a Local may.
class Local : public Ref, LocalLink {
 public:
  Local() noexcept { link(); }
  Local(Ref value) noexcept : Ref(std::move(value)) { link(); }
  Local(const Local&) = delete;
  Local& operator=(const Local&) = delete;
  Local& operator=(Ref value) noexcept {
    Ref::operator=(std::move(value));
    return *this;
  }
  ~Local() {
    prev->next = next;
    next->prev = prev;
  }

  // Visits the value of every Local linked after `head`.
  static int traverse(const LocalLink& head, visitproc visit, void* arg);

 private:
  void link() noexcept;
};

struct AsyncPromise {
  Ref result;                    // what co_return gave
  bool returned = false;         // co_return ran
  Ref awaited;                   // the awaitable a co_await took over, while it waits
  Ref delegate;                  // the host iterator awaited while suspended at a co_await
  Ref received;                  // the value the delegate finished with
  bool delegate_failed = false;  // it finished by raising: the error indicator holds it
  bool failed = false;           // the body ended by raising

  // Frames come from the host's allocator, so its accounting (tracemalloc)
  // sees what a suspended coroutine holds, as it does for Python frames.
  static void* operator new(std::size_t size) {
    if (void* p = PyMem_Malloc(size)) return p;
    throw std::bad_alloc();
  }
  static void operator delete(void* p) noexcept { PyMem_Free(p); }

  Async get_return_object() noexcept;
  std::suspend_always initial_suspend() noexcept { return {}; }
  std::suspend_always final_suspend() noexcept { return {}; }
  void return_value(Ref value) noexcept {
    result = std::move(value);
    returned = true;
  }
  void unhandled_exception() noexcept;
};

// Move-only owner of a C++ coroutine frame, returned by async function bodies.
class [[nodiscard]] Async {
 public:
  using promise_type = AsyncPromise;
  using Handle = std::coroutine_handle<AsyncPromise>;

  explicit Async(Handle h) noexcept : handle_(h) {}
  Async(Async&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Async& operator=(Async&&) = delete;
  ~Async() {
    if (handle_) handle_.destroy();
  }
  Handle release() noexcept { return std::exchange(handle_, {}); }

 private:
  Handle handle_;
};

inline Async AsyncPromise::get_return_object() noexcept {
  return Async(Async::Handle::from_promise(*this));
}

// `co_await hostpy::await(x)` is `await x`.
class HostAwaiter {
 public:
  explicit HostAwaiter(Ref iterator, Ref awaited = Ref()) noexcept
      : iterator_(std::move(iterator)), awaited_(std::move(awaited)) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(Async::Handle h) noexcept {
    promise_ = &h.promise();
    promise_->delegate = std::move(iterator_);
    promise_->awaited = std::move(awaited_);
  }
  Ref await_resume() {
    if (promise_->delegate_failed) {
      promise_->delegate_failed = false;
      raise();
    }
    return std::move(promise_->received);
  }

 protected:
  AsyncPromise* promise_ = nullptr;

 private:
  Ref iterator_;
  Ref awaited_;
};

// The iterator `await` drives for an awaitable, with the host's messages.
// `async for` takes its __anext__ result without checking whether a
// coroutine is being awaited already (check_awaited false).
Ref await_iterator(PyObject* awaitable, bool check_awaited = true);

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

using AsyncBody = Async (*)(Frame&);

// Makes the host coroutine object that runs body(frame) when driven.
Ref make_coroutine(Frame&& frame, AsyncBody body, PyObject* name, PyObject* qualname);

// Creates the coroutine types and registers them with collections.abc; once
// per module that uses them.
void init_coroutine_types();

}  // namespace hostpy
