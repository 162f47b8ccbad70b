import os
import sys
from pathlib import Path

import pytest

_root = str(Path(__file__).resolve().parents[2])

# The root itself is never on the path: its source folder zem_actor_openai/ would shadow
# the built package. tools/ holds the bundled server (openai_server) and ask, and nothing
# of the same name as an installed package, so its place on the path does not matter.
sys.path[:] = [p for p in sys.path if p not in ("", ".", _root)] + [str(Path(_root) / "tools")]

# The stand-in frameworks are importable as top-level packages, as the real ones would be.
sys.path.insert(0, str(Path(_root) / "standins"))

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
