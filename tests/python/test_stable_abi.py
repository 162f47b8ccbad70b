"""Both modules are one stable-ABI build: the same file loads on every host, and
it imports nothing from the interpreter beyond the limited API."""

import os
import platform
import re
import shutil
import subprocess
import sys

import pytest

import drawsmith
from fakes import run_python
from zem_actor_openai import actor

# Underscored names that the limited API's own macros refer to.
STABLE_PRIVATE_NAMES = {
    "_Py_Dealloc",
    "_Py_NoneStruct",
    "_Py_TrueStruct",
    "_Py_FalseStruct",
    "_Py_NotImplementedStruct",
    "_PyObject_GC_New",
    "_PyObject_New",
}

MODULES = [actor, drawsmith]


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
def test_the_module_is_the_abi3_build(module):
    assert module.__file__.endswith(".abi3.so")
    assert module.__spec__.origin == module.__file__


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm is not installed")
@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
def test_only_limited_api_symbols_are_imported(module):
    listing = subprocess.run(
        ["nm", "-D", "--undefined-only", module.__file__], capture_output=True, text=True, check=True
    ).stdout
    names = {line.split()[-1] for line in listing.splitlines() if line.strip()}
    host_names = {n for n in names if n.startswith(("Py", "_Py"))}
    assert host_names, "the module imports nothing from the interpreter?"
    assert {n for n in host_names if n.startswith("_")} <= STABLE_PRIVATE_NAMES
    # Names that only the full API has.
    assert not {n for n in host_names if n.startswith(("PyUnstable_", "_PyUnicode", "_PyDict"))}



# Host functions newer than 3.9 that the modules use where the host has them,
# and the first host that exports each.
NEWER_HOST_FUNCTIONS = [("PyIter_Send", (3, 10)), ("PyObject_Vectorcall", (3, 11))]


@pytest.mark.skipif(platform.libc_ver()[0] != "glibc", reason="reads the glibc loader's trace")
@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
@pytest.mark.parametrize("symbol, since", NEWER_HOST_FUNCTIONS, ids=lambda v: str(v))
def test_newer_host_functions_bind_at_load_where_the_host_has_them(module, symbol, since, tmp_path):
    trace = tmp_path / "ld"
    loaded = run_python(
        f"import {module.__name__}; print(1)",
        cwd=tmp_path,
        env={"LD_DEBUG": "bindings", "LD_DEBUG_OUTPUT": str(trace)},
    )
    assert loaded == 1
    log = "".join(path.read_text() for path in tmp_path.glob("ld.*"))
    so_name = re.escape(os.path.basename(module.__file__))
    bound = re.search(rf"binding file \S*/{so_name} \[0\] to .*: normal symbol `{symbol}'", log)
    assert bool(bound) == (sys.version_info >= since), log[-2000:]
