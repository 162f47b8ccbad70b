// Host functions that only some supported hosts export, found when a module
// loads, so the one stable-ABI build loads on every host from 3.9 on and uses
// each function where the host has it. host_api.cpp is the only place the
// runtime names them.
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

}  // namespace hostpy::host_api
