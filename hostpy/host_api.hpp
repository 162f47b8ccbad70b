// Host functions that only some supported hosts export, found at run time so
// that the one stable-ABI build still loads on 3.9. The only place the runtime
// looks symbols up.
#pragma once

#include <Python.h>

#include <cstddef>

namespace hostpy::host_api {

// PyIter_Send (stable from 3.10); null on older hosts.
using IterSendFn = int (*)(PyObject*, PyObject*, PyObject**);
IterSendFn iter_send();

// PyObject_Vectorcall (stable from 3.12); null on older hosts.
using VectorcallFn = PyObject* (*)(PyObject*, PyObject* const*, std::size_t, PyObject*);
VectorcallFn vectorcall();

// The running host's version as sys.hexversion gives it.
long hexversion();

}  // namespace hostpy::host_api
