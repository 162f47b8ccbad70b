"""ask: run one actor type on a prompt and stream its reply to the terminal.

    ask [--actor gpt|pollination|dalle] [--model NAME] [--profile TEXT] [PROMPT ...]

The prompt is the argument, or standard input when it is absent. With
OPENAI_API_KEY (and optionally OPENAI_API_BASE) set, the actor talks to that
service. With neither set, a bundled OpenAI-compatible server is started on
loopback and the replies come from it.
"""

import argparse
import asyncio
import io
import os
import secrets
import sys
from pathlib import Path

# The bundled server is the package tools.openai_server. The root goes
# last, so its source folder zem_actor_openai/ never shadows the built package.
ROOT = str(Path(__file__).resolve().parents[1])
sys.path.append(ROOT)

DEFAULT_PROFILE = "You are a helpful assistant."


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="ask", description=__doc__.splitlines()[0][5:])
    parser.add_argument("--actor", choices=["gpt", "pollination", "dalle"], default="gpt")
    parser.add_argument("--model", help="chat model (default: the actor's own default)")
    parser.add_argument("--profile", default=DEFAULT_PROFILE, help="the system role text")
    parser.add_argument("prompt", nargs="*", help="the prompt (default: read standard input)")
    args = parser.parse_args(argv)
    args.prompt = " ".join(args.prompt) if args.prompt else sys.stdin.read()
    if not args.prompt.strip():
        parser.error("the prompt is empty")
    return args


def unbuffered_stdout():
    """Every write reaches the terminal at once, also where it would buffer to a newline."""
    raw = open(sys.stdout.fileno(), "wb", buffering=0, closefd=False)
    return io.TextIOWrapper(raw, encoding=sys.stdout.encoding, errors="replace", write_through=True)


def mindset_options(actor, args, local):
    options = dict(actor.get_mindset_param())
    if args.model:
        options["model"] = args.model
    if local and args.actor != "dalle":
        # The bundled server sends each fragment on its own, so streaming shows.
        options["fault"] = "trickle"
    return options


async def run(args, local):
    from zem_actor import actor_class

    import drawsmith  # noqa: F401  registers the image actor types
    import zem_actor_openai  # noqa: F401  registers the chat actor type

    actor = actor_class(args.actor)()
    mindset = actor.make_mindset(mindset_options(actor, args, local))
    return await mindset.answer(args.profile, args.prompt, None)


def scrub(text, key):
    return text.replace(key, "***") if key else text


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    local = not os.environ.get("OPENAI_API_KEY") and not os.environ.get("OPENAI_API_BASE")
    server = None
    if local:
        from tools.openai_server import LocalServer

        key = "sk-local-" + secrets.token_hex(16)
        server = LocalServer(api_key=key, trickle_ms=40).start()
        # The openai client reads both at import, so they are set before it loads.
        os.environ["OPENAI_API_KEY"] = key
        os.environ["OPENAI_API_BASE"] = server.base_url
        print(f"ask: no OPENAI_API_KEY set; replies come from the bundled local server "
              f"at {server.base_url}", file=sys.stderr)
    key = os.environ.get("OPENAI_API_KEY", "")
    sys.stdout = unbuffered_stdout()
    try:
        reply, status = asyncio.run(run(args, local))
    except KeyboardInterrupt:
        print("\nask: interrupted", file=sys.stderr)
        return 130
    except Exception as exc:  # an expected failure gets one clear line, never a traceback
        import openai
        import aiohttp

        expected = (openai.error.OpenAIError, aiohttp.ClientError, asyncio.TimeoutError, OSError)
        if not isinstance(exc, expected):
            raise
        message = scrub(str(exc), key) or type(exc).__name__
        print(f"\nask: {type(exc).__name__}: {message}", file=sys.stderr)
        return 1
    finally:
        if server is not None:
            server.close()
    # The chat mindset echoes what the model writes; the image answer is shown apart.
    if args.actor == "pollination":
        print("\n" + reply, end="")
    elif args.actor == "dalle" or status.get("finished_reason") == "need_help":
        print(reply, end="")
    print(f"\n[finished: {status.get('finished_reason')!s}, cost: {status.get('cost')}]")
    return 0 if status.get("finished_reason") not in ("need_help", "failed") else 2


if __name__ == "__main__":
    sys.exit(main())
