"""Native coroutines (tests/native) beside Python coroutines doing the same thing: the
coroutine protocol (send, throw, close, __await__), delegation to awaitables, `async for`,
asyncio, warnings, reference counts and collection."""

import asyncio
import collections.abc
import decimal
import gc
import inspect
import sys
import types
import warnings
import weakref

import pytest

import hostpy_testmod
from case_helpers import describe, outcome, run_to_end, without_address

# Three-argument throw() is part of the protocol tested; both twins warn of it from 3.12 on.
pytestmark = pytest.mark.filterwarnings(
    r"ignore:the \(type, exc, tb\) signature of throw\(\) is deprecated:DeprecationWarning")

async def py_give(value):
    return value
async def py_await_one(awaitable):
    return await awaitable
async def py_await_two(first, second):
    return (await first, await second)
async def py_guarded(awaitable, log):
    try:
        return await awaitable
    except BaseException as e:
        log.append(type(e).__name__)
        raise
async def py_ignoring(first, second):
    try:
        await first
    except BaseException:
        pass
    return await second
async def py_swallowing(awaitable):
    try:
        await awaitable
    except BaseException as e:
        return 'swallowed ' + type(e).__name__
    return 'finished'
async def py_call_it(fn):
    return fn()
async def py_collect(iterable):
    items = []
    async for item in iterable:
        items.append(item)
    return items

# The native twins, made in this module's namespace under the same names.
hostpy_testmod.define_coroutine_twins(globals())
twins = {}
for name in ('give', 'await_one', 'await_two', 'guarded', 'ignoring', 'swallowing', 'call_it',
             'collect'):
    python = globals()['py_' + name]
    python.__name__ = python.__qualname__ = name
    twins[name] = (globals()[name], python)

class Suspend:
    """Yields `value` out once, then gives what was sent in."""
    def __init__(self, value='tick'):
        self.value = value
    def __await__(self):
        return (yield self.value)

def kind(o):
    return o.__name__ if isinstance(o, type) else repr(o)

class Recorder:
    """An awaitable whose iterator logs how it is driven. mode says what its
    throw() does: 'raise' raises KeyError, 'absorb' returns 'absorbed',
    'continue' yields again; with 'close fails' its close() raises."""
    def __init__(self, log, mode='raise', steps=2):
        self.log, self.mode, self.steps, self.count = log, mode, steps, 0
    def __await__(self):
        return self
    def __iter__(self):
        return self
    def __next__(self):
        self.log.append('next')
        return self._step(None)
    def send(self, value):
        self.log.append('send %r' % (value,))
        return self._step(value)
    def _step(self, value):
        self.count += 1
        if self.count > self.steps:
            raise StopIteration(('done', value))
        return 'yield %d' % self.count
    def throw(self, *args):
        self.log.append('throw(%s)' % ', '.join(kind(a) for a in args))
        if self.mode == 'absorb':
            raise StopIteration('absorbed')
        if self.mode == 'continue':
            return 'continued'
        raise KeyError('raised by throw')
    def close(self):
        self.log.append('close')
        if self.mode == 'close fails':
            raise KeyError('raised by close')

class PlainIterator:
    """An awaitable whose iterator has only __next__."""
    def __init__(self):
        self.steps = 0
    def __await__(self):
        return self
    def __iter__(self):
        return self
    def __next__(self):
        self.steps += 1
        if self.steps > 1:
            raise StopIteration('plain result')
        return 'plain step'

@types.coroutine
def generator_coroutine():
    yield 'from generator'
    return 'generator result'

class AwaitGivesCoroutine:
    def __await__(self):
        return generator_coroutine()
class AwaitGivesList:
    def __await__(self):
        return [1]

def drive(coro, operations):
    """Applies ('send', v) / ('throw', *args) / ('close',) in turn: each outcome."""
    return [outcome(getattr(coro, operation), *args) for operation, *args in operations]

def assert_same(native, python):
    """As the twins' outcomes are compared: by their text."""
    assert str(native) == str(python)


# --- the protocol

S, T = ('send', None), ('close',)
def sends(*values):
    return [('send', v) for v in values]

def with_log(twin, make_awaitable, operations):
    def scenario(fn):
        log = []
        coro = fn(make_awaitable(log))
        return drive(coro, operations), log
    return twin, scenario

def plain(twin, args, operations):
    return twin, lambda fn: drive(fn(*args()), operations)

def reentrant(attribute):
    def scenario(fn):
        holder = []
        coro = fn(lambda: attribute(holder[0]))
        holder.append(coro)
        return drive(coro, [S])
    return 'call_it', scenario

def guarded_scenario(make_awaitable, operations):
    def scenario(fn):
        log = []
        return drive(fn(make_awaitable(log), log), operations), log
    return 'guarded', scenario

def finished_coroutine():
    coro = py_give('old')
    run_to_end(coro)
    return (coro,)

def busy_coroutine():
    coro = py_await_one(Suspend())
    coro.send(None)
    return (coro,)

scenarios = {
    'send through an iterator with send':
        with_log('await_one', Recorder, [S] + sends('x', 'y')),
    'an iterator with only __next__ gives its StopIteration value':
        plain('await_one', lambda: (PlainIterator(),), [S, S]),
    'throw a class into the awaited iterator':
        with_log('await_one', Recorder, [S, ('throw', ValueError)]),
    'throw an instance into the awaited iterator':
        with_log('await_one', Recorder, [S, ('throw', ValueError('v'))]),
    'throw with an explicit value and traceback':
        with_log('await_one', Recorder, [S, ('throw', ValueError, 'v', None)]),
    'throw absorbed by the awaited iterator':
        with_log('await_one', lambda log: Recorder(log, 'absorb'), [S, ('throw', ValueError)]),
    'throw answered with another yield':
        with_log('await_one', lambda log: Recorder(log, 'continue'),
                 [S, ('throw', ValueError), S, S]),
    'throw a non-exception into the awaited iterator':
        with_log('await_one', Recorder, [S, ('throw', 5), S]),
    'throw into an awaited generator':
        plain('await_one', lambda: (Suspend(),), [S, ('throw', ValueError('x')), S]),
    'throw a non-exception into an awaited generator':
        plain('await_one', lambda: (Suspend(),), [S, ('throw', 5), S]),
    'throw an instance with a separate value':
        plain('await_one', lambda: (Suspend(),), [S, ('throw', ValueError('a'), 'b'), S]),
    'throw with a bad traceback':
        plain('await_one', lambda: (Suspend(),), [S, ('throw', ValueError, None, 5), S]),
    'throw StopIteration where nothing handles it':
        plain('await_one', lambda: (PlainIterator(),), [S, ('throw', StopIteration), S]),
    'close closes the awaited iterator':
        with_log('await_one', Recorder, [S, T, S]),
    'close raises what closing the awaited iterator raised':
        with_log('await_one', lambda log: Recorder(log, 'close fails'), [S, T]),
    'send a value to a just-started coroutine':
        plain('await_one', lambda: (Suspend(),), [('send', 'x'), S, S]),
    'throw a non-exception into a just-started coroutine':
        plain('await_one', lambda: (Suspend(),), [('throw', decimal.Decimal(1)), S]),
    'throw into a just-started coroutine':
        plain('await_one', lambda: (Suspend(),), [('throw', ValueError), S]),
    'throw StopIteration into a just-started coroutine':
        plain('await_one', lambda: (Suspend(),), [('throw', StopIteration), S]),
    'close a just-started coroutine':
        plain('await_one', lambda: (Suspend(),), [T, S, T]),
    'use a finished coroutine':
        plain('give', lambda: (5,), [S, S, ('throw', ValueError), T]),
    'return a tuple': plain('give', lambda: ((1, 2),), [S]),
    'return an empty tuple': plain('give', lambda: ((),), [S]),
    'return an exception instance': plain('give', lambda: (ValueError('r'),), [S]),
    'return None': plain('give', lambda: (None,), [S]),
    'GeneratorExit reaches the body on close': guarded_scenario(Recorder, [S, T, S]),
    'a thrown exception reaches the body': guarded_scenario(Recorder, [S, ('throw', KeyError)]),
    'a body that ignores GeneratorExit':
        plain('ignoring', lambda: (Suspend(), Suspend()), [S, T]),
    'a body that returns on GeneratorExit':
        plain('swallowing', lambda: (Suspend(),), [S, T]),
    'a body that returns on a thrown exception':
        plain('swallowing', lambda: (Suspend(),), [S, ('throw', ValueError)]),
    'two awaits in turn':
        plain('await_two', lambda: (Suspend(1), Suspend(2)), sends(None, 'a', 'b')),
    'StopIteration raised in the body':
        plain('call_it', lambda: (lambda: next(iter(())),), [S]),
    'send to a running coroutine': reentrant(lambda coro: coro.send(None)),
    'throw into a running coroutine': reentrant(lambda coro: coro.throw(ValueError)),
    'close a running coroutine': reentrant(lambda coro: coro.close()),
    'cr_running while running': reentrant(lambda coro: coro.cr_running),
    'await an int': plain('await_one', lambda: (5,), [S]),
    'await something whose __await__ gives a coroutine':
        plain('await_one', lambda: (AwaitGivesCoroutine(),), [S]),
    'await something whose __await__ gives a list':
        plain('await_one', lambda: (AwaitGivesList(),), [S]),
    'await a generator-based coroutine':
        plain('await_one', lambda: (generator_coroutine(),), [S, S]),
    'await a Python coroutine':
        plain('await_one', lambda: (py_await_one(Suspend('in')),), [S, S]),
    'await a native coroutine': plain('await_one', lambda: (await_one(Suspend('in')),), [S, S]),
    'throw through an awaited native coroutine':
        with_log('await_one', lambda log: guarded(Recorder(log), log),
                 [S, ('throw', KeyError)]),
    'close through an awaited native coroutine':
        with_log('await_one', lambda log: guarded(Recorder(log), log), [S, T]),
    'throw through an awaited Python coroutine':
        with_log('await_one', lambda log: py_guarded(Recorder(log), log),
                 [S, ('throw', KeyError)]),
    'await a finished coroutine': plain('await_one', finished_coroutine, [S]),
    'await a coroutine that another one awaits': plain('await_one', busy_coroutine, [S]),
}


# Each scenario makes a coroutine from one of the twins with fresh arguments, drives it, and
# reports the outcomes with whatever its arguments logged.
@pytest.mark.parametrize('label', scenarios)
def test_protocol_matches_python_coroutines(label):
    twin, scenario = scenarios[label]
    native, python = twins[twin]
    assert_same(scenario(native), scenario(python))


def test_a_body_ending_without_co_return_raises_system_error():
    assert run_to_end(falls_off(None)) == 'returned None after []'  # noqa: F821
    assert (run_to_end(falls_off(Suspend('w')))  # noqa: F821
            == 'SystemError: coroutine K.falls_off ended without a return value')


# --- attributes

def attributes(fn):
    inner = py_await_one(Suspend())
    coro = fn(inner)
    seen = [coro.__name__, coro.__qualname__, without_address(repr(coro)).split(' at ')[0],
            coro.cr_await, coro.cr_running, isinstance(coro, collections.abc.Coroutine),
            isinstance(coro, collections.abc.Awaitable), inspect.isawaitable(coro),
            asyncio.iscoroutine(coro)]
    coro.send(None)
    seen += [coro.cr_await is inner, type(inner.cr_await).__name__, coro.cr_running]
    coro.__name__, coro.__qualname__ = 'renamed', 'Class.renamed'
    seen += [coro.__name__, coro.__qualname__, without_address(repr(coro)).split(' at ')[0]]
    seen += [outcome(setattr, coro, '__name__', 5),
             outcome(setattr, coro, '__qualname__', None)]
    seen += [outcome(coro.send, 'x'), coro.cr_await]
    return seen

def wrapper_behaviour(fn):
    coro = fn(Suspend('w'))
    wrapper = coro.__await__()
    seen = [iter(wrapper) is wrapper, next(wrapper), outcome(wrapper.send, 'sent')]
    coro = fn(Suspend('w'))
    wrapper = coro.__await__()
    seen += [next(wrapper), outcome(wrapper.throw, ValueError), outcome(next, wrapper)]
    coro = fn(Suspend('w'))
    wrapper = coro.__await__()
    seen += [next(wrapper), outcome(wrapper.close), outcome(coro.send, None)]
    return seen


@pytest.mark.parametrize('seen', [attributes, wrapper_behaviour],
                         ids=['attributes', '__await__ iterator'])
def test_attributes_match_python_coroutines(seen):
    assert_same(seen(await_one), seen(py_await_one))  # noqa: F821


# --- never awaited, dropped

def warnings_from(make):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter('always')
        make()
        gc.collect()
    return [(w.category.__name__, str(w.message)) for w in caught]

def dropped(fn):
    fn(Suspend())
def closed(fn):
    fn(Suspend()).close()
def thrown_into(fn):
    outcome(fn(Suspend()).throw, ValueError)
def run(fn):
    run_to_end(fn(Suspend()))
def in_a_cycle(fn):
    box = types.SimpleNamespace()
    box.coro = fn(box)



@pytest.mark.parametrize('how', [dropped, closed, thrown_into, run, in_a_cycle],
                         ids=['dropped', 'closed', 'thrown into', 'run', 'in a cycle'])
def test_never_awaited_coroutines_warn_as_python_coroutines_do(how):
    assert_same(warnings_from(lambda: how(await_one)),  # noqa: F821
                warnings_from(lambda: how(py_await_one)))


def kept_by_its_warning(fn):
    """A never-awaited coroutine its warning's record keeps alive: its state then, and the
    warnings when the record lets it go (the finalizer runs once)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter('always')
        fn(Suspend())
        gc.collect()
    coro = caught[0].source
    seen = [len(caught), inspect.getcoroutinestate(coro), coro.cr_frame is None]
    with warnings.catch_warnings(record=True) as again:
        warnings.simplefilter('always')
        del caught, coro
        gc.collect()
    return seen + [len(again)]


def test_a_never_awaited_coroutine_kept_by_its_warning_warns_once():
    assert_same(kept_by_its_warning(await_one), kept_by_its_warning(py_await_one))  # noqa: F821


def dropped_suspended(fn):
    log = []
    coro = fn(Recorder(log), log)
    coro.send(None)
    del coro
    return log
def dropped_ignoring(fn):
    unraisable = []
    previous, sys.unraisablehook = sys.unraisablehook, unraisable.append
    try:
        coro = fn(Suspend(), Suspend())
        coro.send(None)
        del coro
    finally:
        sys.unraisablehook = previous
    return [describe(u.exc_value) for u in unraisable]


@pytest.mark.parametrize('dropping, twin', [(dropped_suspended, 'guarded'),
                                            (dropped_ignoring, 'ignoring')],
                         ids=['guarded', 'ignoring'])
def test_dropping_a_suspended_coroutine_closes_it_as_python_does(dropping, twin):
    native, python = twins[twin]
    assert_same(dropping(native), dropping(python))


# --- asyncio

async def from_future(fn):
    loop = asyncio.get_running_loop()
    future = loop.create_future()
    loop.call_soon(future.set_result, 'from future')
    return await fn(future)

async def gathered(await_one, give):
    return await asyncio.gather(await_one(asyncio.sleep(0, 'slept')), give('given'),
                                await_one(py_give('python')), await_one(give('native')))

async def as_task(fn):
    return await asyncio.create_task(fn(asyncio.sleep(0, 'task result')))

async def cancelled_while_waiting(fn, *extra):
    loop = asyncio.get_running_loop()
    future = loop.create_future()
    log = []
    task = asyncio.ensure_future(fn(future, log) if extra else fn(future))
    await asyncio.sleep(0)
    task.cancel()
    try:
        result = await task
    except asyncio.CancelledError:
        result = 'task raised CancelledError'
    return result, log, future.cancelled(), task.cancelled()

ASYNCIO_CASES = {
    'a future': lambda names: from_future(names['await_one']),
    'gather': lambda names: gathered(names['await_one'], names['give']),
    'a task': lambda names: as_task(names['await_one']),
    'cancelled while waiting, re-raising': lambda names: cancelled_while_waiting(
        names['guarded'], 'log'),
    'cancelled while waiting, swallowing': lambda names: cancelled_while_waiting(
        names['swallowing']),
}


@pytest.mark.parametrize('case', ASYNCIO_CASES)
def test_runs_under_asyncio_as_python_coroutines_do(case):
    native = asyncio.run(ASYNCIO_CASES[case]({name: pair[0] for name, pair in twins.items()}))
    python = asyncio.run(ASYNCIO_CASES[case]({name: pair[1] for name, pair in twins.items()}))
    assert_same(native, python)


# --- async for

async def agen():
    yield 1
    await asyncio.sleep(0)
    yield None
    yield (2, 3)

async def failing_agen():
    yield 1
    raise ValueError('generator failed')

class Countdown:
    def __init__(self, n):
        self.n = n
    def __aiter__(self):
        return self
    async def __anext__(self):
        if self.n == 0:
            raise StopAsyncIteration
        self.n -= 1
        await Suspend('counting')
        return self.n

class FutureSteps:
    """__anext__ gives a plain awaitable rather than a coroutine."""
    def __init__(self):
        self.items = ['a', 'b']
    def __aiter__(self):
        return self
    def __anext__(self):
        return Item(self.items.pop(0)) if self.items else Item(None, end=True)

class Item:
    def __init__(self, value, end=False):
        self.value, self.end = value, end
    def __await__(self):
        yield 'waiting for %r' % (self.value,)
        if self.end:
            raise StopAsyncIteration
        return self.value

class AiterGivesInt:
    def __aiter__(self):
        return 5
class AnextGivesInt:
    def __aiter__(self):
        return self
    def __anext__(self):
        return 5
class BadAwaitable:
    def __await__(self):
        raise ValueError('__await__ failed')
class AnextGivesBadAwaitable:
    def __aiter__(self):
        return self
    def __anext__(self):
        return BadAwaitable()
class AiterRaises:
    def __aiter__(self):
        raise KeyError('__aiter__ failed')
class AnextRaises:
    def __aiter__(self):
        return self
    def __anext__(self):
        raise KeyError('__anext__ failed')

sources = {
    'async generator': agen,
    'async generator that fails': failing_agen,
    'class with __aiter__ and __anext__': lambda: Countdown(3),
    '__anext__ giving plain awaitables': FutureSteps,
    'a list': lambda: [1, 2],
    '__aiter__ giving an int': AiterGivesInt,
    '__anext__ giving an int': AnextGivesInt,
    '__anext__ giving an awaitable whose __await__ raises': AnextGivesBadAwaitable,
    '__aiter__ raising': AiterRaises,
    '__anext__ raising': AnextRaises,
}
def under_asyncio(fn, source):
    try:
        return 'returned %r' % (asyncio.run(fn(source)),)
    except BaseException as e:
        return describe(e)


@pytest.mark.parametrize('name', [name for name in sources if name != 'async generator'])
def test_async_for_matches_pythons_async_for(name):
    make = sources[name]
    assert_same(run_to_end(collect(make())), run_to_end(py_collect(make())))  # noqa: F821


def test_async_for_over_an_async_generator_under_asyncio():
    assert_same(under_asyncio(collect, agen()), under_asyncio(py_collect, agen()))  # noqa: F821


# --- reference counts and collection

value = object()


class Source:
    def __init__(self):
        self.items = [value, value]
    def __aiter__(self):
        return self
    async def __anext__(self):
        if not self.items:
            raise StopAsyncIteration
        return self.items.pop()

def sent_twice(coro):
    coro.send(None)
    return outcome(coro.send, value)
def suspended(coro):
    coro.send(None)
    return coro

operations = {
    'run to the end': lambda: run_to_end(give(value)),
    'return a tuple': lambda: run_to_end(give((value, value))),
    'two awaits': lambda: (sent_twice(await_two(Suspend(value), Suspend(value)))),
    'throw an instance': lambda: outcome(suspended(await_one(Suspend(value))).throw,
                                         ValueError(value)),
    'throw a class and value': lambda: outcome(suspended(await_one(Recorder([]))).throw,
                                               ValueError, value),
    'throw into a just-started coroutine': lambda: outcome(await_one(value).throw, ValueError),
    'close with GeneratorExit reaching the body': lambda: suspended(guarded(Suspend(value),
                                                                            [])).close(),
    'close ignored by the body': lambda: outcome(suspended(ignoring(Suspend(value),
                                                                    Suspend(value))).close),
    'close a just-started coroutine': lambda: await_one(value).close(),
    'drop a suspended coroutine': lambda: suspended(await_one(Suspend(value))),
    'await a non-awaitable': lambda: run_to_end(await_one(value)),
    'await an iterator with only __next__': lambda: run_to_end(await_one(PlainIterator())),
    'await a native coroutine': lambda: run_to_end(await_one(give(value))),
    'await a Python coroutine': lambda: run_to_end(await_one(py_give(value))),
    'async for over a class': lambda: run_to_end(collect(Source())),
    'async for over a non-iterable': lambda: run_to_end(collect([value])),
    'StopIteration raised in the body': lambda: run_to_end(call_it(lambda: next(iter(())))),
}
def counted():
    # Raised exceptions hold frames through their tracebacks: cycles.
    gc.collect()
    return (sys.getrefcount(value), sys.getrefcount(Suspend), sys.getrefcount(Recorder))


@pytest.mark.parametrize('label', operations)
def test_driving_coroutines_keeps_reference_counts_balanced(label):
    operation = operations[label]
    operation()
    before = counted()
    for _ in range(100):
        operation()
    assert counted() == before


class Box:
    def __init__(self, anchor):
        self.anchor = anchor

def freed(make_cycle):
    anchor = object()
    gc.collect()
    before = sys.getrefcount(anchor)
    with warnings.catch_warnings():
        warnings.simplefilter('ignore')
        watch = make_cycle(anchor)
        gc.collect()
    return watch() is None and sys.getrefcount(anchor) == before

def through_a_suspended_argument(fn):
    def make_cycle(anchor):
        box = Box(anchor)
        box.coro = fn(Suspend(), box)
        box.coro.send(None)
        return weakref.ref(box)
    return make_cycle

def through_a_created_argument(fn):
    def make_cycle(anchor):
        box = Box(anchor)
        box.coro = fn(Suspend(), box)
        return weakref.ref(box)
    return make_cycle

def through_the_awaited_object(fn):
    def make_cycle(anchor):
        awaited = Suspend(anchor)
        awaited.coro = fn(awaited, None)
        awaited.coro.send(None)
        return weakref.ref(awaited)
    return make_cycle



# The anchor's reference count tells whether the cycle's objects were freed; weakrefs alone
# would not (the collector clears them before freeing).
@pytest.mark.parametrize('make', [through_a_suspended_argument, through_a_created_argument,
                                  through_the_awaited_object],
                         ids=['suspended, through an argument', 'created, through an argument',
                              'suspended, through the awaited object'])
def test_the_collector_frees_cycles_through_coroutines(make):
    assert freed(make(py_await_two))  # noqa: F821 (the twin shows the cycle is freeable)
    assert freed(make(await_two))  # noqa: F821

