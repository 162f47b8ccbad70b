// Values an async body keeps across co_await, visited for the cycle collector
// as a Python frame's locals are; and the rule a body follows to keep them.
//
// The body rule. The compiler keeps every variable of a coroutine body in its
// frame, live or not, whatever its scope; a Ref there across a suspension is a
// reference the cycle collector cannot see. So:
// - A value read after a co_await is a Local, declared before it.
// - A step that needs working values runs in a lambda called in place; its
//   values live on the stack while it runs, not in every suspended frame:
//     Local stream = [&] {
//       Ref request = build(...);
//       return call(create, {}, request);
//     }();
// - Any other Ref in the body is empty whenever it suspends: one that takes a
//   co_await's result, or one moved into an await.
// Debug and sanitizer builds check it at every suspension (check_frame_refs).
#pragma once

#include <Python.h>

#include <utility>

#include "ref.hpp"

namespace hostpy {

// The links of a Local in its coroutine's list.
struct LocalLink {
  LocalLink* prev = this;
  LocalLink* next = this;
};

// The Locals list of the body running on this thread, if any. Per thread: a
// body may call code that lets another thread run another body meanwhile.
extern constinit thread_local LocalLink* running_locals;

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
#if HOSTPY_BODY_CHECKS
  // How many of them are non-empty and lie in `refs`' frame.
  static long count_in(const LocalLink& head, const FrameRefs& refs);
#endif

 private:
  void link() noexcept;
};

// While it lives, Locals made on this thread link into `head`: a body's run.
class LocalScope {
 public:
  explicit LocalScope(LocalLink& head) noexcept : outer_(std::exchange(running_locals, &head)) {}
  ~LocalScope() { running_locals = outer_; }
  LocalScope(const LocalScope&) = delete;
  LocalScope& operator=(const LocalScope&) = delete;

 private:
  LocalLink* outer_;
};

#if HOSTPY_BODY_CHECKS
// While it lives, Refs that fill or empty in `refs`' frame are counted there:
// the same run as a LocalScope. Nested runs (a body resumed from inside another's
// step) each count their own frame.
class FrameScope {
 public:
  explicit FrameScope(FrameRefs& refs) noexcept : outer_(std::exchange(running_frame, &refs)) {}
  ~FrameScope() { running_frame = outer_; }
  FrameScope(const FrameScope&) = delete;
  FrameScope& operator=(const FrameScope&) = delete;

 private:
  FrameRefs* outer_;
};

// At a body's suspension: every non-empty Ref in its frame is one of its
// Locals (linked after `locals`), else the process stops with the body rule
// named, as an assertion does.
void check_frame_refs(const FrameRefs& refs, const LocalLink& locals, PyObject* qualname) noexcept;
#endif

}  // namespace hostpy
