"""Both modules are one stable-ABI build: the same file loads on every host, and
it imports nothing from the interpreter beyond the limited API."""

import shutil
import subprocess

import pytest

import drawsmith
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

