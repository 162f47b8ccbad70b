#include "host_api.hpp"

namespace hostpy::host_api {

long hexversion() {
  static const long version = [] {
    PyObject* v = PySys_GetObject("hexversion");
    long n = v != nullptr ? PyLong_AsLong(v) : 0;
    if (n < 0) PyErr_Clear();
    return n;
  }();
  return version;
}

IterSendFn iter_send() { return PyIter_Send; }

VectorcallFn vectorcall() {
  // 3.9 to 3.11 export it too, but not as part of the stable ABI.
  static const VectorcallFn fn = hexversion() >= 0x030C0000 ? PyObject_Vectorcall : nullptr;
  return fn;
}

}  // namespace hostpy::host_api
