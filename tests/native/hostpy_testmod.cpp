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
  Local first = co_await await(f[0]);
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
  Local out = list();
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

// guarded_call, made as guarded(body, handler):
// `try: return body()  except ValueError: return handler()`
Ref guarded_call(Frame& f) {
  return except(
      PyExc_ValueError, [&] { return call(f[0]); }, [&] { return call(f[1]); });
}

// hello(self): `return super().hello() + 'B'`
Ref hello(Frame& f) {
  Ref base = call(f.global("super"_n), {f.defining_class(), f[0]});
  Ref text = call(getattr(base, "hello"_n));
  return add(text, "B"_n);
}

// create(cls): `return super().create() + '>B'` (a classmethod)
Ref create(Frame& f) {
  Ref base = call(f.global("super"_n), {f.defining_class(), f[0]});
  Ref text = call(getattr(base, "create"_n));
  return add(text, ">B"_n);
}

// greet(self, name): `return 'hi ' + name`
Ref greet(Frame& f) {
  auto [self, name] = f.args<2>();
  return add("hi "_n, name);
}

// The namespace's `value(label, v)`, called as a class body statement would.
Ref noted(PyObject* globals, const char* label, long v) {
  Ref text = str(label), number = integer(v);
  return call(load_global(globals, "value"_n), {text, number});
}

Ref make_hello(PyObject* globals, const char* qualname) {
  return make_function(globals, {.name = "hello", .params = {{"self"}}, .sync = hello}, qualname);
}

Ref make_create(PyObject* globals, const char* qualname) {
  Ref fn =
      make_function(globals, {.name = "create", .params = {{"cls"}}, .sync = create}, qualname);
  return call(load_global(globals, "classmethod"_n), {fn});
}

// A qualified name given from Python, kept as UTF-8 while the call lasts; None for none.
struct QualnameArg {
  explicit QualnameArg(PyObject* q)
      : utf8(q == Py_None ? Ref() : Ref::steal(PyUnicode_AsUTF8String(q))) {}
  const char* get() const { return utf8 ? PyBytes_AsString(utf8) : nullptr; }
  Ref utf8;
};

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

#if HOSTPY_BODY_CHECKS
// async def holds_across(awaitable): kept = 'kept'; await awaitable; return kept
// with `kept` a Ref, not a Local: the body rule's check stops the process at
// the await.
Async holds_across(Frame& f) {
  Ref kept = str("kept");
  co_await await(f[0]);
  co_return kept;
}
#endif

// define_rule_breakers(globals): bodies that break the body rule, made where
// the build checks it; whether it does.
PyObject* define_rule_breakers(PyObject*, PyObject* globals) {
  return boundary([&] {
#if HOSTPY_BODY_CHECKS
    def(globals, {.name = "holds_across", .params = {{"awaitable"}}, .async = holds_across});
#endif
    return Ref::borrow(HOSTPY_BODY_CHECKS ? Py_True : Py_False);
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

// The classes of the class tests, each made by make_class in `globals` as the
// class statement its name tells would make it there.

// class Twin(Base): plain = value('plain', 1); annotated: int = value('annotated', 2); hello
PyObject* make_twin(PyObject*, PyObject* g) {
  return boundary([&] {
    Ref base = load_global(g, "Base"_n);
    return make_class(g, "Twin", {base},
                      {{"plain", [g] { return noted(g, "plain", 1); }},
                       {"annotated", [g] { return noted(g, "annotated", 2); },
                        reinterpret_cast<PyObject*>(&PyLong_Type)},
                       {"hello", [g] { return make_hello(g, "Twin.hello"); }}});
  });
}

// class Plain(Base): plain = value('plain', 1)
PyObject* make_plain(PyObject*, PyObject* g) {
  return boundary([&] {
    Ref base = load_global(g, "Base"_n);
    return make_class(g, "Plain", {base}, {{"plain", [g] { return noted(g, "plain", 1); }}});
  });
}

// class B(A) with the classmethod create and hello (unless its qualname is
// False), each named by the class (qualname None) or as given.
PyObject* make_b(PyObject*, PyObject* args) {
  return boundary([&] {
    PyObject *g, *hello_qualname, *create_qualname;
    if (!PyArg_UnpackTuple(args, "make_b", 3, 3, &g, &hello_qualname, &create_qualname)) raise();
    Ref base = load_global(g, "A"_n);
    std::vector<Member> members;
    QualnameArg hello_name(hello_qualname == Py_False ? Py_None : hello_qualname);
    QualnameArg create_name(create_qualname);
    if (hello_qualname != Py_False)
      members.push_back({"hello", [&] { return make_hello(g, hello_name.get()); }});
    members.push_back({"create", [&] { return make_create(g, create_name.get()); }});
    return make_class(g, "B", {base}, members);
  });
}

// class Twin(Base): greet, the classmethod make, kept (named elsewhere.kept);
// then class Other: greet = Twin.greet. Both bound in `globals`.
PyObject* make_greeting_classes(PyObject*, PyObject* g) {
  return boundary([&] {
    auto make_greet = [g](const char* name, const char* qualname = nullptr) {
      return make_function(g, {.name = name, .params = {{"self"}, {"name"}}, .sync = greet},
                           qualname);
    };
    Ref base = load_global(g, "Base"_n);
    Ref twin = make_class(
        g, "Twin", {base},
        {{"greet", [&] { return make_greet("greet"); }},
         {"make", [&] { return call(load_global(g, "classmethod"_n), {make_greet("make")}); }},
         {"kept", [&] { return make_greet("kept", "elsewhere.kept"); }}});
    setitem(g, "Twin"_n, twin);
    Ref other = make_class(
        g, "Other", {}, {{"greet", [g] { return getattr(load_global(g, "Twin"_n), "greet"_n); }}});
    setitem(g, "Other"_n, other);
    return hostpy::none();
  });
}

// make_hello_function(globals, qualname): hello alone.
PyObject* make_hello_function(PyObject*, PyObject* args) {
  return boundary([&] {
    PyObject *g, *qualname;
    if (!PyArg_UnpackTuple(args, "make_hello_function", 2, 2, &g, &qualname)) raise();
    QualnameArg name(qualname);
    return make_hello(g, name.get());
  });
}

// make_x(globals, bases, with_hello): class X(*bases), with X.hello or empty.
PyObject* make_x(PyObject*, PyObject* args) {
  return boundary([&] {
    PyObject *g, *bases, *with_hello;
    if (!PyArg_UnpackTuple(args, "make_x", 3, 3, &g, &bases, &with_hello)) raise();
    std::vector<Member> members;
    if (check(PyObject_IsTrue(with_hello)))
      members.push_back({"hello", [g] { return make_hello(g, "X.hello"); }});
    switch (PyTuple_Size(bases)) {
      case 0:
        return make_class(g, "X", {}, members);
      case 1:
        return make_class(g, "X", {PyTuple_GetItem(bases, 0)}, members);
      default:
        return make_class(g, "X", {PyTuple_GetItem(bases, 0), PyTuple_GetItem(bases, 1)},
                          members);
    }
  });
}

// class Made(Base): member = member; hello
PyObject* make_made(PyObject*, PyObject* g) {
  return boundary([&] {
    Ref base = load_global(g, "Base"_n);
    return make_class(g, "Made", {base},
                      {{"member", [g] { return load_global(g, "member"_n); }},
                       {"hello", [g] { return make_hello(g, "Made.hello"); }}});
  });
}

PyMethodDef methods[] = {
    {"make_twin", make_twin, METH_O, nullptr},
    {"make_plain", make_plain, METH_O, nullptr},
    {"make_b", make_b, METH_VARARGS, nullptr},
    {"make_greeting_classes", make_greeting_classes, METH_O, nullptr},
    {"make_hello_function", make_hello_function, METH_VARARGS, nullptr},
    {"make_x", make_x, METH_VARARGS, nullptr},
    {"make_made", make_made, METH_O, nullptr},
    {"define_ops_twins", define_ops_twins, METH_O, nullptr},
    {"define_coroutine_twins", define_coroutine_twins, METH_O, nullptr},
    {"define_rule_breakers", define_rule_breakers, METH_O, nullptr},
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
