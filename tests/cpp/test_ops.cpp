// Host operations: unpacking, `**mapping` at a call site, global lookup and
// imports, each compared with what the same Python statement does.
#include "host.hpp"

namespace hostpy_test {
namespace {

using namespace hostpy;
using namespace hostpy::literals;

// unpack_pair(value): `a, b = value; return (a, b)`
Ref unpack_pair(Frame& f) {
  // unpack fills a and b from the iterable in f[0]. The Unpack tests require its errors and
  // reference counts to match `a, b = value`, including inputs of one item, three items and no
  // end.
  Ref a, b;
  unpack(f[0], a, b);
  return tuple({a, b});
}

// call_with_mapping(function, mapping): `function(x=1, **mapping)`
Ref call_with_mapping(Frame& f) {
  Ref one = integer(1);
  // kwargs starts as {'x': 1}, the `x=1` written before `**mapping`, so a mapping that also gives
  // x must fail as a repeated keyword.
  Ref kwargs = dict({{"x"_n, one}});
  // Merges f[1] into kwargs as `**` does at a call site. The callee f[0] is passed too, since
  // Python's `**` errors name the function being called.
  merge_call_kwargs(kwargs, f[1], f[0]);
  // With an empty positional list, every argument reaches the callee by keyword.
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
  // equal returns whatever == produced, so the Answers case gives 'yes' and not True.
  return equal(a, b);
}

// add_in_place(a, b): `a += b; return a`
Ref add_in_place(Frame& f) {
  auto [a, b] = f.args<2>();
  // inplace_add gives back the result of `+=`: the same list for a list, a new object for ints and
  // tuples, and __add__'s result when __iadd__ returns NotImplemented.
  return inplace_add(a, b);
}

// join_of(separator, items): `return separator.join(items)`
Ref join_of(Frame& f) {
  auto [separator, items] = f.args<2>();
  // Runs `separator.join(items)`, so a generator is consumed, and a non-str item or a non-iterable
  // raises the str method's TypeError.
  return join(separator, items);
}

// format_of(value, spec): `return format(value, spec)`
Ref format_of(Frame& f) {
  auto [value, spec] = f.args<2>();
  // Calls the value's __format__ with spec. A __format__ that returns a non-str gives a TypeError,
  // as the builtin does.
  return format(value, spec);
}

// guarded(body, handler): `try: return body()  except ValueError: return handler()`
Ref guarded(Frame& f) {
  // Only ValueError and its subclasses, such as UnicodeError, reach the handler. TypeError and
  // KeyboardInterrupt pass through, and an error raised by the handler propagates from the call,
  // as from an except clause.
  return except(
      PyExc_ValueError, [&] { return call(f[0]); }, [&] { return call(f[1]); });
}

TEST(Unpack, RaisesWhatPythonUnpackingRaises) {
  Module m;
  m.def({.name = "unpack_pair", .params = {{"value"}}, .sync = unpack_pair});
  // make() runs once per side because the first unpacking uses up iterators and generators. The
  // itertools.count case passes only if unpacking stops after a third item instead of draining the
  // iterator.
  m.run(R"py(
    import decimal, itertools

    def py_unpack_pair(value):
        a, b = value
        return (a, b)

    class Box: pass
    class Outer:
        class Inner: pass
    class IterGivesInt:
        def __iter__(self): return 5
    class IterIsNone:
        __iter__ = None
    class OneItemSequence:
        def __getitem__(self, i):
            if i > 0: raise IndexError(i)
            return 'only'
    class IterRaises:
        def __iter__(self): raise TypeError('no iterating today')
    def fails_after_one():
        yield 1
        raise ValueError('second item failed')

    cases = {
        'tuple of one': lambda: (1,),
        'tuple of two': lambda: (1, 2),
        'list of three': lambda: [1, 2, 3],
        'iterator of one': lambda: iter([1]),
        'str': lambda: 'ab',
        'dict of one': lambda: {1: 2},
        'int': lambda: 5,
        'None': lambda: None,
        'static type with a module': lambda: decimal.Decimal(1),
        # A heap type made from a C spec carries its dotted name, as the host prints it.
        'a native function (a heap type from a spec)': lambda: unpack_pair,
        'class instance': lambda: Box(),
        'nested class instance': lambda: Outer.Inner(),
        '__iter__ returning an int': lambda: IterGivesInt(),
        '__iter__ = None': lambda: IterIsNone(),
        '__iter__ raising TypeError': lambda: IterRaises(),
        'old-style sequence of one': lambda: OneItemSequence(),
        'generator failing at the second item': fails_after_one,
        'endless iterator': itertools.count,
    }
    rows = [(name, outcome(unpack_pair, make()), outcome(py_unpack_pair, make()))
            for name, make in cases.items()]
  )py");
  expect_rows_equal(m, "rows");
}

TEST(Unpack, TakesExactlyOneReferencePerItemAndReleasesTheIterator) {
  Module m;
  m.def({.name = "unpack_pair", .params = {{"value"}}, .sync = unpack_pair});
  // A failed unpack of one or three items must release the items it read and the iterator it made.
  // The list's own count catches an iterator left alive, since a list iterator holds its list.
  m.run(R"py(
    item = object()
    pair = [item, item]
    before = (sys.getrefcount(item), sys.getrefcount(pair))
    for _ in range(1000):
        unpack_pair(pair)
        outcome(unpack_pair, [item])
        outcome(unpack_pair, [item, item, item])
    after = (sys.getrefcount(item), sys.getrefcount(pair))
  )py");
  // Equal tuples mean that no reference to item or pair survived the 3000 calls.
  EXPECT_EQ(m.str("before"), m.str("after"));
}

TEST(MergeCallKwargs, BehavesAsDoubleStarAtACallSite) {
  Module m;
  m.def({.name = "call_with_mapping",
         .params = {{"function"}, {"mapping"}},
         .sync = call_with_mapping});
  m.def({.name = "keyword_items", .params = {var_keyword("kwargs")}, .sync = keyword_items},
        "Holder.keyword_items");
  // Every callee meets every mapping, so merged keywords pass through Python functions, bound
  // methods, a native function, a builtin and a partial. The two dict subclasses show whether
  // keys(), __iter__ or the stored items are read. LoggedMapping shows the order: Python lists y
  // and z before reading either value.
  m.run(R"py(
    import collections, functools

    def py_call_with_mapping(function, mapping):
        return function(x=1, **mapping)

    def target(**kwargs):
        return list(kwargs.items())
    class K:
        def method(self, **kwargs):
            return list(kwargs.items())

    class UpperMapping:
        def keys(self): return ['y', 'z']
        def __getitem__(self, key): return key.upper()
    class KeysRepeatX:
        def keys(self): return ['x']
        def __getitem__(self, key): return 'again'
    class KeysNotIterable:
        def keys(self): return 5
        def __getitem__(self, key): return key
    class MissingItem:
        def keys(self): return ['y']
        def __getitem__(self, key): raise KeyError(key)
    class DictWithOwnKeys(dict):
        def keys(self): return ['ignored']
    class DictWithOwnIter(dict):
        def __iter__(self): return iter(sorted(super().keys(), reverse=True))
        def keys(self): return list(self)

    reordered = collections.OrderedDict([('y', 1), ('z', 2)])
    reordered.move_to_end('y')

    functions = {
        'function': target,
        'bound method': K().method,
        'native function': keyword_items,
        'builtin': print,
        'partial': functools.partial(target),
    }
    mappings = {
        'dict': lambda: {'y': 2, 'z': 3},
        'dict repeating x': lambda: {'x': 5},
        'dict with an int key': lambda: {1: 2},
        'int': lambda: 5,
        'None': lambda: None,
        'list of pairs': lambda: [('y', 1)],
        'reordered OrderedDict': lambda: reordered,
        'OrderedDict repeating x': lambda: collections.OrderedDict([('y', 1), ('x', 2)]),
        'mapping protocol': UpperMapping,
        'keys() repeating x': KeysRepeatX,
        'keys() not iterable': KeysNotIterable,
        '__getitem__ raising KeyError': MissingItem,
        'dict subclass with its own keys()': lambda: DictWithOwnKeys(y=1, z=2),
        'dict subclass with its own __iter__': lambda: DictWithOwnIter(y=1, z=2),
    }
    class LoggedMapping:
        def __init__(self):
            self.log = []
        def keys(self):
            for key in ('y', 'z'):
                self.log.append('key ' + key)
                yield key
        def __getitem__(self, key):
            self.log.append('value ' + key)
            return key

    rows = [('%s with %s' % (fname, mname),
             outcome(call_with_mapping, function, make()),
             outcome(py_call_with_mapping, function, make()))
            for fname, function in functions.items() for mname, make in mappings.items()
            if not (fname == 'builtin' and mname in ('dict', 'mapping protocol'))]
    native_logged, python_logged = LoggedMapping(), LoggedMapping()
    call_with_mapping(target, native_logged)
    py_call_with_mapping(target, python_logged)
    rows.append(('keys are listed before values are read', native_logged.log, python_logged.log))
  )py");
  expect_rows_equal(m, "rows");
}

TEST(MergeCallKwargs, KeepsReferenceCountsOnSuccessAndFailure) {
  Module m;
  m.def({.name = "call_with_mapping",
         .params = {{"function"}, {"mapping"}},
         .sync = call_with_mapping});
  // The rounds cover a dict, a keys()/__getitem__ object, a repeated x from each kind, and a
  // non-mapping int. A reference that a success or failure path leaves on value, good or target
  // would grow by 1000.
  m.run(R"py(
    def target(**kwargs): return kwargs
    class Mapping:
        def __init__(self, key, value): self.key, self.value = key, value
        def keys(self): return [self.key]
        def __getitem__(self, key): return self.value
    value = object()
    good, repeated = {'y': value}, {'x': value}
    protocol = Mapping('y', value)
    before = (sys.getrefcount(value), sys.getrefcount(good), sys.getrefcount(target))
    for _ in range(1000):
        call_with_mapping(target, good)
        call_with_mapping(target, protocol)
        outcome(call_with_mapping, target, repeated)
        outcome(call_with_mapping, target, Mapping('x', value))
        outcome(call_with_mapping, target, 5)
    after = (sys.getrefcount(value), sys.getrefcount(good), sys.getrefcount(target))
  )py");
  EXPECT_EQ(m.str("before"), m.str("after"));
}

TEST(LoadGlobal, ReadsGlobalsThenBuiltinsWithPythonsNameError) {
  Module m;
  m.def({.name = "lookup", .params = {{"name"}}, .sync = lookup});
  // len is shadowed in globals, so the global string wins over the builtin. min comes from
  // builtins, and the undefined name must raise Python's NameError with the same text.
  m.run(R"py(
    answer = 42
    len = 'shadowed'
    def py_lookup(name):
        return eval(name, globals())
    rows = [(name, outcome(lookup, name), outcome(py_lookup, name))
            for name in ('answer', 'len', 'min', 'not_defined_anywhere')]
    # The name is read at the time of use, as a function body reads it.
    answer = 43
    rows.append(('rebound', outcome(lookup, 'answer'), 'returned 43'))
  )py");
  expect_rows_equal(m, "rows");
}

TEST(Import, BindsWhatTheImportStatementBinds) {
  Module m;
  m.def({.name = "import_os_path", .params = {}, .sync = import_os_path});
  m.def({.name = "import_json_decoder", .params = {}, .sync = import_json_decoder});
  // import_os_path must give the os package, which is the name the statement binds. The fromlist
  // form must give json itself, yet still load json.decoder into sys.modules.
  m.run(R"py(
    import os.path as _unused
    def py_import_os_path():
        import os.path
        return os
    def py_import_json_decoder():
        return __import__('json', globals(), None, ('decoder',), 0)
    rows = [
        ('import os.path', import_os_path(), py_import_os_path()),
        ('from json import decoder', import_json_decoder(), py_import_json_decoder()),
        ('json.decoder is loaded', 'json.decoder' in sys.modules, True),
    ]
  )py");
  expect_rows_equal(m, "rows");
}

TEST(Import, UsesTheBuiltinImportNotAModuleGlobalOfThatName) {
  Module m;
  m.def({.name = "import_os_path", .params = {}, .sync = import_os_path});
  // The import statement looks __import__ up in builtins and not in module globals, so this global
  // must never run: calls stays empty and both sides import os.
  m.run(R"py(
    calls = []
    def __import__(*args):
        calls.append(args[0])
        raise ImportError('module-level __import__ was used')
    def py_import_os_path():
        import os.path
        return os
    rows = [('import os.path', outcome(import_os_path), outcome(py_import_os_path)),
            ('module-level __import__ calls', calls, [])]
  )py");
  expect_rows_equal(m, "rows");
}

TEST(ImportFrom, FindsNamesAndSubmodulesAndRaisesPythonsImportError) {
  Module m;
  m.def({.name = "from_import", .params = {{"module"}, {"name"}}, .sync = from_import});
  // import_outcome adds the ImportError's name and path attributes to the description, so those
  // must match too. py_from_import finds the module's key in sys.modules to write the statement.
  // The fake modules cover a spec marked as initializing, a submodule present in sys.modules but
  // not set on its package, and a __name__ that is not text.
  m.run(R"py(
    import types

    def import_outcome(fn, *args):
        try:
            return 'returned %r' % (fn(*args),)
        except ImportError as e:
            return '%s (name=%r, path=%r)' % (describe(e), e.name, e.path)

    def py_from_import(module, name):
        key = next(key for key, value in sys.modules.items() if value is module)
        namespace = {}
        exec('from %s import %s as result' % (key, name), namespace)
        return namespace['result']

    def fake_module(name, **attributes):
        module = types.ModuleType(name)
        module.__dict__.update(attributes)
        sys.modules[name] = module
        return module

    initializing = fake_module('zem_initializing', __file__='/nowhere/zem_initializing.py',
                               __spec__=types.SimpleNamespace(_initializing=True))
    package = fake_module('zem_package', __path__=[])
    fake_module('zem_package.unbound_sub')
    nameless = fake_module('zem_nameless')
    nameless.__name__ = 5
    import os

    cases = [
        ('attribute', os, 'path'),
        ('missing name of a module with a file', os, 'nonexistent_zz'),
        ('missing name of a module without a file', sys, 'nonexistent_zz'),
        ('missing name of a partially initialized module', initializing, 'later'),
        ('submodule not yet bound on its package', package, 'unbound_sub'),
        ('missing name of a module whose __name__ is not text', nameless, 'x'),
    ]
    rows = [(label, import_outcome(from_import, module, name),
             import_outcome(py_from_import, module, name))
            for label, module, name in cases]
  )py");
  expect_rows_equal(m, "rows");
}

TEST(Except, BehavesAsATryStatementWithOneExceptClause) {
  Module m;
  m.def({.name = "guarded", .params = {{"body"}, {"handler"}}, .sync = guarded});
  // handled_now reports the error being handled while the handler runs. handled_after checks that
  // once guarded returns, the outer KeyError is the one being handled again.
  m.run(R"py(
    def py_guarded(body, handler):
        try:
            return body()
        except ValueError:
            return handler()

    def fail(error):
        def raising():
            raise error
        return raising

    def handled_now():
        return repr(sys.exc_info()[1])

    def handled_after(g):
        """What is being handled once the call returns, inside an outer except clause."""
        try:
            raise KeyError('outer')
        except KeyError:
            g(fail(ValueError('inner')), handled_now)
            return repr(sys.exc_info()[1])

    bodies = {
        'returns': lambda: 'body',
        'ValueError': fail(ValueError('v')),
        'a ValueError subclass': fail(UnicodeError('u')),
        'another error': fail(TypeError('t')),
        'a BaseException': fail(KeyboardInterrupt()),
    }
    handlers = {
        'returns': lambda: 'handler',
        'raises': fail(OSError('in the handler')),
        'sees the handled error': handled_now,
    }
    rows = [('%s, handler %s' % (b, h), outcome(guarded, body, handler),
             outcome(py_guarded, body, handler))
            for b, body in bodies.items() for h, handler in handlers.items()]
    rows.append(('handling ends with the call', handled_after(guarded), handled_after(py_guarded)))
  )py");
  expect_rows_equal(m, "rows");
}

TEST(TextAndArithmetic, EqualInPlaceAddJoinAndFormatAreThePythonOperators) {
  Module m;
  m.def({.name = "equal_of", .params = {{"a"}, {"b"}}, .sync = equal_of});
  m.def({.name = "add_in_place", .params = {{"a"}, {"b"}}, .sync = add_in_place});
  m.def({.name = "join_of", .params = {{"separator"}, {"items"}}, .sync = join_of});
  m.def({.name = "format_of", .params = {{"value"}, {"spec"}}, .sync = format_of});
  // Operands are made twice, once per side, because += changes lists and Total. The NaN row
  // compares one float with itself, which == reports as False. The extra rows check identity: +=
  // on a list or a Total gives the same object back, and joining a single str gives that str.
  m.run(R"py(
    import decimal

    def py_equal_of(a, b):
        return a == b
    def py_add_in_place(a, b):
        a += b
        return a
    def py_join_of(separator, items):
        return separator.join(items)
    def py_format_of(value, spec):
        return format(value, spec)

    class Answers:
        def __eq__(self, other): return 'yes'
    class EqRaises:
        def __eq__(self, other): raise ValueError('no comparing')
    class Total:
        def __init__(self): self.parts = []
        def __iadd__(self, other):
            self.parts.append(other)
            return self
    class OnlyAdd:
        def __iadd__(self, other): return NotImplemented
        def __add__(self, other): return 'added %r' % (other,)
    class Shown:
        def __format__(self, spec): return '<%s>' % spec
    class FormatsBadly:
        def __format__(self, spec): return 5
    class Text(str):
        pass

    nan = float('nan')
    # Each case makes its operands anew for each side: some are changed or used up.
    cases = [
        ('equal', 'ints', lambda: (1, 1.0)),
        ('equal', 'the same NaN', lambda: (nan, nan)),
        ('equal', 'a non-bool result', lambda: (Answers(), 1)),
        ('equal', '__eq__ raising', lambda: (EqRaises(), 1)),
        ('equal', 'unrelated objects', lambda: (object(), 1)),
        ('in place', 'a list', lambda: ([1], [2])),
        ('in place', 'ints', lambda: (0, 0.25)),
        ('in place', 'tuples', lambda: ((1,), (2,))),
        ('in place', '__iadd__ NotImplemented', lambda: (OnlyAdd(), 3)),
        ('in place', 'str and int', lambda: ('a', 1)),
        ('join', 'a list', lambda: ('-', ['a', 'b'])),
        ('join', 'a generator', lambda: ('', (c for c in 'xyz'))),
        ('join', 'a non-str item', lambda: (',', ['a', 5])),
        ('join', 'not iterable', lambda: (',', 5)),
        ('join', 'str subclass items', lambda: ('', [Text('a'), Text('b')])),
        ('format', 'an int with a spec', lambda: (42, '05d')),
        ('format', 'a float', lambda: (0.1, '')),
        ('format', 'a str subclass', lambda: (Text('t'), '')),
        ('format', 'a Decimal', lambda: (decimal.Decimal('1.50'), '')),
        ('format', 'its own __format__', lambda: (Shown(), 'x')),
        ('format', '__format__ giving an int', lambda: (FormatsBadly(), '')),
        ('format', 'a bad spec', lambda: (1, 'q')),
    ]
    pairs = {'equal': (equal_of, py_equal_of), 'in place': (add_in_place, py_add_in_place),
             'join': (join_of, py_join_of), 'format': (format_of, py_format_of)}
    rows = [('%s: %s' % (op, label), outcome(pairs[op][0], *make()),
             outcome(pairs[op][1], *make()))
            for op, label, make in cases]
    the_list, the_total = [1], Total()
    rows.append(('in place keeps the list', add_in_place(the_list, [3]) is the_list, True))
    rows.append(('in place keeps the total', add_in_place(the_total, 0.5) is the_total, True))
    rows.append(('the total was added to', the_total.parts, [0.5]))
    only = 'only'
    rows.append(('the join of one str is that str', join_of('-', [only]) is only, True))
  )py");
  expect_rows_equal(m, "rows");
}

}  // namespace
}  // namespace hostpy_test
