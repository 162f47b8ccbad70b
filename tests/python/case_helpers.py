"""Helpers the suites share: what a call did (as text, for comparing native functions and
coroutines with their plain-Python twins, also across interpreters; or as the exception's type
and message), the key an answer needs, and the current client over a scripted transport."""

import re

import pytest

KEY = "sk-test-key"


def describe(e):
    """An exception as 'Type: message', with its cause and context."""
    text = "%s: %s" % (type(e).__name__, e)
    if e.__cause__ is not None:
        text += " (cause %s)" % describe(e.__cause__)
    if e.__context__ is not None and e.__context__ is not e.__cause__:
        text += " (context %s)" % describe(e.__context__)
    return text


def outcome(fn, *args, **kwargs):
    """What calling fn did: 'returned <repr>' or the exception it raised."""
    try:
        return "returned %r" % (fn(*args, **kwargs),)
    except StopIteration as e:
        return "StopIteration %r" % (e.value,)
    except BaseException as e:
        return describe(e)


def raised(fn, *args, **kwargs):
    """The (type, message) of the exception calling fn raised; None when it returned."""
    try:
        fn(*args, **kwargs)
    except Exception as e:
        return type(e), str(e)
    return None


def run_to_end(coro):
    """Drives a coroutine with send(None) until it ends; what it ended with."""
    yielded = []
    while True:
        try:
            yielded.append(coro.send(None))
        except StopIteration as e:
            return "returned %r after %r" % (e.value, yielded)
        except BaseException as e:
            return describe(e)


def without_address(text):
    return re.sub(r"0x[0-9a-f]+", "0x?", text)


@pytest.fixture
def api_key(monkeypatch):
    """A key in the environment, so that an answer goes on to its request."""
    monkeypatch.setenv("OPENAI_API_KEY", KEY)
    return KEY


def scripted_client(base, http, *, transport=None, on_response=None, decoder=None, made=None,
                    **options):
    """A subclass of the client class `base` (the current client's AsyncOpenAI) made with no
    arguments: `options` (api_key, base_url, ...) with no retries, its HTTP through `transport`
    (the HTTP library's default when None) with `on_response` as the response hook; `decoder`,
    when given, makes its event decoder, and `made(client)` runs on each client made."""
    hooks = {"response": [on_response]} if on_response is not None else {}

    class Client(base):
        def __init__(self):
            super().__init__(max_retries=0, **options,
                             http_client=http.AsyncClient(transport=transport, event_hooks=hooks))
            if made is not None:
                made(self)

        if decoder is not None:
            def _make_sse_decoder(self):
                return decoder()

    return Client
