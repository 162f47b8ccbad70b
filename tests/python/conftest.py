import sys
from pathlib import Path

# The stand-in frameworks are importable as top-level packages, as the real ones would be.
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "standins"))
