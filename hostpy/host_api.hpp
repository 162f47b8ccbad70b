// Host functions newer than the stable ABI of 3.9, used where the host has
// them. Weak undefined symbols: the loader binds them when a module loads and
// leaves them null on an older host, so one build loads on every host from
// 3.9 on with no run-time symbol lookup (and no libdl version to require).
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
