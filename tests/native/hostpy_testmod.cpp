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

// Appends the pending error's type name to `log`, leaving the error pending.
void note_pending_error(PyObject* log) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyObject* name = PyObject_GetAttrString(type, "__name__");
  if (name == nullptr || PyList_Append(log, name) < 0) PyErr_Clear();
  Py_XDECREF(name);
  PyErr_Restore(type, value, tb);
}

// The pending error's type name, cleared.
Ref take_error_name() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  Ref name = Ref::steal_or_null(PyObject_GetAttrString(type, "__name__"));
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  if (!name) raise();
  return name;
}

// async def give(value): return value
Async give(Frame& f) { co_return Ref::borrow(f[0]); }

// async def await_one(awaitable): return await awaitable
Async await_one(Frame& f) { co_return co_await await(f[0]); }

// async def await_two(first, second): return (await first, await second)
Async await_two(Frame& f) {
  Ref first = co_await await(f[0]);
  Ref second = co_await await(f[1]);
  co_return tuple({first, second});
}

// async def guarded(awaitable, log):
//     try:
//         return await awaitable
//     except BaseException as e:
//         log.append(type(e).__name__)
//         raise
Async guarded(Frame& f) {
  Ref result;
  try {
    result = co_await await(f[0]);
  } catch (const Error&) {
    note_pending_error(f[1]);
    throw;
  }
  co_return result;
}

// async def ignoring(first, second):
//     try:
//         await first
//     except BaseException:
//         pass
//     return await second
Async ignoring(Frame& f) {
  try {
    co_await await(f[0]);
  } catch (const Error&) {
    PyErr_Clear();
  }
  co_return co_await await(f[1]);
}

// async def swallowing(awaitable):
//     try:
//         await awaitable
//     except BaseException as e:
//         return 'swallowed ' + type(e).__name__
//     return 'finished'
Async swallowing(Frame& f) {
  Ref caught;
  try {
    co_await await(f[0]);
  } catch (const Error&) {
    caught = take_error_name();
  }
  if (caught) co_return add("swallowed "_n, caught);
  co_return str("finished");
}

// async def call_it(fn): return fn()
Async call_it(Frame& f) { co_return call(f[0]); }

// async def collect(iterable):
//     items = []
//     async for item in iterable:
//         items.append(item)
//     return items
Async collect(Frame& f) {
  AsyncFor items(f[0]);
  Ref out = list();
  while (Ref item = co_await items.next()) append(out, item);
  co_return out;
}

// A body whose path misses its co_return, as no Python body can: the host
// sees SystemError rather than whatever the frame would hold.
Async falls_off(Frame& f) {
  if (f[0] == Py_None) co_return none();
  co_await await(f[0]);
}

// unpack_pair(value): `a, b = value; return (a, b)`
Ref unpack_pair(Frame& f) {
  Ref a, b;
  unpack(f[0], a, b);
  return tuple({a, b});
}

// call_with_mapping(function, mapping): `function(x=1, **mapping)`
Ref call_with_mapping(Frame& f) {
  Ref one = integer(1);
  Ref kwargs = dict({{"x"_n, one}});
  merge_call_kwargs(kwargs, f[1], f[0]);
  return call(f[0], {}, kwargs);
}

// keyword_items(**kwargs): `return list(kwargs.items())`
Ref keyword_items(Frame& f) { return Ref::steal(PyDict_Items(f[0])); }

// lookup(name): the name read as a function body reads a global.
Ref lookup(Frame& f) { return f.global(f[0]); }

// import_os_path(): `import os.path` binds (and gives) the top package.
Ref import_os_path(Frame& f) { return import(f.globals(), "os.path"); }
// import_json_decoder(): `from json import decoder` imports json.decoder.
Ref import_json_decoder(Frame& f) { return import(f.globals(), "json", {"decoder"}); }

// from_import(module, name): `from module import name`
Ref from_import(Frame& f) { return import_from(f[0], f[1]); }

// equal_of(a, b): `return a == b`
Ref equal_of(Frame& f) {
  auto [a, b] = f.args<2>();
  return equal(a, b);
}

// add_in_place(a, b): `a += b; return a`
Ref add_in_place(Frame& f) {
  auto [a, b] = f.args<2>();
  return inplace_add(a, b);
}

// join_of(separator, items): `return separator.join(items)`
Ref join_of(Frame& f) {
  auto [separator, items] = f.args<2>();
  return join(separator, items);
}

// format_of(value, spec): `return format(value, spec)`
Ref format_of(Frame& f) {
  auto [value, spec] = f.args<2>();
  return format(value, spec);
}

// guarded_call, made as guarded(body, handler): `try: return body()  except ValueError: return handler()`
Ref guarded_call(Frame& f) {
  return except(
      PyExc_ValueError, [&] { return call(f[0]); }, [&] { return call(f[1]); });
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

// define_coroutine_twins(globals): the async bodies above, named as the
// Python coroutines they stand for.
PyObject* define_coroutine_twins(PyObject*, PyObject* globals) {
  return boundary([&] {
    def(globals, {.name = "give", .params = {{"value"}}, .async = give});
    def(globals, {.name = "await_one", .params = {{"awaitable"}}, .async = await_one});
    def(globals, {.name = "await_two", .params = {{"first"}, {"second"}}, .async = await_two});
    def(globals, {.name = "guarded", .params = {{"awaitable"}, {"log"}}, .async = guarded});
    def(globals, {.name = "ignoring", .params = {{"first"}, {"second"}}, .async = ignoring});
    def(globals, {.name = "swallowing", .params = {{"awaitable"}}, .async = swallowing});
    def(globals, {.name = "call_it", .params = {{"fn"}}, .async = call_it});
    def(globals, {.name = "collect", .params = {{"iterable"}}, .async = collect});
    def(globals, {.name = "falls_off", .params = {{"awaitable"}}, .async = falls_off},
        "K.falls_off");
    return hostpy::none();
  });
}

// define_ops_twins(globals): the bodies above, each standing for the Python
// statement its comment gives, made in `globals`.
PyObject* define_ops_twins(PyObject*, PyObject* globals) {
  return boundary([&] {
    def(globals, {.name = "unpack_pair", .params = {{"value"}}, .sync = unpack_pair});
    def(globals, {.name = "call_with_mapping",
                  .params = {{"function"}, {"mapping"}},
                  .sync = call_with_mapping});
    def(globals,
        {.name = "keyword_items", .params = {var_keyword("kwargs")}, .sync = keyword_items},
        "Holder.keyword_items");
    def(globals, {.name = "lookup", .params = {{"name"}}, .sync = lookup});
    def(globals, {.name = "import_os_path", .params = {}, .sync = import_os_path});
    def(globals, {.name = "import_json_decoder", .params = {}, .sync = import_json_decoder});
    def(globals, {.name = "from_import", .params = {{"module"}, {"name"}}, .sync = from_import});
    def(globals, {.name = "guarded", .params = {{"body"}, {"handler"}}, .sync = guarded_call});
    def(globals, {.name = "equal_of", .params = {{"a"}, {"b"}}, .sync = equal_of});
    def(globals, {.name = "add_in_place", .params = {{"a"}, {"b"}}, .sync = add_in_place});
    def(globals, {.name = "join_of", .params = {{"separator"}, {"items"}}, .sync = join_of});
    def(globals, {.name = "format_of", .params = {{"value"}, {"spec"}}, .sync = format_of});
    return hostpy::none();
  });
}

PyMethodDef methods[] = {
    {"define_ops_twins", define_ops_twins, METH_O, nullptr},
    {"define_coroutine_twins", define_coroutine_twins, METH_O, nullptr},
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
