/*
 * Reads sys.hexversion on the first call and caches it; a missing or unreadable value compares
 * below every version.
 */
#include "host_version.hpp"

#include <Python.h>

namespace hostpy::host {

long hexversion() {
  static const long version = [] {
    PyObject* v = PySys_GetObject("hexversion");
    long n = v != nullptr ? PyLong_AsLong(v) : 0;
    if (n < 0) PyErr_Clear();
    return n;
  }();
  return version;
}

}  // namespace hostpy::host
