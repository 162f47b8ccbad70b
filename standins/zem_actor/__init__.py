"""A small actor framework: actors evaluate work and answer it through a mindset."""

from .actor import Actor, ActorMeta, UnknownActorType, actor_class
from .mindset import Mindset

__all__ = ["Actor", "ActorMeta", "Mindset", "UnknownActorType", "actor_class"]
