// Owning references to host objects and the one exception type that says
// "the host's error indicator is set".
#pragma once

#include <Python.h>

#include <cassert>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <utility>

// Debug and sanitizer builds check the body rule of local.hpp; release builds
// compile none of it, so a Ref and a suspended frame keep their size.
#ifndef NDEBUG
#define HOSTPY_BODY_CHECKS 1
#else
#define HOSTPY_BODY_CHECKS 0
#endif

namespace hostpy {

#if HOSTPY_BODY_CHECKS
// The coroutine frame of the body running on this thread, and how many
// non-empty Refs lie in it (its Locals among them). The promise is the
// runtime's own storage, traversed, so Refs in it are not counted.
struct FrameRefs {
  std::uintptr_t begin = 0, end = 0;                  // the frame
  std::uintptr_t promise_begin = 0, promise_end = 0;  // the promise inside it
  long count = 0;

  bool holds(const void* at) const noexcept {
    auto a = reinterpret_cast<std::uintptr_t>(at);
    return a >= begin && a < end && !(a >= promise_begin && a < promise_end);
  }
};
extern constinit thread_local FrameRefs* running_frame;
#endif

class Borrowed;
class Ref;
struct Arg;

// Reading left to right, as the host evaluates, on a Ref or a Borrowed:
// chunk["choices"_n][0], x.attr("acreate"_n)({model, kw("stream"_n, Py_True)}).
// The handle is read before the key or the arguments, as C++17 sequences
// `a[b]` and `f(args)`; the arguments, one braced list, in the order written.
// Defined in ops.hpp beside the operations they are.
template <class Self>
class Handle {
 public:
  Ref operator[](Borrowed key) const;
  template <std::integral I>
  Ref operator[](I index) const;
  Ref attr(Borrowed name) const;
  Ref operator()(std::initializer_list<Arg> args = {}) const;

 private:
  PyObject* self() const noexcept { return static_cast<const Self*>(this)->get(); }
};

// Thrown after the host's error indicator has been set. It carries nothing:
// the indicator is the single source of truth about what went wrong.
struct Error {};

// Debug builds check that the indicator is set: a missing error then shows
// where it was made, not later as a SystemError at the boundary.
[[noreturn]] inline void raise() {
  assert(PyErr_Occurred() != nullptr);
  throw Error{};
}

// Sets a host exception with a formatted message, then throws.
[[noreturn]] void raise(PyObject* type, const char* format, ...);

// A move-only owning handle. Ownership is spelled out where a handle is made:
// Ref::steal for new references, Ref::borrow for borrowed ones.
class Ref : public Handle<Ref> {
 public:
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : p_(other.p_) {
    other.counted(-1);
    other.p_ = nullptr;
    counted(+1);
  }
  Ref& operator=(Ref&& other) noexcept {
    Ref old(std::move(*this));
    other.counted(-1);
    p_ = std::exchange(other.p_, nullptr);
    counted(+1);
    return *this;
  }
  ~Ref() {
    counted(-1);
    Py_XDECREF(p_);
  }

  // Takes over a new reference; a null pointer means the host raised.
  static Ref steal(PyObject* p) {
    if (p == nullptr) raise();
    return Ref(p);
  }
  // Takes over a new reference that may legitimately be null.
  static Ref steal_or_null(PyObject* p) noexcept { return Ref(p); }
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }

  Ref copy() const noexcept { return borrow(p_); }
  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept {
    counted(-1);
    return std::exchange(p_, nullptr);
  }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // A borrowing view for C API calls. A temporary handle has none: the view
  // would outlive the reference (`PyObject* p = getattr(o, name);` dangles).
  operator PyObject*() const& noexcept { return p_; }
  operator PyObject*() && = delete;

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) { counted(+1); }
  // Debug builds count a non-empty Ref that lies in the running body's frame
  // as it fills or empties.
  void counted([[maybe_unused]] long delta) const noexcept {
#if HOSTPY_BODY_CHECKS
    FrameRefs* frame = running_frame;
    if (p_ != nullptr && frame != nullptr && frame->holds(this)) frame->count += delta;
#endif
  }
  PyObject* p_ = nullptr;
};

// A borrowed argument of a runtime operation: a raw pointer or a handle, a
// temporary one included, which lives until the call's full expression ends.
class Borrowed : public Handle<Borrowed> {
 public:
  Borrowed(PyObject* p) noexcept : p_(p) {}
  Borrowed(const Ref& r) noexcept : p_(r.get()) {}
  PyObject* get() const noexcept { return p_; }
  operator PyObject*() const noexcept { return p_; }

 private:
  PyObject* p_;
};

// Checks a C API status result (-1 means raised).
inline int check(int status) {
  if (status < 0) raise();
  return status;
}

// Runs body at a C API boundary: host errors keep their indicator, C++
// failures become the matching host exception, and the boundary returns null.
void set_error_from_current_exception() noexcept;

template <class Body>
PyObject* boundary(Body&& body) noexcept {
  try {
    return body().release();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// The same for slots that report failure as -1.
template <class Body>
int boundary_status(Body&& body) noexcept {
  try {
    body();
    return 0;
  } catch (...) {
    set_error_from_current_exception();
    return -1;
  }
}

}  // namespace hostpy
