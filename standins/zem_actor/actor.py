"""Actor base class, its metaclass and the registry of actor types."""

import copy
from types import MappingProxyType
from typing import Any, Dict, List, Mapping, Optional

from zem_fields import Field

from .mindset import Mindset


class UnknownActorType(KeyError):
    """No actor class is registered for the requested type value."""

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""


def _annotated_names(namespace: Dict[str, Any]) -> List[str]:
    """The class body's annotated names, in order.

    From 3.14 on a class body keeps its annotations in a function (PEP 649)
    rather than in ``__annotations__``; names not yet defined may stay so.
    """
    if "__annotations__" in namespace:
        return list(namespace["__annotations__"])
    try:
        import annotationlib
    except ImportError:
        return []
    annotate = annotationlib.get_annotate_from_class_namespace(namespace)
    if annotate is None:
        return []
    return list(annotationlib.call_annotate_function(annotate, annotationlib.Format.FORWARDREF))


class ActorMeta(type):
    """Collects an actor class's fields and registers it under its ``_type_value``.

    Fields are annotated class attributes whose value is a :class:`Field`; inherited
    fields come first, and a redeclared field keeps its inherited position.
    """

    _registry: Dict[str, type] = {}

    @classmethod
    def __prepare__(mcls, name: str, bases: tuple, **kwargs: Any) -> Dict[str, Any]:
        return {}

    def __new__(mcls, name: str, bases: tuple, namespace: Dict[str, Any], **kwargs: Any):
        annotations = _annotated_names(namespace)
        for attr, value in namespace.items():
            if isinstance(value, Field) and attr not in annotations:
                raise TypeError(f"field {name}.{attr} needs a type annotation")
        type_value = namespace.get("_type_value")
        if type_value is not None and not isinstance(type_value, str):
            raise TypeError(f"{name}._type_value must be str, got {type(type_value).__name__}")

        cls = super().__new__(mcls, name, bases, namespace, **kwargs)

        fields: Dict[str, Field] = {}
        for base in reversed(cls.__mro__[1:]):
            fields.update(vars(base).get("__fields__", {}))
        for attr in annotations:
            if isinstance(namespace.get(attr), Field):
                fields[attr] = namespace[attr]
        cls.__fields__ = MappingProxyType(fields)

        if type_value is not None:
            ActorMeta._registry[type_value] = cls
        return cls


def actor_class(type_value: str) -> type:
    """Return the actor class registered last under ``type_value``."""
    try:
        return ActorMeta._registry[type_value]
    except KeyError:
        known = ", ".join(sorted(ActorMeta._registry)) or "none"
        raise UnknownActorType(
            f"no actor class is registered for type {type_value!r} (known: {known})"
        ) from None


class Actor(metaclass=ActorMeta):
    """Something that can be asked to do work.

    Subclasses declare fields, set ``_type_value`` (their registry key) and
    ``_mindset_class`` (what answers their prompts). Construct with field values as
    keyword arguments; unspecified fields get a copy of their default.
    """

    __fields__: Mapping[str, Field]
    _type_value: Optional[str] = None
    _mindset_class: type = Mindset

    def __init__(self, **field_values: Any) -> None:
        unknown = set(field_values) - set(self.__fields__)
        if unknown:
            raise TypeError(f"{type(self).__name__} has no field(s) {', '.join(sorted(unknown))}")
        for name, field in self.__fields__.items():
            value = field_values[name] if name in field_values else field.make_default()
            setattr(self, name, value)

    @classmethod
    def for_type(cls, type_value: str) -> type:
        """Return the actor class registered under ``type_value`` (see :func:`actor_class`)."""
        return actor_class(type_value)

    def evaluate_work(self, mission: Any, request: Any) -> Optional[Dict[str, Any]]:
        """Propose to take on ``request`` for ``mission``, or decline with None.

        The base actor accepts any non-blank text request; the proposal is a new dict
        with ``actor_type``, ``mission`` and ``request``, which subclasses may extend
        (e.g. with ``mindset_param``).
        """
        if not isinstance(request, str) or not request.strip():
            return None
        return {"actor_type": self._type_value, "mission": mission, "request": request}

    def get_mindset_param(self) -> Dict[str, Any]:
        """Return a fresh copy of the ``default_mindset_param`` field, or {} without one."""
        if "default_mindset_param" not in self.__fields__:
            return {}
        return copy.deepcopy(self.default_mindset_param) or {}

    def make_mindset(self, mindset_param: Mapping[str, Any]) -> Mindset:
        """Build this actor's mindset from ``mindset_param``."""
        return self._mindset_class(**mindset_param)

    async def work(
        self, mission: Any, request: Any, profile: str = "", context: Optional[list] = None
    ) -> Any:
        """Evaluate, then answer ``request``; returns the mindset's answer or None if declined."""
        proposal = self.evaluate_work(mission, request)
        if not proposal:
            return None
        mindset = self.make_mindset(proposal.get("mindset_param") or self.get_mindset_param())
        return await mindset.answer(profile, request, context)

    def __repr__(self) -> str:
        # Field values may hold credentials, so only the type is shown.
        return f"<{type(self).__name__} type={self._type_value!r}>"
