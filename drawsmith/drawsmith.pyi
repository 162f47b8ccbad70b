from typing import Any, ClassVar

from zem_actor import Actor, Mindset
from zem_actor_openai import GptActor, GptMindset

def extract_requirements(prompt: str) -> str: ...

class PollinationMindset(GptMindset):
    user_prompt: ClassVar[str]
    response_prompt: ClassVar[str]
    async def answer(
        self, profile: str, prompt: str, context: list[Any] | None = None, **kwargs: Any
    ) -> tuple[str, dict[str, Any]]: ...

class PollinationActor(GptActor):
    _mindset_class: type[PollinationMindset]

class DalleMindset(Mindset):
    async def answer(
        self, profile: str, prompt: str, context: list[Any] | None = None, **kwargs: Any
    ) -> tuple[str, dict[str, Any]]: ...

class DalleActor(Actor):
    _type_value: str
    _mindset_class: type[DalleMindset]
