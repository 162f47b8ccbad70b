// Native functions next to the Python functions they stand for: metadata,
// signatures, argument binding and its errors, method binding, coroutine
// marking, reference counts and collection.
#include "host.hpp"

namespace hostpy_test {
namespace {

using namespace hostpy;
using namespace hostpy::literals;

// The bound arguments in declaration order, as `tuple(locals().values())`
// gives them at the top of the equivalent Python function.
Ref bound_arguments(Frame& f) {
  // Slots are read from index 0 until the first null slot or kMaxParams, whichever comes first, so
  // only the filled run at the start reaches the tuple. For `defaults(1, 2)` the Python body gives
  // (1, 2, 1, None), and the bound slots must give the same.
  Ref items = list();
  for (std::size_t i = 0; i < kMaxParams && f[i] != nullptr; ++i) append(items, f[i]);
  // PyList_AsTuple returns a new reference, so steal takes it over without adding another; the
  // list only gathers a count of items that is not known before the loop.
  return Ref::steal(PyList_AsTuple(items));
}

// Gives the same tuple as bound_arguments, but from a coroutine body, so calling the function
// gives an awaitable, as `async def mixed` does in the Python class.
Async bound_arguments_later(Frame& f) { co_return bound_arguments(f); }

// A PyTypeObject begins with a PyObject header, so its address serves as the type object itself,
// which is the value `model: str` stores in __annotations__.
PyObject* type_object(PyTypeObject& t) { return reinterpret_cast<PyObject*>(&t); }

// Bodies that bind their arguments by name.
Ref reads_two(Frame& f) {
  // args<2> binds the first two bound arguments and the result swaps them, so swap(1, 2) gives (2,
  // 1).
  auto [a, b] = f.args<2>();
  return tuple({b, a});
}
Ref reads_three(Frame& f) {
  // Binds three names. It is used with functions that declare two and four parameters, which is
  // how the ArgsByName test reaches the count mismatch.
  auto [a, b, c] = f.args<3>();
  return tuple({c, b, a});
}
Async reads_two_later(Frame& f) {
  // The coroutine form of reads_two: the caller sees (b, a) only once the coroutine has run to its
  // end.
  auto [a, b] = f.args<2>();
  co_return tuple({b, a});
}

// The functions of class K in the snippet below, made natively with the same
// names, qualified names, signatures and docstrings.
void define_k_functions(Module& m, PyObject* one, PyObject* none, PyObject* label) {
  // Annotations are passed as Python stores them, as the type object and not its name.
  PyObject* str_type = type_object(PyUnicode_Type);
  PyObject* list_type = type_object(PyList_Type);
  PyObject* dict_type = type_object(PyDict_Type);
  // The trailing string is the qualified name, so the native function reports K.nothing and its
  // repr and __qualname__ line up with the method in kPythonK.
  m.def({.name = "nothing", .params = {}, .sync = bound_arguments}, "K.nothing");
  m.def({.name = "single", .params = {{"a"}}, .sync = bound_arguments}, "K.single");
  m.def({.name = "pair", .params = {{"a"}, {"b"}}, .doc = "Takes two.", .sync = bound_arguments},
        "K.pair");
  // A parameter record reads {name, annotation, default}: b has no annotation and the default one,
  // and c has the default None, as in `b=1, c=None`.
  m.def({.name = "defaults",
         .params = {{"self"}, {"a"}, {"b", nullptr, one}, {"c", nullptr, none}},
         .sync = bound_arguments},
        "K.defaults");
  // Both parameters have defaults, so __defaults__ must come out as (1, 'label') and a call with
  // no arguments binds both. As a classmethod, the class takes the place of a.
  m.def({.name = "all_defaults",
         .params = {{"a", nullptr, one}, {"b", nullptr, label}},
         .sync = bound_arguments},
        "K.all_defaults");
  // The docstring keeps the indentation a source docstring has when the compiler leaves it. The
  // metadata test reindents the native text only on versions that strip it.
  m.def({.name = "annotated",
         .params = {{"self"}, {"model", str_type}, var_keyword("kwargs")},
         .doc = "Annotated.\n\n        With a second paragraph.\n        ",
         .return_annotation = dict_type,
         .sync = bound_arguments},
        "K.annotated");
  // A lone `**options` parameter: keywords named a, self or options all go into its dict, and any
  // positional argument is an error.
  m.def({.name = "only_kwargs", .params = {var_keyword("options")}, .sync = bound_arguments},
        "K.only_kwargs");
  // The only async function. Its qualified name is also what the coroutine object must report in
  // the coroutine test.
  m.def({.name = "mixed",
         .params = {{"cls"},
                    {"system", str_type},
                    {"message", str_type},
                    {"context", list_type, none},
                    var_keyword("kwargs")},
         .return_annotation = type_object(PyTuple_Type),
         .async = bound_arguments_later},
        "K.mixed");
}

// Runs after the native functions are defined, so `globals()[name]` finds each native function and
// `pairs` holds (name, native, Python) triples for every test. without_address hides object
// addresses so that reprs can be compared.
constexpr const char* kPythonK = R"py(
  import asyncio, inspect, re, types

  class K:
      def nothing():
          return tuple(locals().values())
      def single(a):
          return tuple(locals().values())
      def pair(a, b):
          """Takes two."""
          return tuple(locals().values())
      def defaults(self, a, b=1, c=None):
          return tuple(locals().values())
      def all_defaults(a=1, b='label'):
          return tuple(locals().values())
      def annotated(self, model: str, **kwargs) -> dict:
          """Annotated.

          With a second paragraph.
          """
          return tuple(locals().values())
      def only_kwargs(**options):
          return tuple(locals().values())
      async def mixed(cls, system: str, message: str, context: list = None, **kwargs) -> tuple:
          return tuple(locals().values())

  names = ['nothing', 'single', 'pair', 'defaults', 'all_defaults', 'annotated',
           'only_kwargs', 'mixed']
  pairs = [(name, globals()[name], K.__dict__[name]) for name in names]

  def without_address(text):
      return re.sub(r'0x[0-9a-f]+', '0x?', text)
)py";

class FunctionTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test. The default values are made before
  // define_k_functions receives them as raw pointers, and kPythonK runs last because it reads the
  // native functions from globals.
  void SetUp() override {
    one_ = integer(1);
    label_ = str("label");
    define_k_functions(m_, one_, Py_None, label_);
    m_.run(kPythonK);
  }
  Module m_;
  // Own the default values whose raw pointers were handed to m_.def.
  Ref one_, label_;
};

TEST_F(FunctionTest, MetadataMatchesTheEquivalentPythonFunction) {
  // Each row shows the native value and the Python value. host_doc reindents the native docstring
  // only on 3.13 and later: 'Annotated.\n\n        With a second paragraph.\n        ' has a
  // margin of 8 and becomes 'Annotated.\n\nWith a second paragraph.\n'.
  m_.run(R"py(
    attributes = ['__name__', '__qualname__', '__module__', '__doc__', '__annotations__',
                  '__defaults__', '__kwdefaults__']
    def host_doc(text):
        # From 3.13 on the compiler strips a docstring's indentation; a native
        # function carries the text it was given.
        if not text:
            return text
        lines = text.expandtabs().split('\n')
        margin = min((len(l) - len(l.lstrip()) for l in lines[1:] if l.strip()), default=0)
        return '\n'.join([lines[0].lstrip()] + [l[margin:] for l in lines[1:]])
    def shown(function, attribute, native):
        value = getattr(function, attribute)
        return repr(host_doc(value) if native and attribute == '__doc__'
                    and sys.version_info >= (3, 13) else value)
    rows = [('%s.%s' % (name, attribute), shown(native, attribute, True),
             shown(python, attribute, False))
            for name, native, python in pairs for attribute in attributes]
    rows += [('%s signature' % name, str(inspect.signature(native)),
              str(inspect.signature(python))) for name, native, python in pairs]
    rows += [('%s repr' % name, without_address(repr(native)), without_address(repr(python)))
             for name, native, python in pairs]
    rows += [('%s __globals__' % name, native.__globals__ is globals(), True)
             for name, native, python in pairs]
  )py");
  expect_rows_equal(m_, "rows");
}

TEST_F(FunctionTest, BindsArgumentsAndRaisesPythonsErrors) {
  // Every call shape runs against every function pair. One list covers too few and too many
  // positionals, a keyword that repeats a positional, unknown and non-string keywords, and
  // keywords named after the `**` parameter itself. A coroutine result is run to its end before it
  // is described.
  m_.run(R"py(
    calls = [
        ((), {}), ((1,), {}), ((1, 2), {}), ((1, 2, 3), {}), ((1, 2, 3, 4, 5), {}),
        ((), {'a': 1}), ((), {'a': 1, 'b': 2}), ((1,), {'a': 2}), ((1,), {'b': 2}),
        ((1, 2), {'self': 3}), ((1,), {'zz': 3}), ((), {'model': 'm', 'extra': 1}),
        ((1, 'm'), {'kwargs': 5}), ((1, 2, 3), {'a': 4}), ((), {1: 2}),
        ((), {'system': 's'}), ((1,), {'options': 2}), ((None, 's', 'm', [1]), {'x': 1}),
    ]
    def result(fn, args, kwargs):
        try:
            value = fn(*args, **kwargs)
        except BaseException as e:
            return describe(e)
        return run_to_end(value) if asyncio.iscoroutine(value) else 'returned %r' % (value,)
    rows = [('%s(*%r, **%r)' % (name, args, kwargs), result(native, args, kwargs),
             result(python, args, kwargs))
            for name, native, python in pairs for args, kwargs in calls]
  )py");
  expect_rows_equal(m_, "rows");
}

TEST_F(FunctionTest, BindsAsAMethodThroughDescriptorAccess) {
  // Host holds the native functions and PyHost the Python ones. A classmethod puts its class in
  // place of a, so its result includes the class name; that is why PyHost is renamed to Host
  // before the two sides are compared.
  m_.run(R"py(
    class Host:
        method = defaults
        as_classmethod = classmethod(all_defaults)
        as_staticmethod = staticmethod(pair)
    class PyHost:
        method = K.defaults
        as_classmethod = classmethod(K.all_defaults)
        as_staticmethod = staticmethod(K.pair)
    host = Host()
    bound = host.method
    native_bound, python_bound = defaults.__get__(host), K.defaults.__get__(host)
    rows = [
        ('bound is a MethodType', type(bound), types.MethodType),
        ('bound.__func__', bound.__func__ is defaults, True),
        ('bound.__self__', bound.__self__ is host, True),
        ('__get__(None, cls) gives the function', defaults.__get__(None, Host) is defaults, True),
        ('class access gives the function', Host.method is defaults, True),
        ('bound call', outcome(native_bound, 'a'), outcome(python_bound, 'a')),
        ('bound call, too many', outcome(native_bound, 1, 2, 3, 4),
         outcome(python_bound, 1, 2, 3, 4)),
        ('bound call, self again', outcome(native_bound, 1, self=2),
         outcome(python_bound, 1, self=2)),
        ('bound signature', str(inspect.signature(native_bound)),
         str(inspect.signature(python_bound))),
        ('classmethod via class', outcome(Host.as_classmethod),
         outcome(PyHost.as_classmethod).replace('PyHost', 'Host')),
        ('classmethod via instance', outcome(Host().as_classmethod),
         outcome(PyHost().as_classmethod).replace('PyHost', 'Host')),
        ('classmethod signature', str(inspect.signature(Host.as_classmethod)),
         str(inspect.signature(PyHost.as_classmethod))),
        ('classmethod __func__', Host.as_classmethod.__func__ is all_defaults, True),
        ('staticmethod', outcome(host.as_staticmethod, 1, 2),
         outcome(PyHost().as_staticmethod, 1, 2)),
    ]
  )py");
  expect_rows_equal(m_, "rows");
}

TEST_F(FunctionTest, AsyncBodiesAreMarkedAsCoroutineFunctions) {
  // Compares coroutine marking on every pair, on bound methods, and through the private marker
  // attributes, whose presence differs between interpreter versions. The coroutine made at the end
  // is closed so that it is not left unawaited.
  m_.run(R"py(
    rows = [('asyncio.iscoroutinefunction(%s)' % name, asyncio.iscoroutinefunction(native),
             asyncio.iscoroutinefunction(python))
            for name, native, python in pairs]
    class Host:
        async_method = mixed
        sync_method = defaults
    rows.append(('bound async method', asyncio.iscoroutinefunction(Host().async_method), True))
    rows.append(('bound sync method', asyncio.iscoroutinefunction(Host().sync_method), False))
    for attribute in ('_is_coroutine', '_is_coroutine_marker'):
        rows.append(('sync %s' % attribute, outcome(getattr, pair, attribute),
                     outcome(getattr, K.pair, attribute)))
    if not hasattr(inspect, '_is_coroutine_mark') and not hasattr(inspect, '_is_coroutine_marker'):
        # An interpreter without inspect's marker sees a plain function.
        rows.append(('async _is_coroutine_marker', outcome(getattr, mixed, '_is_coroutine_marker'),
                     outcome(getattr, K.pair, '_is_coroutine_marker')))
    else:
        rows.append(('inspect.iscoroutinefunction', inspect.iscoroutinefunction(mixed), True))
    coro = mixed(None, 's', 'm')
    rows.append(('calling gives a coroutine', asyncio.iscoroutine(coro), True))
    rows.append(('the coroutine is named after the function', coro.__qualname__, 'K.mixed'))
    coro.close()
  )py");
  expect_rows_equal(m_, "rows");
}

TEST_F(FunctionTest, CallsKeepReferenceCountsBalanced) {
  // Each of the 1000 rounds mixes successful calls with binding errors, a non-string keyword, a
  // closed and a finished coroutine, and signature and descriptor access. A reference taken or
  // dropped once per round would move a count by 1000, so the counts before and after must match.
  m_.run(R"py(
    value, key_value, default_source = object(), object(), defaults
    counted = lambda: (sys.getrefcount(value), sys.getrefcount(key_value),
                       sys.getrefcount(defaults), sys.getrefcount(annotated),
                       sys.getrefcount(1), sys.getrefcount(K))
    kwargs = {'model': value, 'extra': key_value}
    before = counted()
    for _ in range(1000):
        defaults(value, value)
        defaults(value, a=value, c=key_value)
        annotated(value, **kwargs)
        outcome(defaults, value, value, value, value, value)
        outcome(defaults, value, a=value)
        outcome(defaults, value, zz=key_value)
        outcome(annotated, value)
        outcome(lambda: pair(**{1: value}))
        mixed(value, value, value, extra=key_value).close()
        run_to_end(mixed(value, value, value, extra=key_value))
        inspect.signature(annotated)
        defaults.__get__(value)
        annotated.__annotations__, defaults.__defaults__
    after = counted()
  )py");
  EXPECT_EQ(m_.str("before"), m_.str("after"));
}

// A function whose default value or annotation refers back to it through an
// object without tp_clear of its own: only the function's tp_clear can break
// the cycle. The anchor's reference count shows whether the cycle was freed
// (a weakref would not: the collector clears those even on objects it cannot free).
class FunctionCollection : public ::testing::TestWithParam<bool> {};

TEST_P(FunctionCollection, ACycleThroughAParameterRecordIsFreed) {
  bool through_default = GetParam();
  Module m;
  m.run(R"py(
    import functools
    anchor = object()
    holder = functools.partial(print)
  )py");
  Ref holder = m.eval("holder");
  // Stops the test if the eval failed, before a null handle could reach the parameter record.
  ASSERT_TRUE(holder);
  Param param{"a"};
  (through_default ? param.default_value : param.annotation) = holder;
  // The parameter record now holds holder, as its default or as its annotation, depending on the
  // test parameter.
  m.def({.name = "cyclic", .params = {param}, .sync = bound_arguments});
  // Dropping the C++ handle leaves the module global and the parameter record as holder's owners,
  // so the cycle built below is the only thing that keeps it alive.
  holder = Ref();
  // __setstate__ replaces the partial's arguments with (cyclic, anchor), which closes holder →
  // cyclic → parameter record → holder. Once both names are deleted, only the collector can free
  // the cycle, and anchor's count drops back only if it does.
  m.run(R"py(
    gc.collect()
    before = sys.getrefcount(anchor)
    holder.__setstate__((print, (cyclic, anchor), {}, None))
    del holder, cyclic
    gc.collect()
    after = sys.getrefcount(anchor)
  )py");
  EXPECT_EQ(m.integer("after"), m.integer("before"));
}

INSTANTIATE_TEST_SUITE_P(DefaultOrAnnotation, FunctionCollection, ::testing::Bool());

TEST(ArgsByName, GivesTheDeclaredArgumentsAndRefusesAnotherCount) {
  Module m;
  PyObject* one = m.eval("1").release();  // lives as long as the interpreter
  // b defaults to one, so swap('x') binds a='x' and b=1, and the swapped result is (1, 'x').
  m.def({.name = "swap", .params = {{"a"}, {"b", nullptr, one}}, .sync = reads_two});
  m.def({.name = "with_options", .params = {{"a"}, var_keyword("options")}, .sync = reads_two});
  m.def({.name = "swap_later", .params = {{"a"}, {"b"}}, .async = reads_two_later});
  // reads_three on a function that declares two parameters: the mismatch comes out as a
  // SystemError carrying the qualified name K.declares_two and both counts.
  m.def({.name = "declares_two", .params = {{"a"}, {"b"}}, .sync = reads_three}, "K.declares_two");
  m.def({.name = "declares_four", .params = {{"a"}, {"b"}, {"c"}, {"d"}}, .sync = reads_three},
        "K.declares_four");
  m.run(R"py(
    rows = [
        ('both given', swap(1, 2), (2, 1)),
        ('a default', swap('x'), (1, 'x')),
        ('**options', with_options(1, k=2), ({'k': 2}, 1)),
        ('async', run_to_end(swap_later(1, 2)), 'returned (2, 1) after []'),
        ('more than declared', outcome(declares_two, 1, 2),
         'SystemError: K.declares_two: args<3>() does not match its 2 declared parameters'),
        ('fewer than declared', outcome(declares_four, 1, 2, 3, 4),
         'SystemError: K.declares_four: args<3>() does not match its 4 declared parameters'),
    ]
  )py");
  expect_rows_equal(m, "rows");
}

}  // namespace
}  // namespace hostpy_test
