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


@pytest.fixture(params=[True, False], ids=["native", "twin"])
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
