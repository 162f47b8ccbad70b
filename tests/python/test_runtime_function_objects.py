"""Native functions and methods as users' tools see them, beside the plain-Python twins
(zem_twin.actor, zem_twin.drawsmith): pickling and copying by reference, weak
references, a writable __dict__, and coroutine functions told by their code."""

import asyncio
import copy
import gc
import importlib
import inspect
import pickle
import sys
import weakref
from unittest import mock

import pytest

import drawsmith
from fakes import run_python
from zem_actor_openai import GptActor, GptMindset


actor = importlib.import_module("zem_actor_openai.actor")
twin = importlib.import_module("zem_twin.actor")
extract_twin = importlib.import_module("zem_twin.drawsmith")

CO_COROUTINE = inspect.CO_COROUTINE
CO_VARKEYWORDS = inspect.CO_VARKEYWORDS
PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)

FUNCTIONS = {
    "module function": lambda: drawsmith.extract_requirements,
    "method in a class": lambda: GptMindset.answer,
    "initializer": lambda: GptMindset.__init__,
    "method of a subclass": lambda: drawsmith.PollinationMindset.answer,
    "actor method": lambda: GptActor.evaluate_work,
}


# --- pickling and copying ----------------------------------------------------------------


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("get", FUNCTIONS.values(), ids=list(FUNCTIONS))
def test_functions_pickle_and_copy_by_reference(get, protocol):
    function = get()
    assert pickle.loads(pickle.dumps(function, protocol)) is function
    assert copy.copy(function) is function and copy.deepcopy(function) is function
    # As a built-in function: the qualified name, which pickle looks up on __module__.
    assert function.__reduce_ex__(protocol) == function.__qualname__


def test_a_function_moved_from_its_place_is_refused_as_a_python_function_is(monkeypatch):
    for module, function in (
        (drawsmith, drawsmith.extract_requirements),
        (extract_twin, extract_twin.extract_requirements),
    ):
        monkeypatch.setattr(module, "extract_requirements", lambda prompt: prompt)
        with pytest.raises(pickle.PicklingError):
            pickle.dumps(function)
        monkeypatch.undo()


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("module", [actor, twin], ids=["native", "twin"])
def test_bound_methods_pickle_as_getattr_of_their_instance(module, protocol):
    mindset = module.GptMindset("gpt-4", temperature=0)
    for method, name in ((mindset.answer, "answer"), (module.GptMindset._build_request, None)):
        self = method.__self__
        assert method.__reduce__() == (getattr, (self, method.__name__))
        copied = pickle.loads(pickle.dumps(method, protocol))
        assert copied.__func__ is method.__func__
        if name is not None:
            assert vars(copied.__self__) == vars(mindset)


POOL_MAP = """
import concurrent.futures, json, multiprocessing
import drawsmith

if __name__ == "__main__":
    results = {{}}
    for method in ("fork", "spawn"):
        context = multiprocessing.get_context(method)
        with concurrent.futures.ProcessPoolExecutor(1, mp_context=context) as pool:
            results[method] = list(pool.map(drawsmith.extract_requirements, {prompts!r}))
    print(json.dumps(results))
"""


def test_a_process_pool_maps_the_function(tmp_path):
    prompts = ["# Context\nneed a\n## skip\nneed b\n# Instruction\nno", "plain"]
    expected = [extract_twin.extract_requirements(p) for p in prompts]
    results = run_python(POOL_MAP.format(prompts=prompts), tmp_path)
    assert results == {"fork": expected, "spawn": expected}


KEY_PICKLES = """
import json, pickle
from zem_actor_openai import GptActor
key = GptActor._openai_api_key
print(json.dumps([pickle.dumps(key, protocol).hex() for protocol in range({n})]))
"""


def test_the_key_holder_pickles_and_loads_back_hidden(tmp_path):
    secret = "sk-test-pickled-0c41d7"
    dumps = run_python(KEY_PICKLES.format(n=len(PROTOCOLS)), tmp_path, {"OPENAI_API_KEY": secret})
    for dumped in dumps:
        # Loaded where no key was read: the type is bound in the module whatever the key.
        key = pickle.loads(bytes.fromhex(dumped))
        assert type(key) is actor._HiddenText and type(key).__qualname__ == "_HiddenText"
        assert key == secret and isinstance(key, str)
        shown = [repr(key), ascii(key), repr([key]), repr(copy.copy(key)), repr(copy.deepcopy(key))]
        assert not any(secret in text or secret[3:] in text for text in shown)


# --- coroutine functions -----------------------------------------------------------------


@pytest.mark.parametrize("module", [actor, twin], ids=["native", "twin"])
def test_autospec_gives_an_awaitable_mock_for_answer(module):
    spec = mock.create_autospec(module.GptMindset, instance=True)
    assert isinstance(spec.answer, mock.AsyncMock)
    spec.answer.return_value = ("reply", {})
    assert asyncio.run(spec.answer("S", "P")) == ("reply", {})
    spec.answer.assert_awaited_once_with("S", "P")
    assert not isinstance(spec._build_request, mock.AsyncMock)


@pytest.mark.parametrize(
    "native, python",
    [
        (GptMindset.answer, twin.GptMindset.answer),
        (drawsmith.PollinationMindset.answer, twin.GptMindset.answer),
    ],
    ids=["GptMindset.answer", "PollinationMindset.answer"],
)
def test_async_functions_have_the_code_of_an_async_def(native, python):
    code, expected = native.__code__, python.__code__
    assert type(code) is type(expected)
    assert code.co_flags & CO_COROUTINE and code.co_flags & CO_VARKEYWORDS
    layout = lambda c: (c.co_argcount, c.co_kwonlyargcount, c.co_varnames[: c.co_argcount + 1])
    assert layout(code) == layout(expected)
    assert code.co_name == "answer"
    if sys.version_info >= (3, 11):
        assert code.co_qualname == native.__qualname__
    assert native.__code__ is code  # made once


def test_coroutine_functions_are_recognised():
    mindset = GptMindset("gpt-4")
    for function in (GptMindset.answer, mindset.answer):
        assert asyncio.iscoroutinefunction(function)
        # 3.10 on, inspect takes function-like objects by their code; 3.9 only its own type.
        assert inspect.iscoroutinefunction(function) == (sys.version_info >= (3, 10))
    assert not asyncio.iscoroutinefunction(drawsmith.extract_requirements)
    assert not inspect.iscoroutinefunction(drawsmith.extract_requirements)


# --- weak references and __dict__ ---------------------------------------------------------


@pytest.mark.parametrize("module", [actor, twin], ids=["native", "twin"])
def test_weak_references_to_functions_and_methods(module):
    function = module.GptMindset.answer
    assert weakref.ref(function)() is function
    mindset = module.GptMindset("gpt-4")
    method = weakref.WeakMethod(mindset.answer)
    assert method() == mindset.answer
    del mindset
    gc.collect()
    assert method() is None


@pytest.fixture
def functions():
    """A native function and its twin, their attributes restored afterwards."""
    pair = (drawsmith.extract_requirements, extract_twin.extract_requirements)
    saved = [dict(f.__dict__) for f in pair]
    yield pair
    for f, attributes in zip(pair, saved):
        f.__dict__ = attributes


def test_functions_take_attributes_as_python_functions_do(functions):
    for f in functions:
        assert f.__dict__ == {}
        f.marker = [1]
        assert f.marker == [1] and f.__dict__ == {"marker": [1]}
        f.__dict__ = {"other": 2}
        assert f.other == 2 and not hasattr(f, "marker")
        del f.other
        assert f.__dict__ == {}
    native, python = functions
    for change in (lambda f: setattr(f, "__dict__", 1), lambda f: delattr(f, "__dict__")):
        with pytest.raises(TypeError) as expected:
            change(python)
        with pytest.raises(TypeError) as caught:
            change(native)
        assert str(caught.value) == str(expected.value)


def test_the_collector_sees_the_attributes(functions):
    native, _ = functions
    holder = native.__dict__
    assert any(referent is holder for referent in gc.get_referents(native))

    class Token:
        pass

    token = Token()
    native.token = token  # a cycle through the function's dict: token -> function -> dict
    token.function = native
    alive = weakref.ref(token)
    del token, native.token
    gc.collect()
    assert alive() is None
