"""Native functions (tests/native) beside the Python functions they stand for: metadata,
signatures, argument binding and its errors, method binding, coroutine marking, reference
counts and collection. Each table row is (native outcome, Python twin's outcome)."""

import asyncio
import functools
import gc
import inspect
import sys
import types

import pytest

import hostpy_testmod
from case_helpers import describe, outcome, run_to_end, without_address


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

    def all_defaults(a=1, b="label"):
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


# The native twins of K's functions, made in this module's namespace.
hostpy_testmod.define_k_functions(globals(), 1, None, "label")
NAMES = ["nothing", "single", "pair", "defaults", "all_defaults", "annotated", "only_kwargs",
         "mixed"]
ATTRIBUTES = ["__name__", "__qualname__", "__module__", "__doc__", "__annotations__",
              "__defaults__", "__kwdefaults__"]


def twins(name):
    return globals()[name], K.__dict__[name]


def host_doc(text):
    # From 3.13 on the compiler strips a docstring's indentation; a native function carries
    # the text it was given.
    if not text:
        return text
    lines = text.expandtabs().split("\n")
    margin = min((len(l) - len(l.lstrip()) for l in lines[1:] if l.strip()), default=0)
    return "\n".join([lines[0].lstrip()] + [l[margin:] for l in lines[1:]])


def shown(function, attribute, native):
    value = getattr(function, attribute)
    if native and attribute == "__doc__" and sys.version_info >= (3, 13):
        value = host_doc(value)
    return repr(value)


@pytest.mark.parametrize("attribute", ATTRIBUTES)
@pytest.mark.parametrize("name", NAMES)
def test_metadata_matches_the_python_function(name, attribute):
    native, python = twins(name)
    assert shown(native, attribute, True) == shown(python, attribute, False)


@pytest.mark.parametrize("name", NAMES)
def test_signature_repr_and_globals_match(name):
    native, python = twins(name)
    assert str(inspect.signature(native)) == str(inspect.signature(python))
    assert without_address(repr(native)) == without_address(repr(python))
    assert native.__globals__ is globals()


class Key(str):
    """A keyword the host compares through str's subclass."""


CALLS = [
    ((), {}), ((1,), {}), ((1, 2), {}), ((1, 2, 3), {}), ((1, 2, 3, 4, 5), {}),
    ((), {"a": 1}), ((), {"a": 1, "b": 2}), ((1,), {"a": 2}), ((1,), {"b": 2}),
    ((1, 2), {"self": 3}), ((1,), {"zz": 3}), ((), {"model": "m", "extra": 1}),
    ((1, "m"), {"kwargs": 5}), ((1, 2, 3), {"a": 4}), ((), {1: 2}),
    ((), {"system": "s"}), ((1,), {"options": 2}), ((None, "s", "m", [1]), {"x": 1}),
    ((), {Key("a"): 1}), ((1,), {Key("a"): 2}), ((1,), {"selff": 3}), ((), {"a": 1, 2: 3}),
]


def call_result(fn, args, kwargs):
    try:
        value = fn(*args, **kwargs)
    except BaseException as e:
        return describe(e)
    return run_to_end(value) if asyncio.iscoroutine(value) else "returned %r" % (value,)


@pytest.mark.parametrize("args, kwargs", CALLS, ids=[repr(c) for c in CALLS])
@pytest.mark.parametrize("name", NAMES)
def test_binds_arguments_and_raises_pythons_errors(name, args, kwargs):
    native, python = twins(name)
    assert call_result(native, args, kwargs) == call_result(python, args, kwargs)


def fresh_twins(name):
    """A new pair (native, Python) of the function `name`, for cases that change them."""
    namespace = {"__name__": __name__}
    hostpy_testmod.define_k_functions(namespace, 1, None, "label")
    python = K.__dict__[name]
    copy = types.FunctionType(python.__code__, python.__globals__, python.__name__,
                              python.__defaults__, python.__closure__)
    copy.__qualname__, copy.__doc__ = python.__qualname__, python.__doc__
    copy.__annotations__ = dict(python.__annotations__)
    return namespace[name], copy


DELETE = object()
# Writes decorators and documentation tools make (functools.update_wrapper among them), and
# ones the host refuses. __defaults__ changes the call, as the host's does.
WRITES = [
    ("__doc__", "Rewritten."), ("__doc__", None), ("__doc__", 5), ("__doc__", DELETE),
    ("__name__", "renamed"), ("__name__", 5), ("__name__", DELETE),
    ("__qualname__", "Outer.renamed"), ("__qualname__", None), ("__qualname__", DELETE),
    ("__module__", "elsewhere"), ("__module__", None), ("__module__", DELETE),
    ("__annotations__", {"a": int, "return": str}), ("__annotations__", None),
    ("__annotations__", [("a", int)]), ("__annotations__", DELETE),
    ("__defaults__", (7,)), ("__defaults__", (7, 8)), ("__defaults__", (1, 2, 3, 4, 5, 6)),
    ("__defaults__", None), ("__defaults__", [7]), ("__defaults__", DELETE),
    ("__code__", 5), ("__code__", DELETE),
]


def after_write(function, attribute, value, native):
    """What writing (or deleting) the attribute gives, and then the function's metadata,
    signature, repr and calls."""
    try:
        if value is DELETE:
            delattr(function, attribute)
        else:
            setattr(function, attribute, value)
        written = "written"
    except BaseException as e:
        written = describe(e)
    doc = function.__doc__
    if attribute != "__doc__":
        doc = shown(function, "__doc__", native)
    return [written, doc, repr(function.__annotations__),
            function.__annotations__ is function.__annotations__, str(inspect.signature(function)),
            without_address(repr(function))] + [
        shown(function, a, native) for a in ATTRIBUTES if a not in ("__doc__", "__annotations__")
    ] + [call_result(function, args, kwargs) for args, kwargs in CALLS[:6]]


@pytest.mark.parametrize("attribute, value", WRITES, ids=[
    "%s=%s" % (a, "del" if v is DELETE else repr(v)) for a, v in WRITES])
@pytest.mark.parametrize("name", ["defaults", "annotated", "mixed"])
def test_attribute_writes_as_on_the_python_function(name, attribute, value):
    native, python = fresh_twins(name)
    assert after_write(native, attribute, value, True) == after_write(python, attribute, value,
                                                                      False)


def test_a_mutated_annotations_dict_shows_in_the_signature():
    for function in fresh_twins("annotated"):
        function.__annotations__["model"] = bytes
        assert str(inspect.signature(function)) == "(self, model: bytes, **kwargs) -> dict"


def test_update_wrapper_copies_onto_a_native_function_as_onto_a_python_one():
    copied = []
    for function in fresh_twins("pair"):
        functools.update_wrapper(function, K.annotated)
        copied.append([function.__name__, function.__qualname__, function.__module__,
                       function.__doc__, function.__wrapped__])
        # From 3.14 update_wrapper copies __annotate__, which only the host's functions read.
        if sys.version_info < (3, 14):
            copied[-1].append(function.__annotations__)
    assert copied[0] == copied[1]
    assert copied[0][:2] == ["annotated", "K.annotated"]


def test_a_code_object_is_refused_with_the_hosts_error_type():
    """A native body is compiled C++, so no code object can stand in for it: the host's
    ValueError, its error for a code object a function cannot take. The Python function takes it."""
    native, python = fresh_twins("pair")
    with pytest.raises(ValueError, match=r"K\.pair\(\) is native"):
        native.__code__ = K.single.__code__
    python.__code__ = K.single.__code__
    assert python(1) == (1,)


class Host:
    method = defaults  # noqa: F821 (made natively above)
    as_classmethod = classmethod(all_defaults)  # noqa: F821
    as_staticmethod = staticmethod(pair)  # noqa: F821
    async_method = mixed  # noqa: F821


class PyHost:
    method = K.defaults
    as_classmethod = classmethod(K.all_defaults)
    as_staticmethod = staticmethod(K.pair)


def _bound():
    host = Host()
    return host, defaults.__get__(host), K.defaults.__get__(host)  # noqa: F821


METHOD_CASES = {
    "bound is a MethodType": lambda: (type(Host().method), types.MethodType),
    "bound.__func__": lambda: (Host().method.__func__ is defaults, True),  # noqa: F821
    "bound.__self__": lambda: (lambda h: (h.method.__self__ is h, True))(Host()),
    "__get__(None, cls) gives the function": lambda: (
        defaults.__get__(None, Host) is defaults, True),  # noqa: F821
    "class access gives the function": lambda: (Host.method is defaults, True),  # noqa: F821
    "bound call": lambda: (lambda h, n, p: (outcome(n, "a"), outcome(p, "a")))(*_bound()),
    "bound call, too many": lambda: (lambda h, n, p: (
        outcome(n, 1, 2, 3, 4), outcome(p, 1, 2, 3, 4)))(*_bound()),
    "bound call, self again": lambda: (lambda h, n, p: (
        outcome(n, 1, self=2), outcome(p, 1, self=2)))(*_bound()),
    "bound signature": lambda: (lambda h, n, p: (
        str(inspect.signature(n)), str(inspect.signature(p))))(*_bound()),
    "classmethod via class": lambda: (
        outcome(Host.as_classmethod), outcome(PyHost.as_classmethod).replace("PyHost", "Host")),
    "classmethod via instance": lambda: (
        outcome(Host().as_classmethod),
        outcome(PyHost().as_classmethod).replace("PyHost", "Host")),
    "classmethod signature": lambda: (
        str(inspect.signature(Host.as_classmethod)),
        str(inspect.signature(PyHost.as_classmethod))),
    "classmethod __func__": lambda: (
        Host.as_classmethod.__func__ is all_defaults, True),  # noqa: F821
    "staticmethod": lambda: (
        outcome(Host().as_staticmethod, 1, 2), outcome(PyHost().as_staticmethod, 1, 2)),
}


@pytest.mark.parametrize("case", METHOD_CASES)
def test_binds_as_a_method_through_descriptor_access(case):
    got, expected = METHOD_CASES[case]()
    assert got == expected


def _has_inspect_marker():
    return hasattr(inspect, "_is_coroutine_mark") or hasattr(inspect, "_is_coroutine_marker")


@pytest.mark.parametrize("name", NAMES)
def test_async_bodies_are_marked_as_coroutine_functions(name):
    native, python = twins(name)
    assert asyncio.iscoroutinefunction(native) == asyncio.iscoroutinefunction(python)


COROUTINE_MARK_CASES = {
    "bound async method": lambda: (asyncio.iscoroutinefunction(Host().async_method), True),
    "bound sync method": lambda: (asyncio.iscoroutinefunction(Host().method), False),
    "sync _is_coroutine": lambda: (
        outcome(getattr, pair, "_is_coroutine"),  # noqa: F821
        outcome(getattr, K.pair, "_is_coroutine")),
    "sync _is_coroutine_marker": lambda: (
        outcome(getattr, pair, "_is_coroutine_marker"),  # noqa: F821
        outcome(getattr, K.pair, "_is_coroutine_marker")),
    # An interpreter without inspect's marker sees a plain function.
    "async _is_coroutine_marker, or inspect's verdict": lambda: (
        (inspect.iscoroutinefunction(mixed), True) if _has_inspect_marker()  # noqa: F821
        else (outcome(getattr, mixed, "_is_coroutine_marker"),  # noqa: F821
              outcome(getattr, K.pair, "_is_coroutine_marker"))),
}


@pytest.mark.parametrize("case", COROUTINE_MARK_CASES)
def test_coroutine_marking(case):
    got, expected = COROUTINE_MARK_CASES[case]()
    assert got == expected


def test_calling_an_async_function_gives_a_coroutine_named_after_it():
    coro = mixed(None, "s", "m")  # noqa: F821
    try:
        assert asyncio.iscoroutine(coro)
        assert coro.__qualname__ == "K.mixed"
    finally:
        coro.close()


def test_calls_keep_reference_counts_balanced():
    value, key_value = object(), object()

    def counted():
        # The default 1 is counted only where small ints are not immortal.
        one = sys.getrefcount(1) if sys.version_info < (3, 12) else None
        return (sys.getrefcount(value), sys.getrefcount(key_value),
                sys.getrefcount(defaults), sys.getrefcount(annotated),  # noqa: F821
                one, sys.getrefcount(K))

    kwargs = {"model": value, "extra": key_value}
    before = counted()
    for _ in range(1000):
        defaults(value, value)  # noqa: F821
        defaults(value, a=value, c=key_value)  # noqa: F821
        annotated(value, **kwargs)  # noqa: F821
        outcome(defaults, value, value, value, value, value)  # noqa: F821
        outcome(defaults, value, a=value)  # noqa: F821
        outcome(defaults, value, zz=key_value)  # noqa: F821
        outcome(annotated, value)  # noqa: F821
        outcome(lambda: pair(**{1: value}))  # noqa: F821
        mixed(value, value, value, extra=key_value).close()  # noqa: F821
        run_to_end(mixed(value, value, value, extra=key_value))  # noqa: F821
        inspect.signature(annotated)  # noqa: F821
        defaults.__get__(value)  # noqa: F821
        annotated.__annotations__, defaults.__defaults__  # noqa: F821
    assert counted() == before


# A function whose default value or annotation refers back to it through an object without
# tp_clear of its own: only the function's tp_clear can break the cycle. The anchor's
# reference count shows whether the cycle was freed (a weakref would not: the collector
# clears those even on objects it cannot free).
@pytest.mark.parametrize("through_default", [True, False], ids=["default", "annotation"])
def test_a_cycle_through_a_parameter_record_is_freed(through_default):
    namespace = {"__name__": "cyclic_module"}
    anchor = object()
    holder = functools.partial(print)
    hostpy_testmod.define_cyclic(namespace, holder, through_default)
    gc.collect()
    before = sys.getrefcount(anchor)
    holder.__setstate__((print, (namespace.pop("cyclic"), anchor), {}, None))
    del holder
    gc.collect()
    assert sys.getrefcount(anchor) == before


def test_args_by_name_gives_the_declared_arguments_and_refuses_another_count():
    namespace = {"__name__": "args_module"}
    hostpy_testmod.define_args_by_name(namespace, 1)
    ns = types.SimpleNamespace(**namespace)
    rows = [
        ("both given", ns.swap(1, 2), (2, 1)),
        ("a default", ns.swap("x"), (1, "x")),
        ("**options", ns.with_options(1, k=2), ({"k": 2}, 1)),
        ("async", run_to_end(ns.swap_later(1, 2)), "returned (2, 1) after []"),
        ("more than declared", outcome(ns.declares_two, 1, 2),
         "SystemError: K.declares_two: args<3>() does not match its 2 declared parameters"),
        ("fewer than declared", outcome(ns.declares_four, 1, 2, 3, 4),
         "SystemError: K.declares_four: args<3>() does not match its 4 declared parameters"),
    ]
    assert [(label, got) for label, got, _ in rows] == [(label, want) for label, _, want in rows]
