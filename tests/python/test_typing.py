"""The stubs shipped with the two modules: mypy's stubtest holds them against the
modules this run imports (the build tree or an installed copy), and a user's code
type-checks with them in strict mode."""

import os
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

from fakes import import_roots

TYPING = Path(__file__).resolve().parents[1] / "typing"
# Where this run imports the package and the framework from.
PACKAGE_ROOT, FRAMEWORK_ROOT = import_roots()[:2]

STRICT = ["--strict", "--config-file", str(TYPING / "mypy.ini"), "--cache-dir", os.devnull]


@pytest.mark.parametrize(
    "tool, args",
    [
        ("mypy.stubtest", ["zem_actor_openai.actor", "drawsmith"]),
        ("mypy", [*STRICT, str(TYPING / "usage.py")]),
    ],
    ids=["stubtest", "strict-usage"],
)
def test_the_stubs_hold(tool, args, tmp_path):
    site_dirs = {sysconfig.get_paths()[key] for key in ("purelib", "platlib")}
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    # mypy finds the modules' stubs and the framework where the interpreter finds them, as
    # installed packages: each is read for types only because it says it is typed (py.typed).
    env["PYTHONPATH"] = os.pathsep.join(
        root for root in (PACKAGE_ROOT, FRAMEWORK_ROOT) if root not in site_dirs
    )
    done = subprocess.run(
        [sys.executable, "-m", tool, *args],
        env=env,
        cwd=tmp_path,  # stubtest leaves a cache folder behind
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Success: no issues found" in done.stdout
