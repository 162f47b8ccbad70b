// Owning references to host objects and the one exception type that says
// "the host's error indicator is set".
#pragma once

#include <Python.h>

#include <cassert>
#include <concepts>
#include <initializer_list>
#include <utility>

namespace hostpy {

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
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    Ref old(std::move(*this));
    p_ = std::exchange(other.p_, nullptr);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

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
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // A borrowing view for C API calls. A temporary handle has none: the view
  // would outlive the reference (`PyObject* p = getattr(o, name);` dangles).
  operator PyObject*() const& noexcept { return p_; }
  operator PyObject*() && = delete;

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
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
