// Host functions that only some supported hosts export. Weak undefined
// symbols: the loader binds them when a module loads and leaves them null on
// an older host, so the one stable-ABI build loads on
// every host from 3.9 on with no run-time symbol lookup (and no libdl version
// to require). The only place the runtime names them.
#pragma once

#include <Python.h>

#include <cstddef>

extern "C" {
// Stable from 3.12.
__attribute__((weak, visibility("default"))) PyObject* PyObject_Vectorcall(PyObject* callable,
                                                                           PyObject* const* args,
                                                                           std::size_t nargsf,
                                                                           PyObject* kwnames);
// Stable from 3.10; returns a PySendResult.
__attribute__((weak, visibility("default"))) int PyIter_Send(PyObject* iter, PyObject* arg,
                                                             PyObject** result);
}

namespace hostpy::host_api {

// PyIter_Send (stable from 3.10); null on older hosts.
using IterSendFn = int (*)(PyObject*, PyObject*, PyObject**);
IterSendFn iter_send();

// PyObject_Vectorcall (stable from 3.12); null on older hosts.
using VectorcallFn = PyObject* (*)(PyObject*, PyObject* const*, std::size_t, PyObject*);
VectorcallFn vectorcall();

}  // namespace hostpy::host_api
