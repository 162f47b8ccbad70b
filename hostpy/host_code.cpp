#include "host_code.hpp"

#include <string>

#include "errors.hpp"
#include "names.hpp"
#include "ops.hpp"

namespace hostpy {
using namespace literals;

namespace {

// Kept for the life of the process, as the runtime's types are (subinterpreters
// refuse the modules, so one interpreter uses them).
PyObject* merge_function = nullptr;
PyObject* unpack_functions[kMaxUnpacked + 1] = {};
PyTypeObject* callee_type = nullptr;

// Stands for the called function in the host's merge: the host names it from
// its __qualname__, __module__ and str(), all read from the function itself,
// and calling it gives back the merged keywords, whatever their keys.
struct Callee {
  PyObject ob_base;
  PyObject* function;
};

PyObject* callee_call(PyObject*, PyObject*, PyObject* kwargs) {
  if (kwargs == nullptr) return PyDict_New();
  Py_INCREF(kwargs);
  return kwargs;
}

PyObject* callee_getattro(PyObject* self, PyObject* name) {
  return PyObject_GetAttr(reinterpret_cast<Callee*>(self)->function, name);
}

PyObject* callee_str(PyObject* self) {
  return PyObject_Str(reinterpret_cast<Callee*>(self)->function);
}

void callee_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Py_CLEAR(reinterpret_cast<Callee*>(self)->function);
  PyObject_Free(self);
  Py_DECREF(type);
}

PyType_Slot callee_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(callee_call)},
    {Py_tp_getattro, reinterpret_cast<void*>(callee_getattro)},
    {Py_tp_str, reinterpret_cast<void*>(callee_str)},
    {Py_tp_dealloc, reinterpret_cast<void*>(callee_dealloc)},
    {Py_tp_new, reinterpret_cast<void*>(refuse_new<"hostpy.callee">)},
    {0, nullptr}};
PyType_Spec callee_spec = {"hostpy.callee", sizeof(Callee), 0, Py_TPFLAGS_DEFAULT, callee_slots};

Ref make_callee(Borrowed function) {
  Callee* callee = PyObject_New(Callee, callee_type);
  if (callee == nullptr) raise();
  callee->function = Ref::borrow(function).release();
  return Ref::steal(reinterpret_cast<PyObject*>(callee));
}

// def merge(callee, kwargs, mapping): return callee(**kwargs, **mapping)
// def unpack2(value): a0, a1, = value; return a0, a1,    (and so on for 1 to kMaxUnpacked)
std::string host_source() {
  std::string source = "def merge(callee, kwargs, mapping):\n    return callee(**kwargs, **mapping)\n";
  for (std::size_t n = 1; n <= kMaxUnpacked; ++n) {
    std::string names;
    for (std::size_t i = 0; i < n; ++i) names += "a" + std::to_string(i) + ", ";
    source += "def unpack" + std::to_string(n) + "(value):\n    " + names + "= value\n    return " +
              names + "\n";
  }
  return source;
}

// The namespace that running `source` as a module of its own leaves.
Ref run_host_source(const char* source) {
  Ref code = Ref::steal(Py_CompileString(source, "<hostpy>", Py_file_input));
  Ref globals = dict({{"__name__"_n, str("hostpy").get()}, {"__builtins__"_n, PyEval_GetBuiltins()}});
  Ref executed = Ref::steal(PyEval_EvalCode(code, globals, globals));
  return globals;
}

}  // namespace

void init_host_code() {
  if (merge_function != nullptr) return;
  Ref type = make_runtime_type(callee_spec);
  Ref globals = run_host_source(host_source().c_str());
  Ref unpackers[kMaxUnpacked + 1];
  for (std::size_t n = 1; n <= kMaxUnpacked; ++n)
    unpackers[n] = getitem(globals, str(("unpack" + std::to_string(n)).c_str()));
  Ref merge = getitem(globals, "merge"_n);
  // Only once all of it is made: a failure leaves nothing half set.
  for (std::size_t n = 1; n <= kMaxUnpacked; ++n) unpack_functions[n] = unpackers[n].release();
  callee_type = reinterpret_cast<PyTypeObject*>(type.release());
  merge_function = merge.release();
}

Ref compile_host_function(Borrowed source, Borrowed name) {
  Ref utf8 = Ref::steal(PyUnicode_AsUTF8String(source));
  return getitem(run_host_source(PyBytes_AsString(utf8)), name);
}

Ref host_merge_kwargs(Borrowed function, Borrowed kwargs, Borrowed mapping) {
  Ref callee = make_callee(function);
  return call(merge_function, {callee, kwargs, mapping});
}

Ref host_unpack(Borrowed value, std::size_t n) {
  if (n == 0 || n > kMaxUnpacked) raise(PyExc_SystemError, "cannot unpack into %zu names", n);
  return call(unpack_functions[n], {value});
}

}  // namespace hostpy
