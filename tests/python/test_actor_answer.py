"""GptMindset: its settings (__init__, model_table) and answer(), run on a fake client and a fake
tokenizer installed on the module."""

import asyncio
import builtins
import collections
import inspect
import sys
import types

import pytest

from fakes import (
    PAUSE,
    Call,
    EchoChatCompletion,
    FakeStream,
    FakeTiktoken,
    content_chunk,
    fake_openai,
    finish_chunk,
    role_chunk,
    stream_of,
)
from case_helpers import api_key, raised  # noqa: F401  (api_key: fixture)
from zem_actor import Mindset

DIALOGS = [{"user": "u1", "assistant": "a1"}, {"user": "u2", "assistant": "a2"}]

# The class statement GptMindset stands for, with empty bodies: the host's own argument errors.
PYTHON_SIGNATURES = """
class GptMindset:
    @classmethod
    def _build_request(cls, system: str, message: str, context: list = None):
        pass

    def __init__(self, model, **kwargs):
        pass

    async def answer(self, profile: str, prompt: str, context: list = None, **kwargs):
        pass
"""


@pytest.fixture
def tokens(impl, monkeypatch):
    fake = FakeTiktoken()
    monkeypatch.setattr(impl.actor, "tiktoken", fake)
    return fake


@pytest.fixture
def client(impl, monkeypatch):
    """Installs a fake `openai` streaming the given steps; gives its ChatCompletion."""

    def install(steps=()):
        fake = fake_openai(steps)
        monkeypatch.setattr(impl.actor, "openai", fake)
        return fake.ChatCompletion

    return install


def answer(mindset, *args, **kwargs):
    return asyncio.run(mindset.answer(*args, **kwargs))


# --- the class and its settings ----------------------------------------------------------


def test_class_members_and_model_table(impl):
    GptMindset = impl.actor.GptMindset  # the class under test
    assert [name for name in vars(GptMindset) if name == "__init__" or name[:2] != "__"] == [
        "model_table",
        "_build_request",
        "__init__",
        "answer",
    ]
    assert GptMindset.__bases__ == (Mindset,)
    assert GptMindset.__doc__ is None
    assert vars(GptMindset).get("__annotations__", {}) == {}
    assert isinstance(vars(GptMindset)["_build_request"], classmethod)
    assert list(GptMindset.model_table.items()) == [
        ("gpt-3.5-turbo", {"in": 0.0015, "out": 0.002, "token": 4000}),
        ("gpt-3.5-turbo-16k", {"in": 0.003, "out": 0.004, "token": 16000}),
        ("gpt-4", {"in": 0.03, "out": 0.06, "token": 8000}),
        ("gpt-4-32k", {"in": 0.06, "out": 0.12, "token": 32000}),
    ]
    assert [list(row) for row in GptMindset.model_table.values()] == [["in", "out", "token"]] * 4
    first, second = GptMindset("gpt-4"), GptMindset("gpt-4-32k")
    assert first.model_table is second.model_table is GptMindset.model_table


def test_init_hands_keywords_to_the_next_initializer_then_sets_model_and_extra_params(impl):
    seen = []

    class Between(impl.actor.GptMindset):
        def __init__(self, model, **kwargs):
            seen.append(("Between", model, kwargs))
            super().__init__(model, **kwargs)

    class Mixin(Mindset):
        def __init__(self, *args, **kwargs):
            seen.append(("Mixin", args, kwargs, hasattr(self, "model")))
            super().__init__(**kwargs)

    class Combined(Between, Mixin):
        pass

    assert Combined.__mro__.index(Mixin) == Combined.__mro__.index(impl.actor.GptMindset) + 1
    mindset = Combined("gpt-4", temperature=0.5, top_p=1)
    assert seen == [
        ("Between", "gpt-4", {"temperature": 0.5, "top_p": 1}),
        ("Mixin", (), {"temperature": 0.5, "top_p": 1}, False),
    ]
    assert mindset.model == "gpt-4"
    assert list(mindset.extra_params.items()) == [("temperature", 0.5), ("top_p", 1)]
    assert type(mindset.extra_params) is dict
    assert mindset.settings == {"temperature": 0.5, "top_p": 1}


def test_init_sets_nothing_when_the_base_initializer_raises(impl):
    class Refusing(Mindset):
        def __init__(self, **kwargs):
            raise RuntimeError("refused")

    class Combined(impl.actor.GptMindset, Refusing):
        pass

    mindset = Combined.__new__(Combined)
    with pytest.raises(RuntimeError, match="refused"):
        mindset.__init__("gpt-4", temperature=1)
    assert vars(mindset) == {}


ARGUMENT_ERRORS = {
    "no model": ("new", (), {}),
    "extra positional": ("new", ("gpt-4", "x"), {}),
    "model twice": ("new", ("gpt-4",), {"model": "gpt-4"}),
    "answer without arguments": ("answer", (), {}),
    "answer without prompt": ("answer", ("S",), {}),
    "answer with too many": ("answer", ("S", "P", None, "x"), {}),
    "answer profile twice": ("answer", ("S",), {"profile": "S"}),
    "build without message": ("build", ("S",), {}),
    "build with too many": ("build", ("S", "M", None, "x"), {}),
}


@pytest.mark.parametrize("call, args, kwargs", ARGUMENT_ERRORS.values(), ids=list(ARGUMENT_ERRORS))
def test_argument_errors_are_those_of_the_equivalent_python_functions(impl, call, args, kwargs):
    namespace = {}
    exec(PYTHON_SIGNATURES, namespace)

    def run(cls):
        if call == "new":
            return lambda: cls(*args, **kwargs)
        if call == "answer":
            return lambda: cls("gpt-4").answer(*args, **kwargs)
        return lambda: cls._build_request(*args, **kwargs)

    got = raised(run(impl.actor.GptMindset))
    assert got is not None and got[0] is TypeError
    assert got == raised(run(namespace["GptMindset"]))


# --- answer: what it is before it runs -----------------------------------------------------


def test_answer_looks_like_an_async_method(impl):
    method = impl.actor.GptMindset.answer
    assert str(inspect.signature(method)) == (
        "(self, profile: str, prompt: str, context: list = None, **kwargs)"
    )
    doc = (
        "Answer the question with given parameters\n\n        Args:\n"
        "            profile: System Roles\n            prompt: message to be sent\n"
        "            context: chat context\n            **kwargs: other parameters\n        "
    )
    if impl.native or sys.version_info < (3, 13):
        assert method.__doc__ == doc
    else:
        # intended: from 3.13 on the compiler strips a docstring's indentation; the native
        # keeps the text as written
        assert inspect.cleandoc(method.__doc__) == inspect.cleandoc(doc) != doc
    # Hosts ask asyncio, whose check is deprecated from 3.14 on, or inspect, which sees
    # markers from 3.12 on.
    for check, ok in ((asyncio, sys.version_info < (3, 14)), (inspect, sys.version_info >= (3, 12))):
        if ok:
            assert check.iscoroutinefunction(method)
            assert check.iscoroutinefunction(impl.actor.GptMindset("gpt-4").answer)
    coroutine = impl.actor.GptMindset("gpt-4").answer("S", "P")
    try:
        assert asyncio.iscoroutine(coroutine)
        assert (coroutine.__name__, coroutine.__qualname__) == ("answer", "GptMindset.answer")
    finally:
        coroutine.close()


def test_calling_does_nothing_until_awaited_and_reads_the_key_through_module_os(
    impl, monkeypatch, tokens, client
):
    reads = []

    class Environ(dict):
        def get(self, *args):
            reads.append(args)
            return "sk-from-patched-os"

    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    monkeypatch.setattr(impl.actor, "os", types.SimpleNamespace(environ=Environ()))
    completion = client(stream_of("x"))
    coroutine = impl.actor.GptMindset("gpt-4").answer("S", "P")
    assert reads == [] and completion.calls == [] and tokens.models == []
    assert asyncio.run(coroutine)[0] == "x"
    assert reads == [("OPENAI_API_KEY",)]
    assert len(completion.calls) == 1


@pytest.mark.parametrize("value", [None, ""], ids=["unset", "empty"])
def test_without_a_key_it_asks_for_help_and_does_nothing_else(
    impl, monkeypatch, capsys, tokens, client, value
):
    if value is None:
        monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    else:
        monkeypatch.setenv("OPENAI_API_KEY", value)
    completion = client(stream_of("x"))

    class Watched(impl.actor.GptMindset):
        @classmethod
        def _build_request(cls, *args, **kwargs):
            raise AssertionError("the request was built")

    mindset = Watched("gpt-4")
    reply, status = answer(mindset, "S", "P")
    assert reply is Mindset.sign_for_help
    assert list(status.items()) == [("finished_reason", "need_help"), ("cost", 0)]
    assert type(status["cost"]) is int
    assert completion.calls == [] and tokens.models == []
    assert capsys.readouterr() == ("", "")


# --- answer: the request -----------------------------------------------------------------


@pytest.mark.parametrize("mapping", [dict, collections.UserDict, types.MappingProxyType])
def test_request_streams_the_built_conversation_with_the_extra_parameters(
    impl, api_key, tokens, client, capsys, mapping
):
    completion = client(stream_of("Hi"))
    built = []

    class Recording(impl.actor.GptMindset):
        @classmethod
        def _build_request(cls, *args, **kwargs):
            result = super()._build_request(*args, **kwargs)
            built.append((args, kwargs, result))
            return result

    mindset = Recording("gpt-4", temperature=0.2, max_tokens=5)
    if mapping is not dict:
        mindset.extra_params = mapping(mindset.extra_params)
    answer(mindset, "S", "P", DIALOGS, ignored=1)
    [(args, kwargs, (built_request, _))] = built
    assert (args, kwargs) == ((), {"system": "S", "message": "P", "context": DIALOGS})
    [sent] = completion.calls
    assert list(sent) == ["model", "messages", "stream", "temperature", "max_tokens"]
    assert sent["messages"] is built_request
    assert sent["stream"] is True
    assert (sent["model"], sent["temperature"], sent["max_tokens"]) == ("gpt-4", 0.2, 5)
    assert capsys.readouterr().out == "Hi"


class IterRaises:
    def __iter__(self):
        raise TypeError("iteration refused")


@pytest.mark.parametrize(
    "make_built",
    [lambda: 5, lambda: None, lambda: ("only",), lambda: "abc", lambda: iter("a"), IterRaises],
    ids=["int", "None", "one", "three", "iterator of one", "__iter__ raising"],
)
def test_build_result_unpacks_into_two_as_the_host_unpacks(
    impl, api_key, tokens, client, make_built
):
    completion = client(stream_of("x"))
    mindset = impl.actor.GptMindset("gpt-4")
    mindset._build_request = lambda **kwargs: make_built()

    def python_unpack():
        built_request, built_message = make_built()

    expected = raised(python_unpack)
    assert expected is not None
    assert raised(lambda: answer(mindset, "S", "P")) == expected
    assert completion.calls == []


async def plain_acreate(**kwargs):
    raise AssertionError("sent")


class CallableCreate:
    async def __call__(self, **kwargs):
        raise AssertionError("sent")


ACREATES = {
    "bound method": lambda: fake_openai(stream_of("x")).ChatCompletion.acreate,
    "module function": lambda: plain_acreate,
    "callable object": CallableCreate,
}


class KeysRaise:
    def keys(self):
        raise AttributeError("keys")


class GetitemRaises:
    def keys(self):
        return ["top_p"]

    def __getitem__(self, key):
        raise AttributeError(key)


class GetitemKeyError:
    def keys(self):
        return ["top_p"]

    def __getitem__(self, key):
        raise KeyError("seed")


class KeysNotIterable:
    def keys(self):
        return 5


BAD_EXTRA_PARAMS = {
    "model": {"model": "m"},
    "messages": {"messages": []},
    "stream": {"temperature": 1, "stream": False},
    "stream in a mapping": collections.UserDict(stream=False),
    "int": 5,
    "list": [("a", 1)],
    "keys raising AttributeError": KeysRaise(),
    "item raising AttributeError": GetitemRaises(),
    "item raising KeyError": GetitemKeyError(),
    "keys not iterable": KeysNotIterable(),
}


@pytest.mark.parametrize("make_acreate", ACREATES.values(), ids=list(ACREATES))
@pytest.mark.parametrize("extra_params", BAD_EXTRA_PARAMS.values(), ids=list(BAD_EXTRA_PARAMS))
def test_bad_extra_params_fail_the_call_as_the_host_does(
    impl, monkeypatch, api_key, tokens, make_acreate, extra_params
):
    acreate = make_acreate()
    monkeypatch.setattr(
        impl.actor,
        "openai",
        types.SimpleNamespace(ChatCompletion=types.SimpleNamespace(acreate=acreate)),
    )
    mindset = impl.actor.GptMindset("gpt-4")
    mindset.extra_params = extra_params

    def python_call():
        acreate(model="gpt-4", messages=[], stream=True, **extra_params)

    expected = raised(python_call)
    # From 3.15 on the host passes on what keys() or an item raises; 3.12 to 3.14 read an
    # item's KeyError as a duplicate keyword.
    if sys.version_info >= (3, 15) and isinstance(extra_params, (KeysRaise, GetitemRaises)):
        assert expected[0] is AttributeError
    elif isinstance(extra_params, GetitemKeyError) and not (3, 12) <= sys.version_info < (3, 15):
        assert expected[0] is KeyError
    else:
        assert expected[0] is TypeError
    assert raised(lambda: answer(mindset, "S", "P")) == expected
    assert getattr(getattr(acreate, "__self__", None), "calls", []) == []


# --- answer: the stream ------------------------------------------------------------------

EMPTY_CHOICES = {"choices": [], "usage": {"prompt_tokens": 1}}


class ListSubclass(list):
    pass


class LengthRaises(list):
    def __len__(self):
        raise ValueError("no length")


class FalseChoices(list):
    def __bool__(self):
        return False


class PosingAsList:
    """isinstance() says list through __class__; its own truth says empty."""

    @property
    def __class__(self):
        return list

    def __bool__(self):
        return False


def choices_of(choices):
    return {"choices": choices}


def reused_delta(last):
    """One delta dict for every chunk, changed between chunks as a client reusing it would;
    `last` is what the delta holds when the stream ends. Made fresh for each run."""
    delta = {"content": "a"}
    chunk = {"choices": [{"delta": delta, "finish_reason": None}]}

    def finish():
        delta.clear()
        delta.update(last)

    return [
        chunk,
        Call(lambda: delta.update(content="b")),
        chunk,
        Call(finish),
        {"choices": [{"delta": delta, "finish_reason": "stop"}]},
    ]


STREAMS = {
    "fragments then stop": (stream_of("Hel", "lo"), ["Hel", "lo"], "stop"),
    "suspending before each fragment": (stream_of("Hel", "lo", pause=True), ["Hel", "lo"], "stop"),
    "no chunks": ([], [], ""),
    "no finish chunk": ([content_chunk("a"), content_chunk("b")], ["a", "b"], ""),
    "finish reason None": ([content_chunk("a"), finish_chunk(None)], ["a"], None),
    "finish reason of any type": ([finish_chunk(42)], [], 42),
    "content chunks keep the reason": (
        [finish_chunk("stop"), content_chunk("late", finish_reason="length")],
        ["late"],
        "stop",
    ),
    "empty content is content": (
        [content_chunk("a"), content_chunk("", finish_reason="length")],
        ["a", ""],
        "",
    ),
    "last non-content chunk wins": (
        [role_chunk(), content_chunk("a"), finish_chunk("length"), finish_chunk("stop")],
        ["a"],
        "stop",
    ),
    # Hosted deployments open with filter results, and usage closes a stream: no choice in
    # either, so they are skipped and leave the reason alone.
    "chunks without a choice are skipped": (
        [EMPTY_CHOICES, content_chunk("a"), finish_chunk("length"), EMPTY_CHOICES],
        ["a"],
        "length",
    ),
    # Tool-call deltas: null content is no text but still a content chunk, so its reason is
    # not taken.
    "null content is no fragment": (
        [content_chunk("a"), content_chunk(None, finish_reason="tool_calls"), content_chunk("b")],
        ["a", "b"],
        "",
    ),
    # An empty list of choices is skipped as the host's truth of a list says, whatever its
    # type or what its class claims.
    "empty list skipped": ([choices_of([]), content_chunk("a"), finish_chunk()], ["a"], "stop"),
    "empty list subclass skipped": (
        [choices_of(ListSubclass()), content_chunk("a"), choices_of(ListSubclass())],
        ["a"],
        "",
    ),
    "list subclass empty by its own truth": (
        [choices_of(FalseChoices([{"delta": {"content": "x"}}])), content_chunk("a")],
        ["a"],
        "",
    ),
    "isinstance through __class__": ([content_chunk("a"), choices_of(PosingAsList())], ["a"], ""),
    # The deltas themselves are kept and read for the reply at the end, so a client reusing
    # one delta dict replies with what it holds last (the fourth item).
    "reused delta emptied at the end": (lambda: reused_delta({}), ["a", "b"], "stop", ""),
    "reused delta kept its last text": (
        lambda: reused_delta({"content": "z"}),
        ["a", "b", "z"],
        "",
        "zzz",
    ),
}


def stream_rows(table):
    """(steps, fragments, reason, reply) per row: steps are made by calling them when a row
    gives a function, and the reply is the fragments joined unless the row gives it."""
    return [row if len(row) == 4 else (*row, "".join(row[1])) for row in table.values()]


@pytest.mark.parametrize(
    "steps, fragments, reason, joined", stream_rows(STREAMS), ids=list(STREAMS)
)
def test_stream_is_printed_as_it_arrives_joined_and_its_reason_kept(
    impl, api_key, tokens, client, capsys, steps, fragments, reason, joined
):
    client(steps() if callable(steps) else steps)
    reply, status = answer(impl.actor.GptMindset("gpt-4"), "S", "P")
    assert capsys.readouterr() == ("".join(fragments), "")
    assert reply == joined and type(reply) is str
    assert list(status) == ["finished_reason", "cost"]
    assert status["finished_reason"] == reason
    assert type(status["finished_reason"]) is type(reason)


def test_each_fragment_goes_to_the_builtin_print_looked_up_for_each_chunk(
    impl, monkeypatch, api_key, tokens, client, capsys
):
    first, second = [], []
    monkeypatch.setattr(builtins, "print", lambda *args, **kwargs: first.append((args, kwargs)))

    def swap_print():
        monkeypatch.setattr(builtins, "print", lambda *a, **k: second.append((a, k)))

    client([content_chunk("a"), content_chunk("b"), Call(swap_print), content_chunk("c")])
    reply, _ = answer(impl.actor.GptMindset("gpt-4"), "S", "P")
    assert first == [(("a",), {"end": ""}), (("b",), {"end": ""})]
    assert second == [(("c",), {"end": ""})]
    assert reply == "abc"
    assert capsys.readouterr() == ("", "")


def test_non_text_content_is_printed_then_the_join_fails(impl, api_key, tokens, client, capsys):
    client([content_chunk("a"), content_chunk(5), finish_chunk()])
    with pytest.raises(TypeError) as caught:
        answer(impl.actor.GptMindset("gpt-4"), "S", "P")
    assert capsys.readouterr().out == "a5"
    assert raised(lambda: "".join(["a", 5])) == (TypeError, str(caught.value))
    assert tokens.encoded == []


# Streams that fail: what is printed first, and the host's operation that fails as the answer
# must, with the host's own message.
FAILING_STREAMS = {
    "__len__ that raises": (
        [content_chunk("a"), choices_of(LengthRaises()), content_chunk("b")],
        "a",
        lambda: not LengthRaises(),
    ),
    "empty tuple is not skipped": (
        [content_chunk("a"), choices_of(())],
        "a",
        lambda: choices_of(())["choices"][0],
    ),
    "null choices": (
        [content_chunk("a"), choices_of(None)],
        "a",
        lambda: choices_of(None)["choices"][0],
    ),
    "no choices key": ([content_chunk("a"), {"id": "c"}], "a", lambda: {"id": "c"}["choices"]),
    "null delta": (
        [content_chunk("a"), choices_of([{"delta": None}])],
        "a",
        lambda: "content" in choices_of([{"delta": None}])["choices"][0]["delta"],
    ),
    "reused delta nulled at the end": (
        lambda: reused_delta({"content": None}),
        "ab",
        lambda: "".join([None]),
    ),
}


@pytest.mark.parametrize(
    "steps, printed, fails", FAILING_STREAMS.values(), ids=list(FAILING_STREAMS)
)
def test_a_failing_stream_fails_as_the_host_after_printing_what_came_before(
    impl, api_key, tokens, client, capsys, steps, printed, fails
):
    client(steps() if callable(steps) else steps)
    expected = raised(fails)
    assert expected is not None
    assert raised(lambda: answer(impl.actor.GptMindset("gpt-4"), "S", "P")) == expected
    assert capsys.readouterr().out == printed


BAD_CHUNKS = {
    "no choices": ({"id": 1}, KeyError),
    "empty tuple of choices": ({"choices": ()}, IndexError),
    "choices None": ({"choices": None}, TypeError),
    "no delta": ({"choices": [{"finish_reason": "stop"}]}, KeyError),
    "no finish reason": ({"choices": [{"delta": {}}]}, KeyError),
    "not subscriptable": (None, TypeError),
}


@pytest.mark.parametrize("chunk, error", BAD_CHUNKS.values(), ids=list(BAD_CHUNKS))
def test_malformed_chunk_fails_after_what_came_before(
    impl, api_key, tokens, client, capsys, chunk, error
):
    client([content_chunk("a"), chunk, content_chunk("b")])
    with pytest.raises(error):
        answer(impl.actor.GptMindset("gpt-4"), "S", "P")
    assert capsys.readouterr().out == "a"


class DefaultChoices(dict):
    def __missing__(self, key):
        return [{"delta": {"content": f"<{key}>"}}]


class UpperDelta(dict):
    def __getitem__(self, key):
        value = dict.__getitem__(self, key)
        return value.upper() if isinstance(value, str) else value

    def __contains__(self, key):
        return key == "content" or dict.__contains__(self, key)


class Choices(list):
    def __getitem__(self, index):
        return {"delta": {"content": f"#{index}"}}


# Chunks read through a subclass's own item access, which the host consults.
READ_THROUGH = {
    "dict with __missing__": (DefaultChoices(), "<choices>"),
    "dict with __getitem__ and __contains__": (
        {"choices": [{"delta": UpperDelta(content="up")}]},
        "UP",
    ),
    "list with __getitem__": ({"choices": Choices([None])}, "#0"),
}


@pytest.mark.parametrize("chunk, printed", READ_THROUGH.values(), ids=list(READ_THROUGH))
def test_chunks_are_read_through_their_own_item_access(
    impl, api_key, tokens, client, capsys, chunk, printed
):
    client([chunk, finish_chunk()])
    reply, _ = answer(impl.actor.GptMindset("gpt-4"), "S", "P")
    assert capsys.readouterr().out == printed


# The host's own errors for missing keys, kept exactly: the key is the one argument.
MISSING = {
    "no choices": ({("choices",): 1}, lambda c: c["choices"]),
    "no delta": ({"choices": [{"index": 0}]}, lambda c: c["choices"][0]["delta"]),
    "no finish reason": (
        {"choices": [{"delta": {}}]},
        lambda c: c["choices"][0]["finish_reason"],
    ),
}


@pytest.mark.parametrize("chunk, read", MISSING.values(), ids=list(MISSING))
def test_missing_keys_raise_the_hosts_key_error(impl, api_key, tokens, client, capsys, chunk, read):
    client([chunk])
    with pytest.raises(KeyError) as caught:
        answer(impl.actor.GptMindset("gpt-4"), "S", "P")
    with pytest.raises(KeyError) as expected:
        read(chunk)
    assert caught.value.args == expected.value.args


# --- answer: the price -------------------------------------------------------------------

COSTS = [
    ("gpt-3.5-turbo", 100, 50, 0.00025),
    ("gpt-4", 12, 7, 0.0007799999999999999),
    ("gpt-3.5-turbo-16k", 1000, 1000, 0.007),
    ("gpt-4-32k", 0, 0, 0.0),
]


@pytest.mark.parametrize("model, request_tokens, reply_tokens, cost", COSTS)
def test_cost_prices_request_and_reply_tokens(
    impl, monkeypatch, api_key, client, model, request_tokens, reply_tokens, cost
):
    built_message = "S\nu1\na1\nu2\na2\nP"
    fake = FakeTiktoken({built_message: request_tokens, "Hello": reply_tokens})
    monkeypatch.setattr(impl.actor, "tiktoken", fake)
    client(stream_of("Hel", "lo"))
    reply, status = answer(impl.actor.GptMindset(model), "S", "P", DIALOGS)
    assert reply == "Hello"
    assert status["cost"] == cost and type(status["cost"]) is float
    assert fake.models == [model]
    assert fake.encoded == [built_message, "Hello"]


class BuildRefused(ValueError):
    pass


def observed_mindset(impl, reads, build_error=None):
    """A GptMindset subclass that logs each read of its model, its table and its build."""

    class Observed(impl.actor.GptMindset):
        @property
        def model(self):
            reads.append("model")
            return vars(self)["model"]

        @model.setter
        def model(self, value):
            vars(self)["model"] = value

        @property
        def model_table(self):
            reads.append("model_table")
            return impl.actor.GptMindset.model_table

        @classmethod
        def _build_request(cls, **kwargs):
            reads.append("_build_request")
            if build_error is not None:
                raise build_error
            return impl.actor.GptMindset._build_request.__func__(cls, **kwargs)

    return Observed


# The request built; then self.model_table[self.model] and tiktoken.encoding_for_model(self.model)
# before acreate(model=self.model, ...): an unpriced model fails before anything is sent, and a
# build that fails keeps its own error.
CALL_ORDERS = {
    "priced": ("gpt-4", None, None, [
        "_build_request", "model_table", "model", "tiktoken.encoding_for_model", "model",
        "model", "acreate",
    ]),
    "not in the table": ("gpt-5", None, KeyError, ["_build_request", "model_table", "model"]),
    "build raises, not in the table": ("gpt-5", BuildRefused("no"), BuildRefused,
                                       ["_build_request"]),
    "build raises, priced": ("gpt-4", BuildRefused("no"), BuildRefused, ["_build_request"]),
}


@pytest.mark.parametrize("model, build_error, error, expected", CALL_ORDERS.values(),
                         ids=list(CALL_ORDERS))
def test_price_and_tokenizer_are_read_after_the_build_and_before_the_request(
    impl, monkeypatch, api_key, model, build_error, error, expected
):
    reads = []

    class Tokenizer:
        def __getattr__(self, name):
            reads.append("tiktoken." + name)
            return FakeTiktoken().encoding_for_model

    async def acreate(**kwargs):
        reads.append("acreate")
        return FakeStream(stream_of("x"))

    monkeypatch.setattr(impl.actor, "tiktoken", Tokenizer())
    completion = types.SimpleNamespace(acreate=acreate)
    monkeypatch.setattr(impl.actor, "openai", types.SimpleNamespace(ChatCompletion=completion))
    mindset = observed_mindset(impl, reads, build_error)(model)
    reads.clear()
    if error is None:
        answer(mindset, "S", "P")
    else:
        with pytest.raises(error) as raised:
            answer(mindset, "S", "P")
        assert build_error is None or raised.value is build_error
    assert reads == expected


UNKNOWN_TO_TOKENIZER = "Could not automatically map {} to a tokeniser."


class UnknownToTokenizer(FakeTiktoken):
    def encoding_for_model(self, model):
        super().encoding_for_model(model)
        raise KeyError(UNKNOWN_TO_TOKENIZER.format(model))


@pytest.mark.parametrize(
    "model, tokenizer, error",
    [
        ("gpt-5", FakeTiktoken, KeyError("gpt-5")),
        ("gpt-4", UnknownToTokenizer, KeyError(UNKNOWN_TO_TOKENIZER.format("gpt-4"))),
    ],
    ids=["not in model_table", "unknown to the tokenizer"],
)
def test_a_model_that_cannot_be_priced_fails_before_anything_is_sent(
    impl, monkeypatch, api_key, client, capsys, model, tokenizer, error
):
    tokens = tokenizer()
    monkeypatch.setattr(impl.actor, "tiktoken", tokens)
    completion = client(stream_of("Hel", "lo"))
    with pytest.raises(KeyError) as caught:
        answer(impl.actor.GptMindset(model), "S", "P")
    assert caught.value.args == error.args
    assert completion.calls == [] and capsys.readouterr().out == ""
    assert tokens.models == ([] if tokenizer is FakeTiktoken else [model])


class SpecialRefused:
    """tiktoken's way with special-token text: refused unless disallowed_special=() says to
    count it as ordinary text."""

    def __init__(self, retry_error=None):
        self.calls = []
        self.retry_error = retry_error

    def encode(self, text, **kwargs):
        self.calls.append((text, kwargs))
        if "<|" in text and not kwargs:
            raise ValueError(f"Encountered text corresponding to disallowed special token {text!r}")
        if kwargs and self.retry_error:
            raise self.retry_error
        return [0] * len(text)


AS_TEXT = {"disallowed_special": ()}


@pytest.mark.parametrize(
    "prompt, reply, calls",
    [
        ("plain", "reply", [("S\nplain", {}), ("reply", {})]),
        ("<|eot|>", "reply", [("S\n<|eot|>", {}), ("S\n<|eot|>", AS_TEXT), ("reply", {})]),
        ("plain", "<|fim|>", [("S\nplain", {}), ("<|fim|>", {}), ("<|fim|>", AS_TEXT)]),
    ],
    ids=["plain text", "special in prompt", "special in reply"],
)
def test_special_token_text_is_counted_as_ordinary_text(
    impl, monkeypatch, api_key, client, prompt, reply, calls
):
    encoding = SpecialRefused()
    monkeypatch.setattr(
        impl.actor, "tiktoken", types.SimpleNamespace(encoding_for_model=lambda model: encoding)
    )
    client(stream_of(reply))
    _, status = answer(impl.actor.GptMindset("gpt-4"), "S", prompt)
    assert status["cost"] == 0.03 * len("S\n" + prompt) / 1000 + 0.06 * len(reply) / 1000
    assert encoding.calls == calls


@pytest.mark.parametrize(
    "first, retry, context",
    [(TypeError("not text"), None, None), (ValueError("special"), OSError("gone"), ValueError)],
    ids=["other errors are not retried", "a failed retry keeps the refusal as its context"],
)
def test_token_count_errors_as_an_except_clause_gives_them(
    impl, monkeypatch, api_key, client, first, retry, context
):
    class Encoding:
        def encode(self, text, **kwargs):
            raise retry if kwargs else first

    monkeypatch.setattr(
        impl.actor, "tiktoken", types.SimpleNamespace(encoding_for_model=lambda model: Encoding())
    )
    client(stream_of("x"))
    with pytest.raises(type(retry or first)) as caught:
        answer(impl.actor.GptMindset("gpt-4"), "S", "P")
    assert caught.value is (retry or first)
    assert caught.value.__context__ is (first if context else None)


# --- answer: failures and scheduling ------------------------------------------------------


class ClientError(Exception):
    pass


def raising_on_call(error):
    def acreate(**kwargs):
        raise error

    return acreate


def raising_on_await(error):
    async def acreate(**kwargs):
        await asyncio.sleep(0)
        raise error

    return acreate


def raising_mid_stream(error):
    return fake_openai(
        [content_chunk("a"), PAUSE, content_chunk("b"), error]
    ).ChatCompletion.acreate


@pytest.mark.parametrize(
    "make_acreate, printed",
    [(raising_on_call, ""), (raising_on_await, ""), (raising_mid_stream, "ab")],
    ids=["on call", "on await", "mid-stream"],
)
def test_client_errors_propagate_and_printed_fragments_stay(
    impl, monkeypatch, api_key, tokens, capsys, make_acreate, printed
):
    error = ClientError("connection reset")
    acreate = make_acreate(error)
    monkeypatch.setattr(
        impl.actor,
        "openai",
        types.SimpleNamespace(ChatCompletion=types.SimpleNamespace(acreate=acreate)),
    )
    with pytest.raises(ClientError) as caught:
        answer(impl.actor.GptMindset("gpt-4"), "S", "P")
    assert caught.value is error
    assert capsys.readouterr().out == printed
    assert tokens.encoded == []


def test_cancelling_while_stalled_in_the_stream(impl, api_key, tokens, client, capsys):
    async def main():
        gate = asyncio.get_running_loop().create_future()
        completion = client([content_chunk("a"), gate, content_chunk("b"), finish_chunk()])
        task = asyncio.create_task(impl.actor.GptMindset("gpt-4").answer("S", "P"))
        # The step that delivers the first chunk goes on to wait at the gate.
        while not (completion.streams and completion.streams[0].delivered == 1):
            await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task, gate, completion.streams[0]

    task, gate, stream = asyncio.run(main())
    assert task.cancelled() and gate.cancelled()
    assert stream.delivered == 1
    assert capsys.readouterr().out == "a"


def test_wait_for_timeout_stops_a_stalled_answer(impl, api_key, tokens, client, capsys):
    async def main():
        gate = asyncio.get_running_loop().create_future()
        completion = client([content_chunk("a"), gate, content_chunk("b"), finish_chunk()])
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(impl.actor.GptMindset("gpt-4").answer("S", "P"), timeout=0.05)
        for _ in range(5):
            await asyncio.sleep(0)
        return gate, completion.streams[0]

    gate, stream = asyncio.run(main())
    assert gate.cancelled()
    assert stream.delivered == 1 and not stream.closed
    assert capsys.readouterr().out == "a"


def test_concurrent_answers_each_get_their_own_reply(impl, monkeypatch, api_key, tokens, capsys):
    completion = EchoChatCompletion()
    monkeypatch.setattr(impl.actor, "openai", types.SimpleNamespace(ChatCompletion=completion))
    mindset = impl.actor.GptMindset("gpt-4")
    prompts = [f"<{n}>" for n in range(20)]

    async def main():
        tasks = [asyncio.create_task(mindset.answer("S", prompt)) for prompt in prompts[:10]]
        gathered = await asyncio.gather(*(mindset.answer("S", p) for p in prompts[10:]))
        return [await task for task in tasks] + gathered

    results = asyncio.run(main())
    assert [reply for reply, _ in results] == [prompt + "!" for prompt in prompts]
    assert [status["finished_reason"] for _, status in results] == prompts
    printed = capsys.readouterr().out
    assert sorted(printed) == sorted("".join(prompt + "!" for prompt in prompts))
    assert printed != "".join(prompt + "!" for prompt in prompts)  # they did interleave
    assert completion.calls == 20
