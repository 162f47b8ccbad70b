// Native halves of the runtime's tests: each function here makes native
// functions in a namespace the test gives, for tests/python to set beside
// their plain-Python twins.
#include "hostpy/runtime.hpp"

namespace {

using namespace hostpy;
using namespace hostpy::literals;

// The bound arguments in declaration order, as `tuple(locals().values())`
// gives them at the top of the equivalent Python function.
Ref bound_arguments(Frame& f) {
  Ref items = list();
  for (std::size_t i = 0; i < kMaxParams && f[i] != nullptr; ++i) append(items, f[i]);
  return Ref::steal(PyList_AsTuple(items));
}

Async bound_arguments_later(Frame& f) { co_return bound_arguments(f); }

PyObject* type_object(PyTypeObject& t) { return reinterpret_cast<PyObject*>(&t); }

// Bodies that bind their arguments by name.
Ref reads_two(Frame& f) {
  auto [a, b] = f.args<2>();
  return tuple({b, a});
}
Ref reads_three(Frame& f) {
  auto [a, b, c] = f.args<3>();
  return tuple({c, b, a});
}
Async reads_two_later(Frame& f) {
  auto [a, b] = f.args<2>();
  co_return tuple({b, a});
}

void def(PyObject* globals, const FunctionDef& d, const char* qualname = nullptr) {
  setitem(globals, str(d.name), make_function(globals, d, qualname));
}

// define_k_functions(globals, one, none, label): the functions of the twin
// class K, made natively with the same names, qualified names, signatures
// and docstrings. The defaults live as long as the interpreter.
PyObject* define_k_functions(PyObject*, PyObject* args) {
  return boundary([&] {
    PyObject *globals, *one, *none, *label;
    if (!PyArg_UnpackTuple(args, "define_k_functions", 4, 4, &globals, &one, &none, &label))
      raise();
    for (PyObject* kept : {one, none, label}) Py_INCREF(kept);
    PyObject* str_type = type_object(PyUnicode_Type);
    PyObject* list_type = type_object(PyList_Type);
    PyObject* dict_type = type_object(PyDict_Type);
    def(globals, {.name = "nothing", .params = {}, .sync = bound_arguments}, "K.nothing");
    def(globals, {.name = "single", .params = {{"a"}}, .sync = bound_arguments}, "K.single");
    def(globals,
        {.name = "pair", .params = {{"a"}, {"b"}}, .doc = "Takes two.", .sync = bound_arguments},
        "K.pair");
    def(globals,
        {.name = "defaults",
         .params = {{"self"}, {"a"}, {"b", nullptr, one}, {"c", nullptr, none}},
         .sync = bound_arguments},
        "K.defaults");
    def(globals,
        {.name = "all_defaults",
         .params = {{"a", nullptr, one}, {"b", nullptr, label}},
         .sync = bound_arguments},
        "K.all_defaults");
    def(globals,
        {.name = "annotated",
         .params = {{"self"}, {"model", str_type}, var_keyword("kwargs")},
         .doc = "Annotated.\n\n        With a second paragraph.\n        ",
         .return_annotation = dict_type,
         .sync = bound_arguments},
        "K.annotated");
    def(globals,
        {.name = "only_kwargs", .params = {var_keyword("options")}, .sync = bound_arguments},
        "K.only_kwargs");
    def(globals,
        {.name = "mixed",
         .params = {{"cls"},
                    {"system", str_type},
                    {"message", str_type},
                    {"context", list_type, none},
                    var_keyword("kwargs")},
         .return_annotation = type_object(PyTuple_Type),
         .async = bound_arguments_later},
        "K.mixed");
    return hostpy::none();
  });
}

// define_cyclic(globals, holder, through_default): `cyclic(a)` whose default
// value or annotation is `holder`.
PyObject* define_cyclic(PyObject*, PyObject* args) {
  return boundary([&] {
    PyObject *globals, *holder, *through_default;
    if (!PyArg_UnpackTuple(args, "define_cyclic", 3, 3, &globals, &holder, &through_default))
      raise();
    Param param{"a"};
    (check(PyObject_IsTrue(through_default)) ? param.default_value : param.annotation) = holder;
    def(globals, {.name = "cyclic", .params = {param}, .sync = bound_arguments});
    return hostpy::none();
  });
}

// define_args_by_name(globals, one): bodies that read their arguments with
// f.args<N>(), N matching the declared count or not.
PyObject* define_args_by_name(PyObject*, PyObject* args) {
  return boundary([&] {
    PyObject *globals, *one;
    if (!PyArg_UnpackTuple(args, "define_args_by_name", 2, 2, &globals, &one)) raise();
    Py_INCREF(one);
    def(globals, {.name = "swap", .params = {{"a"}, {"b", nullptr, one}}, .sync = reads_two});
    def(globals,
        {.name = "with_options", .params = {{"a"}, var_keyword("options")}, .sync = reads_two});
    def(globals, {.name = "swap_later", .params = {{"a"}, {"b"}}, .async = reads_two_later});
    def(globals, {.name = "declares_two", .params = {{"a"}, {"b"}}, .sync = reads_three},
        "K.declares_two");
    def(globals,
        {.name = "declares_four", .params = {{"a"}, {"b"}, {"c"}, {"d"}}, .sync = reads_three},
        "K.declares_four");
    return hostpy::none();
  });
}

PyMethodDef methods[] = {
    {"define_k_functions", define_k_functions, METH_VARARGS, nullptr},
    {"define_cyclic", define_cyclic, METH_VARARGS, nullptr},
    {"define_args_by_name", define_args_by_name, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject*) {
  return boundary_status([] { init_runtime(); });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "hostpy_testmod", nullptr, 0, methods, slots,
                          nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_hostpy_testmod() { return PyModuleDef_Init(&module_def); }
