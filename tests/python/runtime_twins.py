"""Hostile uses of the runtime's objects, each run on the native module and on its plain-Python
twin (zem_twin): instantiating the runtime's types, keys
that change the caller's dict while being hashed or compared, a second awaiter, deep chains of
answers, streams and awaitables whose special methods are descriptors of every kind, 3-argument
throw(), weak references and the state `inspect` reads.

Run as a script it runs the named cases (all when none is named) and prints one JSON line per
case as soon as it is done, so that a crash still tells which case it was in:

    python runtime_twins.py [case ...]
"""

import asyncio
import contextlib
import gc
import importlib
import inspect
import io
import json
import sys
import threading
import types
import warnings
import weakref
from pathlib import Path


from awaitable_twins import Client, describe, modules  # noqa: E402
import case_helpers  # noqa: E402
from fakes import FakeTiktoken, content_chunk, finish_chunk  # noqa: E402


def answer_with(module, awaitable, **params):
    """An answer of `module`'s mindset whose request gives `awaitable`."""
    module.openai = Client(awaitable)
    module.tiktoken = FakeTiktoken()
    return module.GptMindset("gpt-4", **params).answer("S", "P")


def run(coro):
    """What the coroutine returns or raises, driven by send(None)."""
    try:
        while True:
            coro.send(None)
    except StopIteration as e:
        return "returned %r" % (e.value,)
    except BaseException as e:
        return describe(e)


class Stream:
    """An async iterator over `chunks` whose __anext__ is an ordinary coroutine function."""

    def __init__(self, chunks):
        self.chunks = list(chunks)

    def __aiter__(self):
        return self

    async def __anext__(self):
        if not self.chunks:
            raise StopAsyncIteration
        return self.chunks.pop(0)


async def give(value):
    return value


REPLY = [content_chunk("Hel"), content_chunk("lo"), finish_chunk()]


# ------------------------------------------------------------ instantiation

def instantiate(kind, module):
    """Each object kind the answer path shows, its type called as a user could."""
    coro = answer_with(module, give(Stream(REPLY)))
    found = {"coroutine": coro, "__await__ iterator": coro.__await__(),
             "function": module.GptMindset.__dict__["answer"]}
    t = type(found[kind])
    outcome = [case_helpers.outcome(lambda: t()), case_helpers.outcome(lambda: t.__new__(t))]
    coro.close()
    # The host names its own types by their short names.
    return [o.replace("hostpy.", "") for o in outcome]


# ---------------------------------------------------- keys running host code

class Key(str):
    """A str key whose __hash__ or __eq__ runs `action` once armed."""

    action = None

    def __hash__(self):
        if Key.action and Key.armed == "hash":
            Key.action()
        return str.__hash__(self)

    def __eq__(self, other):
        if Key.action and Key.armed == "eq":
            Key.action()
        return str.__eq__(self, other)


class CollidingKey(Key):
    """Hashes as "model" does, so that a merge compares it with the request's own "model"."""

    def __hash__(self):
        Key.__hash__(self)
        return hash("model")


def merge_with_mutating_key(armed, key_type, module):
    """extra_params holds a key whose hash or comparison clears extra_params during the merge."""
    seen = []
    chat = types.SimpleNamespace(
        acreate=lambda **kwargs: seen.append(sorted(map(str, kwargs))) or give(Stream(REPLY)))
    module.openai = types.SimpleNamespace(ChatCompletion=chat)
    module.tiktoken = FakeTiktoken()
    mindset = module.GptMindset("gpt-4")
    mindset.extra_params = {key_type("temperature" + "_x" * 3): 0, "top_p": "y" * 1000}
    Key.armed = armed
    Key.action = lambda: mindset.extra_params.clear()
    try:
        outcome = run(mindset.answer("S", "P"))
    finally:
        Key.action = None
    return {"outcome": outcome, "request keys": seen}


def clear_dicts_holding(key):
    """Empties every dict that has `key` itself as a key: the caller's and the call's own."""
    for d in gc.get_referrers(key):
        if type(d) is dict and any(k is key for k in list(d)):
            d.clear()


def bind_with_mutating_key(module):
    """extract_requirements(**{key: prompt}) where the key's __eq__ empties the dicts holding it,
    the one the callee binds from among them."""
    kwargs = {Key("prompt"): "# Context\n" + "y" * 100000}
    Key.armed = "eq"
    Key.action = lambda: clear_dicts_holding(next(iter(kwargs)))
    try:
        return case_helpers.outcome(lambda: len(module.extract_requirements(**kwargs)))
    finally:
        Key.action = None


# ------------------------------------------------------------ a second awaiter

def second_awaiter(module):
    """Two tasks await one answer: the second is refused at once, and once it is cancelled the
    first still gets the reply."""

    async def main():
        release = asyncio.get_running_loop().create_future()

        async def request():
            await release
            return Stream(REPLY)

        coro = answer_with(module, request())

        async def await_it():
            return await coro

        first = asyncio.ensure_future(await_it())
        await asyncio.sleep(0)
        second = asyncio.ensure_future(await_it())
        await asyncio.sleep(0)
        second_state = case_helpers.outcome(second.result) if second.done() else "pending"
        second.cancel()
        await asyncio.sleep(0)
        release.set_result(None)
        done, _ = await asyncio.wait([first], timeout=5)
        first_state = case_helpers.outcome(first.result) if done else "pending"
        return {"second": second_state, "first": first_state}

    return asyncio.run(main())


# -------------------------------------------------------------- deep chains

def deep_chain(where, module):
    """Each answer's request gives another answer: the chain deepens until the host stops it."""
    module.tiktoken = FakeTiktoken()
    mindset = module.GptMindset("gpt-4")
    chat = types.SimpleNamespace(acreate=lambda **kwargs: mindset.answer("S", "P"))
    module.openai = types.SimpleNamespace(ChatCompletion=chat)
    found = []

    def body():
        outcome = run(mindset.answer("S", "P"))
        # Which call meets the limit first is the host's detail ("... while calling a Python
        # object"), as are the chain's repeated contexts.
        limit = "RecursionError: maximum recursion depth exceeded"
        found.append(limit if outcome.startswith(limit) else outcome)

    if where == "main thread":
        body()
    else:
        previous = threading.stack_size(512 * 1024)
        try:
            thread = threading.Thread(target=body)
            thread.start()
            thread.join()
        finally:
            threading.stack_size(previous)
    return found


# ------------------------------------------------ special methods looked up

class Meta(type):
    """A metaclass whose attributes are not the instances' special methods."""

    def __aiter__(cls):
        return cls

    def __anext__(cls):
        raise StopAsyncIteration

    def __await__(cls):
        return iter([])


class Plain:
    """`async for` over it ends at once: __anext__ raises StopAsyncIteration itself."""

    def __aiter__(self):
        return self

    def __anext__(self):
        raise StopAsyncIteration


class CallableObject:
    """A special method that is an instance without __get__: called with no arguments."""

    def __init__(self, result):
        self.result = result

    def __call__(self, *args):
        if args:
            raise TypeError("called with %d arguments" % len(args))
        return self.result()


def stream_kinds():
    """Streams (what the request's awaitable gives) whose __aiter__/__anext__ are of each kind."""
    def anext_stop(*args):
        raise StopAsyncIteration

    class StaticAiter:
        __aiter__ = staticmethod(lambda: Plain())

    class StaticAiterTakingSelf:
        __aiter__ = staticmethod(lambda self: Plain())

    class ClassAiter:
        @classmethod
        def __aiter__(cls):
            return Plain()

    class CallableAiter:
        __aiter__ = CallableObject(Plain)

    class MetaAiter(metaclass=Meta):
        pass

    class StaticAnext:
        def __aiter__(self):
            return self
        __anext__ = staticmethod(anext_stop)

    class ClassAnext:
        def __aiter__(self):
            return self
        __anext__ = classmethod(anext_stop)

    class MetaAnext(metaclass=Meta):
        def __aiter__(self):
            return self

    return {"plain __anext__ raising StopAsyncIteration": Plain,
            "staticmethod __aiter__": StaticAiter,
            "staticmethod __aiter__ taking self": StaticAiterTakingSelf,
            "classmethod __aiter__": ClassAiter,
            "callable object __aiter__": CallableAiter,
            "metaclass __aiter__": MetaAiter,
            "staticmethod __anext__": StaticAnext,
            "classmethod __anext__": ClassAnext,
            "metaclass __anext__": MetaAnext}


def awaitable_kinds():
    """Awaitables (what the request gives) whose __await__ is of each kind."""
    def steps():
        return iter([])

    def returning_stream():
        return give(Stream(REPLY)).__await__()

    class StaticAwait:
        __await__ = staticmethod(returning_stream)

    class StaticAwaitTakingSelf:
        __await__ = staticmethod(lambda self: returning_stream())

    class ClassAwait:
        @classmethod
        def __await__(cls):
            return returning_stream()

    class CallableAwait:
        __await__ = CallableObject(returning_stream)

    class MetaAwait(metaclass=Meta):
        pass

    del steps
    return {"staticmethod __await__": StaticAwait,
            "staticmethod __await__ taking self": StaticAwaitTakingSelf,
            "classmethod __await__": ClassAwait,
            "callable object __await__": CallableAwait,
            "metaclass __await__": MetaAwait}


def special_stream(kind, module):
    return run(answer_with(module, give(stream_kinds()[kind]())))


def special_awaitable(kind, module):
    return run(answer_with(module, awaitable_kinds()[kind]()))


# ------------------------------------------------------ warnings, weakrefs

@types.coroutine
def suspend_once():
    yield "step"
    return Stream(REPLY)


def three_argument_throw(module):
    """throw(type, value, traceback) into an answer waiting on a coroutine: the warnings seen."""

    async def request():
        return await suspend_once()

    coro = answer_with(module, request())
    coro.send(None)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        outcome = case_helpers.outcome(lambda: coro.throw(KeyError, KeyError("k"), None))
    return {"outcome": outcome,
            "warnings": [w.category.__name__ for w in caught]}


def weak_reference(module):
    coro = answer_with(module, give(Stream(REPLY)))
    ref = weakref.ref(coro)
    alive = ref() is coro
    coro.close()
    del coro
    return {"alive": alive, "after del": ref()}


# -------------------------------------------------------- introspection

def coroutine_states(module):
    """inspect.getcoroutinestate through an answer's life, and what it shows meanwhile."""
    states = []
    holder = []

    async def request():
        states.append(inspect.getcoroutinestate(holder[0]))
        await suspend_once()
        return Stream(REPLY)

    coro = answer_with(module, request())
    holder.append(coro)
    states.append(inspect.getcoroutinestate(coro))
    frame_before = coro.cr_frame is not None
    coro.send(None)
    states.append(inspect.getcoroutinestate(coro))
    if sys.version_info >= (3, 11):
        states.append("cr_suspended %r" % coro.cr_suspended)
    frame = coro.cr_frame
    function = module.GptMindset.__dict__["answer"]
    states.append("frame while suspended: lasti %s, code %s, lineno %s" % (
        frame.f_lasti >= 0, frame.f_code is coro.cr_code, isinstance(frame.f_lineno, int)))
    # The function's own code, wherever the function has one.
    states.append("cr_code is the function's %s" % (
        coro.cr_code is getattr(function, "__code__", None)))
    run(coro)
    states.append(inspect.getcoroutinestate(coro))
    states.append("frame once closed %r, before start %r" % (coro.cr_frame, frame_before))
    return states


BOUND = {"self", "profile", "prompt", "context", "kwargs"}


def frame_locals_and_clear(module):
    """cr_frame.f_locals and inspect.getcoroutinelocals (the bound arguments, before the body
    assigns anything), and cr_frame.clear() on an answer never started, on a running one and on
    a suspended one, by the host's rules of each version."""
    seen = {}
    coro = answer_with(module, give(Stream(REPLY)))
    local_values = inspect.getcoroutinelocals(coro)
    seen["locals before start"] = {k: type(v).__name__ if k == "self" else v
                                   for k, v in local_values.items()}
    seen["the frame's are the same"] = coro.cr_frame.f_locals == local_values
    frame = coro.cr_frame
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        cleared = case_helpers.outcome(frame.clear)
    seen["clear before start"] = [cleared, [str(w.message) for w in caught]]
    if sys.version_info >= (3, 11):
        # Before 3.11 the host still calls it CREATED, but it can no longer run; the native
        # coroutine is closed, as the host's is from 3.15 on.
        seen["state after clear"] = inspect.getcoroutinestate(coro)
    seen["then run"] = run(coro)

    holder = []

    async def clearing_request():
        seen["clear while running"] = case_helpers.outcome(holder[0].cr_frame.clear)
        return Stream(REPLY)

    holder.append(answer_with(module, clearing_request()))
    seen["running answer"] = run(holder[0])

    async def request():
        await suspend_once()
        return Stream(REPLY)

    coro = answer_with(module, request())
    coro.send(None)
    seen["bound arguments while suspended"] = sorted(BOUND & set(coro.cr_frame.f_locals))
    seen["clear while suspended"] = case_helpers.outcome(coro.cr_frame.clear)
    seen["state after"] = inspect.getcoroutinestate(coro)
    seen["run after"] = run(coro)
    return seen


def coroutine_origin(module):
    """cr_origin with origin tracking on (depth 2) and off."""
    def make():
        return answer_with(module, give(Stream(REPLY)))

    sys.set_coroutine_origin_tracking_depth(2)
    try:
        tracked = make()
    finally:
        sys.set_coroutine_origin_tracking_depth(0)
    untracked = make()
    origin = [(Path(f).name, name) for f, _, name in tracked.cr_origin]
    lines_are_ints = all(isinstance(line, int) for _, line, _ in tracked.cr_origin)
    tracked.close()
    result = {"tracked": origin, "lines": lines_are_ints, "untracked": untracked.cr_origin}
    untracked.close()
    return result


def task_repr(module):
    """asyncio's repr of a task running an answer reads the coroutine's code and frame."""

    async def main():
        release = asyncio.get_running_loop().create_future()

        async def request():
            await release
            return Stream(REPLY)

        task = asyncio.ensure_future(answer_with(module, request()))
        await asyncio.sleep(0)
        text = repr(task)
        release.set_result(None)
        await task
        return text.split(" coro=<")[1].split(" running")[0].split("()")[0]

    return asyncio.run(main())


# ------------------------------------------------------------------- table

def both(case, *args):
    return lambda module: case(*args, module)


CASES = {
    **{"instantiate %s" % kind: both(instantiate, kind)
       for kind in ("coroutine", "__await__ iterator", "function")},
    "merge: a key's __hash__ clears the mapping": both(merge_with_mutating_key, "hash", Key),
    "merge: a colliding key's __eq__ clears the mapping":
        both(merge_with_mutating_key, "eq", CollidingKey),
    "bind: a key's __eq__ clears the caller's dict": bind_with_mutating_key,
    "a second awaiter": second_awaiter,
    "deep chain on the main thread": both(deep_chain, "main thread"),
    "deep chain on a 512 KiB thread": both(deep_chain, "small thread"),
    **{kind: both(special_stream, kind) for kind in stream_kinds()},
    **{kind: both(special_awaitable, kind) for kind in awaitable_kinds()},
    "3-argument throw": three_argument_throw,
    "weak reference": weak_reference,
    "coroutine states": coroutine_states,
    "frame locals and clear": frame_locals_and_clear,
    "coroutine origin": coroutine_origin,
    "task repr": task_repr,
}


def twin_modules():
    found = modules()
    found["python"].extract_requirements = importlib.import_module(
        "zem_twin.drawsmith").extract_requirements
    found["native"].extract_requirements = importlib.import_module(
        "drawsmith").extract_requirements
    return found


def run_case(name):
    with contextlib.redirect_stdout(io.StringIO()):  # the answers' echo
        return {kind: CASES[name](module) for kind, module in twin_modules().items()}


if __name__ == "__main__":
    sys.unraisablehook = lambda unraisable: None  # closed coroutines' late complaints
    for case in sys.argv[1:] or list(CASES):
        print(json.dumps({"case": case, "outcome": run_case(case)}, default=repr), flush=True)
