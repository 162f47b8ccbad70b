// Native functions that look like Python-defined ones: name, qualified name,
// module, docstring, a real signature with annotations and defaults, method
// binding through __get__, and coroutine-function marking for async bodies.
// Like Python functions they take attributes and weak references; like
// built-in ones they pickle and copy as a reference to their module's name.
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
