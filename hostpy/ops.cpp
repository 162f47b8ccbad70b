#include "ops.hpp"

#include <cstdarg>
#include <new>
#include <stdexcept>

namespace hostpy {
using namespace literals;

void raise(PyObject* type, const char* format, ...) {
  va_list args;
  va_start(args, format);
  PyObject* message = PyUnicode_FromFormatV(format, args);
  va_end(args);
  if (message != nullptr) {
    PyErr_SetObject(type, message);
    Py_DECREF(message);
  }
  throw Error{};
}

void set_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (const Error&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error raised without an exception set");
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
}

Ref str(const char* utf8) { return Ref::steal(PyUnicode_FromString(utf8)); }
Ref integer(long value) { return Ref::steal(PyLong_FromLong(value)); }
Ref floating(double value) { return Ref::steal(PyFloat_FromDouble(value)); }

Ref tuple(std::initializer_list<PyObject*> items) {
  Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (PyObject* item : items) {
    Py_INCREF(item);
    PyTuple_SetItem(t, i++, item);  // steals; cannot fail on a fresh tuple
  }
  return t;
}

Ref list(std::initializer_list<PyObject*> items) {
  Ref l = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (PyObject* item : items) {
    Py_INCREF(item);
    PyList_SetItem(l, i++, item);
  }
  return l;
}

Ref dict(std::initializer_list<std::pair<PyObject*, PyObject*>> items) {
  Ref d = Ref::steal(PyDict_New());
  for (auto [key, value] : items) check(PyDict_SetItem(d, key, value));
  return d;
}

Ref at(PyObject* o, Py_ssize_t index) {
  Ref key = Ref::steal(PyLong_FromSsize_t(index));
  return getitem(o, key);
}

Ref next(PyObject* iterator) {
  Ref item = Ref::steal_or_null(PyIter_Next(iterator));
  if (!item && PyErr_Occurred()) raise();
  return item;
}

Py_ssize_t length(PyObject* o) {
  Py_ssize_t n = PyObject_Size(o);
  if (n < 0) raise();
  return n;
}

Ref call(PyObject* f, std::initializer_list<PyObject*> args, PyObject* kwargs) {
  Ref t = tuple(args);
  return Ref::steal(PyObject_Call(f, t, kwargs));
}

Ref type_display_name(PyObject* o) {
  auto type = reinterpret_cast<PyObject*>(Py_TYPE(o));
  Ref name = getattr(type, "__name__"_n);
  // Static types carry their module in the C-level name, heap types do not.
  if (PyType_GetFlags(Py_TYPE(o)) & Py_TPFLAGS_HEAPTYPE) return name;
  Ref module = getattr(type, "__module__"_n);
  if (PyUnicode_Check(module) && PyUnicode_CompareWithASCIIString(module, "builtins") != 0)
    return Ref::steal(PyUnicode_FromFormat("%U.%U", module.get(), name.get()));
  return name;
}

Ref function_display_name(PyObject* function) {
  Ref qualname = Ref::steal_or_null(PyObject_GetAttr(function, "__qualname__"_n));
  if (!qualname) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise();
    PyErr_Clear();
    return Ref::steal(PyObject_Str(function));
  }
  Ref module = Ref::steal_or_null(PyObject_GetAttr(function, "__module__"_n));
  if (!module) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise();
    PyErr_Clear();
  } else if (module.get() != Py_None) {
    Ref builtins = str("builtins");
    if (check(PyObject_RichCompareBool(module, builtins, Py_NE)))
      return Ref::steal(PyUnicode_FromFormat("%S.%S()", module.get(), qualname.get()));
  }
  return Ref::steal(PyUnicode_FromFormat("%S()", qualname.get()));
}

namespace {

[[noreturn]] void duplicate_keyword(PyObject* key, PyObject* function) {
  Ref name = function_display_name(function);
  raise(PyExc_TypeError, "%U got multiple values for keyword argument '%S'", name.get(), key);
}

}  // namespace

void merge_call_kwargs(PyObject* kwargs, PyObject* mapping, PyObject* function) {
  if (PyDict_Check(mapping)) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(mapping, &pos, &key, &value)) {
      if (check(PyDict_Contains(kwargs, key))) duplicate_keyword(key, function);
      // A key's __eq__ may run host code; hold both while storing.
      Ref k = Ref::borrow(key), v = Ref::borrow(value);
      check(PyDict_SetItem(kwargs, k, v));
    }
    return;
  }
  Ref keys_method = Ref::steal_or_null(PyObject_GetAttr(mapping, "keys"_n));
  if (!keys_method) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise();
    PyErr_Clear();
    Ref name = function_display_name(function);
    Ref type = type_display_name(mapping);
    raise(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200U", name.get(),
          type.get());
  }
  Ref keys = call(keys_method);
  Ref it = Ref::steal(PyObject_GetIter(keys));
  while (Ref key = Ref::steal_or_null(PyIter_Next(it))) {
    if (check(PyDict_Contains(kwargs, key))) duplicate_keyword(key, function);
    Ref value = getitem(mapping, key);
    check(PyDict_SetItem(kwargs, key, value));
  }
  if (PyErr_Occurred()) raise();
}

void unpack_into(PyObject* value, Ref* out, std::size_t n) {
  Ref it = Ref::steal_or_null(PyObject_GetIter(value));
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && !PySequence_Check(value)) {
      PyErr_Clear();
      Ref type = type_display_name(value);
      raise(PyExc_TypeError, "cannot unpack non-iterable %.200U object", type.get());
    }
    raise();
  }
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = Ref::steal_or_null(PyIter_Next(it));
    if (!out[i]) {
      if (PyErr_Occurred()) raise();
      raise(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, i);
    }
  }
  Ref extra = Ref::steal_or_null(PyIter_Next(it));
  if (extra) raise(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
  if (PyErr_Occurred()) raise();
}

Ref load_global(PyObject* globals, PyObject* name) {
  if (PyObject* v = PyDict_GetItemWithError(globals, name)) return Ref::borrow(v);
  if (PyErr_Occurred()) raise();
  PyObject* builtins = PyEval_GetBuiltins();
  if (PyObject* v = PyDict_GetItemWithError(builtins, name)) return Ref::borrow(v);
  if (PyErr_Occurred()) raise();
  raise(PyExc_NameError, "name '%U' is not defined", name);
}

Ref import(PyObject* globals, const char* name, std::initializer_list<const char*> fromlist) {
  Ref importer = load_global(globals, "__import__"_n);
  Ref names = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(fromlist.size())));
  Py_ssize_t i = 0;
  for (const char* n : fromlist) PyTuple_SetItem(names, i++, str(n).release());
  Ref module_name = str(name);
  Ref level = integer(0);
  return call(importer, {module_name, globals, Py_None, fromlist.size() ? names.get() : Py_None, level});
}

Ref import_from(PyObject* module, PyObject* name) {
  if (PyObject* v = PyObject_GetAttr(module, name)) return Ref::steal(v);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise();
  PyErr_Clear();
  // A submodule may be imported without being bound on its package yet.
  Ref package = Ref::steal_or_null(PyObject_GetAttr(module, "__name__"_n));
  if (package && PyUnicode_Check(package)) {
    Ref full = Ref::steal(PyUnicode_FromFormat("%U.%U", package.get(), name));
    PyObject* modules = PyImport_GetModuleDict();
    if (PyObject* v = PyDict_GetItemWithError(modules, full)) return Ref::borrow(v);
    if (PyErr_Occurred()) raise();
  } else {
    PyErr_Clear();
    package = str("<unknown module name>");
  }
  Ref path = Ref::steal_or_null(PyModule_GetFilenameObject(module));
  Ref message;
  if (!path || !PyUnicode_Check(path)) {
    PyErr_Clear();
    path = none();
    message = Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)",
                                              name, package.get()));
  } else {
    message = Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (%S)", name,
                                              package.get(), path.get()));
  }
  PyErr_SetImportError(message, package, path);
  raise();
}

}  // namespace hostpy
