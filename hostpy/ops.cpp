#include "ops.hpp"

#include <vector>

#include "errors.hpp"
#include "host_api.hpp"
#include "host_code.hpp"
#include "host_version.hpp"

namespace hostpy {
using namespace literals;

Ref str(const char* utf8) { return Ref::steal(PyUnicode_FromString(utf8)); }
Ref integer(long long value) { return Ref::steal(PyLong_FromLongLong(value)); }
Ref floating(double value) { return Ref::steal(PyFloat_FromDouble(value)); }

Ref tuple(std::initializer_list<Borrowed> items) {
  Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (PyObject* item : items) {
    Py_INCREF(item);
    PyTuple_SetItem(t, i++, item);  // steals; cannot fail on a fresh tuple
  }
  return t;
}

Ref list(std::initializer_list<Borrowed> items) {
  Ref l = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (PyObject* item : items) {
    Py_INCREF(item);
    PyList_SetItem(l, i++, item);
  }
  return l;
}

Ref dict(std::initializer_list<std::pair<Borrowed, Borrowed>> items) {
  Ref d = Ref::steal(PyDict_New());
  for (auto [key, value] : items) check(PyDict_SetItem(d, key, value));
  return d;
}

void raise_key_error(PyObject* key) {
  // As dict's subscript sets it: the key as the exception's one argument.
  Ref args = Ref::steal(PyTuple_Pack(1, key));
  PyErr_SetObject(PyExc_KeyError, args);
  raise();
}

Ref at_any(Borrowed o, Py_ssize_t index) {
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

Ref get(Borrowed mapping, Borrowed key, Borrowed default_value) {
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

Ref next(Borrowed iterator) {
  Ref item = Ref::steal_or_null(PyIter_Next(iterator));
  if (!item && PyErr_Occurred()) raise();
  return item;
}

Py_ssize_t length(Borrowed o) {
  Py_ssize_t n = PyObject_Size(o);
  if (n < 0) raise();
  return n;
}

Ref call(Borrowed f, std::initializer_list<Borrowed> args, Borrowed kwargs) {
  Ref t = tuple(args);
  return Ref::steal(PyObject_Call(f, t, kwargs));
}

Ref call_args(Borrowed f, std::initializer_list<Arg> args) {
  std::size_t positional = 0;
  bool keywords = false;
  for (const Arg& a : args) {
    if (a.kind == Arg::Kind::Positional) ++positional;
    else keywords = true;
  }
  Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(positional)));
  Ref kwargs;
  if (keywords) kwargs = dict();
  Py_ssize_t i = 0;
  for (const Arg& a : args) {
    switch (a.kind) {
      case Arg::Kind::Positional:
        check(PyTuple_SetItem(t, i++, Ref::borrow(a.value).release()));
        break;
      case Arg::Kind::Keyword:
        if (check(PyDict_Contains(kwargs, a.name))) {  // after a **mapping: the host's message
          Ref single = dict({{a.name, a.value}});
          merge_call_kwargs(kwargs, single, f);
        }
        check(PyDict_SetItem(kwargs, a.name, a.value));
        break;
      case Arg::Kind::Spread:
        merge_call_kwargs(kwargs, a.value, f);
        break;
    }
  }
  return Ref::steal(PyObject_Call(f, t, kwargs.get()));
}

namespace {

constexpr std::size_t kArgumentsOffset = std::size_t{1} << (8 * sizeof(std::size_t) - 1);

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

Ref call_with_keyword(Borrowed f, Borrowed arg, Borrowed name, Borrowed value) {
  // Without a stable vectorcall the call goes through an argument tuple and dict.
  if (host_api::VectorcallFn vectorcall = host_api::vectorcall()) {
    PyObject* stack[] = {nullptr, arg, value};
    return Ref::steal(vectorcall(f, stack + 1, 1 | kArgumentsOffset, keyword_names(name)));
  }
  Ref kwargs = dict({{name, value}});
  return call(f, {arg}, kwargs);
}

namespace {

PyObject* probe_method(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyMethodDef probe_methods[] = {{"probe", probe_method, METH_NOARGS, nullptr},
                               {nullptr, nullptr, 0, nullptr}};
PyType_Slot probe_slots[] = {
    {Py_tp_methods, probe_methods},
    {Py_tp_new, reinterpret_cast<void*>(refuse_new<"hostpy.type_name_probe">)},
    {0, nullptr}};
PyType_Spec probe_spec = {"hostpy.type_name_probe", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT,
                          probe_slots};

// A method descriptor that no object passed to it belongs to: the host's
// refusal names the object's type exactly as its messages do.
PyObject* type_name_probe() {
  static PyObject* probe = nullptr;  // never released, as the host's own types are not
  if (probe == nullptr) {
    Ref type = make_runtime_type(probe_spec);
    probe = getattr(type, "probe"_n).release();
  }
  return probe;
}

}  // namespace

Ref type_display_name(Borrowed o) {
  // The host writes a type's C-level name, which no attribute gives for every
  // kind of type on every version; its own refusal message carries it.
  PyObject* probe = type_name_probe();
  Ref accepted = Ref::steal_or_null(PyObject_CallFunctionObjArgs(probe, o.get(), nullptr));
  if (accepted) return str("hostpy.type_name_probe");
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise();
  Ref refusal = fetch_exception();
  if (!refusal) raise();
  // "descriptor 'probe' for '...' objects doesn't apply to a '<name>' object"
  Ref message = Ref::steal(PyObject_Str(refusal));
  Py_ssize_t n = PyUnicode_GetLength(message);
  if (n < 0) raise();
  Py_ssize_t start = PyUnicode_Find(message, "to a '"_n, 0, n, 1);
  if (start == -2) raise();
  static constexpr Py_ssize_t kSuffix = 8;  // "' object"
  if (start < 0 || n - kSuffix < start + 6)
    raise(PyExc_SystemError, "unexpected host message: %U", message.get());
  return Ref::steal(PyUnicode_Substring(message, start + 6, n - kSuffix));
}

Ref type_qualified_name(Borrowed o) {
  // As the host's %T: a static type's C-level name, else "module.qualname"
  // with builtins and __main__ left out.
  if (!(PyType_GetFlags(Py_TYPE(o.get())) & Py_TPFLAGS_HEAPTYPE)) return type_display_name(o);
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o.get()));
  Ref qualname = getattr(type, "__qualname__"_n);
  Ref module = getattr(type, "__module__"_n);
  if (PyUnicode_Check(module) && PyUnicode_CompareWithASCIIString(module, "builtins") != 0 &&
      PyUnicode_CompareWithASCIIString(module, "__main__") != 0)
    return Ref::steal(PyUnicode_FromFormat("%U.%S", module.get(), qualname.get()));
  return qualname;
}

Ref optional_attr(Borrowed o, Borrowed name) {
  if (PyObject* v = PyObject_GetAttr(o, name)) return Ref::steal(v);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise();
  PyErr_Clear();
  return Ref();
}

namespace {

// Merging runs no code and cannot meet a duplicate: an exact dict whose keys,
// like the keywords already given, are exact str, none of them given already.
bool merges_natively(PyObject* kwargs, PyObject* mapping) {
  if (!PyDict_CheckExact(mapping)) return false;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(kwargs, &pos, &key, &value))
    if (!PyUnicode_CheckExact(key)) return false;
  pos = 0;
  while (PyDict_Next(mapping, &pos, &key, &value))
    if (!PyUnicode_CheckExact(key) || check(PyDict_Contains(kwargs, key))) return false;
  return true;
}

}  // namespace

void merge_call_kwargs(Ref& kwargs, Borrowed mapping, Borrowed function) {
  if (merges_natively(kwargs, mapping)) {
    check(PyDict_Merge(kwargs, mapping, 1));
    return;
  }
  kwargs = host_merge_kwargs(function, kwargs, mapping);
}

Ref make_runtime_type(PyType_Spec& spec) {
  Ref type = Ref::steal(PyType_FromSpec(&spec));
  // From 3.14 the host's T.__new__(T) refuses as T() does: the type's own stays.
  if (host::at_least_3_14()) return type;
  // The slot stays: deleting finds object.__new__, whose wrapper keeps tp_new.
  // A type made immutable keeps its own, which refuses all the same.
  // Setting null deletes: 3.9's PyObject_DelAttr is this macro, the function
  // only exists from 3.13.
  if (PyObject_SetAttr(type, "__new__"_n, nullptr) < 0) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise();
    PyErr_Clear();
  }
  return type;
}

void unpack_into(Borrowed value, Ref* out, std::size_t n) {
  Py_ssize_t size = static_cast<Py_ssize_t>(n);
  Ref values;
  if ((PyTuple_CheckExact(value) || PyList_CheckExact(value)) && PyObject_Size(value) == size)
    values = Ref::borrow(value);
  else
    values = host_unpack(value, n);
  for (Py_ssize_t i = 0; i < size; ++i) out[i] = Ref::steal(PySequence_GetItem(values, i));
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

Ref load_global(Borrowed globals, Borrowed name) {
  if (PyObject* v = PyDict_GetItemWithError(globals, name)) return Ref::borrow(v);
  if (PyErr_Occurred()) raise();
  PyObject* builtins = PyEval_GetBuiltins();
  if (PyObject* v = PyDict_GetItemWithError(builtins, name)) return Ref::borrow(v);
  if (PyErr_Occurred()) raise();
  raise(PyExc_NameError, "name '%U' is not defined", name.get());
}

Ref import(Borrowed globals, const char* name, std::initializer_list<const char*> fromlist) {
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

Ref import_from(Borrowed module, Borrowed name) {
  if (Ref v = optional_attr(module, name)) return v;
  // A submodule may be imported without being bound on its package yet.
  Ref package = Ref::steal_or_null(PyObject_GetAttr(module, "__name__"_n));
  if (package && PyUnicode_Check(package)) {
    Ref full = Ref::steal(PyUnicode_FromFormat("%U.%U", package.get(), name.get()));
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
                                              name.get(), shown.get()));
  } else if (partially_initialized(module)) {
    message = Ref::steal(
        PyUnicode_FromFormat("cannot import name %R from partially initialized module %R "
                             "(most likely due to a circular import) (%S)",
                             name.get(), shown.get(), path.get()));
  } else {
    message = Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (%S)", name.get(),
                                              shown.get(), path.get()));
  }
  PyErr_SetImportError(message, package, path);
  // From 3.12 on the error also names what was imported (its suggestions use it).
  Ref error = fetch_exception();
  if (error && PyObject_HasAttr(error, "name_from"_n))
    check(PyObject_SetAttr(error, "name_from"_n, name));
  restore_exception(std::move(error));
  raise();
}

}  // namespace hostpy

namespace hostpy {

void from_import(Borrowed globals, const char* module, std::initializer_list<const char*> names) {
  Ref imported = import(globals, module, names);
  for (const char* name : names) {
    Ref key = Ref::steal(PyUnicode_InternFromString(name));
    setitem(globals, key, import_from(imported, key));
  }
}

}  // namespace hostpy
