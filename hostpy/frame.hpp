// The bound arguments and context of one call of a native function: what a
// Python frame gives a function body (its arguments, globals and __class__).
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <tuple>
#include <utility>

#include "host_version.hpp"
#include "ops.hpp"
#include "ref.hpp"

namespace hostpy {

inline constexpr std::size_t kMaxParams = 8;

class Frame {
 public:
  Frame() = default;
  Frame(Frame&&) = default;
  Frame& operator=(Frame&&) = default;

  // Argument i in declaration order; a `**kwargs` parameter holds a new dict.
  PyObject* operator[](std::size_t i) const { return args_[i].get(); }

  // All arguments by name: `auto [self, model, kwargs] = f.args<3>();`. N must
  // be the declared parameter count (every declared one is bound, no other is),
  // else SystemError.
  template <std::size_t N>
  std::array<PyObject*, N> args() const {
    static_assert(N >= 1 && N <= kMaxParams, "a function declares 1 to kMaxParams parameters");
    if (!args_[N - 1] || (N < kMaxParams && args_[N])) wrong_arity(N);
    std::array<PyObject*, N> bound;
    for (std::size_t i = 0; i < N; ++i) bound[i] = args_[i].get();
    return bound;
  }

  // A module-level name, read at the time of use as a function body reads it.
  Ref global(PyObject* name) const { return load_global(globals_, name); }
  PyObject* globals() const { return globals_; }
  // The function called; null in a frame no call made.
  PyObject* function() const { return function_.get(); }
  // The class the function was defined in (the `__class__` of zero-argument
  // super()); raises super()'s RuntimeError when there is none (yet).
  PyObject* defining_class() const {
    if (defining_class_) return defining_class_;
    if (!in_class_) raise(PyExc_RuntimeError, "super(): __class__ cell not found");
    // From 3.12 on `super().name` reads the cell before super() runs.
    if (host::at_least_3_12())
      raise(PyExc_NameError,
            "cannot access free variable '__class__' where it is not associated with a value in "
            "enclosing scope");
    raise(PyExc_RuntimeError, "super(): empty __class__ cell");
  }

  int traverse(visitproc visit, void* arg) const {
    for (const Ref& a : args_) Py_VISIT(a.get());
    Py_VISIT(function_.get());
    Py_VISIT(defining_class_.get());
    return 0;
  }

 private:
  friend class FunctionBinder;
  [[noreturn]] void wrong_arity(std::size_t n) const {
    std::size_t declared = 0;
    while (declared < kMaxParams && args_[declared]) ++declared;
    Ref qualname = getattr(function_, interned<"__qualname__">());
    raise(PyExc_SystemError, "%U: args<%zu>() does not match its %zu declared parameters",
          qualname.get(), n, declared);
  }

  std::array<Ref, kMaxParams> args_;
  Ref function_;  // keeps the globals alive for the frame's life
  PyObject* globals_ = nullptr;
  Ref defining_class_;     // the class cell's contents when the call was bound
  bool in_class_ = false;  // the function has a class cell
};

// super() in a method: the global `super` read first, then __class__, then the
// first argument, as the host's zero-argument form does.
inline Ref super_(const Frame& f, Borrowed self) {
  Ref super_type = f.global(interned<"super">());
  PyObject* cls = f.defining_class();
  return call(super_type, {cls, self});
}

// The frame of a function whose parameter list has N entries: the only view
// of its arguments module code gets. The count comes from the list the function
// is defined with (see define() in function.hpp), so `auto [a, b] = f.args()`
// with the wrong number of names, or f[N], does not compile.
template <std::size_t N>
class Args {
  // An argument index checked against N where it is written.
  struct Index {
    consteval Index(std::size_t i) : value(i) {
      if (i >= N) throw "argument index past the parameter list";
    }
    std::size_t value;
  };

 public:
  static constexpr std::size_t size = N;
  explicit Args(const Frame& f) noexcept : f_(&f) {}
  Borrowed operator[](Index i) const { return (*f_)[i.value]; }
  auto args() const { return args(std::make_index_sequence<N>()); }
  Ref global(PyObject* name) const { return f_->global(name); }
  PyObject* globals() const { return f_->globals(); }
  PyObject* defining_class() const { return f_->defining_class(); }
  const Frame& frame() const { return *f_; }

 private:
  template <std::size_t>
  using BorrowedAt = Borrowed;
  template <std::size_t... I>
  std::tuple<BorrowedAt<I>...> args(std::index_sequence<I...>) const {
    return {(*f_)[I]...};
  }
  const Frame* f_;
};

template <std::size_t N>
inline Ref super_(const Args<N>& f, Borrowed self) {
  return super_(f.frame(), self);
}

// The frame's bound arguments by parameter name, as the host's f_locals shows
// them before its body assigns anything; empty for a frame no call made.
Ref frame_locals(const Frame& f);

}  // namespace hostpy
