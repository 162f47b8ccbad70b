/*
 * Builds a class from native members the way a class statement does: it picks the metaclass from
 * the bases, gets the namespace from __prepare__, sets __module__ and __qualname__, stores each
 * member and its annotation, then calls the metaclass. Native functions among the members, bare or
 * reached through __func__, take the class's qualified name and share one __class__ cell. That
 * cell goes to the metaclass as __classcell__ and must hold the new class afterwards. Small
 * helpers repeat LOAD_NAME and SETUP_ANNOTATIONS so that non-dict namespaces behave as in a class
 * body.
 */
#include "klass.hpp"

#include "function.hpp"
#include "names.hpp"
#include "ops.hpp"

namespace hostpy {
using namespace literals;

namespace {

// The most derived metaclass of the bases, as the host calculates it.
Ref calculate_metaclass(PyObject* bases) {
  Py_ssize_t n = PyTuple_Size(bases);
  // The candidate is the first base's type, whatever that is.
  PyTypeObject* winner = n ? Py_TYPE(PyTuple_GetItem(bases, 0)) : &PyType_Type;
  // The more derived metaclass wins at each step: for bases whose types are type and M(type), type
  // starts, and M replaces it because M is a subtype of type.
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyTypeObject* base_meta = Py_TYPE(PyTuple_GetItem(bases, i));
    if (PyType_IsSubtype(winner, base_meta)) continue;
    if (PyType_IsSubtype(base_meta, winner)) {
      winner = base_meta;
      continue;
    }
    raise(PyExc_TypeError,
          "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass "
          "of the metaclasses of all its bases");
  }
  return Ref::borrow(reinterpret_cast<PyObject*>(winner));
}

// The native function a member is or wraps (classmethod, staticmethod), or null.
Ref native_function_of(PyObject* value) {
  if (is_native_function(value)) return Ref::borrow(value);
  // classmethod and staticmethod expose the wrapped function as __func__; a failed lookup is
  // cleared and counts as no native function.
  Ref inner = Ref::steal_or_null(PyObject_GetAttr(value, "__func__"_n));
  if (!inner) PyErr_Clear();
  return inner && is_native_function(inner) ? std::move(inner) : Ref();
}

// A class body's read of a name (LOAD_NAME): the namespace, globals, builtins.
Ref load_name(PyObject* ns, PyObject* globals, PyObject* name) {
  // An exact dict reports absence without an exception, while a __prepare__ mapping reports it as
  // KeyError; any other error propagates.
  if (PyDict_CheckExact(ns)) {
    if (PyObject* v = PyDict_GetItemWithError(ns, name)) return Ref::borrow(v);
    if (PyErr_Occurred()) raise();
  } else if (Ref v = Ref::steal_or_null(PyObject_GetItem(ns, name))) {
    return v;
  } else {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) raise();
    PyErr_Clear();
  }
  return load_global(globals, name);
}

// SETUP_ANNOTATIONS: an __annotations__ dict unless the namespace has one.
void setup_annotations(PyObject* ns) {
  if (PyDict_CheckExact(ns)) {
    if (PyDict_GetItemWithError(ns, "__annotations__"_n)) return;
    if (PyErr_Occurred()) raise();
  } else if (Ref v = Ref::steal_or_null(PyObject_GetItem(ns, "__annotations__"_n))) {
    return;
  } else {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) raise();
    PyErr_Clear();
  }
  setitem(ns, "__annotations__"_n, dict());
}

}  // namespace

Ref make_class(PyObject* globals, const char* name, std::initializer_list<Borrowed> bases,
               const std::vector<Member>& members) {
  Ref class_name = str(name);
  Ref base_tuple = tuple(bases);
  Ref meta = calculate_metaclass(base_tuple);

  Ref prepare = optional_attr(meta, "__prepare__"_n);
  // Without __prepare__ the namespace is a plain dict, as type gives.
  Ref ns = prepare ? call(prepare, {class_name, base_tuple}) : dict();
  if (!PyMapping_Check(ns)) {
    Ref meta_name = getattr(meta, "__name__"_n);
    Ref ns_type = type_display_name(ns);
    raise(PyExc_TypeError, "%.200U.__prepare__() must return a mapping, not %.200U",
          meta_name.get(), ns_type.get());
  }

  // Read through the namespace first, so a mapping that already holds __name__ decides __module__;
  // otherwise the module's globals do.
  setitem(ns, "__module__"_n, load_name(ns, globals, "__name__"_n));
  setitem(ns, "__qualname__"_n, class_name);
  bool annotated = false;
  for (const Member& m : members) annotated = annotated || m.annotation != nullptr;
  // __annotations__ is created only when some member carries an annotation.
  if (annotated) setup_annotations(ns);

  std::vector<Ref> values;
  for (const Member& m : members) {
    Ref member_name = Ref::steal(PyUnicode_InternFromString(m.name));
    // Values are made in declaration order and kept so that the native functions among them can be
    // found afterwards.
    Ref value = m.value();
    setitem(ns, member_name, value);
    if (m.annotation) setitem(getitem(ns, "__annotations__"_n), member_name, m.annotation);
    values.push_back(std::move(value));
  }

  // As for a class body whose functions use super(): type.__new__ fills the
  // cell, so the class is known to them before __init_subclass__ runs.
  Ref cell;
  for (const Ref& v : values) {
    Ref fn = native_function_of(v);
    if (!fn) continue;
    take_class_qualname(fn, class_name);
    // One cell is made on first need and shared by every native function member; a class with none
    // gets no __classcell__.
    if (!cell) cell = call(getattr(Ref::steal(PyImport_ImportModule("types")), "CellType"_n));
    set_class_cell(fn, cell);
  }
  if (cell) setitem(ns, "__classcell__"_n, cell);

  Ref cls = call(meta, {class_name, base_tuple, ns});
  // Checked only when a cell was passed and the metaclass returned a type.
  if (cell && PyType_Check(cls)) {
    // An empty cell raises ValueError here, which means type.__new__ never received __classcell__.
    Ref contents = Ref::steal_or_null(PyObject_GetAttr(cell, "cell_contents"_n));
    if (!contents) {
      if (!PyErr_ExceptionMatches(PyExc_ValueError)) raise();
      PyErr_Clear();
      raise(PyExc_RuntimeError,
            "__class__ not set defining %.200R as %.200R. "
            "Was __classcell__ propagated to type.__new__?",
            class_name.get(), cls.get());
    }
    if (contents.get() != cls.get())
      raise(PyExc_TypeError, "__class__ set to %.200R defining %.200R as %.200R", contents.get(),
            class_name.get(), cls.get());
  }
  return cls;
}

}  // namespace hostpy
