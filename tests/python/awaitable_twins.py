"""Misbehaving awaitables driven through GptMindset.answer, native and its plain-Python twin
(zem_twin.actor), with the same fake client: `acreate` hands back the awaitable the case
makes, so the answer's first `await` delegates to it.

Run as a script it drives the named cases (all when none is named) and prints one JSON line per
case, as soon as the case is done, so that a crash still tells which case it was in:

    python awaitable_twins.py [case ...]
    python awaitable_twins.py --random N     (the differential property test, N examples)
"""

import importlib
import json
import os
import shutil
import sys
import types


from fakes import FakeTiktoken  # noqa: E402
from case_helpers import describe  # noqa: E402


def step(coro, operation):
    """One driver operation and what came of it."""
    name, *args = operation
    try:
        if name == "close":
            return "closed %r" % (coro.close(),)
        if name == "throw":
            return "yielded %r" % (coro.throw(make_exception(args[0])),)
        return "yielded %r" % (coro.send(args[0]),)
    except StopIteration as e:
        return "returned %r" % (e.value,)
    except BaseException as e:
        return describe(e)


def make_exception(name):
    return {"ValueError": ValueError("thrown"), "GeneratorExit": GeneratorExit(),
            "StopIteration": StopIteration("thrown stop"), "KeyError": KeyError("thrown")}[name]


class Client:
    """The `openai` module as the answer sees it: acreate gives `awaitable` as it is."""

    def __init__(self, awaitable):
        chat = types.SimpleNamespace(acreate=lambda **kwargs: awaitable)
        self.ChatCompletion = chat


def modules():
    os.environ["OPENAI_API_KEY"] = "sk-twins"
    native = importlib.import_module("zem_actor_openai.actor")
    python = importlib.import_module("zem_twin.actor")
    return {"native": native, "python": python}


def drive(module, make_awaitable, operations):
    """Runs one answer of `module`'s mindset against make_awaitable(log, holder): the outcome of
    each operation, with what the awaitable logged."""
    log, holder = [], []
    module.openai = Client(make_awaitable(log, holder))
    module.tiktoken = FakeTiktoken()
    coro = module.GptMindset("gpt-4").answer("S", "P")
    holder.append(coro)
    trace = [step(coro, operation) for operation in operations + [("close",)]]
    return {"steps": trace, "log": log}


# ----------------------------------------------------------------- the table

S = ("send", None)


class BadStop(StopIteration):
    """A StopIteration whose `value` property raises; the host reads the field beneath."""

    @property
    def value(self):
        raise RuntimeError("value property raised")


class EmptyStream:
    def __aiter__(self):
        return self

    async def __anext__(self):
        raise StopAsyncIteration


class Iterator:
    """An awaitable that is its own iterator: yields 'step' until told otherwise. Each method
    may be replaced per case."""

    def __init__(self, log, holder):
        self.log, self.holder = log, holder

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        self.log.append("next")
        return "step"

    def send(self, value):
        self.log.append("send %r" % (value,))
        return "step"

    def throw(self, *args):
        self.log.append("throw %s" % type(args[0]).__name__)
        raise args[0]

    def close(self):
        self.log.append("close")


def iterator(**methods):
    return lambda log, holder: type("Case", (Iterator,), methods)(log, holder)


def raising(error):
    def method(self, *args):
        self.log.append("called")
        raise error()
    return method


class AwaitRaises:
    def __init__(self, log, holder):
        pass

    def __await__(self):
        raise ValueError("__await__ failed")


class AwaitGivesInt:
    def __init__(self, log, holder):
        pass

    def __await__(self):
        return 5


def stop_with(value):
    def method(self, *args):
        raise StopIteration(value)
    return method


@types.coroutine
def ignoring_exit(log, holder):
    while True:
        try:
            yield "step"
        except GeneratorExit:
            log.append("ignored GeneratorExit")


@types.coroutine
def returning_on_exit(log, holder):
    try:
        yield "step"
    except GeneratorExit:
        log.append("returns on GeneratorExit")
        return "late"


class AwaitGenerator:
    """An awaitable whose __await__ gives make(log, holder), a generator."""

    def __init__(self, make):
        self.make = make

    def __call__(self, log, holder):
        generator = self.make(log, holder)
        return type("GeneratorAwaitable", (), {"__await__": lambda self: generator})()


class Bare:
    """An awaitable iterator with neither throw nor close."""

    def __init__(self, log, holder):
        self.log = log

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        self.log.append("next")
        return "step"


def reentrant(call):
    def method(self):
        self.log.append("next")
        call(self.holder[0])
        return "step"
    return method


CASES = {
    "__await__ raises": (AwaitRaises, [S, S]),
    "__await__ gives a non-iterator": (AwaitGivesInt, [S]),
    "send raises": (iterator(send=raising(KeyError)), [S, ("send", "x"), S]),
    "throw raises": (iterator(throw=raising(KeyError)), [S, ("throw", "ValueError"), S]),
    "close raises": (iterator(close=raising(KeyError)), [S, ("close",), S]),
    "__next__ raises a StopIteration whose value raises":
        (iterator(__next__=raising(lambda: BadStop("next value"))), [S]),
    "throw raises a StopIteration whose value raises":
        (iterator(throw=raising(lambda: BadStop("thrown value"))), [S, ("throw", "ValueError")]),
    "send raises a StopIteration whose value raises":
        (iterator(send=raising(lambda: BadStop("sent value"))), [S, ("send", "x")]),
    "StopIteration carrying a tuple": (iterator(__next__=stop_with((1, 2))), [S]),
    "StopIteration carrying an empty tuple": (iterator(__next__=stop_with(())), [S]),
    "StopIteration carrying an exception": (iterator(__next__=stop_with(KeyError("v"))), [S]),
    "StopIteration carrying a stream": (iterator(__next__=stop_with(EmptyStream())), [S]),
    "an iterator that yields after close": (iterator(), [S, ("close",), S, S]),
    "a generator that yields after GeneratorExit":
        (AwaitGenerator(ignoring_exit), [S, ("close",), S]),
    "a generator that returns on GeneratorExit":
        (AwaitGenerator(returning_on_exit), [S, ("close",), S]),
    "GeneratorExit thrown in and swallowed by close":
        (iterator(), [S, ("throw", "GeneratorExit"), S]),
    "StopIteration thrown into an iterator without throw":
        (Bare, [S, ("throw", "StopIteration"), S]),
    "GeneratorExit thrown into an iterator without close": (Bare, [S, ("throw", "GeneratorExit")]),
    "re-entrant send while running": (iterator(__next__=reentrant(lambda c: c.send(None))), [S]),
    "re-entrant throw while running":
        (iterator(__next__=reentrant(lambda c: c.throw(ValueError))), [S]),
    "re-entrant close while running": (iterator(__next__=reentrant(lambda c: c.close())), [S]),
}

def run_case(name):
    make, operations = CASES[name]
    return {kind: drive(module, make, operations) for kind, module in modules().items()}


# ------------------------------------------------------- random behaviours

def scripted(plan):
    """An awaitable whose iterator follows `plan` (see random_plans)."""

    def make(log, holder):
        methods = {}
        if plan["throw"] != "missing":
            def throw(self, *args):
                log.append("throw %s" % type(args[0]).__name__)
                return self.answer(plan["throw"], args[0])
            methods["throw"] = throw
        if plan["close"] != "missing":
            def close(self):
                log.append("close")
                if plan["close"] == "raise":
                    raise KeyError("close failed")
                if plan["close"] == "badstop":
                    raise BadStop("closing")
            methods["close"] = close
        return type("Scripted", (ScriptedBase,), methods)(log, plan)

    return make


class ScriptedBase:
    def __init__(self, log, plan):
        self.log, self.plan, self.position = log, plan, 0

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        self.log.append("next")
        return self.advance()

    def send(self, value):
        self.log.append("send %r" % (value,))
        return self.advance()

    def advance(self):
        if self.position < len(self.plan["yields"]):
            self.position += 1
            return self.plan["yields"][self.position - 1]
        return self.answer(self.plan["end"], None)

    def answer(self, how, thrown):
        kind, value = how
        if kind == "yield":
            return value
        if kind == "return":
            raise StopIteration(EmptyStream() if value == "stream" else value)
        if kind == "badstop":
            raise BadStop(value)
        if kind == "reraise" and thrown is not None:
            raise thrown
        raise KeyError(value)


def random_check(examples):
    import tempfile

    # Whatever hypothesis keeps between runs goes nowhere near the work tree.
    os.environ["HYPOTHESIS_STORAGE_DIRECTORY"] = tempfile.mkdtemp(prefix="hypothesis-")
    from hypothesis import HealthCheck, given, settings
    from hypothesis import strategies as st

    values = st.sampled_from([None, 0, "v", (1, 2), (), "stream"])
    endings = st.tuples(st.sampled_from(["return", "raise", "badstop"]), values)
    reactions = st.tuples(st.sampled_from(["yield", "return", "raise", "badstop", "reraise"]),
                          values)
    plans = st.fixed_dictionaries({
        "yields": st.lists(st.sampled_from([None, 1, "y"]), max_size=3),
        "end": endings,
        "throw": st.one_of(st.just("missing"), reactions),
        "close": st.sampled_from(["ok", "raise", "badstop", "missing"]),
    })
    operations = st.lists(
        st.sampled_from([S, ("send", "x"), ("throw", "ValueError"), ("throw", "GeneratorExit"),
                         ("throw", "StopIteration"), ("close",)]),
        min_size=1, max_size=6)
    twins = modules()

    @settings(max_examples=examples, deadline=None, database=None, derandomize=True,
              suppress_health_check=list(HealthCheck))
    @given(plans, operations)
    def check(plan, ops):
        traces = {kind: drive(module, scripted(plan), ops) for kind, module in twins.items()}
        assert traces["native"] == traces["python"], (plan, ops, traces)

    try:
        check()
    finally:
        shutil.rmtree(os.environ["HYPOTHESIS_STORAGE_DIRECTORY"], ignore_errors=True)
    return "ok"


if __name__ == "__main__":
    sys.unraisablehook = lambda unraisable: None  # closed coroutines' late complaints
    if sys.argv[1:2] == ["--random"]:
        print(json.dumps({"random": random_check(int(sys.argv[2]))}), flush=True)
    else:
        for case in sys.argv[1:] or list(CASES):
            print(json.dumps({"case": case, "outcome": run_case(case)}, default=repr), flush=True)
