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
  Ref winner = Ref::borrow(reinterpret_cast<PyObject*>(&PyType_Type));
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto* base_meta = reinterpret_cast<PyObject*>(Py_TYPE(PyTuple_GetItem(bases, i)));
    if (check(PyObject_IsSubclass(winner, base_meta))) continue;
    if (check(PyObject_IsSubclass(base_meta, winner))) {
      winner = Ref::borrow(base_meta);
      continue;
    }
    raise(PyExc_TypeError,
          "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass "
          "of the metaclasses of all its bases");
  }
  return winner;
}

void adopt_function(PyObject* value, PyObject* cls) {
  if (is_native_function(value)) {
    set_defining_class(value, cls);
    return;
  }
  Ref inner = Ref::steal_or_null(PyObject_GetAttr(value, "__func__"_n));
  if (!inner) {
    PyErr_Clear();
    return;
  }
  if (is_native_function(inner)) set_defining_class(inner, cls);
}

}  // namespace

Ref make_class(PyObject* globals, const char* name, std::initializer_list<PyObject*> bases,
               const std::vector<Member>& members) {
  Ref class_name = str(name);
  Ref base_tuple = tuple(bases);
  Ref meta = calculate_metaclass(base_tuple);

  Ref ns;
  if (Ref prepare = Ref::steal_or_null(PyObject_GetAttr(meta, "__prepare__"_n))) {
    ns = call(prepare, {class_name, base_tuple});
  } else {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise();
    PyErr_Clear();
    ns = dict();
  }
  if (!PyMapping_Check(ns)) {
    Ref meta_name = getattr(meta, "__name__"_n);
    Ref ns_type = type_display_name(ns);
    raise(PyExc_TypeError, "%.200U.__prepare__() must return a mapping, not %.200U",
          meta_name.get(), ns_type.get());
  }

  setitem(ns, "__module__"_n, getitem(globals, "__name__"_n));
  setitem(ns, "__qualname__"_n, class_name);
  bool annotated = false;
  for (const Member& m : members) annotated = annotated || m.annotation != nullptr;
  if (annotated && !check(PySequence_Contains(ns, "__annotations__"_n)))
    setitem(ns, "__annotations__"_n, dict());

  std::vector<Ref> values;
  for (const Member& m : members) {
    Ref member_name = Ref::steal(PyUnicode_InternFromString(m.name));
    Ref value = m.value();
    setitem(ns, member_name, value);
    if (m.annotation) setitem(getitem(ns, "__annotations__"_n), member_name, m.annotation);
    values.push_back(std::move(value));
  }

  Ref cls = call(meta, {class_name, base_tuple, ns});
  for (const Ref& v : values) adopt_function(v, cls);
  return cls;
}

}  // namespace hostpy
