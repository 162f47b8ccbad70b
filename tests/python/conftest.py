import pytest
import os
import sys
from pathlib import Path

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


class Implementation:
    """One implementation of the deliverables: the native modules or the plain-Python twin."""

    def __init__(self, native):
        import importlib

        self.native = native
        self.actor = importlib.import_module("zem_actor_openai.actor" if native else "zem_twin.actor")
        self.drawsmith = importlib.import_module("drawsmith" if native else "zem_twin.drawsmith")

    def __repr__(self):
        return "native" if self.native else "twin"


@pytest.fixture(params=[True, False], ids=["native", "twin"])
def impl(request):
    """Either implementation; a behaviour suite taking it runs each case on both."""
    return Implementation(request.param)


def bind_implementation(module_globals, names):
    """An autouse fixture for a behaviour suite written against module-level names: rebinds
    each name (module attribute `name`, or `(name, attribute)`) to the implementation the
    case runs on, and back afterwards."""

    @pytest.fixture(autouse=True)
    def bound(impl, monkeypatch):
        for name, source, attribute in names:
            value = getattr(impl, source)
            if attribute:
                value = getattr(value, attribute)
            monkeypatch.setitem(module_globals, name, value)
        return impl

    return bound
