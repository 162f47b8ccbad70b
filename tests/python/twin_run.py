"""The native modules and the plain-Python twin (zem_twin) as one interface, for the behaviour
suites that run every case on both (conftest's `impl` fixture)."""

import importlib

import pytest


class Implementation:
    """One implementation of the deliverables: the native modules or the plain-Python twin."""

    def __init__(self, native):
        self.native = native
        self.actor = importlib.import_module("zem_actor_openai.actor" if native else "zem_twin.actor")
        self.drawsmith = importlib.import_module("drawsmith" if native else "zem_twin.drawsmith")

    def __repr__(self):
        return "native" if self.native else "twin"


def bind_implementation(module_globals, names):
    """An autouse fixture for a suite written against module-level names: for each
    (name, module, attribute) rebinds `name` to that module's attribute (the module itself when
    attribute is None) of the implementation the case runs on, and back afterwards."""

    @pytest.fixture(autouse=True)
    def bound_implementation(impl, monkeypatch):
        for name, source, attribute in names:
            value = getattr(impl, source)
            if attribute:
                value = getattr(value, attribute)
            monkeypatch.setitem(module_globals, name, value)
        return impl

    return bound_implementation
