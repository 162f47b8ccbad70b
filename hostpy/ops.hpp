// Host operations as C++ functions that return owning handles and throw on
// error, so module code reads like the Python it mirrors.
#pragma once

#include <Python.h>

#include <array>
#include <initializer_list>
#include <utility>

#include "host_code.hpp"
#include "names.hpp"
#include "ref.hpp"

namespace hostpy {

// --- values ---------------------------------------------------------------
Ref str(const char* utf8);
Ref integer(long long value);
Ref floating(double value);
inline Ref none() { return Ref::borrow(Py_None); }
Ref tuple(std::initializer_list<Borrowed> items);
Ref list(std::initializer_list<Borrowed> items = {});
// A new dict whose keys are interned names, in the order given.
Ref dict(std::initializer_list<std::pair<Borrowed, Borrowed>> items = {});

// --- attributes, items, truth -------------------------------------------
inline Ref getattr(Borrowed o, Borrowed name) { return Ref::steal(PyObject_GetAttr(o, name)); }
// The same where a missing attribute is an answer: an empty handle for
// AttributeError (cleared); any other error raises.
Ref optional_attr(Borrowed o, Borrowed name);
inline void setattr(Borrowed o, Borrowed name, Borrowed v) { check(PyObject_SetAttr(o, name, v)); }
[[noreturn]] void raise_key_error(PyObject* key);
// An exact dict read with a str key through its own lookup: what its
// subscript does, without the generic protocol.
inline Ref getitem(Borrowed o, Borrowed key) {
  if (PyDict_CheckExact(o) && PyUnicode_CheckExact(key)) {
    if (PyObject* v = PyDict_GetItemWithError(o, key)) return Ref::borrow(v);
    if (PyErr_Occurred()) raise();
    raise_key_error(key);
  }
  return Ref::steal(PyObject_GetItem(o, key));
}
Ref at_any(Borrowed o, Py_ssize_t index);
// o[index]
inline Ref at(Borrowed o, Py_ssize_t index) {
  if (index >= 0 && PyList_CheckExact(o)) {
    if (PyObject* v = PyList_GetItem(o, index)) return Ref::borrow(v);
    raise();
  }
  return at_any(o, index);
}
inline void setitem(Borrowed o, Borrowed key, Borrowed v) { check(PyObject_SetItem(o, key, v)); }
inline bool truthy(Borrowed o) { return check(PyObject_IsTrue(o)) != 0; }
inline bool contains(Borrowed container, Borrowed item) {
  if (PyDict_CheckExact(container)) return check(PyDict_Contains(container, item)) != 0;
  return check(PySequence_Contains(container, item)) != 0;
}
inline void append(Borrowed list, Borrowed item) { check(PyList_Append(list, item)); }
// mapping.get(key, default_value)
Ref get(Borrowed mapping, Borrowed key, Borrowed default_value);

// iter(o) and next(it); next gives an empty Ref when the iterator is exhausted.
inline Ref iterate(Borrowed o) { return Ref::steal(PyObject_GetIter(o)); }
Ref next(Borrowed iterator);

// --- comparison and arithmetic ------------------------------------------
// a == b, the object the comparison gives (no identity shortcut, as `==` has none).
inline Ref equal(Borrowed a, Borrowed b) { return Ref::steal(PyObject_RichCompare(a, b, Py_EQ)); }
inline Ref add(Borrowed a, Borrowed b) { return Ref::steal(PyNumber_Add(a, b)); }
// a += b: the value to bind to a (a itself when its type updates in place).
inline Ref inplace_add(Borrowed a, Borrowed b) { return Ref::steal(PyNumber_InPlaceAdd(a, b)); }
inline Ref multiply(Borrowed a, Borrowed b) { return Ref::steal(PyNumber_Multiply(a, b)); }
inline Ref true_divide(Borrowed a, Borrowed b) { return Ref::steal(PyNumber_TrueDivide(a, b)); }
// len(o) as a C++ count.
Py_ssize_t length(Borrowed o);

// --- text ----------------------------------------------------------------
// separator.join(items) for a str separator and any iterable of str.
inline Ref join(Borrowed separator, Borrowed items) {
  return Ref::steal(PyUnicode_Join(separator, items));
}
// format(value, spec): what f"{value}" (spec "") and f"{value:spec}" give.
inline Ref format(Borrowed value, Borrowed spec) {
  return Ref::steal(PyObject_Format(value, spec));
}

// --- calls ---------------------------------------------------------------
// f(*args, **kwargs); kwargs may be null.
Ref call(Borrowed f, std::initializer_list<Borrowed> args = {}, Borrowed kwargs = nullptr);

// f(arg, name=value). `name` must be an interned name ("end"_n).
Ref call_with_keyword(Borrowed f, Borrowed arg, Borrowed name, Borrowed value);

// kwargs.update(**mapping) as a call site's `**mapping` does it, with the
// host's messages naming the called function on a duplicate or a non-mapping.
// kwargs may be replaced by the host's merged dict.
void merge_call_kwargs(Ref& kwargs, Borrowed mapping, Borrowed function);
// The type name the host shows in messages ("int", "collections.OrderedDict").
Ref type_display_name(Borrowed o);
// The type name the host's messages show from 3.13 on where they use %T
// ("int", "module.Class", "Outer.<locals>.Class" in __main__).
Ref type_qualified_name(Borrowed o);

// One argument of a left-to-right call: positional, `name=value` (kw) or
// `**mapping` (spread). It borrows: the handles it names outlive the call's
// full expression.
struct Arg {
  enum class Kind : unsigned char { Positional, Keyword, Spread };
  Arg(PyObject* v) noexcept : value(v) {}
  Arg(const Ref& v) noexcept : value(v.get()) {}
  Arg(Borrowed v) noexcept : value(v.get()) {}
  PyObject* name = nullptr;
  PyObject* value;
  Kind kind = Kind::Positional;
};
// name=value; `name` must be an interned name ("stream"_n).
inline Arg kw(PyObject* name, Borrowed value) noexcept {
  Arg a(value.get());
  a.name = name;
  a.kind = Arg::Kind::Keyword;
  return a;
}
// **mapping, merged as a call site does it (merge_call_kwargs' messages).
inline Arg spread(Borrowed mapping) noexcept {
  Arg a(mapping.get());
  a.kind = Arg::Kind::Spread;
  return a;
}
// f(args...) with the arguments in the order written.
Ref call_args(Borrowed f, std::initializer_list<Arg> args);

template <class Self>
inline Ref Handle<Self>::operator[](Borrowed key) const {
  return getitem(self(), key);
}
template <class Self>
template <std::integral I>
inline Ref Handle<Self>::operator[](I index) const {
  return at(self(), static_cast<Py_ssize_t>(index));
}
template <class Self>
inline Ref Handle<Self>::attr(Borrowed name) const {
  return getattr(self(), name);
}
template <class Self>
inline Ref Handle<Self>::operator()(std::initializer_list<Arg> args) const {
  return call_args(self(), args);
}

// --- types ---------------------------------------------------------------
// The built-in types module code names, as annotations and in checks.
namespace builtin {
inline PyObject* const str = reinterpret_cast<PyObject*>(&PyUnicode_Type);
inline PyObject* const list = reinterpret_cast<PyObject*>(&PyList_Type);
inline PyObject* const dict = reinterpret_cast<PyObject*>(&PyDict_Type);
inline PyObject* const int_ = reinterpret_cast<PyObject*>(&PyLong_Type);
}  // namespace builtin

// The tp_new of a type whose instances only the runtime makes: calling the
// type raises the host's TypeError. `Name` is the type's spec name (tp_name).
template <FixedString Name>
PyObject* refuse_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", Name.text);
  return nullptr;
}

// A type from a spec whose tp_new is refuse_new. Its own `__new__` is dropped
// as the host's types have none: T.__new__(T) is then object's, which refuses.
Ref make_runtime_type(PyType_Spec& spec);

// --- unpacking -----------------------------------------------------------
// `a, b = value` with the host's messages: unpack(value, a, b).
void unpack_into(Borrowed value, Ref* out, std::size_t n);

template <class... Out>
void unpack(Borrowed value, Out&... out) {
  static_assert(sizeof...(Out) <= kMaxUnpacked, "the host code unpacks into kMaxUnpacked at most");
  std::array<Ref, sizeof...(Out)> items;
  unpack_into(value, items.data(), items.size());
  std::size_t i = 0;
  ((out = std::move(items[i++])), ...);
}

// --- handling -------------------------------------------------------------
// While alive, the raised exception (taken off the error indicator) is the one
// being handled, as inside an `except` clause: sys.exc_info() shows it and an
// exception raised meanwhile gets it as its __context__.
class Handling {
 public:
  Handling() noexcept;
  ~Handling();
  Handling(const Handling&) = delete;
  Handling& operator=(const Handling&) = delete;

 private:
  PyObject *saved_type_ = nullptr, *saved_value_ = nullptr, *saved_traceback_ = nullptr;
};

// try: return body()  except type: return handler()
template <class Body, class Handler>
Ref except(Borrowed type, Body&& body, Handler&& handler) {
  try {
    return body();
  } catch (const Error&) {
    if (!PyErr_ExceptionMatches(type)) throw;
  }
  Handling handling;
  return handler();
}

// --- names ---------------------------------------------------------------
// Looks a name up as a function body does: module globals, then builtins.
Ref load_global(Borrowed globals, Borrowed name);

// `import name` / `from name import ...` as an import statement in a module
// with these globals does it: through the builtin __import__, absolute.
Ref import(Borrowed globals, const char* name, std::initializer_list<const char*> fromlist = {});
// `from module import name` with the host's "cannot import name" message.
Ref import_from(Borrowed module, Borrowed name);
// `from module import a, b` at module level: each name bound in `globals`.
void from_import(Borrowed globals, const char* module, std::initializer_list<const char*> names);

}  // namespace hostpy
