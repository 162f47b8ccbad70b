// Values an async body keeps across co_await, visited for the cycle collector
// as a Python frame's locals are.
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

}  // namespace hostpy
