/*
 * Turns failures into the host's error indicator. The formatted raise sets the indicator before
 * throwing Error, and the translator run by boundary() maps the in-flight C++ exception onto a
 * host exception.
 */
#include "ref.hpp"

#include <cstdarg>
#include <new>
#include <stdexcept>

namespace hostpy {

#if HOSTPY_BODY_CHECKS
constinit thread_local FrameRefs* running_frame = nullptr;
#endif

void raise(PyObject* type, const char* format, ...) {
  va_list args;
  va_start(args, format);
  PyObject* message = PyUnicode_FromFormatV(format, args);
  va_end(args);
  // If formatting fails, the indicator already holds that failure, so Error is thrown either way.
  if (message != nullptr) {
    PyErr_SetObject(type, message);
    Py_DECREF(message);
  }
  throw Error{};
}

void set_error_from_current_exception() noexcept {
  try {
    // Rethrows the exception being handled, so this must run only inside a catch handler.
    throw;
  } catch (const Error&) {
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_SystemError, "error raised without an exception set");
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
}

}  // namespace hostpy
