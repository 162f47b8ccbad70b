import os
import sys
from pathlib import Path

import pytest

_root = str(Path(__file__).resolve().parents[2])

# The root itself is never on the path: its source folder zem_actor_openai/ would shadow
# the built package. The fixed folders (stand-ins, twin, tools) come from pytest's
# `pythonpath` (pyproject.toml); only what the environment names is added here.
sys.path[:] = [p for p in sys.path if p not in ("", ".", _root)]

# The built modules: the build tree by default, or an installed copy when
# ZEM_TREE is empty (then site-packages provides them).
# The runtime's test extension (tests/native), built beside the tests.
sys.path.insert(0, os.environ.get("ZEM_TEST_NATIVE", str(Path(_root) / "build" / "tests" / "native")))

_tree = os.environ.get("ZEM_TREE", str(Path(_root) / "build" / "tree"))
if _tree:
    sys.path.insert(0, _tree)


# What one cell of the test matrix runs, ZEM_SCOPE (tests/CMakeLists.txt sets it per cell):
#   all     every suite, each behaviour case on the native modules and on the twin;
#   client  what the openai line can change: the behaviour suites (both implementations), the
#           runtime's suites through the real client, and the suites of ask, the bundled
#           server and the README example; not the suites on fakes of the client nor the
#           line-free tools, which the 0.x cell on the same host runs;
#   host    every suite but those of ask, the bundled server and the README example (which
#           depend on the client line), both implementations;
#   native  every suite but the tools', the behaviour cases on the native modules only.
RUNTIME_ON_FAKES = ["test_runtime_awaitables.py", "test_runtime_function_objects.py",
                    "test_runtime_native_*.py", "test_runtime_nomemory.py",
                    "test_runtime_twins.py", "test_stable_abi.py", "test_subinterpreters.py"]
LINE_FREE_TOOLS = ["test_encodings.py", "test_server_entry.py", "test_standins.py",
                   "test_typing.py"]
CLIENT_TOOLS = ["test_ask.py", "test_quickstart.py", "test_server_peers.py"]
SCOPES = {
    "all": [],
    "client": RUNTIME_ON_FAKES + LINE_FREE_TOOLS,
    "host": CLIENT_TOOLS,
    "native": LINE_FREE_TOOLS + CLIENT_TOOLS,
}
SCOPE = os.environ.get("ZEM_SCOPE", "all")
if SCOPE not in SCOPES:
    raise ValueError(f"ZEM_SCOPE is one of {', '.join(SCOPES)}, not {SCOPE!r}")
collect_ignore_glob = SCOPES[SCOPE]
IMPLS = ["native"] if SCOPE == "native" else ["native", "twin"]


# The suites that take longest (pytest --durations), slowest first.
SLOWEST = ["test_ask.py", "test_end_to_end.py", "test_runtime_nomemory.py",
           "test_server_peers.py", "test_actor_raw_stream.py", "test_encodings.py",
           "test_actor_echo.py", "test_runtime_collection.py", "test_runtime_awaitables.py"]


def pytest_collection_modifyitems(config, items):
    """ZEM_SHARD="K/N": this run is the K-th of N that share a cell's suites, whole files each,
    so that a long cell takes several cores. The files go round the shards back and forth, the
    slowest first, then the largest, which evens out their times."""
    shard = os.environ.get("ZEM_SHARD")
    if not shard:
        return
    k, n = (int(part) for part in shard.split("/"))

    def slowest_first(path):
        rank = SLOWEST.index(path.name) if path.name in SLOWEST else len(SLOWEST)
        return rank, -path.stat().st_size, path

    files = sorted({item.path for item in items}, key=slowest_first)
    order = [i % (2 * n) for i in range(len(files))]
    mine = {path for path, turn in zip(files, order) if min(turn, 2 * n - 1 - turn) == k - 1}
    config.hook.pytest_deselected(items=[item for item in items if item.path not in mine])
    items[:] = [item for item in items if item.path in mine]


@pytest.fixture(params=[impl == "native" for impl in IMPLS], ids=IMPLS)
def impl(request, monkeypatch):
    """Either implementation; a behaviour suite taking it runs each case on both."""
    from twin_run import Implementation

    implementation = Implementation(request.param)
    implementation.registered(monkeypatch)
    return implementation


@pytest.fixture(autouse=True)
def native_actors_registered(monkeypatch):
    """Importing the twin registers its actors under the native ones' type values: every case
    finds the native actors through the framework, unless it runs on the twin (impl)."""
    from twin_run import Implementation

    Implementation(True).registered(monkeypatch)
