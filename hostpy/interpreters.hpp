// The runtime keeps process-wide state (interned names, its types, host
// objects it looked up once) made with the main interpreter's objects, so the
// modules load in the main interpreter only: isolated subinterpreters refuse
// them through the host's own check (3.12 on), any other through exec's.
#pragma once

#include <Python.h>

namespace hostpy {

// Fills `free_slot`, a spare {0, nullptr} entry before the table's end, with
// Py_mod_multiple_interpreters: not supported, on hosts from 3.12 on; older
// hosts refuse slot ids they do not know, and it stays the table's end there.
void declare_one_interpreter(PyModuleDef_Slot& free_slot);

// For Py_mod_exec: in any interpreter but the main one, raises the host's
// ImportError for `module`.
void refuse_subinterpreter(PyObject* module);

}  // namespace hostpy
