"""Classes made by make_class (tests/native) beside the same class statement in Python: the
namespace protocol, metaclass selection, and super() through the defining class."""

import builtins
import gc
import sys

import pytest

import hostpy_testmod
from case_helpers import describe, outcome

# What 3.13's compiler adds to a class body from its source text, which a native class has
# none of.
SOURCE_MADE = ("__firstlineno__", "__static_attributes__")


def recording_namespace():
    """A module namespace whose Base's metaclass logs how a class body's namespace is used."""
    log = []

    class Recording(dict):
        def __setitem__(self, key, value):
            log.append(("set", key))
            super().__setitem__(key, value)

        def __getitem__(self, key):
            log.append(("get", key))
            return super().__getitem__(key)

        def __contains__(self, key):
            log.append(("contains", key))
            return super().__contains__(key)

    class Meta(type):
        @classmethod
        def __prepare__(mcs, name, bases):
            log.append(("prepare", name, bases))
            return Recording()

        def __new__(mcs, name, bases, namespace):
            log.append(("new", name, bases, type(namespace).__name__))
            return super().__new__(mcs, name, bases, dict(namespace))

    class Base(metaclass=Meta):
        def hello(self):
            return "A"

    def value(label, v):
        log.append(("value", label))
        return v

    return {"__name__": __name__, "__builtins__": builtins, "log": log, "Base": Base,
            "value": value}


# From 3.14 a class statement stores a function that makes its annotations on
# demand; the runtime stores the annotations themselves, which reads the same
# through __annotations__ (checked below). Left out of the comparison there.
LAZY_ANNOTATIONS = (
    ("__annotations__", "__annotate_func__", "__annotate__", "__classdictcell__")
    if sys.version_info >= (3, 14) else ())


def test_make_class_drives_the_namespace_as_a_class_statement_does():
    python = recording_namespace()
    Base, value = python["Base"], python["value"]

    class Twin(Base):
        plain = value("plain", 1)
        annotated: int = value("annotated", 2)

        def hello(self):
            return super().hello() + "B"

    native = recording_namespace()
    NativeTwin = hostpy_testmod.make_twin(native)
    # Native members compute their values in C++ rather than by reading names through the
    # namespace, so those reads are left out.
    def namespace_log(log):
        return [e for e in log
                if e not in (("get", "value"), ("get", "int")) and e[1] not in SOURCE_MADE
                and e[1] not in LAZY_ANNOTATIONS]

    assert str(namespace_log(native["log"])) == str(namespace_log(python["log"]))
    assert ([k for k in NativeTwin.__dict__ if k not in SOURCE_MADE + LAZY_ANNOTATIONS]
            == [k for k in Twin.__dict__ if k not in SOURCE_MADE + LAZY_ANNOTATIONS])
    assert NativeTwin.__annotations__ == Twin.__annotations__
    assert NativeTwin.__qualname__ == "Twin"
    assert NativeTwin.__module__ == Twin.__module__
    assert type(NativeTwin).__name__ == type(Twin).__name__
    assert NativeTwin().hello() == Twin().hello() == "AB"


def test_make_class_leaves_out_annotations_when_no_member_is_annotated():
    python = recording_namespace()
    Base, value = python["Base"], python["value"]

    class Plain(Base):
        plain = value("plain", 1)

    native = recording_namespace()
    NativePlain = hostpy_testmod.make_plain(native)
    def namespace_log(log):
        return [e for e in log if e != ("get", "value") and e[1] not in SOURCE_MADE]

    assert str(namespace_log(native["log"])) == str(namespace_log(python["log"]))
    assert ([k for k in NativePlain.__dict__ if k not in SOURCE_MADE]
            == [k for k in Plain.__dict__ if k not in SOURCE_MADE])


class A:
    def hello(self):
        return "A"

    @classmethod
    def create(cls):
        return "A:" + cls.__name__


class PythonB(A):
    def hello(self):
        return super().hello() + "B"

    @classmethod
    def create(cls):
        return super().create() + ">B"


PythonB.__name__ = PythonB.__qualname__ = "B"
for _f in (PythonB.hello, PythonB.__dict__["create"].__func__):
    _f.__qualname__ = _f.__qualname__.replace("PythonB", "B")


def hierarchy_results(B):
    class C(B):
        def hello(self):
            return super().hello() + "C"

    return [B().hello(), C().hello(), B.create(), C.create(), C().create(),
            B.hello.__qualname__, B.__dict__["create"].__func__.__qualname__]


# The same hierarchy with B written in Python and made natively: A and C are Python in both,
# and C reaches A through B's super().
def test_super_goes_through_the_defining_class_from_subclasses():
    native_b = hostpy_testmod.make_b({"__name__": __name__, "__builtins__": builtins, "A": A},
                                     None, None)
    assert hierarchy_results(native_b) == hierarchy_results(PythonB)


def greeting_namespace():
    seen = []

    class Meta(type):
        def __new__(mcs, name, bases, namespace):
            if "greet" in namespace:
                seen.append(namespace["greet"].__qualname__)
            return super().__new__(mcs, name, bases, namespace)

    class Base(metaclass=Meta):
        pass

    return {"__name__": __name__, "__builtins__": builtins, "seen": seen, "Base": Base}


def greeting_results(namespace):
    Twin, Other = namespace["Twin"], namespace["Other"]
    return [Twin.greet.__qualname__, Twin.__dict__["make"].__func__.__qualname__,
            Twin.kept.__qualname__, Other.greet.__qualname__, namespace["seen"],
            outcome(Twin().greet), repr(Twin.greet).split(" at ")[0]]


def kept_elsewhere(self, name):
    pass


kept_elsewhere.__name__, kept_elsewhere.__qualname__ = "kept", "elsewhere.kept"


def test_make_class_names_its_functions_as_a_class_body_names_its_defs():
    python = greeting_namespace()

    class Twin(python["Base"]):
        def greet(self, name):
            return "hi " + name

        @classmethod
        def make(cls, name):
            return "hi " + name

        kept = kept_elsewhere

    class Other:
        greet = Twin.greet

    python.update(Twin=Twin, Other=Other)
    # The Python functions are defined in this test: their qualified names say so.
    local = "test_make_class_names_its_functions_as_a_class_body_names_its_defs.<locals>."
    expected = [str(r).replace(local, "") for r in greeting_results(python)]
    native = greeting_namespace()
    hostpy_testmod.make_greeting_classes(native)
    assert [str(r) for r in greeting_results(native)] == expected


# Python fills __class__ inside type.__new__, before __init_subclass__ runs, so a base's
# __init_subclass__ may already call methods that use super().
def test_super_works_during_init_subclass():
    class InitA:
        def __init_subclass__(cls, **kwargs):
            super().__init_subclass__(**kwargs)
            cls.made = cls.create()

        @classmethod
        def create(cls):
            return "A:" + cls.__name__

    class B(InitA):
        @classmethod
        def create(cls):
            return super().create() + ">B"

    def subclass(b):
        class C(b):
            pass
        return C

    native_b = hostpy_testmod.make_b(
        {"__name__": __name__, "__builtins__": builtins, "A": InitA}, False, "B.create")
    assert native_b.made == B.made
    assert subclass(native_b).made == subclass(B).made


def class_outcome(make):
    """'made', or the error as 'Type: message'."""
    try:
        make()
        return "made"
    except BaseException as e:
        return "%s: %s" % (type(e).__name__, e)


def class_cell_namespace():
    seen = []

    class Dropping(type):
        def __new__(mcs, name, bases, namespace):
            namespace = {k: v for k, v in namespace.items() if k != "__classcell__"}
            return super().__new__(mcs, name, bases, namespace)

    class Early(type):
        def __new__(mcs, name, bases, namespace):
            if "hello" in namespace:
                seen.append(outcome(namespace["hello"], None))
            return super().__new__(mcs, name, bases, namespace)

    class DroppingBase(metaclass=Dropping):
        pass

    class EarlyBase(metaclass=Early):
        pass

    return {"__name__": __name__, "__builtins__": builtins, "seen": seen,
            "DroppingBase": DroppingBase, "EarlyBase": EarlyBase}


def test_missing_class_cells_fail_as_in_python():
    python = class_cell_namespace()

    def statement_outcome(base):
        try:
            class X(base):
                __qualname__ = "X"

                def hello(self):
                    return super().hello() + "B"
            return "made"
        except BaseException as e:
            return describe(e)

    def hello(self):
        return super().hello() + "B"

    expected = [statement_outcome(python["DroppingBase"]), statement_outcome(python["EarlyBase"]),
                python["seen"], outcome(hello, None)]
    native = class_cell_namespace()
    got = [class_outcome(lambda: hostpy_testmod.make_x(native, (native["DroppingBase"],), True)),
           class_outcome(lambda: hostpy_testmod.make_x(native, (native["EarlyBase"],), True)),
           native["seen"], outcome(hostpy_testmod.make_hello_function(native, "hello"), None)]
    assert str(got) == str(expected)


class MetaA(type):
    pass


class MetaB(type):
    pass


class MetaSub(MetaA):
    pass


class NotAMapping(type):
    @classmethod
    def __prepare__(mcs, name, bases):
        return 5 if bases else {}


class WithA(metaclass=MetaA):
    pass


class WithB(metaclass=MetaB):
    pass


class WithSub(metaclass=MetaSub):
    pass


class WithBad(metaclass=NotAMapping):
    pass


METACLASS_CASES = {
    "no bases": (),
    "one base": (WithA,),
    "a more derived metaclass later": (WithA, WithSub),
    "a more derived metaclass first": (WithSub, WithA),
    "conflicting metaclasses": (WithA, WithB),
    "__prepare__ giving a non-mapping": (WithBad,),
    "an instance as the base": (5,),
}


def made_outcome(make):
    try:
        return "made a %s" % type(make()).__name__
    except BaseException as e:
        return "%s: %s" % (type(e).__name__, e)


@pytest.mark.parametrize("case", METACLASS_CASES)
def test_make_class_chooses_the_metaclass_as_a_class_statement_does(case):
    bases = METACLASS_CASES[case]

    def statement():
        class X(*bases):
            pass
        return X

    def statement_outcome():
        try:
            return "made a %s" % type(statement()).__name__
        except BaseException as e:
            return describe(e)

    namespace = {"__name__": __name__, "__builtins__": builtins}
    assert made_outcome(lambda: hostpy_testmod.make_x(namespace, bases, False)) == statement_outcome()


def test_repeated_creation_leaves_base_and_member_counts_as_they_were():
    class Base:
        pass

    member = object()
    namespace = {"__name__": __name__, "__builtins__": builtins, "Base": Base,
                 "member": member}
    gc.collect()
    before = (sys.getrefcount(Base), sys.getrefcount(member))
    for _ in range(200):
        assert made_outcome(lambda: hostpy_testmod.make_made(namespace)) == "made a type"
    gc.collect()
    assert (sys.getrefcount(Base), sys.getrefcount(member)) == before
