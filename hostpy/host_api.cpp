#include "host_api.hpp"

#include "host_version.hpp"

namespace hostpy::host_api {

IterSendFn iter_send() { return PyIter_Send; }

VectorcallFn vectorcall() {
  // 3.9 to 3.11 export it too, but not as part of the stable ABI.
  static const VectorcallFn fn = host::at_least_3_12() ? PyObject_Vectorcall : nullptr;
  return fn;
}

}  // namespace hostpy::host_api
