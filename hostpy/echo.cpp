#include "echo.hpp"

#include <cstring>

#include "names.hpp"
#include "ops.hpp"

namespace hostpy {
using namespace literals;

namespace {

// What the writes need, captured with the first genuine built-in seen: the
// built-in itself (identity is the test) and the namespace of its own `sys`.
struct BuiltinPrint {
  PyObject* print = nullptr;
  PyObject* sys_namespace = nullptr;
  bool tried = false;
};

BuiltinPrint builtin_print;

// The host's print: the built-in function named "print" of module builtins.
// Checked by what it is, not by what builtins.print holds, which users may patch.
bool is_host_print(PyObject* candidate) {
  if (!PyCFunction_Check(candidate)) return false;
  PyObject* owner = PyCFunction_GetSelf(candidate);
  if (owner == nullptr || !PyModule_Check(owner)) return false;
  const char* module = PyModule_GetName(owner);
  if (module == nullptr || std::strcmp(module, "builtins") != 0) return false;
  PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(owner), "print"_n);
  return found == candidate;
}

// sys.__dict__ is the namespace the built-in reads sys.stdout from; it is
// taken only when it holds the same sys.modules as the host's own lookup.
PyObject* host_sys_namespace() {
  Ref sys = Ref::steal_or_null(PyImport_ImportModule("sys"));
  if (!sys || !PyModule_Check(sys)) return nullptr;
  PyObject* ns = PyModule_GetDict(sys);
  PyObject* modules = PySys_GetObject("modules");
  if (ns == nullptr || modules == nullptr || PyDict_GetItemWithError(ns, "modules"_n) != modules)
    return nullptr;
  Py_INCREF(ns);  // kept as long as the built-in it goes with
  return ns;
}

void capture(PyObject* candidate) {
  if (builtin_print.tried || !is_host_print(candidate)) {
    PyErr_Clear();
    return;
  }
  builtin_print.tried = true;
  PyObject* ns = host_sys_namespace();
  PyErr_Clear();
  if (ns == nullptr) return;
  Py_INCREF(candidate);
  builtin_print.print = candidate;
  builtin_print.sys_namespace = ns;
}

}  // namespace

void print_without_end(PyObject* print, PyObject* value) {
  if (builtin_print.print == nullptr) capture(print);
  if (print != builtin_print.print) {
    call_with_keyword(print, value, "end"_n, ""_n);
    return;
  }
  // As the built-in: a failed lookup of sys.stdout is "lost", never its error.
  PyObject* found = PyDict_GetItemWithError(builtin_print.sys_namespace, "stdout"_n);
  if (found == nullptr) {
    PyErr_Clear();
    raise(PyExc_RuntimeError, "lost sys.stdout");
  }
  if (found == Py_None) return;   // no stream connected: print writes nothing
  Ref file = Ref::borrow(found);  // a write may replace sys.stdout
  check(PyFile_WriteObject(value, file, Py_PRINT_RAW));
  check(PyFile_WriteObject(""_n, file, Py_PRINT_RAW));
}

}  // namespace hostpy
