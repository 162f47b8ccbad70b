"""Host operations made natively (tests/native): unpacking, `**mapping` at a call site, global
lookup and imports, `try`/`except`, and text and arithmetic operators, each beside the Python
statement it stands for."""

import builtins
import collections
import decimal
import functools
import itertools
import sys
import types

import pytest

import hostpy_testmod
from case_helpers import describe, outcome


def natives(**names):
    """A fresh namespace (with `names` bound) holding the native twins, made in it."""
    namespace = {"__name__": "ops_twins", "__builtins__": builtins, **names}
    hostpy_testmod.define_ops_twins(namespace)
    return namespace


NATIVE = natives()


# --- unpacking


def py_unpack_pair(value):
    a, b = value
    return (a, b)


class Box:
    pass


class Outer:
    class Inner:
        pass


class IterGivesInt:
    def __iter__(self):
        return 5


class IterIsNone:
    __iter__ = None


class OneItemSequence:
    def __getitem__(self, i):
        if i > 0:
            raise IndexError(i)
        return "only"


class IterRaises:
    def __iter__(self):
        raise TypeError("no iterating today")


def fails_after_one():
    yield 1
    raise ValueError("second item failed")


class PairTuple(tuple):
    pass


UNPACKED = {
    "tuple of one": lambda: (1,),
    "tuple of two": lambda: (1, 2),
    "list of two": lambda: [1, 2],
    "list of three": lambda: [1, 2, 3],
    "tuple of three": lambda: (1, 2, 3),
    "tuple subclass of two": lambda: PairTuple((1, 2)),
    "tuple subclass of three": lambda: PairTuple((1, 2, 3)),
    "iterator of one": lambda: iter([1]),
    "iterator of two": lambda: iter([1, 2]),
    "iterator of three": lambda: iter([1, 2, 3]),
    "dict of three": lambda: {1: 2, 3: 4, 5: 6},
    "str": lambda: "ab",
    "dict of one": lambda: {1: 2},
    "int": lambda: 5,
    "None": lambda: None,
    "static type with a module": lambda: decimal.Decimal(1),
    # A heap type made from a C spec carries its dotted name, as the host prints it.
    "a native function (a heap type from a spec)": lambda: NATIVE["unpack_pair"],
    "class instance": lambda: Box(),
    "nested class instance": lambda: Outer.Inner(),
    "__iter__ returning an int": lambda: IterGivesInt(),
    "__iter__ = None": lambda: IterIsNone(),
    "__iter__ raising TypeError": lambda: IterRaises(),
    "old-style sequence of one": lambda: OneItemSequence(),
    "generator failing at the second item": fails_after_one,
    "endless iterator": itertools.count,
}


@pytest.mark.parametrize("case", UNPACKED)
def test_unpack_raises_what_python_unpacking_raises(case):
    make = UNPACKED[case]
    assert outcome(NATIVE["unpack_pair"], make()) == outcome(py_unpack_pair, make())


def test_unpack_takes_exactly_one_reference_per_item_and_releases_the_iterator():
    unpack_pair = NATIVE["unpack_pair"]
    item = object()
    pair = [item, item]
    before = (sys.getrefcount(item), sys.getrefcount(pair))
    for _ in range(1000):
        unpack_pair(pair)
        outcome(unpack_pair, [item])
        outcome(unpack_pair, [item, item, item])
    assert (sys.getrefcount(item), sys.getrefcount(pair)) == before


# --- **mapping at a call site


def py_call_with_mapping(function, mapping):
    return function(x=1, **mapping)


def target(**kwargs):
    return list(kwargs.items())


class K:
    def method(self, **kwargs):
        return list(kwargs.items())


class UpperMapping:
    def keys(self):
        return ["y", "z"]

    def __getitem__(self, key):
        return key.upper()


class KeysRepeatX:
    def keys(self):
        return ["x"]

    def __getitem__(self, key):
        return "again"


class KeysNotIterable:
    def keys(self):
        return 5

    def __getitem__(self, key):
        return key


class MissingItem:
    def keys(self):
        return ["y"]

    def __getitem__(self, key):
        raise KeyError(key)


class DictWithOwnKeys(dict):
    def keys(self):
        return ["ignored"]


class DictWithOwnIter(dict):
    def __iter__(self):
        return iter(sorted(super().keys(), reverse=True))

    def keys(self):
        return list(self)


class KeysRaising:
    def __init__(self, error):
        self.error = error

    def keys(self):
        raise self.error

    def __getitem__(self, key):
        return key


class Key(str):
    pass


class CallableBox:
    def __call__(self, **kwargs):
        return list(kwargs.items())

    def __str__(self):
        return "a callable box"


def reordered():
    mapping = collections.OrderedDict([("y", 1), ("z", 2)])
    mapping.move_to_end("y")
    return mapping


FUNCTIONS = {
    "function": target,
    "bound method": K().method,
    "native function": NATIVE["keyword_items"],
    "builtin": print,
    "partial": functools.partial(target),
    "callable object (no __qualname__)": CallableBox(),
}
MAPPINGS = {
    "dict": lambda: {"y": 2, "z": 3},
    "dict repeating x": lambda: {"x": 5},
    "dict with an int key": lambda: {1: 2},
    "dict with a str subclass key": lambda: {Key("y"): 2},
    "dict subclass": lambda: type("Plain", (dict,), {})(y=1, z=2),
    "dict subclass repeating x": lambda: type("Plain", (dict,), {})(y=1, x=2),
    "int": lambda: 5,
    "None": lambda: None,
    "list of pairs": lambda: [("y", 1)],
    "reordered OrderedDict": reordered,
    "OrderedDict repeating x": lambda: collections.OrderedDict([("y", 1), ("x", 2)]),
    "mapping protocol": UpperMapping,
    "keys() repeating x": KeysRepeatX,
    "keys() not iterable": KeysNotIterable,
    "__getitem__ raising KeyError": MissingItem,
    "keys() raising KeyError": lambda: KeysRaising(KeyError("k")),
    "keys() raising AttributeError": lambda: KeysRaising(AttributeError("no keys today")),
    "keys() raising ValueError": lambda: KeysRaising(ValueError("no keys today")),
    "dict subclass with its own keys()": lambda: DictWithOwnKeys(y=1, z=2),
    "dict subclass with its own __iter__": lambda: DictWithOwnIter(y=1, z=2),
}
# Not the pairs with which print would succeed and write the keywords out.
MERGES = [(f, m) for f in FUNCTIONS for m in MAPPINGS
          if (f, m) not in {("builtin", "dict"), ("builtin", "mapping protocol"),
                            ("builtin", "dict subclass"), ("builtin", "dict with a str subclass key")}]


@pytest.mark.parametrize("function, mapping", MERGES, ids=["%s with %s" % c for c in MERGES])
def test_merge_call_kwargs_behaves_as_double_star_at_a_call_site(function, mapping):
    fn, make = FUNCTIONS[function], MAPPINGS[mapping]
    assert (outcome(NATIVE["call_with_mapping"], fn, make())
            == outcome(py_call_with_mapping, fn, make()))


class LoggedMapping:
    def __init__(self):
        self.log = []

    def keys(self):
        for key in ("y", "z"):
            self.log.append("key " + key)
            yield key

    def __getitem__(self, key):
        self.log.append("value " + key)
        return key


def test_merge_call_kwargs_lists_keys_before_reading_values():
    native_logged, python_logged = LoggedMapping(), LoggedMapping()
    NATIVE["call_with_mapping"](target, native_logged)
    py_call_with_mapping(target, python_logged)
    assert native_logged.log == python_logged.log


def test_merge_call_kwargs_keeps_reference_counts_on_success_and_failure():
    call_with_mapping = NATIVE["call_with_mapping"]

    def returns_kwargs(**kwargs):
        return kwargs

    class Mapping:
        def __init__(self, key, value):
            self.key, self.value = key, value

        def keys(self):
            return [self.key]

        def __getitem__(self, key):
            return self.value

    value = object()
    good, repeated = {"y": value}, {"x": value}
    protocol = Mapping("y", value)

    def counted():
        return (sys.getrefcount(value), sys.getrefcount(good), sys.getrefcount(returns_kwargs))

    before = counted()
    for _ in range(1000):
        call_with_mapping(returns_kwargs, good)
        call_with_mapping(returns_kwargs, protocol)
        outcome(call_with_mapping, returns_kwargs, repeated)
        outcome(call_with_mapping, returns_kwargs, Mapping("x", value))
        outcome(call_with_mapping, returns_kwargs, 5)
    assert counted() == before


# --- globals and imports


def py_lookup(name):
    return eval(name, globals())


def in_namespace(function, namespace):
    """The Python twin run with `namespace` as its module's globals, as the native's are."""
    return types.FunctionType(function.__code__, namespace, function.__name__)


@pytest.mark.parametrize("name", ["answer", "len", "min", "not_defined_anywhere"])
def test_load_global_reads_globals_then_builtins_with_pythons_name_error(name):
    namespace = natives(answer=42, len="shadowed")
    assert (outcome(namespace["lookup"], name)
            == outcome(in_namespace(py_lookup, namespace), name))


def test_load_global_reads_the_name_at_the_time_of_use():
    namespace = natives(answer=42)
    namespace["answer"] = 43
    assert outcome(namespace["lookup"], "answer") == "returned 43"


def py_import_os_path():
    import os.path
    return os


def py_import_json_decoder():
    return __import__("json", globals(), None, ("decoder",), 0)


def test_import_binds_what_the_import_statement_binds():
    namespace = natives()
    assert namespace["import_os_path"]() is py_import_os_path()
    assert namespace["import_json_decoder"]() is py_import_json_decoder()
    assert "json.decoder" in sys.modules


def test_import_uses_the_builtin_import_not_a_module_global_of_that_name():
    calls = []

    def module_import(*args):
        calls.append(args[0])
        raise ImportError("module-level __import__ was used")

    namespace = natives(__import__=module_import)
    assert (outcome(namespace["import_os_path"])
            == outcome(in_namespace(py_import_os_path, namespace)))
    assert calls == []


def import_outcome(fn, *args):
    try:
        return "returned %r" % (fn(*args),)
    except ImportError as e:
        return "%s (name=%r, path=%r)" % (describe(e), e.name, e.path)


def py_from_import(module, name):
    key = next(key for key, value in sys.modules.items() if value is module)
    namespace = {}
    exec("from %s import %s as result" % (key, name), namespace)
    return namespace["result"]


@pytest.fixture(scope="module")
def fake_modules():
    made = {}

    def fake_module(name, **attributes):
        module = types.ModuleType(name)
        module.__dict__.update(attributes)
        sys.modules[name] = module
        made[name] = module
        return module

    fake_module("zem_initializing", __file__="/nowhere/zem_initializing.py",
                __spec__=types.SimpleNamespace(_initializing=True))
    fake_module("zem_package", __path__=[])
    fake_module("zem_package.unbound_sub")
    fake_module("zem_nameless").__name__ = 5
    yield made
    for name in made:
        sys.modules.pop(name, None)


FROM_IMPORTS = {
    "attribute": ("os", "path"),
    "missing name of a module with a file": ("os", "nonexistent_zz"),
    "missing name of a module without a file": ("sys", "nonexistent_zz"),
    "missing name of a partially initialized module": ("zem_initializing", "later"),
    "submodule not yet bound on its package": ("zem_package", "unbound_sub"),
    "missing name of a module whose __name__ is not text": ("zem_nameless", "x"),
}


@pytest.mark.parametrize("case", FROM_IMPORTS)
def test_import_from_finds_names_and_submodules_and_raises_pythons_import_error(
        case, fake_modules):
    module_name, name = FROM_IMPORTS[case]
    module = sys.modules[module_name]
    assert (import_outcome(NATIVE["from_import"], module, name)
            == import_outcome(py_from_import, module, name))


# --- try / except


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
        raise KeyError("outer")
    except KeyError:
        g(fail(ValueError("inner")), handled_now)
        return repr(sys.exc_info()[1])


BODIES = {
    "returns": lambda: "body",
    "ValueError": fail(ValueError("v")),
    "a ValueError subclass": fail(UnicodeError("u")),
    "another error": fail(TypeError("t")),
    "a BaseException": fail(KeyboardInterrupt()),
}
HANDLERS = {
    "returns": lambda: "handler",
    "raises": fail(OSError("in the handler")),
    "sees the handled error": handled_now,
}


@pytest.mark.parametrize("handler", HANDLERS)
@pytest.mark.parametrize("body", BODIES)
def test_except_behaves_as_a_try_statement_with_one_except_clause(body, handler):
    assert (outcome(NATIVE["guarded"], BODIES[body], HANDLERS[handler])
            == outcome(py_guarded, BODIES[body], HANDLERS[handler]))


def test_except_handling_ends_with_the_call():
    assert handled_after(NATIVE["guarded"]) == handled_after(py_guarded)


# --- text and arithmetic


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
    def __eq__(self, other):
        return "yes"


class EqRaises:
    def __eq__(self, other):
        raise ValueError("no comparing")


class Total:
    def __init__(self):
        self.parts = []

    def __iadd__(self, other):
        self.parts.append(other)
        return self


class OnlyAdd:
    def __iadd__(self, other):
        return NotImplemented

    def __add__(self, other):
        return "added %r" % (other,)


class Shown:
    def __format__(self, spec):
        return "<%s>" % spec


class FormatsBadly:
    def __format__(self, spec):
        return 5


class Text(str):
    pass


NAN = float("nan")
OPERATORS = {"equal": ("equal_of", py_equal_of), "in place": ("add_in_place", py_add_in_place),
             "join": ("join_of", py_join_of), "format": ("format_of", py_format_of)}
# Each case makes its operands anew for each side: some are changed or used up.
OPERANDS = {
    ("equal", "ints"): lambda: (1, 1.0),
    ("equal", "the same NaN"): lambda: (NAN, NAN),
    ("equal", "a non-bool result"): lambda: (Answers(), 1),
    ("equal", "__eq__ raising"): lambda: (EqRaises(), 1),
    ("equal", "unrelated objects"): lambda: (object(), 1),
    ("in place", "a list"): lambda: ([1], [2]),
    ("in place", "ints"): lambda: (0, 0.25),
    ("in place", "tuples"): lambda: ((1,), (2,)),
    ("in place", "__iadd__ NotImplemented"): lambda: (OnlyAdd(), 3),
    ("in place", "str and int"): lambda: ("a", 1),
    ("join", "a list"): lambda: ("-", ["a", "b"]),
    ("join", "a generator"): lambda: ("", (c for c in "xyz")),
    ("join", "a non-str item"): lambda: (",", ["a", 5]),
    ("join", "not iterable"): lambda: (",", 5),
    ("join", "str subclass items"): lambda: ("", [Text("a"), Text("b")]),
    ("format", "an int with a spec"): lambda: (42, "05d"),
    ("format", "a float"): lambda: (0.1, ""),
    ("format", "a str subclass"): lambda: (Text("t"), ""),
    ("format", "a Decimal"): lambda: (decimal.Decimal("1.50"), ""),
    ("format", "its own __format__"): lambda: (Shown(), "x"),
    ("format", "__format__ giving an int"): lambda: (FormatsBadly(), ""),
    ("format", "a bad spec"): lambda: (1, "q"),
}


@pytest.mark.parametrize("case", OPERANDS, ids=["%s: %s" % case for case in OPERANDS])
def test_equal_in_place_add_join_and_format_are_the_python_operators(case):
    native, python = OPERATORS[case[0]]
    make = OPERANDS[case]
    assert outcome(NATIVE[native], *make()) == outcome(python, *make())


def test_in_place_add_keeps_the_object_it_changed():
    add_in_place = NATIVE["add_in_place"]
    the_list, the_total = [1], Total()
    assert add_in_place(the_list, [3]) is the_list
    assert add_in_place(the_total, 0.5) is the_total
    assert the_total.parts == [0.5]


def test_the_join_of_one_str_is_that_str():
    only = "only"
    assert NATIVE["join_of"]("-", [only]) is only
