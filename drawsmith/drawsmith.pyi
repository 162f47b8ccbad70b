from collections.abc import Iterable, Mapping
from typing import Any, ClassVar

from zem_actor import Actor, Mindset
from zem_actor_openai import GptActor, GptMindset
from zem_actor_openai.actor import JobStatus

def extract_requirements(prompt: str) -> str:
    """The requirement part of a task prompt, which both image mindsets send.

    Keeps the text after the first "# Context" and before the first "# Instruction" after it
    (each matched anywhere, as plain text; a missing marker cuts nothing), then drops blank
    lines and lines that begin with "##" once stripped; the kept lines are joined by "\\n",
    unchanged. A prompt without markers comes back whole, less those lines:
    "Draw a cat. Requirements: black" is returned as it is.
    """

class PollinationMindset(GptMindset):
    """A chat mindset that has the model write an image link on a prompt-in-the-URL image
    service (`user_prompt` holds the instructions)."""

    user_prompt: ClassVar[str]
    response_prompt: ClassVar[str]
    async def answer(
        self,
        profile: str,
        prompt: str,
        context: Iterable[Mapping[str, str]] | None = None,
        **kwargs: Any,
    ) -> tuple[str, JobStatus]:
        """Sends extract_requirements(prompt) with its own fixed exchange (user_prompt, then
        response_prompt) instead of the caller's context, which is not read; at most three
        tries, each echoed as GptMindset.answer echoes.

        Returns ("![Image](<address>)", that try's status with the summed cost) for the first
        reply holding a Markdown image; ("", {"finished_reason": "failed", "cost": summed})
        after three replies without one; the need-help pair without OPENAI_API_KEY.
        """

class PollinationActor(GptActor):
    """The image-link actor, type value "pollination"."""

    _mindset_class: type[PollinationMindset]

class DalleMindset(Mindset):
    """An image mindset: one image-generation request per answer."""

    async def answer(
        self,
        profile: str,
        prompt: str,
        context: Iterable[Mapping[str, str]] | None = None,
        **kwargs: Any,
    ) -> tuple[str, JobStatus]:
        """Sends extract_requirements(prompt) as the image request's `prompt`, with kwargs as
        its further options; profile and context are not read. Nothing is echoed, and the
        request blocks the event loop until the service answers.

        Returns ("![Image](<the first image's url>)", {"finished_reason": "stop",
        "cost": 0.02}), or the need-help pair without OPENAI_API_KEY.
        """

class DalleActor(Actor):
    """The DALL-E actor, type value "dalle"."""

    _type_value: str
    _mindset_class: type[DalleMindset]
