"""What a call or a coroutine did, as text, for comparing native functions and coroutines
(tests/native) with their plain-Python twins."""

import re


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
