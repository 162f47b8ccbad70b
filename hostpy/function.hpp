// Native functions that look like Python-defined ones: name, qualified name,
// module, docstring, a real signature with annotations and defaults, method
// binding through __get__, and coroutine-function marking for async bodies.
// Like Python functions they take attributes and weak references, and writes
// to __name__, __qualname__, __module__, __doc__, __annotations__ and
// __defaults__ (which then bind the call) with the host's checks; __code__
// is refused, since no code object can replace a native body. Like built-in
// ones they pickle and copy as a reference to their module's name.
#pragma once

#include <Python.h>

#include <initializer_list>
#include <vector>

#include "coroutine.hpp"
#include "frame.hpp"
#include "ref.hpp"

namespace hostpy {

struct Param {
  enum class Kind { PositionalOrKeyword, VarKeyword };
  const char* name;
  PyObject* annotation = nullptr;     // borrowed; none when null
  PyObject* default_value = nullptr;  // borrowed; required when null
  Kind kind = Kind::PositionalOrKeyword;
};

// `**name`
inline Param var_keyword(const char* name) {
  return Param{name, nullptr, nullptr, Param::Kind::VarKeyword};
}

using SyncBody = Ref (*)(Frame&);

struct FunctionDef {
  const char* name;
  std::vector<Param> params;
  const char* doc = nullptr;  // no docstring when null
  PyObject* return_annotation = nullptr;
  SyncBody sync = nullptr;  // exactly one of sync, async is set
  AsyncBody async = nullptr;
};

// A body bound to its parameter list: define<body>("name", {params...}) takes
// the list once and checks its length against the body's Args<N> at compile
// time, so the list, the body's f.args() and f[i] cannot disagree.
template <class F>
struct BodyOf;
template <std::size_t N>
struct BodyOf<Ref (*)(Args<N>)> {
  static constexpr std::size_t arity = N;
  static constexpr bool is_async = false;
};
template <std::size_t N>
struct BodyOf<Async (*)(Args<N>)> {
  static constexpr std::size_t arity = N;
  static constexpr bool is_async = true;
};

template <auto Body>
auto enter_body(Frame& f) {
  return Body(Args<BodyOf<decltype(Body)>::arity>(f));
}

template <auto Body, std::size_t N>
FunctionDef define(const char* name, const Param (&params)[N], const char* doc = nullptr,
                   PyObject* return_annotation = nullptr) {
  static_assert(N == BodyOf<decltype(Body)>::arity,
                "the parameter list and the body's Args<N> differ in length");
  FunctionDef def{.name = name,
                  .params = {params, params + N},
                  .doc = doc,
                  .return_annotation = return_annotation};
  if constexpr (BodyOf<decltype(Body)>::is_async)
    def.async = enter_body<Body>;
  else
    def.sync = enter_body<Body>;
  return def;
}

// Makes a function of the module whose namespace is `globals`. Without a
// `qualname` it is named by its name, or, once a class takes it as a member,
// "<class qualname>.<name>", as a def in a class body is.
Ref make_function(PyObject* globals, const FunctionDef& def, const char* qualname = nullptr);

// True for functions made by make_function.
bool is_native_function(PyObject* o);
// Gives the function the cell (types.CellType) that holds the class it
// belongs to once made: zero-argument super()'s __class__.
void set_class_cell(PyObject* function, PyObject* cell);
// Names a function made without a qualified name after the class that takes it
// (the first class only).
void take_class_qualname(PyObject* function, PyObject* class_qualname);

void init_function_type();

}  // namespace hostpy
