// The native function type. Its metadata is normalised once, at creation,
// into a FunctionRecord; the host-visible attributes are computed from it.
#include "function.hpp"

#include <structmember.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "host_code.hpp"
#include "host_version.hpp"
#include "names.hpp"
#include "ops.hpp"

namespace hostpy {
using namespace literals;

namespace {

PyTypeObject* function_type = nullptr;
PyObject* method_type = nullptr;     // types.MethodType

struct ParamRecord {
  Ref name;           // interned
  Ref annotation;     // null: not annotated
  Ref default_value;  // null: required
  Param::Kind kind;
};

struct FunctionRecord {
  Ref name, qualname, module, doc;  // writable, as a Python function's
  Ref code_name;                     // the name it was made with: 3.9's call errors show it
  Ref binder;                        // the host's binding of the same layout, made on first use
  Ref globals;                       // the module namespace, as __globals__
  Ref class_cell;                    // set once by the class that takes the function
  bool qualname_from_class = false;  // made without one: the class that takes it names it
  Ref return_annotation;
  std::vector<ParamRecord> params;
  std::size_t positional = 0;  // positional-or-keyword parameters, all leading
  bool var_keyword = false;
  SyncBody sync = nullptr;
  AsyncBody async = nullptr;
  Ref signature;  // inspect.Signature, made on first request
  Ref code;       // __code__ of an async function, made on first request
  // __annotations__ once read or written: from then on that dict is the
  // function's, as a Python function's is (its changes show in the signature).
  Ref annotations;
  // __defaults__ once written (None included): the value it reads as; the
  // positional parameters' defaults were set from it, aligned right.
  Ref defaults;
  bool defaults_written = false;
};

struct FunctionObject {
  PyObject ob_base;
  FunctionRecord* record;
  PyObject* dict;      // attributes users set, as on a Python function; made on first use
  PyObject* weaklist;  // weak references to the function
};

FunctionRecord& record_of(PyObject* self) {
  return *reinterpret_cast<FunctionObject*>(self)->record;
}

}  // namespace

namespace {

// __defaults__ as it reads: the tuple written, else the declared defaults.
Ref defaults_of(const FunctionRecord& r) {
  if (r.defaults_written) return Ref::borrow(r.defaults ? r.defaults.get() : Py_None);
  std::vector<PyObject*> defaults;
  for (std::size_t i = 0; i < r.positional; ++i)
    if (r.params[i].default_value) defaults.push_back(r.params[i].default_value);
  if (defaults.empty()) return none();
  Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(defaults.size())));
  for (std::size_t i = 0; i < defaults.size(); ++i)
    PyTuple_SetItem(t, static_cast<Py_ssize_t>(i), Ref::borrow(defaults[i]).release());
  return t;
}

}  // namespace

// Binds call arguments to parameters as the host binds them.
class FunctionBinder {
 public:
  static Frame bind(PyObject* self, PyObject* args, PyObject* kwargs) {
    FunctionRecord& r = record_of(self);
    Frame frame;
    frame.function_ = Ref::borrow(self);
    frame.globals_ = r.globals;
    if (r.class_cell) {
      // Read at each call, as a function body reads its __class__ cell.
      frame.in_class_ = true;
      frame.defining_class_ = Ref::steal_or_null(PyObject_GetAttr(r.class_cell, "cell_contents"_n));
      if (!frame.defining_class_) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) raise();  // ValueError: the cell is empty
        PyErr_Clear();
      }
    }
    if (!bind_natively(r, frame, args, kwargs)) bind_by_host(r, frame, args, kwargs);
    return frame;
  }

 private:
  // Binds where the outcome is certain without the host: positional
  // arguments that fit and exact str keywords, each naming a parameter once
  // (or taken by **kwargs), none missing. Runs no code but the runtime's:
  // false leaves the whole call to the host.
  static bool bind_natively(FunctionRecord& r, Frame& frame, PyObject* args, PyObject* kwargs) {
    Py_ssize_t given = PyTuple_Size(args);
    if (static_cast<std::size_t>(given) > r.positional) return false;
    for (Py_ssize_t i = 0; i < given; ++i) frame.args_[i] = Ref::borrow(PyTuple_GetItem(args, i));
    Ref extra;
    if (r.var_keyword) extra = Ref::steal(PyDict_New());
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (kwargs != nullptr && PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_CheckExact(key)) return false;
      std::size_t j = find_positional(r, key);
      if (j < r.positional) {
        if (frame.args_[j]) return false;
        frame.args_[j] = Ref::borrow(value);
      } else if (extra) {
        check(PyDict_SetItem(extra, key, value));
      } else {
        return false;
      }
    }
    for (std::size_t i = 0; i < r.positional; ++i) {
      if (frame.args_[i]) continue;
      if (!r.params[i].default_value) return false;
      frame.args_[i] = r.params[i].default_value.copy();
    }
    if (extra) frame.args_[r.positional] = std::move(extra);
    return true;
  }

  // The host binds the call to a function of the same layout, name and
  // defaults: its errors are the host's own, and so is what it binds.
  static void bind_by_host(FunctionRecord& r, Frame& frame, PyObject* args, PyObject* kwargs) {
    if (!r.binder) r.binder = make_binder(r);
    check(PyObject_SetAttr(r.binder, "__qualname__"_n, r.qualname));
    Ref defaults = defaults_of(r);
    check(PyObject_SetAttr(r.binder, "__defaults__"_n, defaults));
    Ref bound = Ref::steal(PyObject_Call(r.binder, args, kwargs));
    for (std::size_t i = 0; i < r.params.size(); ++i)
      frame.args_[i] = Ref::borrow(PyTuple_GetItem(bound, static_cast<Py_ssize_t>(i)));
  }

  // def <name>(a, b, **extra): return (a, b, extra,)
  static Ref make_binder(const FunctionRecord& r) {
    Ref params = str(""), names = str("");
    for (const ParamRecord& p : r.params) {
      const char* stars = p.kind == Param::Kind::VarKeyword ? "**" : "";
      params = Ref::steal(PyUnicode_FromFormat("%U%s%U, ", params.get(), stars, p.name.get()));
      names = Ref::steal(PyUnicode_FromFormat("%U%U, ", names.get(), p.name.get()));
    }
    Ref source = Ref::steal(PyUnicode_FromFormat("def %U(%U):\n    return (%U)\n",
                                                 r.code_name.get(), params.get(), names.get()));
    return compile_host_function(source, r.code_name);
  }

  static std::size_t find_positional(const FunctionRecord& r, PyObject* key) {
    for (std::size_t j = 0; j < r.positional; ++j)
      if (r.params[j].name.get() == key) return j;
    for (std::size_t j = 0; j < r.positional; ++j)
      if (check(PyObject_RichCompareBool(r.params[j].name, key, Py_EQ))) return j;
    return r.positional;
  }
};

namespace {

PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&] {
    FunctionRecord& r = record_of(self);
    Frame frame = FunctionBinder::bind(self, args, kwargs);
    if (r.async) return make_coroutine(std::move(frame), r.async, r.name, r.qualname);
    return r.sync(frame);
  });
}

PyObject* function_get(PyObject* self, PyObject* obj, PyObject*) {
  return boundary([&] {
    if (obj == nullptr || obj == Py_None) return Ref::borrow(self);
    return Ref::steal(PyObject_CallFunctionObjArgs(method_type, self, obj, nullptr));
  });
}

PyObject* function_repr(PyObject* self) {
  return boundary([&] {
    return Ref::steal(
        PyUnicode_FromFormat("<function %U at %p>", record_of(self).qualname.get(), self));
  });
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(reinterpret_cast<FunctionObject*>(self)->dict);
  FunctionRecord* r = reinterpret_cast<FunctionObject*>(self)->record;
  if (r == nullptr) return 0;
  Py_VISIT(r->globals.get());
  Py_VISIT(r->class_cell.get());
  Py_VISIT(r->signature.get());
  Py_VISIT(r->code.get());
  Py_VISIT(r->binder.get());
  Py_VISIT(r->annotations.get());
  Py_VISIT(r->defaults.get());
  for (const ParamRecord& p : r->params) {
    Py_VISIT(p.annotation.get());
    Py_VISIT(p.default_value.get());
  }
  Py_VISIT(r->return_annotation.get());
  return 0;
}

int function_clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<FunctionObject*>(self)->dict);
  if (FunctionRecord* r = reinterpret_cast<FunctionObject*>(self)->record) {
    r->globals = Ref();
    r->class_cell = Ref();
    r->signature = Ref();
    r->code = Ref();
    r->binder = Ref();
    r->annotations = Ref();
    r->defaults = Ref();
    r->return_annotation = Ref();
    // Defaults and annotations may hold the function itself.
    for (ParamRecord& p : r->params) {
      p.annotation = Ref();
      p.default_value = Ref();
    }
  }
  return 0;
}

void function_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  auto* obj = reinterpret_cast<FunctionObject*>(self);
  if (obj->weaklist != nullptr) PyObject_ClearWeakRefs(self);
  Py_CLEAR(obj->dict);
  delete obj->record;
  obj->record = nullptr;
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_Del(self);
  Py_DECREF(tp);
}

PyObject* get_ref(const Ref& r) {
  return boundary([&] { return Ref::borrow(r ? r.get() : Py_None); });
}
PyObject* get_name(PyObject* self, void*) { return get_ref(record_of(self).name); }
PyObject* get_qualname(PyObject* self, void*) { return get_ref(record_of(self).qualname); }
PyObject* get_module(PyObject* self, void*) { return get_ref(record_of(self).module); }
PyObject* get_doc(PyObject* self, void*) { return get_ref(record_of(self).doc); }
PyObject* get_globals(PyObject* self, void*) { return get_ref(record_of(self).globals); }
PyObject* get_none(PyObject*, void*) {
  return boundary([] { return Ref::borrow(Py_None); });
}

// Writes as a Python function takes them: names must be str, the module and
// the docstring may be anything (deleting leaves None).
int set_text_attribute(Ref& field, PyObject* value, const char* what) {
  return boundary_status([&] {
    if (value == nullptr || !PyUnicode_Check(value))
      raise(PyExc_TypeError, "%s must be set to a string object", what);
    field = Ref::borrow(value);
  });
}
int set_name(PyObject* self, PyObject* value, void*) {
  return set_text_attribute(record_of(self).name, value, "__name__");
}
int set_qualname(PyObject* self, PyObject* value, void*) {
  FunctionRecord& r = record_of(self);
  int status = set_text_attribute(r.qualname, value, "__qualname__");
  if (status == 0) r.qualname_from_class = false;  // named by the user, not by a class
  return status;
}
int set_object(Ref& field, PyObject* value) {
  return boundary_status([&] { field = value ? Ref::borrow(value) : Ref(); });
}
int set_module(PyObject* self, PyObject* value, void*) {
  return set_object(record_of(self).module, value);
}
int set_doc(PyObject* self, PyObject* value, void*) {
  return set_object(record_of(self).doc, value);
}

// The declared annotations, as the dict a Python function keeps.
Ref annotations_of(FunctionRecord& r) {
  if (r.annotations) return r.annotations.copy();
  Ref d = dict();
  for (const ParamRecord& p : r.params)
    if (p.annotation) check(PyDict_SetItem(d, p.name, p.annotation));
  if (r.return_annotation) check(PyDict_SetItem(d, "return"_n, r.return_annotation));
  r.annotations = d.copy();
  return d;
}

PyObject* get_annotations(PyObject* self, void*) {
  return boundary([&] { return annotations_of(record_of(self)); });
}

// A dict, or None (and deleting) for a new empty one.
int set_annotations(PyObject* self, PyObject* value, void*) {
  return boundary_status([&] {
    if (value != nullptr && value != Py_None && !PyDict_Check(value))
      raise(PyExc_TypeError, "__annotations__ must be set to a dict object");
    FunctionRecord& r = record_of(self);
    r.annotations = value != nullptr && value != Py_None ? Ref::borrow(value) : dict();
    r.signature = Ref();
  });
}

// A tuple, or None (and deleting) for none: the call then binds with these
// defaults, aligned to the last positional parameters as the host aligns them.
int set_defaults(PyObject* self, PyObject* value, void*) {
  return boundary_status([&] {
    if (value != nullptr && value != Py_None && !PyTuple_Check(value))
      raise(PyExc_TypeError, "__defaults__ must be set to a tuple object");
    FunctionRecord& r = record_of(self);
    Py_ssize_t given = value != nullptr && value != Py_None ? PyTuple_Size(value) : 0;
    Py_ssize_t first = static_cast<Py_ssize_t>(r.positional) - given;
    for (std::size_t i = 0; i < r.positional; ++i) {
      Py_ssize_t at = static_cast<Py_ssize_t>(i) - first;
      r.params[i].default_value = at >= 0 ? Ref::borrow(PyTuple_GetItem(value, at)) : Ref();
    }
    r.defaults = value != nullptr && value != Py_None ? Ref::borrow(value) : Ref();
    r.defaults_written = true;
    r.signature = Ref();
  });
}

// A native body is compiled C++: no code object can replace it. Refused with
// the host's own errors: TypeError for what is not a code object, ValueError
// (as for a code object that does not fit the function) for one that is.
int set_code(PyObject* self, PyObject* value, void*) {
  return boundary_status([&] {
    Ref types = Ref::steal(PyImport_ImportModule("types"));
    Ref code = getattr(types, "CodeType"_n);
    if (value == nullptr || Py_TYPE(value) != reinterpret_cast<PyTypeObject*>(code.get()))
      raise(PyExc_TypeError, "__code__ must be set to a code object");
    raise(PyExc_ValueError, "%U() is native: its body cannot be replaced by a code object",
          record_of(self).qualname.get());
  });
}

PyObject* get_defaults(PyObject* self, void*) {
  return boundary([&] { return defaults_of(record_of(self)); });
}

PyObject* get_signature(PyObject* self, void*) {
  return boundary([&] {
    FunctionRecord& r = record_of(self);
    if (r.signature) return r.signature.copy();
    Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
    Ref parameter = getattr(inspect, "Parameter"_n);
    Ref empty = getattr(parameter, "empty"_n);
    // Annotations from the function's dict once it has one: it may change
    // at any time, so the signature is then made at each request.
    Ref annotations = r.annotations.copy();
    auto annotation = [&](PyObject* name, const Ref& declared) {
      if (!annotations) return declared ? declared.copy() : empty.copy();
      PyObject* found = PyDict_GetItemWithError(annotations, name);
      if (found == nullptr && PyErr_Occurred()) raise();
      return Ref::borrow(found ? found : empty.get());
    };
    // Written defaults as inspect reads a Python function's: from the first
    // one, whatever their count (more than the parameters shift them left).
    Py_ssize_t first_default = 0;
    if (r.defaults_written && r.defaults) {
      Py_ssize_t n = static_cast<Py_ssize_t>(r.positional);
      Py_ssize_t undefaulted = n - PyTuple_Size(r.defaults);  // negative: a slice from the end
      first_default = undefaulted >= 0 ? undefaulted : std::max<Py_ssize_t>(0, n + undefaulted);
    }
    auto default_of = [&](std::size_t i) -> PyObject* {
      const ParamRecord& p = r.params[i];
      if (!r.defaults_written || p.kind == Param::Kind::VarKeyword)
        return p.default_value ? p.default_value.get() : empty.get();
      Py_ssize_t at = static_cast<Py_ssize_t>(i) - first_default;
      return r.defaults && at >= 0 ? PyTuple_GetItem(r.defaults, at) : empty.get();
    };
    Ref params = list();
    for (std::size_t i = 0; i < r.params.size(); ++i) {
      const ParamRecord& p = r.params[i];
      Ref kind = getattr(parameter, p.kind == Param::Kind::VarKeyword ? "VAR_KEYWORD"_n
                                                                      : "POSITIONAL_OR_KEYWORD"_n);
      Ref noted = annotation(p.name, p.annotation);
      Ref kw = dict({{"default"_n, default_of(i)}, {"annotation"_n, noted}});
      append(params, call(parameter, {p.name, kind}, kw));
    }
    Ref returned = annotation("return"_n, r.return_annotation);
    Ref kw = dict({{"return_annotation"_n, returned}});
    Ref signature = call(getattr(inspect, "Signature"_n), {params}, kw);
    if (!annotations) r.signature = signature.copy();
    return signature;
  });
}

// asyncio.iscoroutinefunction looks for asyncio's marker, inspect (3.12+) for its own.
// `attribute` is the function's attribute, `name` the marker's name in `module`.
PyObject* get_coroutine_marker(PyObject* self, PyObject* attribute, const char* module,
                               PyObject* name) {
  return boundary([&] {
    if (!record_of(self).async)
      raise(PyExc_AttributeError, "'function' object has no attribute '%U'", attribute);
    Ref m = Ref::steal(PyImport_ImportModule(module));
    return getattr(m, name);
  });
}
PyObject* get_asyncio_marker(PyObject* self, void*) {
  return get_coroutine_marker(self, "_is_coroutine"_n, "asyncio.coroutines", "_is_coroutine"_n);
}
PyObject* inspect_marker(PyObject* self) noexcept;

PyObject* get_inspect_marker(PyObject* self, void*) {
  return boundary([&] { return Ref::steal(inspect_marker(self)); });
}

// inspect names its marker object _is_coroutine_mark from 3.13 on, _is_coroutine_marker in 3.12.
PyObject* inspect_marker(PyObject* self) noexcept {
  PyObject* mark =
      get_coroutine_marker(self, "_is_coroutine_marker"_n, "inspect", "_is_coroutine_mark"_n);
  if (mark == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError) && record_of(self).async) {
    PyErr_Clear();
    mark =
        get_coroutine_marker(self, "_is_coroutine_marker"_n, "inspect", "_is_coroutine_marker"_n);
  }
  if (mark == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError) && record_of(self).async) {
    PyErr_Clear();  // before 3.12 inspect has no marker: behave as an unmarked function
    PyErr_Format(PyExc_AttributeError, "'function' object has no attribute '_is_coroutine_marker'");
  }
  return mark;
}

// The attribute namespace, as a Python function's __dict__: made on first use,
// replaceable by another dict, never deleted.
PyObject* get_dict(PyObject* self, void*) {
  return boundary([&] {
    PyObject*& d = reinterpret_cast<FunctionObject*>(self)->dict;
    if (d == nullptr) d = dict().release();
    return Ref::borrow(d);
  });
}

int set_dict(PyObject* self, PyObject* value, void*) {
  return boundary_status([&] {
    if (value == nullptr) raise(PyExc_TypeError, "cannot delete __dict__");
    if (!PyDict_Check(value)) {
      Ref type_name = getattr(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__name__"_n);
      raise(PyExc_TypeError, "__dict__ must be set to a dictionary, not a '%U'", type_name.get());
    }
    PyObject*& d = reinterpret_cast<FunctionObject*>(self)->dict;
    PyObject* old = d;
    Py_INCREF(value);
    d = value;
    Py_XDECREF(old);
  });
}

// A code object for the function's own layout (`async def name(params): pass`):
// tools that tell coroutine functions by their code's flags, and take argument
// counts and names from it, see what a compiled async def would show them.
Ref make_code(const FunctionRecord& r) {
  Ref params = str("");
  for (const ParamRecord& p : r.params) {
    const char* sep = params && length(params) ? ", " : "";
    const char* stars = p.kind == Param::Kind::VarKeyword ? "**" : "";
    params = Ref::steal(PyUnicode_FromFormat("%U%s%s%U", params.get(), sep, stars, p.name.get()));
  }
  Ref source = Ref::steal(
      PyUnicode_FromFormat("async def %U(%U):\n    pass\n", r.name.get(), params.get()));
  Ref filename = r.module && PyUnicode_Check(r.module)
                     ? Ref::steal(PyUnicode_FromFormat("<%U>", r.module.get()))
                     : str("<native>");
  Ref source_utf8 = Ref::steal(PyUnicode_AsUTF8String(source));
  Ref filename_utf8 = Ref::steal(PyUnicode_AsUTF8String(filename));
  Ref module_code = Ref::steal(Py_CompileString(PyBytes_AsString(source_utf8),
                                                PyBytes_AsString(filename_utf8), Py_file_input));
  Ref constants = getattr(module_code, "co_consts"_n);
  Ref code;
  for (Py_ssize_t i = 0; i < PyTuple_Size(constants); ++i) {
    PyObject* c = PyTuple_GetItem(constants, i);
    if (Py_TYPE(c) == Py_TYPE(module_code.get())) code = Ref::borrow(c);
  }
  if (!code) raise(PyExc_SystemError, "no code object compiled for %U", r.name.get());
  if (host::at_least_3_11()) {  // co_qualname exists from 3.11 on
    Ref kwargs = dict({{"co_qualname"_n, r.qualname}});
    code = call(getattr(code, "replace"_n), {}, kwargs);
  }
  return code;
}

PyObject* get_code(PyObject* self, void*) {
  return boundary([&] {
    FunctionRecord& r = record_of(self);
    if (!r.async) raise(PyExc_AttributeError, "'function' object has no attribute '__code__'");
    if (!r.code) r.code = make_code(r);
    return r.code.copy();
  });
}

// As a built-in function's: the qualified name, which pickle looks up on the
// function's module, and copy takes as "the object itself".
PyObject* function_reduce(PyObject* self, PyObject*) {
  return boundary([&] { return record_of(self).qualname.copy(); });
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef function_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weaklist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__dict__", get_dict, set_dict, nullptr, nullptr},
    {"__code__", get_code, set_code, nullptr, nullptr},
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"_is_coroutine", get_asyncio_marker, nullptr, nullptr, nullptr},
    {"_is_coroutine_marker", get_inspect_marker, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(function_call)},
    {Py_tp_new, reinterpret_cast<void*>(refuse_new<"hostpy.function">)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_getset, function_getset},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {0, nullptr},
};

PyType_Spec function_spec = {"hostpy.function", sizeof(FunctionObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, function_slots};

}  // namespace

Ref make_function(PyObject* globals, const FunctionDef& def, const char* qualname) {
  auto* record = new FunctionRecord;
  auto* obj = PyObject_GC_New(FunctionObject, function_type);
  if (obj == nullptr) {
    delete record;
    raise();
  }
  obj->record = record;
  obj->dict = nullptr;
  obj->weaklist = nullptr;
  Ref self = Ref::steal(reinterpret_cast<PyObject*>(obj));
  FunctionRecord& r = *record;
  r.name = Ref::steal(PyUnicode_InternFromString(def.name));
  r.code_name = r.name.copy();
  r.qualname = qualname ? Ref::steal(PyUnicode_FromString(qualname)) : r.name.copy();
  r.qualname_from_class = qualname == nullptr;
  r.module = Ref::borrow(PyDict_GetItemWithError(globals, "__name__"_n));
  if (PyErr_Occurred()) raise();
  r.doc = def.doc ? str(def.doc) : Ref();
  r.globals = Ref::borrow(globals);
  r.return_annotation = Ref::borrow(def.return_annotation);
  r.sync = def.sync;
  r.async = def.async;
  for (const Param& p : def.params) {
    r.params.push_back({Ref::steal(PyUnicode_InternFromString(p.name)), Ref::borrow(p.annotation),
                        Ref::borrow(p.default_value), p.kind});
    if (p.kind == Param::Kind::VarKeyword)
      r.var_keyword = true;
    else
      ++r.positional;
  }
  if (r.params.size() > kMaxParams) raise(PyExc_SystemError, "too many parameters");
  PyObject_GC_Track(obj);
  return self;
}

bool is_native_function(PyObject* o) { return Py_TYPE(o) == function_type; }

Ref frame_locals(const Frame& f) {
  Ref d = dict();
  PyObject* function = f.function();
  if (function == nullptr || !is_native_function(function)) return d;
  const FunctionRecord& r = record_of(function);
  for (std::size_t i = 0; i < r.params.size() && i < kMaxParams; ++i)
    if (PyObject* value = f[i]) check(PyDict_SetItem(d, r.params[i].name, value));
  return d;
}

void set_class_cell(PyObject* function, PyObject* cell) {
  record_of(function).class_cell = Ref::borrow(cell);
}

void take_class_qualname(PyObject* function, PyObject* class_qualname) {
  FunctionRecord& r = record_of(function);
  if (!r.qualname_from_class) return;
  r.qualname = Ref::steal(PyUnicode_FromFormat("%U.%U", class_qualname, r.name.get()));
  r.qualname_from_class = false;
}

void init_function_type() {
  if (function_type != nullptr) return;
  Ref types = Ref::steal(PyImport_ImportModule("types"));
  Ref mt = getattr(types, "MethodType"_n);
  function_type =
      reinterpret_cast<PyTypeObject*>(make_runtime_type(function_spec).release());
  method_type = mt.release();
}

}  // namespace hostpy
