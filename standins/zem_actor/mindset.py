"""The thinking part of an actor: turns a prompt into an answer."""

from typing import Any, Dict, List, Mapping, Optional, Tuple


class Mindset:
    """Answers prompts on behalf of an actor.

    Built from keyword settings only (kept in ``self.settings``); subclasses implement
    :meth:`answer`. ``sign_for_help`` is the reply a mindset gives when it cannot work
    at all, so callers can recognise it with ``==``.
    """

    sign_for_help = "I need help: no API key is configured for this mindset."

    def __init__(self, **settings: Any) -> None:
        self.settings: Dict[str, Any] = dict(settings)

    async def answer(
        self, profile: str, prompt: str, context: Optional[List[Any]] = None, **kwargs: Any
    ) -> Tuple[str, Mapping[str, Any]]:
        """Return ``(reply_text, job_status)`` for ``prompt`` spoken in the voice of ``profile``."""
        raise NotImplementedError(f"{type(self).__name__} does not implement answer()")

    def __repr__(self) -> str:
        # Setting values may hold credentials, so only their names are shown.
        return f"<{type(self).__name__} settings={sorted(self.settings)}>"
