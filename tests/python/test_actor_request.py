"""GptMindset._build_request: the chat messages and the text whose tokens price the request."""

import inspect

import pytest

DIALOGS = [{"user": "u1", "assistant": "a1"}, {"user": "u2", "assistant": "a2"}]


def expected(system, message, dialogs):
    request = [{"role": "system", "content": system}]
    for dialog in dialogs:
        request.append({"role": "user", "content": dialog["user"]})
        request.append({"role": "assistant", "content": dialog["assistant"]})
    request.append({"role": "user", "content": message})
    parts = [system] + [text for d in dialogs for text in (d["user"], d["assistant"])] + [message]
    return request, "\n".join(parts)


CONTEXTS = {
    "none": (None, []),
    "empty list": ([], []),
    "empty tuple": ((), []),
    "empty string": ("", []),
    "zero": (0, []),
    "empty dict": ({}, []),
    "one dialog": (DIALOGS[:1], DIALOGS[:1]),
    "two dialogs": (DIALOGS, DIALOGS),
    "tuple": (tuple(DIALOGS), DIALOGS),
    # made per case: a generator is spent by the first implementation that reads it
    "generator": (lambda: (d for d in DIALOGS), DIALOGS),
}


@pytest.mark.parametrize("context, dialogs", CONTEXTS.values(), ids=list(CONTEXTS))
def test_builds_system_dialogs_then_user(impl, context, dialogs):
    if callable(context):
        context = context()
    built_request, built_message = impl.actor.GptMindset._build_request("S", "M", context)
    want_request, want_message = expected("S", "M", dialogs)
    assert built_request == want_request
    assert [list(item) for item in built_request] == [["role", "content"]] * len(want_request)
    assert built_message == want_message
    assert type(built_request) is list and type(built_message) is str


def test_callable_on_class_instance_and_subclass_with_keywords(impl):
    class Sub(impl.actor.GptMindset):
        pass

    calls = [
        impl.actor.GptMindset._build_request(system="S", message="M", context=DIALOGS),
        impl.actor.GptMindset("gpt-4")._build_request("S", "M", DIALOGS),
        Sub("gpt-4")._build_request("S", message="M", context=DIALOGS),
    ]
    assert all(call == expected("S", "M", DIALOGS) for call in calls)
    assert str(inspect.signature(impl.actor.GptMindset._build_request)) == (
        "(system: str, message: str, context: list = None)"
    )


def test_contents_are_the_objects_given(impl):
    system, message, user, assistant = (str(n) * 3 for n in range(4))
    built_request, _ = impl.actor.GptMindset._build_request(
        system, message, [{"user": user, "assistant": assistant}]
    )
    assert [item["content"] for item in built_request] == [system, user, assistant, message]
    assert all(
        item["content"] is given
        for item, given in zip(built_request, [system, user, assistant, message])
    )


class CountingDialog(dict):
    """Gives a fresh value on every read, numbered by read."""

    def __init__(self):
        super().__init__()
        self.reads = 0

    def __getitem__(self, key):
        self.reads += 1
        return f"{key}#{self.reads}"


def test_message_reads_each_dialog_value_again_after_the_request(impl):
    dialog = CountingDialog()
    built_request, built_message = impl.actor.GptMindset._build_request("S", "M", [dialog])
    assert [item["content"] for item in built_request] == ["S", "user#1", "assistant#2", "M"]
    assert built_message == "S\nuser#3\nassistant#4\nM"


class Sum:
    """Records what is added to it, left operand first."""

    def __init__(self, parts=("S",)):
        self.parts = list(parts)

    def __add__(self, other):
        return Sum(self.parts + [other])


def test_message_is_a_left_to_right_chain_of_additions(impl):
    _, built_message = impl.actor.GptMindset._build_request(Sum(), "M", DIALOGS)
    assert built_message.parts == ["S", "\n", "u1", "\n", "a1", "\n", "u2", "\n", "a2", "\n", "M"]


ERRORS = {
    "int context": (dict(context=5), TypeError),
    "object context": (dict(context=object()), TypeError),
    "dialog without assistant": (dict(context=[{"user": "u"}]), KeyError("assistant")),
    "dialog without user": (dict(context=[{"assistant": "a"}]), KeyError("user")),
    "int system": (dict(system=1), TypeError),
    "None system, empty context": (dict(system=None, context=[]), TypeError),
    "int message": (dict(message=2), TypeError),
    "None message, no context": (dict(message=None), TypeError),
    "int user": (dict(context=[{"user": 3, "assistant": "a"}]), TypeError),
}


@pytest.mark.parametrize("arguments, error", ERRORS.values(), ids=list(ERRORS))
def test_bad_arguments_raise(impl, arguments, error):
    arguments = {"system": "S", "message": "M", **arguments}
    with pytest.raises(type(error) if isinstance(error, KeyError) else error) as caught:
        impl.actor.GptMindset._build_request(**arguments)
    if isinstance(error, KeyError):
        assert caught.value.args == error.args
