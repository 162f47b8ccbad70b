#include "errors.hpp"

#include <cstdarg>

#include "names.hpp"

namespace hostpy {
using namespace literals;

namespace {

// StopIteration's own `value` member. The host reads the field, so a subclass
// overriding `value` does not change what a generator gets.
PyObject* stop_value_member() noexcept {
  static PyObject* member = nullptr;  // never released, as the exception type is not
  if (member != nullptr) return member;
  PyObject* name = interned_or_null<"value">();
  if (name != nullptr) member = PyObject_GetAttr(PyExc_StopIteration, name);
  return member;
}

// The `value` field of a StopIteration instance; null with an error set on failure.
PyObject* stop_value(PyObject* exc) noexcept {
  if (Py_TYPE(exc) == reinterpret_cast<PyTypeObject*>(PyExc_StopIteration)) {
    PyObject* name = interned_or_null<"value">();
    return name != nullptr ? PyObject_GetAttr(exc, name) : nullptr;
  }
  PyObject* member = stop_value_member();
  PyObject* get = interned_or_null<"__get__">();
  if (member == nullptr || get == nullptr) return nullptr;
  return PyObject_CallMethodObjArgs(member, get, exc, nullptr);
}

}  // namespace

bool fetch_stop_iteration(Ref& value) noexcept {
  if (!PyErr_Occurred()) {
    value = Ref::borrow(Py_None);
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return false;
  PyObject *type, *exc, *tb;
  PyErr_Fetch(&type, &exc, &tb);
  if (exc == nullptr) {
    Py_XDECREF(type);
    Py_XDECREF(tb);
    value = Ref::borrow(Py_None);
    return true;
  }
  // As the host does: an instance gives its field; a bare value other than a
  // tuple is the value; anything else is normalised first.
  if (PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(type))) {
    value = Ref::steal_or_null(stop_value(exc));
  } else if (type == PyExc_StopIteration && !PyTuple_Check(exc)) {
    value = Ref::steal_or_null(exc);
    exc = nullptr;
  } else {
    PyErr_NormalizeException(&type, &exc, &tb);
    if (!PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(PyExc_StopIteration))) {
      PyErr_Restore(type, exc, tb);
      return false;
    }
    value = Ref::steal_or_null(stop_value(exc));
  }
  Py_XDECREF(type);
  Py_XDECREF(exc);
  Py_XDECREF(tb);
  return static_cast<bool>(value);
}

void set_stop_iteration(PyObject* value) noexcept {
  if (value == Py_None) {
    PyErr_SetNone(PyExc_StopIteration);
    return;
  }
  if (!PyTuple_Check(value) && !PyExceptionInstance_Check(value)) {
    PyErr_SetObject(PyExc_StopIteration, value);
    return;
  }
  PyObject* exc = PyObject_CallFunctionObjArgs(PyExc_StopIteration, value, nullptr);
  if (exc == nullptr) return;
  PyErr_SetObject(PyExc_StopIteration, exc);
  Py_DECREF(exc);
}

Ref fetch_exception() noexcept {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return Ref();
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return Ref::steal_or_null(value);
}

void restore_exception(Ref exc) noexcept {
  if (!exc) return;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.get()));
  Py_INCREF(type);
  // From 3.12 on the host sets the traceback given here on the instance, so
  // a null one would drop the frames the instance carries.
  PyObject* tb = PyException_GetTraceback(exc);
  PyErr_Restore(type, exc.release(), tb);
}

void replace_error(PyObject* type, const char* format, ...) noexcept {
  Ref cause = fetch_exception();
  va_list args;
  va_start(args, format);
  PyErr_FormatV(type, format, args);
  va_end(args);
  Ref exc = fetch_exception();
  if (!exc) return;
  if (cause) {
    PyException_SetContext(exc, cause.copy().release());
    PyException_SetCause(exc, cause.release());
  }
  restore_exception(std::move(exc));
}

}  // namespace hostpy
