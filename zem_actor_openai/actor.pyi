from collections.abc import Iterable, Mapping
from typing import Any, ClassVar, TypedDict, type_check_only

from zem_actor import Actor, Mindset
from zem_fields import DictField, StringField

@type_check_only
class JobStatus(TypedDict):
    """The second item of every answer pair, a mapping made anew for each answer.

    finished_reason: the finish reason the chat stream ended with ("stop", "length", ...,
        or "" when it gave none); "need_help" when OPENAI_API_KEY is missing or empty;
        "failed" from the image-link answer after three replies without a link.
    cost: the price of request and reply from their token counts and the model's row of
        `model_table` (prices per 1000 tokens); the integer 0 with "need_help".
    """

    finished_reason: str
    cost: float

class GptMindset(Mindset):
    """A chat mindset: one streamed chat completion per answer.

    `GptMindset(model, **options)`: `model` must be a key of `model_table` (an answer for
    another fails with KeyError before anything is sent); every option (`temperature`,
    `max_tokens`, ...) goes into every request as given.
    """

    model_table: ClassVar[dict[str, dict[str, float]]]
    """Per model: "in" and "out", the price per 1000 tokens of request and reply, and
    "token", the model's context size. Extend it in a subclass to price another model."""
    model: str
    extra_params: dict[str, Any]
    """The constructor's options, sent with every request."""
    def __init__(self, model: str, **kwargs: Any) -> None: ...
    async def answer(
        self,
        profile: str,
        prompt: str,
        context: Iterable[Mapping[str, str]] | None = None,
        **kwargs: Any,
    ) -> tuple[str, JobStatus]:
        """Sends profile (the system text), the earlier exchanges and prompt as one streamed
        request; returns the pair (reply, status).

        context: None, or the earlier exchanges, oldest first, each a mapping read at "user"
            and "assistant" (any iterable of them: a list, a tuple, a generator).
        Echo: every fragment of the reply is printed to standard output as it arrives, with
            no line break added (`contextlib.redirect_stdout` catches it); the reply is the
            fragments joined.
        Without OPENAI_API_KEY: returns (self.sign_for_help, {"finished_reason":
            "need_help", "cost": 0}) and sends nothing.
        The service's failures reach the caller as the openai client's exceptions.
        """

class GptActor(Actor):
    """The chat actor, type value "gpt": its mindset is GptMindset, model "gpt-3.5-turbo"
    by default."""

    _type_value: str
    _mindset_class: type[GptMindset]
    # Declared as `actor_type: str = StringField(...)`: a descriptor on the
    # class, the field's value on an instance.
    actor_type: StringField = ...
    default_mindset_param: DictField = ...
    def evaluate_work(self, mission: Any, request: str) -> dict[str, Any] | None:
        """The framework's proposal for the work, with the mindset's parameters added."""
