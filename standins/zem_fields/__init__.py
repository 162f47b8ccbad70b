"""Typed, described class attributes for actor classes.

A field is declared on an annotated class attribute::

    actor_type: str = StringField(description="Actor Type", default="gpt")

and then acts as a descriptor that type-checks every value stored on an instance.
"""

import copy
from typing import Any, Optional, Tuple

__all__ = ["Field", "StringField", "FloatField", "DictField"]


class Field:
    """A described, defaulted, type-checked attribute of an actor.

    ``None`` is accepted as "no value" by every field; any other value must match
    ``accepted_types``. Each instance receives its own deep copy of the default, so a
    mutable default is never shared between instances.
    """

    accepted_types: Tuple[type, ...] = (object,)

    def __init__(self, *, description: str = "", default: Any = None) -> None:
        if not isinstance(description, str):
            raise TypeError(f"field description must be str, got {type(description).__name__}")
        self.name: Optional[str] = None
        self.description = description
        self.default = self.convert(default)

    def __set_name__(self, owner: type, name: str) -> None:
        self.name = name

    def __get__(self, instance: Any, owner: Optional[type] = None) -> Any:
        if instance is None:
            return self
        try:
            return instance.__dict__[self.name]
        except KeyError:
            # The owner's __init__ was bypassed: materialise the default on first read.
            value = instance.__dict__[self.name] = self.make_default()
            return value

    def __set__(self, instance: Any, value: Any) -> None:
        instance.__dict__[self.name] = self.convert(value)

    def make_default(self) -> Any:
        """Return a fresh deep copy of the default value."""
        return copy.deepcopy(self.default)

    def convert(self, value: Any) -> Any:
        """Return ``value`` as stored, or raise TypeError if it has the wrong type."""
        if value is None or self._accepts(value):
            return value
        expected = " or ".join(t.__name__ for t in self.accepted_types)
        # Only the type name is reported: the value itself may be a secret.
        raise TypeError(
            f"{type(self).__name__} {self.name or '(unnamed)'!r} expects {expected}, "
            f"got {type(value).__name__}"
        )

    def _accepts(self, value: Any) -> bool:
        return isinstance(value, self.accepted_types)

    def __repr__(self) -> str:
        return f"{type(self).__name__}(name={self.name!r}, description={self.description!r})"


class StringField(Field):
    """A text field: accepts ``str``."""

    accepted_types = (str,)


class FloatField(Field):
    """A number field: accepts ``int`` or ``float`` (not ``bool``) and stores a ``float``."""

    accepted_types = (int, float)

    def _accepts(self, value: Any) -> bool:
        return super()._accepts(value) and not isinstance(value, bool)

    def convert(self, value: Any) -> Any:
        value = super().convert(value)
        return None if value is None else float(value)


class DictField(Field):
    """A mapping field: accepts ``dict``."""

    accepted_types = (dict,)
