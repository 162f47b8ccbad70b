// C++20 coroutines whose object, seen from the host, is a coroutine: lazily
// started, driven by send/throw/close or `await`, and able to `co_await` any
// host awaitable (awaiting.hpp) exactly as `await` delegates to it.
#pragma once

#include <Python.h>

#include <coroutine>
#include <new>
#include <utility>

#include "awaiting.hpp"
#include "frame.hpp"
#include "local.hpp"
#include "ref.hpp"

namespace hostpy {

class Async;

// How a body ended: co_return's value, or that it raised (the error is set).
struct AsyncResult {
  Ref value;
  bool returned = false;
  bool raised = false;

  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(value.get());
    return 0;
  }
};

struct AsyncPromise {
  AsyncResult result;    // how the body ended
  AwaitState awaiting;   // what it waits on at its current co_await

  // Frames come from the host's allocator, so its accounting (tracemalloc)
  // sees what a suspended coroutine holds, as it does for Python frames.
  // Debug builds put the frame's size before it, for the body check.
#if HOSTPY_BODY_CHECKS
  static constexpr std::size_t kSizeHeader = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
#else
  static constexpr std::size_t kSizeHeader = 0;
#endif
  static void* operator new(std::size_t size) {
    if (auto* p = static_cast<char*>(PyMem_Malloc(size + kSizeHeader))) {
      if constexpr (kSizeHeader != 0) *reinterpret_cast<std::size_t*>(p) = size;
      return p + kSizeHeader;
    }
    throw std::bad_alloc();
  }
  static void operator delete(void* p) noexcept { PyMem_Free(static_cast<char*>(p) - kSizeHeader); }

  Async get_return_object() noexcept;
  std::suspend_always initial_suspend() noexcept { return {}; }
  std::suspend_always final_suspend() noexcept { return {}; }
  void return_value(Ref value) noexcept {
    result.value = std::move(value);
    result.returned = true;
  }
  void unhandled_exception() noexcept {
    result.raised = true;
    set_error_from_current_exception();
  }
};

// Move-only owner of a C++ coroutine frame, returned by async function bodies.
class [[nodiscard]] Async {
 public:
  using promise_type = AsyncPromise;
  using Handle = std::coroutine_handle<AsyncPromise>;

  explicit Async(Handle h) noexcept : handle_(h) {}
  Async() noexcept = default;
  Async(Async&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Async& operator=(Async&& other) noexcept {
    reset();
    handle_ = std::exchange(other.handle_, {});
    return *this;
  }
  ~Async() { reset(); }

  explicit operator bool() const noexcept { return static_cast<bool>(handle_); }
  AsyncPromise& promise() const noexcept { return handle_.promise(); }
  void resume() const { handle_.resume(); }
  bool done() const noexcept { return handle_.done(); }
#if HOSTPY_BODY_CHECKS
  // Where the frame lies, and its promise in it: the frame starts where the
  // promise's operator new put it, after the size.
  FrameRefs frame_refs() const noexcept {
    auto begin = reinterpret_cast<std::uintptr_t>(handle_.address());
    auto size = *reinterpret_cast<const std::size_t*>(begin - AsyncPromise::kSizeHeader);
    auto promise = reinterpret_cast<std::uintptr_t>(&handle_.promise());
    return FrameRefs{begin, begin + size, promise, promise + sizeof(AsyncPromise)};
  }
#endif
  // Destroys the frame; the handle is gone before the body's destructors run.
  void reset() noexcept {
    if (handle_) std::exchange(handle_, {}).destroy();
  }

 private:
  Handle handle_;
};

inline Async AsyncPromise::get_return_object() noexcept {
  return Async(Async::Handle::from_promise(*this));
}

using AsyncBody = Async (*)(Frame&);

// Makes the host coroutine object that runs body(frame) when driven.
Ref make_coroutine(Frame&& frame, AsyncBody body, PyObject* name, PyObject* qualname);

// Creates the coroutine types and registers them with collections.abc; once
// per module that uses them.
void init_coroutine_types();

}  // namespace hostpy
