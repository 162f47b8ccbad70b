"""Which line of the openai client this environment has: the 0.x line, whose
`ChatCompletion.acreate` and `Image.create` the modules call, or the current one (1.0 and
later), whose async client they use where those names are placeholders. Tests that need one
line are marked, and skip with the reason when the other is installed."""

import openai
import pytest

VERSION = openai.__version__
CURRENT = int(VERSION.split(".")[0]) >= 1

needs_legacy = pytest.mark.skipif(
    CURRENT, reason=f"needs the 0.x openai client; this environment has {VERSION}"
)
needs_current = pytest.mark.skipif(
    not CURRENT, reason=f"needs the current openai client (1.0 on); this environment has {VERSION}"
)

# Request fields only the bundled server reads. The modules put an option the current client
# does not take into its `extra_body` themselves; these tests give it explicitly, as a caller may.
SERVER_FIELDS = ("fault", "trickle_ms", "trickle_split")


def client_options(options):
    """Mindset or image options as the installed client takes them: server fields into
    `extra_body` and the request time-out as `timeout` on the current line."""
    if not CURRENT:
        return dict(options)
    taken = {k: v for k, v in options.items() if k not in SERVER_FIELDS}
    if "request_timeout" in taken:
        taken["timeout"] = taken.pop("request_timeout")
    extra = {k: options[k] for k in SERVER_FIELDS if k in options}
    if extra:
        taken["extra_body"] = extra
    return taken


MAJOR = int(VERSION.split(".")[0])


def http_library():
    """The HTTP library under the current client: httpx2 from 3.0 on, httpx before."""
    try:
        import httpx2 as httpx
    except ImportError:
        import httpx
    return httpx


def broken_stream_error(wrapped, raw):
    """What the current client raises when its stream breaks off: from 3.0 on its own class
    `wrapped`, before that the HTTP library's `raw` one unchanged."""
    return wrapped if MAJOR >= 3 else "httpx." + raw


def error_type(name):
    """An exception class by its dotted name under `openai` ("error.APIError"), or under the
    current client's HTTP library ("httpx.ReadTimeout")."""
    found = openai
    if name.startswith("httpx."):
        found, name = http_library(), name[len("httpx."):]
    for part in name.split("."):
        found = getattr(found, part)
    return found
