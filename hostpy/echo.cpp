#include "echo.hpp"

#include <cstring>

#include "names.hpp"
#include "ops.hpp"

namespace hostpy {
using namespace literals;

namespace {

// The namespace of the host's own `sys`, where the built-in reads sys.stdout;
// taken once, with the first genuine built-in seen.
PyObject* sys_namespace = nullptr;
bool sys_namespace_tried = false;

// The host's print: a built-in function of the builtins module's own
// definition whose C entry point is that definition's "print". Each part is
// fixed in C when the host makes the module, so neither patching
// builtins.print, renaming a module "builtins", nor binding another built-in
// under the name print can pass for it.
bool is_host_print(PyObject* candidate) {
  // A built-in's owner and entry point never change, so one that passed the
  // check once, held here, passes by identity.
  static PyObject* verified = nullptr;
  if (candidate == verified) return true;
  if (!PyCFunction_Check(candidate)) return false;
  PyObject* owner = PyCFunction_GetSelf(candidate);
  if (owner == nullptr || !PyModule_Check(owner)) return false;
  static PyModuleDef* builtins_def = nullptr;
  static PyCFunction builtin_print = nullptr;
  PyModuleDef* def = PyModule_GetDef(owner);  // null, no error, for modules without one
  if (def == nullptr) return false;
  if (builtin_print == nullptr) {
    if (def->m_name == nullptr || std::strcmp(def->m_name, "builtins") != 0) return false;
    for (PyMethodDef* m = def->m_methods; m != nullptr && m->ml_name != nullptr; ++m) {
      if (std::strcmp(m->ml_name, "print") == 0) {
        builtins_def = def;
        builtin_print = m->ml_meth;
      }
    }
    if (builtin_print == nullptr) return false;
  }
  if (def != builtins_def || PyCFunction_GetFunction(candidate) != builtin_print) return false;
  Py_INCREF(candidate);
  Py_XDECREF(verified);
  verified = candidate;
  return true;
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
  Py_INCREF(ns);  // kept for the process, as the host keeps its sys
  return ns;
}

}  // namespace

void print_without_end(PyObject* print, PyObject* value) {
  // Checked at each call, as `print` is looked up at each call.
  bool genuine = is_host_print(print);
  if (genuine && !sys_namespace_tried) {
    sys_namespace_tried = true;
    sys_namespace = host_sys_namespace();
    PyErr_Clear();
  }
  if (!genuine || sys_namespace == nullptr) {
    call_with_keyword(print, value, "end"_n, ""_n);
    return;
  }
  // As the built-in: a failed lookup of sys.stdout is "lost", never its error.
  PyObject* found = PyDict_GetItemWithError(sys_namespace, "stdout"_n);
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
