// The error indicator as a coroutine step handles it: StopIteration values
// read and written as the host's generators do, exceptions moved with their
// tracebacks.
// Nothing here throws: these run where a step is already failing.
#pragma once

#include <Python.h>

#include "ref.hpp"

namespace hostpy {

// Takes the value out of a pending StopIteration (None when no error is
// pending). False when another error is pending, or when reading the value
// failed: then that error is.
bool fetch_stop_iteration(Ref& value) noexcept;

// Sets StopIteration(value); a tuple or an exception stays one value.
void set_stop_iteration(PyObject* value) noexcept;

// The pending exception as one normalised instance carrying its traceback.
Ref fetch_exception() noexcept;
// Sets it pending again, traceback included.
void restore_exception(Ref exc) noexcept;

// Replaces the pending error with a new one whose cause and context it is.
void replace_error(PyObject* type, const char* format, ...) noexcept;

}  // namespace hostpy
