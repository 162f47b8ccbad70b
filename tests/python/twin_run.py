"""The native modules and the plain-Python twin (zem_twin) as one interface, for the behaviour
suites that run every case on both (conftest's `impl` fixture)."""

import importlib


def _import_twin():
    """The twin's modules. Their actor classes register under the same type values as the
    native ones; the framework's registry is put back, so that only a twin case (see
    `registered`) finds the twin's actors through it."""
    from zem_actor.actor import ActorMeta

    importlib.import_module("drawsmith")
    saved = dict(ActorMeta._registry)
    modules = importlib.import_module("zem_twin.actor"), importlib.import_module("zem_twin.drawsmith")
    ActorMeta._registry.clear()
    ActorMeta._registry.update(saved)
    return modules


class Implementation:
    """One implementation of the deliverables: the native modules or the plain-Python twin."""

    def __init__(self, native):
        self.native = native
        if native:
            self.actor = importlib.import_module("zem_actor_openai.actor")
            self.drawsmith = importlib.import_module("drawsmith")
        else:
            self.actor, self.drawsmith = _import_twin()

    def registered(self, monkeypatch):
        """Registers this implementation's actor classes with the framework for one case."""
        from zem_actor.actor import ActorMeta

        for cls in (self.actor.GptActor, self.drawsmith.PollinationActor, self.drawsmith.DalleActor):
            monkeypatch.setitem(ActorMeta._registry, cls._type_value, cls)

    def __repr__(self):
        return "native" if self.native else "twin"

