import os
import sys
from pathlib import Path

# The stand-in frameworks are importable as top-level packages, as the real ones would be.
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "standins"))

# The repository root, so tests import shared fixtures as `tests.fixtures.<name>`.
_root = str(Path(__file__).resolve().parents[2])
if _root not in sys.path:
    sys.path.insert(0, _root)

# The built modules: the build tree by default, or an installed copy when
# ZEM_TREE is empty (then site-packages provides them).
_tree = os.environ.get("ZEM_TREE", str(Path(_root) / "build" / "tree"))
if _tree:
    sys.path.insert(0, _tree)
