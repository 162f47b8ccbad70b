"""ask: run one actor type on a prompt and stream its reply to the terminal.

    ask [--actor gpt|pollination|dalle] [--model NAME] [--profile TEXT]
        [--timeout SECONDS] [--json] [PROMPT ...]

The prompt is the argument, or standard input when it is absent (a piped
prompt loses its trailing line break). With OPENAI_API_KEY (and optionally the
service's address, OPENAI_BASE_URL or OPENAI_API_BASE: either is used with
either openai client line, and two that differ are refused) set, the actor
talks to that service. With none of them set, a bundled OpenAI-compatible
server is started on loopback and the replies come from it.

--actor pollination asks the chat model for an image link: each of its at most
three tries streams on a line of its own, the link among them.

The reply streams to standard output as it arrives; a closing line gives the
finish reason and the cost. With --json the reply streams to standard error
instead, and standard output holds only one JSON object:
{"reply": ..., "finished_reason": ..., "cost": ...} with the exact cost.

After a failure or Ctrl-C, a reply cut short still ends its line, so the
failure's line on standard error and the shell's prompt start on their own.

Exit status: 0 answered; 1 failed (one line on standard error says why);
2 usage error (the usage and one line on standard error; two service
addresses that differ: that line alone); 3 the actor could not answer (finish
reason need_help or failed: its text is the reply, or the "reply" of --json);
130 interrupted; 141 the reader of standard output went away.
"""

import signal

if __name__ == "__main__":
    # Until main() can end quietly by itself, Ctrl-C ends the process as it ends other tools.
    signal.signal(signal.SIGINT, signal.SIG_DFL)

import argparse
import asyncio
import contextlib
import io
import json
import math
import os
import re
import secrets
import socket
import sys
import traceback
from pathlib import Path
from urllib.parse import urlsplit, urlunsplit

DEFAULT_PROFILE = "You are a helpful assistant."
# The client's time-out bounds the whole request, the streamed reply included,
# so it leaves room for long replies.
DEFAULT_TIMEOUT = 300.0
MESSAGE_WIDTH = 200
# Exit statuses (the README lists them); 2, a usage error, is argparse's own too.
ANSWERED, FAILED, USAGE, NOT_ANSWERED, INTERRUPTED, CLOSED_READER = 0, 1, 2, 3, 130, 141
# The bundled server's pace: a pause between fragments so the streaming shows, and a bound on
# the whole reply so a long one still arrives well within the default time-out.
LOCAL_TRICKLE_MS = 40
LOCAL_REPLY_BUDGET_MS = 5000


class Failure(Exception):
    """A failure whose one line is already written for a person."""


class ConfigError(Failure):
    """The environment asks for something that cannot be done: a usage error, exit 2."""


def positive_seconds(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError(f"not a positive number of seconds: {text!r}")
    return value


def priced_models(actor):
    """The models the actor's mindset prices, or None when its modules cannot be imported
    (run() then says why in its one line)."""
    try:
        from zem_actor import actor_class

        import drawsmith  # noqa: F401  registers the image actor types
        import zem_actor_openai  # noqa: F401  registers the chat actor type

        return list(getattr(actor_class(actor)._mindset_class, "model_table", {}))
    except Exception:
        return None


class HelpFormatter(argparse.RawDescriptionHelpFormatter):
    """Lists the priced models in --model's help, importing the modules only when the help
    is shown."""

    def _get_help_string(self, action):
        text = super()._get_help_string(action)
        models = priced_models("gpt") if "--model" in action.option_strings else None
        return text.replace(" prices", f" prices: {', '.join(models)}") if models else text


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="ask",
        description=__doc__.splitlines()[0][5:],
        epilog=__doc__.split("\n\n", 2)[2],
        formatter_class=HelpFormatter,
    )
    parser.add_argument("--actor", choices=["gpt", "pollination", "dalle"], default="gpt")
    parser.add_argument(
        "--model", help="chat model, one the actor prices (default: the actor's own default)"
    )
    parser.add_argument("--profile", default=DEFAULT_PROFILE, help="the system role text")
    parser.add_argument(
        "--timeout", type=positive_seconds, default=DEFAULT_TIMEOUT, metavar="SECONDS",
        help="give up when the whole reply has not arrived by then (default: %(default)g)",
    )
    parser.add_argument(
        "--json", action="store_true",
        help="print one JSON object with reply, finish reason and exact cost on standard "
        "output; the streamed reply goes to standard error",
    )
    parser.add_argument("prompt", nargs="*", help="the prompt (default: read standard input)")
    args = parser.parse_args(argv)
    if args.actor == "dalle" and args.model is not None:
        parser.error("--model does not apply to --actor dalle (its image request names no model)")
    if args.model is not None:
        # Refused before a server starts or anything is sent: a reply is never paid for in vain.
        priced = priced_models(args.actor)
        if priced is not None and args.model not in priced:
            parser.error(f"unknown model {args.model!r}: no price for it "
                         f"(priced: {', '.join(priced)})")
    if args.prompt:
        args.prompt = " ".join(args.prompt)
    else:
        if sys.stdin.isatty():
            print("ask: type the prompt, then Ctrl-D (or give it as an argument)",
                  file=sys.stderr)
        # A piped prompt's last line break is the pipe's, not the prompt's.
        args.prompt = sys.stdin.read().rstrip("\r\n")
    if not args.prompt.strip():
        parser.error("the prompt is empty")
    return args


class Echo(io.TextIOWrapper):
    """Writes through at once, also where a terminal would buffer to a newline; remembers
    whether the last write ended a line."""

    at_line_start = True

    def write(self, text):
        # Noted first: Ctrl-C may land the moment the text is out, and then the line it left
        # open must be known.
        if text:
            self.at_line_start = text.endswith("\n")
        return super().write(text)


def unbuffered(stream):
    raw = open(stream.fileno(), "wb", buffering=0, closefd=False)
    return Echo(raw, encoding=stream.encoding, errors="replace", write_through=True)


def service_base():
    """The service address the user named, in either variable (each client line reads only
    one of them); None for the client's own default. Two that differ are refused."""
    legacy = os.environ.get("OPENAI_API_BASE") or None
    current = os.environ.get("OPENAI_BASE_URL") or None
    if legacy and current and legacy.rstrip("/") != current.rstrip("/"):
        raise ConfigError(
            f"OPENAI_API_BASE ({without_credentials(legacy)}) and OPENAI_BASE_URL "
            f"({without_credentials(current)}) name different services; set one, or both alike"
        )
    return legacy or current


def check_key(key):
    # The client would refuse it only once the request is made, and in words of its own.
    if any(ord(c) < 32 or ord(c) == 127 for c in key):
        raise Failure(
            "OPENAI_API_KEY cannot be sent: it holds a line break or another control character"
        )


def current_client():
    """True when the installed openai is the current line (1.0 on), whose async client the
    modules use; False for the 0.x line."""
    import openai

    return int(openai.__version__.split(".")[0]) >= 1


def mindset_options(actor, args):
    options = dict(actor.get_mindset_param())
    if args.model:
        options["model"] = args.model
    if args.actor != "dalle":
        options["timeout" if current_client() else "request_timeout"] = args.timeout
    return options


def check_model(mindset):
    """Price row and tokenizer, before anything is sent: a reply is never paid for in vain."""
    table = getattr(mindset, "model_table", None)
    if table is None:
        return
    model = mindset.model
    if model not in table:
        raise Failure(f"unknown model {model!r}: no price for it (priced: {', '.join(table)})")
    import tiktoken

    try:
        tiktoken.encoding_for_model(model)
    except Exception as exc:
        raise Failure(f"no tokenizer for model {model!r}: {summary(exc)}") from None


async def run(args):
    import openai
    from zem_actor import actor_class

    import drawsmith  # noqa: F401  registers the image actor types
    import zem_actor_openai  # noqa: F401  registers the chat actor type

    actor = actor_class(args.actor)()
    mindset = actor.make_mindset(mindset_options(actor, args))
    if args.actor == "pollination":
        mindset = with_tries_apart(mindset)
    check_model(mindset)
    if not current_client():
        # Set here, not only in the environment: the client read it when first imported, which
        # may have been before the bundled server was started.
        openai.api_key = os.environ.get("OPENAI_API_KEY") or None
        if os.environ.get("OPENAI_API_BASE"):
            openai.api_base = os.environ["OPENAI_API_BASE"]
        # The image call takes no request time-out of its own; this is the client's default one.
        openai.api_requestor.TIMEOUT_SECS = args.timeout
        return await mindset.answer(args.profile, args.prompt, None)
    await warm_client(openai, args.actor)
    # The current client's time-out bounds each step of a request (and a failed request is
    # tried again), not the whole reply, which is bounded here.
    image_options = {"timeout": args.timeout} if args.actor == "dalle" else {}
    answer = mindset.answer(args.profile, args.prompt, None, **image_options)
    try:
        return await asyncio.wait_for(answer, args.timeout)
    except BaseException:
        # The failure is reported in one line. The loop's shutdown then closes the client's
        # half-read stream, whose nested generators can trip over each other; nothing of
        # that is news to the person.
        asyncio.get_running_loop().set_exception_handler(lambda loop, context: None)
        raise


async def warm_client(openai, actor):
    """Makes a client of the current line and reaches the part of it the answer calls, then
    closes it, so that what only the first client costs (its imports: a third of a second on
    an idle core, more on a busy one) is spent before the --timeout clock starts. The answer
    then makes its own client in a fraction of that."""
    try:
        client = openai.AsyncOpenAI()
    except openai.OpenAIError:
        return  # no key: the answer says so itself, before it makes a client
    try:
        part = client.images if actor == "dalle" else client.chat.completions
        part.with_streaming_response  # noqa: B018  reached, not called
    finally:
        await client.close()


def with_tries_apart(mindset):
    """The image-link mindset, its tries each starting on a line of their own: it looks up the
    chat answer with super() for each try, which finds the class put between them here."""
    from zem_actor_openai import GptMindset

    class TryOnItsOwnLine(GptMindset):
        async def answer(self, profile, prompt, context=None, **kwargs):
            if not getattr(sys.stdout, "at_line_start", True):
                sys.stdout.write("\n")
            return await super().answer(profile, prompt, context, **kwargs)

    apart = type(type(mindset).__name__, (type(mindset), TryOnItsOwnLine), {})
    mindset.__class__ = apart
    return mindset


def summary(exc, text=None):
    """The exception's first line of text (or `text`), short; the type's name when it says
    nothing."""
    if text is not None:
        pass
    elif isinstance(exc, KeyError) and len(exc.args) == 1:
        text = str(exc.args[0])
    else:
        text = str(exc)
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    text = " ".join(lines[:2]) if lines and lines[0].endswith(":") else (lines or [""])[0]
    if len(text) > MESSAGE_WIDTH:
        text = text[: MESSAGE_WIDTH - 3] + "..."
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__


def origin(exc):
    """The top-level package of the code that raised `exc` ("" for the modules themselves)."""
    frames = traceback.extract_tb(exc.__traceback__)
    if not frames:
        return ""
    path = Path(frames[-1].filename)
    for parent in path.parents:
        if parent.name in ("site-packages", "dist-packages"):
            return path.relative_to(parent).parts[0]
    return "asyncio" if "asyncio" in path.parts else ""


def describe(exc, timeout):
    """One line, for a person, naming what went wrong."""
    if isinstance(exc, Failure):
        return str(exc)
    if current_client():
        return describe_current(exc, timeout)
    return describe_legacy(exc, timeout)


def describe_current(exc, timeout):
    """describe() for the current openai line, whose transport is httpx (httpx2 from 3.0)."""
    import openai

    try:
        import httpx2 as httpx
    except ImportError:
        import httpx

    if isinstance(exc, (openai.APITimeoutError, httpx.TimeoutException, asyncio.TimeoutError)):
        return f"timed out: no whole reply within {timeout:g} s (see --timeout)"
    if isinstance(exc, openai.APIConnectionError):
        exc = exc.__cause__ or exc  # "Connection error." alone names nothing
    if isinstance(exc, httpx.ConnectError):
        return f"cannot reach the service at {service_url()}: {connection_cause(exc)}"
    if isinstance(exc, (httpx.TransportError, openai.APIConnectionError, OSError)):
        return f"the connection to the service at {service_url()} failed: {summary(exc)}"
    if isinstance(exc, json.JSONDecodeError):
        return f"the service sent a malformed stream: an event is not JSON ({summary(exc)})"
    if isinstance(exc, openai.APIStatusError):
        # The service's own words; the client's text before 3.0 is the whole error body.
        body = exc.body if isinstance(exc.body, dict) else {}
        message = body.get("message")
        return summary(exc, message if isinstance(message, str) else None)
    if isinstance(exc, openai.OpenAIError):
        return summary(exc)
    return describe_elsewhere(exc)


def describe_legacy(exc, timeout):
    """describe() for the 0.x openai line, whose transport is aiohttp."""
    import aiohttp
    import openai
    from aiohttp.http_exceptions import LineTooLong

    if isinstance(exc, (openai.error.Timeout, asyncio.TimeoutError)):
        return f"timed out: no whole reply within {timeout:g} s (see --timeout)"
    if isinstance(exc, LineTooLong):
        limit = re.search(r"more than \d+ bytes", str(exc))
        detail = limit.group(0) if limit else summary(exc)
        return f"the service sent a line longer than the client reads ({detail})"
    if isinstance(exc, openai.error.APIError) and isinstance(exc.__cause__, ValueError):
        return f"the service sent a malformed stream: an event is not JSON ({summary(exc)})"
    if isinstance(exc, openai.error.APIConnectionError):
        return f"cannot reach the service at {service_url()}: {connection_cause(exc)}"
    if isinstance(exc, openai.error.OpenAIError):
        # The client adds the whole body, status and headers after the service's own words
        # for some statuses (500 among them).
        body = exc.json_body if isinstance(exc.json_body, dict) else {}
        error = body.get("error") if isinstance(body.get("error"), dict) else {}
        message = error.get("message")
        if isinstance(message, str) and exc.http_body and str(exc).startswith(
                message + " " + str(exc.http_body)):
            return summary(exc, message)
        return summary(exc)
    if isinstance(exc, AssertionError) and origin(exc) == "openai":
        # The client asserts that a streamed request got a stream, and says no more.
        return ("the service did not answer the streamed request with an event stream "
                "(Content-Type: text/event-stream)")
    if isinstance(exc, (aiohttp.ClientError, OSError)):
        return f"the connection to the service at {service_url()} failed: {connection_cause(exc)}"
    return describe_elsewhere(exc)


def describe_elsewhere(exc):
    """What went wrong outside the client's own error classes, by where it was raised."""
    where = origin(exc)
    if where == "tiktoken":
        return f"the tokenizer failed: {summary(exc)}"
    if where in ("openai", "aiohttp", "httpx", "httpx2", "httpcore", "httpcore2", "anyio"):
        return f"the client could not read the service's answer ({summary(exc)} in {where})"
    if isinstance(exc, (LookupError, TypeError)) and where == "":
        return f"the service sent a stream of a shape the actor cannot read ({summary(exc)})"
    return summary(exc)


def service_url():
    """The base address requests go to, without any user name or password it carries."""
    import openai

    if current_client():
        url = os.environ.get("OPENAI_BASE_URL") or "the client's default address"
    else:
        url = getattr(openai, "api_base", None) or os.environ.get("OPENAI_API_BASE") or "?"
    return without_credentials(url)


def without_credentials(url):
    parts = urlsplit(url)
    if parts.hostname and (parts.username or parts.password):
        netloc = parts.hostname + (f":{parts.port}" if parts.port else "")
        url = urlunsplit(parts._replace(netloc=netloc))
    return url


def connection_cause(exc):
    """What the client's wrapping hides: the system's word for the failed connection (refused,
    no route, unknown host), else the first exception that is not the client's own wrapper."""
    seen = set()
    first = None
    while exc is not None and id(exc) not in seen:
        seen.add(id(exc))
        if isinstance(exc, socket.gaierror) and exc.strerror:
            return f"{exc.strerror} (the host name did not resolve)"
        if isinstance(exc, OSError) and isinstance(exc.errno, int) and exc.errno > 0:
            return os.strerror(exc.errno)
        if first is None and not type(exc).__module__.startswith("openai"):
            first = exc
        exc = exc.__cause__ or exc.__context__
    return summary(first) if first is not None else "no cause given"


def scrub(text, key):
    if not key:
        return text
    for secret in {key, key.strip(), *key.split()}:
        if len(secret) >= 4:
            text = text.replace(secret, "***")
    return text


def format_cost(cost):
    """Dollars with three significant digits, never in exponent notation."""
    if not cost:
        return "$0"
    digits = max(2, 2 - math.floor(math.log10(abs(cost))))
    return "$" + f"{cost:.{digits}f}".rstrip("0").rstrip(".")


@contextlib.contextmanager
def bundled_server(local):
    """The bundled server when no service is configured, else nothing."""
    if not local:
        yield
        return
    from openai_server import LocalServer  # beside this file, in tools/

    key = "sk-local-" + secrets.token_hex(16)
    # Each fragment goes out on its own, so the streaming shows.
    server = LocalServer(api_key=key, trickle_ms=LOCAL_TRICKLE_MS,
                         reply_budget_ms=LOCAL_REPLY_BUDGET_MS, fault="trickle").start()
    # The 0.x client reads them at import, so they are set before it loads; the current
    # client reads its own address variable when the answer makes it.
    os.environ["OPENAI_API_KEY"] = key
    os.environ["OPENAI_API_BASE"] = os.environ["OPENAI_BASE_URL"] = server.base_url
    print(f"ask: no OPENAI_API_KEY set; replies come from the bundled local server "
          f"at {server.base_url}", file=sys.stderr)
    try:
        yield
    finally:
        server.close()


def report(reply, status, args, out):
    reason = status.get("finished_reason")
    if args.json:
        record = {"reply": reply, "finished_reason": reason, "cost": status.get("cost")}
        out.write(json.dumps(record) + "\n")
        return
    # The chat mindsets echo what the model writes (the image link among it); the other
    # answers are shown here.
    if args.actor == "dalle" or reason == "need_help":
        out.write(reply)
    if not out.at_line_start:
        out.write("\n")
    out.write(f"[finished: {reason or '(none)'}, cost: {format_cost(status.get('cost'))}]\n")


def closed_reader(exc):
    """True when `exc` is a write of ours to a pipe whose reader went away."""
    frames = traceback.extract_tb(exc.__traceback__)
    return isinstance(exc, BrokenPipeError) and bool(frames) and frames[-1].filename == __file__


def interrupt(signum, frame):
    # Not the default handler, so asyncio.run (3.11 on) leaves Ctrl-C alone: its own handler
    # would only cancel the answer once a blocking image request had returned.
    raise KeyboardInterrupt


def end_partial_line(echo):
    """A reply cut short still ends its line: what comes next (the failure's line, the shell's
    prompt) starts on its own, on a terminal and in a file or pipe alike."""
    if echo is not None and not echo.at_line_start:
        with contextlib.suppress(OSError):
            echo.write("\n")


def main(argv=None):
    key = ""
    echo = None
    timeout = DEFAULT_TIMEOUT
    signal.signal(signal.SIGINT, interrupt)
    try:
        try:
            base = service_base()
        except ConfigError as exc:
            print(f"ask: {exc}", file=sys.stderr)
            return USAGE
        if base:
            # Each client line reads only one of them: both name the service the user chose.
            os.environ["OPENAI_API_BASE"] = os.environ["OPENAI_BASE_URL"] = base
        args = parse_args(sys.argv[1:] if argv is None else argv)
        timeout = args.timeout
        local = not any(
            os.environ.get(name) for name in ("OPENAI_API_KEY", "OPENAI_API_BASE", "OPENAI_BASE_URL")
        )
        out = unbuffered(sys.stdout)
        echo = unbuffered(sys.stderr) if args.json else out
        key = os.environ.get("OPENAI_API_KEY", "")
        check_key(key)
        with bundled_server(local):
            key = os.environ.get("OPENAI_API_KEY", "")
            sys.stdout = echo  # the mindsets print each fragment there
            reply, status = asyncio.run(run(args))
        if args.json and not echo.at_line_start:
            echo.write("\n")
        report(reply, status, args, out)
        return NOT_ANSWERED if status.get("finished_reason") in ("need_help", "failed") else ANSWERED
    except KeyboardInterrupt:
        end_partial_line(echo)
        return INTERRUPTED
    except Exception as exc:  # every failure is one line, never a traceback
        if closed_reader(exc):
            # Nothing more can reach the reader; the interpreter's last flush must not complain.
            devnull = os.open(os.devnull, os.O_WRONLY)
            for stream in (sys.__stdout__, sys.__stderr__):
                os.dup2(devnull, stream.fileno())
            return CLOSED_READER
        line = f"ask: {scrub(describe(exc, timeout), key)}"
        end_partial_line(echo)
        with contextlib.suppress(OSError):
            print(line, file=sys.stderr)
        return FAILED
    finally:
        signal.signal(signal.SIGINT, signal.SIG_DFL)


if __name__ == "__main__":
    sys.exit(main())
