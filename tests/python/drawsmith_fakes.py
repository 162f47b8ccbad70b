"""Stand-ins for what module drawsmith reaches outside itself: the chat and image operations of
the client, the tokenizer, and the base mindset's answer."""

import asyncio
import types


def chat_chunks(text, reason="stop"):
    """A streamed chat reply: a role chunk, the text in two fragments, then the finish chunk."""
    half = len(text) // 2
    return [
        {"choices": [{"delta": {"role": "assistant"}, "finish_reason": None}]},
        {"choices": [{"delta": {"content": text[:half]}, "finish_reason": None}]},
        {"choices": [{"delta": {"content": text[half:]}, "finish_reason": None}]},
        {"choices": [{"delta": {}, "finish_reason": reason}]},
    ]


class _Stream:
    def __init__(self, items):
        self._items = iter(items)

    def __aiter__(self):
        return self

    async def __anext__(self):
        await asyncio.sleep(0)  # a real suspension between chunks
        for item in self._items:
            return item
        raise StopAsyncIteration


class ScriptedChat:
    """`ChatCompletion` whose `acreate` streams the next scripted reply text and records its
    keyword arguments."""

    def __init__(self, *replies, reason="stop"):
        self.replies = list(replies)
        self.reason = reason
        self.calls = []

    async def acreate(self, **kwargs):
        self.calls.append(kwargs)
        return _Stream(chat_chunks(self.replies[len(self.calls) - 1], self.reason))


class FixedTokens:
    """`tiktoken` whose encodings count every text as `count` tokens."""

    def __init__(self, count):
        self.count = count

    def encoding_for_model(self, model):
        return types.SimpleNamespace(encode=lambda text: [0] * self.count)


class ScriptedImage:
    """`Image` whose `create` records its keyword arguments and returns `result`."""

    def __init__(self, result):
        self.result = result
        self.calls = []

    def create(self, **kwargs):
        self.calls.append(kwargs)
        return self.result


class BaseAnswers:
    """An async `answer` to install on the base mindset: records each call's positional and
    keyword arguments and gives the scripted replies in turn (an exception instance is raised)."""

    def __init__(self, *replies):
        self.replies = list(replies)
        self.calls = []

    def install(self, monkeypatch, cls):
        async def answer(*args, **kwargs):
            self.calls.append((args, kwargs))
            reply = self.replies[len(self.calls) - 1]
            if isinstance(reply, BaseException):
                raise reply
            return reply

        monkeypatch.setattr(cls, "answer", answer)
        return self
