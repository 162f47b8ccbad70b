// `print(value, end="")` for a `print` just read from globals and builtins:
// when it is the host's own built-in, its writes are made here directly,
// without building its arguments or parsing them again.
#pragma once

#include <Python.h>

namespace hostpy {

// print(value, end="") where `print` is whatever the name resolved to.
void print_without_end(PyObject* print, PyObject* value);

}  // namespace hostpy
