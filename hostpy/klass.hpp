// Classes created the way a class statement creates them.
#pragma once

#include <Python.h>

#include <functional>
#include <initializer_list>
#include <vector>

#include "ref.hpp"

namespace hostpy {

// One statement of a class body: `name = value()` or `name: annotation = value()`.
// Values are computed in body order, after the namespace has been prepared.
struct Member {
  const char* name;
  std::function<Ref()> value;
  PyObject* annotation = nullptr;
};

// The metaclass follows from the bases and its __prepare__ supplies the
// namespace, which receives __module__, __qualname__, __annotations__ (when a
// member is annotated) and then the members in order; the metaclass is then
// called with (name, bases, namespace). Native functions among the members,
// also inside classmethod, get the new class as their __class__ and, when
// made without a qualified name, "<class>.<name>" as theirs.
Ref make_class(PyObject* globals, const char* name, std::initializer_list<Borrowed> bases,
               const std::vector<Member>& members);

}  // namespace hostpy
