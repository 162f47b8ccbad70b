#include "ops.hpp"

#include <cstdarg>
#include <new>
#include <stdexcept>
#include <vector>

#include "host_api.hpp"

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

Ref str(const char* utf8) { return Ref::steal(PyUnicode_FromString(utf8)); }
Ref integer(long long value) { return Ref::steal(PyLong_FromLongLong(value)); }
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
  // Exact lists and tuples index directly, with the same messages; anything
  // else gets o[index] with an int key.
  if (index >= 0 && (PyList_CheckExact(o) || PyTuple_CheckExact(o)))
    return Ref::steal(PySequence_GetItem(o, index));
  Ref key = Ref::steal(PyLong_FromSsize_t(index));
  return getitem(o, key);
}

namespace {

// True when `mapping` is a dict whose type keeps dict's own `name` method
// (`dict_method`, that method as found on dict), so dict's C API does what
// the method would.
bool keeps_dict_method(PyObject* mapping, PyObject* name, PyObject* dict_method) {
  if (PyDict_CheckExact(mapping)) return true;
  if (!PyDict_Check(mapping)) return false;
  return getattr(reinterpret_cast<PyObject*>(Py_TYPE(mapping)), name).get() == dict_method;
}

}  // namespace

Ref get(PyObject* mapping, PyObject* key, PyObject* default_value) {
  // dict.get itself, also inherited by a dict subclass, is a lookup without
  // a bound method per call.
  static PyObject* const dict_get =
      getattr(reinterpret_cast<PyObject*>(&PyDict_Type), "get"_n).release();
  if (!keeps_dict_method(mapping, "get"_n, dict_get))
    return call(getattr(mapping, "get"_n), {key, default_value});
  if (PyObject* v = PyDict_GetItemWithError(mapping, key)) return Ref::borrow(v);
  if (PyErr_Occurred()) raise();
  return Ref::borrow(default_value);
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

namespace {

// PyObject_Vectorcall joined the stable ABI in 3.12; on older hosts (where it
// is missing or not stable) the call goes through an argument tuple and dict.
using VectorcallFn = PyObject* (*)(PyObject*, PyObject* const*, std::size_t, PyObject*);
constexpr std::size_t kArgumentsOffset = std::size_t{1} << (8 * sizeof(std::size_t) - 1);

VectorcallFn stable_vectorcall() {
  static const VectorcallFn fn = []() -> VectorcallFn {
    PyObject* version = PySys_GetObject("hexversion");
    if (version == nullptr || PyLong_AsLong(version) < 0x030C0000) return nullptr;
    return PyObject_Vectorcall;
  }();
  return fn;
}

// The one-name keyword tuple for an interned name; names live forever, so do these.
PyObject* keyword_names(PyObject* name) {
  static std::vector<std::pair<PyObject*, PyObject*>> cache;
  for (auto [n, names] : cache)
    if (n == name) return names;
  PyObject* names = tuple({name}).release();
  cache.emplace_back(name, names);
  return names;
}

}  // namespace

Ref call_with_keyword(PyObject* f, PyObject* arg, PyObject* name, PyObject* value) {
  if (VectorcallFn vectorcall = stable_vectorcall()) {
    PyObject* stack[] = {nullptr, arg, value};
    return Ref::steal(vectorcall(f, stack + 1, 1 | kArgumentsOffset, keyword_names(name)));
  }
  Ref kwargs = dict({{name, value}});
  return call(f, {arg}, kwargs);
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
  // The host reads a dict's own entries unless its type iterates differently
  // (OrderedDict does): then it goes through keys() like any mapping.
  static PyObject* const dict_iter =
      getattr(reinterpret_cast<PyObject*>(&PyDict_Type), "__iter__"_n).release();
  if (keeps_dict_method(mapping, "__iter__"_n, dict_iter)) {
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
  try {
    // All keys are listed before the first value is read, as the host does.
    Ref keys = call(getattr(mapping, "keys"_n));
    Ref keys_iterator = Ref::steal_or_null(PyObject_GetIter(keys));
    if (!keys_iterator) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise();
      PyErr_Clear();
      Ref type = type_display_name(mapping);
      Ref keys_type = type_display_name(keys);
      raise(PyExc_TypeError, "%.200U.keys() returned a non-iterable (type %.200U)", type.get(),
            keys_type.get());
    }
    Ref listed = Ref::steal(PySequence_List(keys_iterator));
    for (Py_ssize_t i = 0; i < PyList_Size(listed); ++i) {
      Ref key = Ref::borrow(PyList_GetItem(listed, i));
      if (check(PyDict_Contains(kwargs, key))) duplicate_keyword(key, function);
      Ref value = getitem(mapping, key);
      check(PyDict_SetItem(kwargs, key, value));
    }
  } catch (const Error&) {
    // The host reads any AttributeError out of the merge, not only a missing
    // keys(), as "not a mapping".
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw;
    PyErr_Clear();
    Ref name = function_display_name(function);
    Ref type = type_display_name(mapping);
    raise(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200U", name.get(),
          type.get());
  }
}

void unpack_into(PyObject* value, Ref* out, std::size_t n) {
  Ref it = Ref::steal_or_null(PyObject_GetIter(value));
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && !PySequence_Check(value)) {
      // Only an object with no __iter__ at all gets the unpacking message; an
      // __iter__ that raises TypeError keeps its own.
      PyObject *error_type, *error, *traceback;
      PyErr_Fetch(&error_type, &error, &traceback);
      if (PyObject_HasAttr(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__iter__"_n)) {
        PyErr_Restore(error_type, error, traceback);
        raise();
      }
      Py_XDECREF(error_type);
      Py_XDECREF(error);
      Py_XDECREF(traceback);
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

Handling::Handling() noexcept {
  PyErr_GetExcInfo(&saved_type_, &saved_value_, &saved_traceback_);
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr) PyException_SetTraceback(value, traceback);
  PyErr_SetExcInfo(type, value, traceback);  // steals
}

Handling::~Handling() { PyErr_SetExcInfo(saved_type_, saved_value_, saved_traceback_); }

Ref load_global(PyObject* globals, PyObject* name) {
  if (PyObject* v = PyDict_GetItemWithError(globals, name)) return Ref::borrow(v);
  if (PyErr_Occurred()) raise();
  PyObject* builtins = PyEval_GetBuiltins();
  if (PyObject* v = PyDict_GetItemWithError(builtins, name)) return Ref::borrow(v);
  if (PyErr_Occurred()) raise();
  raise(PyExc_NameError, "name '%U' is not defined", name);
}

Ref import(PyObject* globals, const char* name, std::initializer_list<const char*> fromlist) {
  // The import statement takes __import__ from the builtins, never from globals.
  PyObject* builtin_import = PyDict_GetItemWithError(PyEval_GetBuiltins(), "__import__"_n);
  if (builtin_import == nullptr) {
    if (!PyErr_Occurred()) raise(PyExc_ImportError, "__import__ not found");
    raise();
  }
  Ref importer = Ref::borrow(builtin_import);
  Ref names = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(fromlist.size())));
  Py_ssize_t i = 0;
  for (const char* n : fromlist) PyTuple_SetItem(names, i++, str(n).release());
  Ref module_name = str(name);
  Ref level = integer(0);
  // At module level an import statement hands the namespace over as locals too.
  return call(importer,
              {module_name, globals, globals, fromlist.size() ? names.get() : Py_None, level});
}

namespace {

// The module is still executing its body (__spec__._initializing is set).
bool partially_initialized(PyObject* module) {
  Ref spec = Ref::steal_or_null(PyObject_GetAttr(module, "__spec__"_n));
  Ref flag = spec ? Ref::steal_or_null(PyObject_GetAttr(spec, "_initializing"_n)) : Ref();
  int initializing = flag ? PyObject_IsTrue(flag) : 0;
  PyErr_Clear();
  return initializing > 0;
}

}  // namespace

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
    package = none();
  }
  Ref shown = package.get() == Py_None ? str("<unknown module name>") : package.copy();
  Ref path = Ref::steal_or_null(PyModule_GetFilenameObject(module));
  Ref message;
  if (!path || !PyUnicode_Check(path)) {
    PyErr_Clear();
    path = none();
    message = Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)",
                                              name, shown.get()));
  } else if (partially_initialized(module)) {
    message = Ref::steal(
        PyUnicode_FromFormat("cannot import name %R from partially initialized module %R "
                             "(most likely due to a circular import) (%S)",
                             name, shown.get(), path.get()));
  } else {
    message = Ref::steal(
        PyUnicode_FromFormat("cannot import name %R from %R (%S)", name, shown.get(), path.get()));
  }
  PyErr_SetImportError(message, package, path);
  // From 3.12 on the error also names what was imported (its suggestions use it).
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr && PyObject_HasAttr(value, "name_from"_n) &&
      PyObject_SetAttr(value, "name_from"_n, name) < 0) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    raise();
  }
  PyErr_Restore(type, value, tb);
  raise();
}

}  // namespace hostpy
