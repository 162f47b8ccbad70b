from typing import Any, ClassVar

from zem_actor import Actor, Mindset
from zem_fields import DictField, StringField

class GptMindset(Mindset):
    model_table: ClassVar[dict[str, dict[str, float]]]
    model: str
    extra_params: dict[str, Any]
    def __init__(self, model: str, **kwargs: Any) -> None: ...
    async def answer(
        self, profile: str, prompt: str, context: list[Any] | None = None, **kwargs: Any
    ) -> tuple[str, dict[str, Any]]: ...

class GptActor(Actor):
    _type_value: str
    _mindset_class: type[GptMindset]
    # Declared as `actor_type: str = StringField(...)`: a descriptor on the
    # class, the field's value on an instance.
    actor_type: StringField = ...
    default_mindset_param: DictField = ...
    def evaluate_work(self, mission: Any, request: str) -> dict[str, Any] | None: ...
