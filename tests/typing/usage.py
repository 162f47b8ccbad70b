"""What a user's code does with the two modules, checked with `mypy --strict`.

Each `type: ignore` marks a misuse the stubs must reject: strict mode reports an
ignore that is no longer needed, so stubs that went vague fail the check."""

from typing import Any, Dict, List, Optional, Tuple

from typing_extensions import assert_type

import drawsmith
from zem_actor import Actor, Mindset
from zem_actor_openai import GptActor, GptMindset


def requirements_of(task: str) -> str:
    return drawsmith.extract_requirements(task)


async def chat(prompt: str, context: List[Dict[str, str]]) -> Tuple[str, float]:
    mindset = GptMindset(model="gpt-4", temperature=0.2)
    reply, status = await mindset.answer("You are terse.", prompt, context, user="u1")
    assert_type(reply, str)
    cost: float = status["cost"]
    return reply, cost


async def draw(prompt: str) -> str:
    mindsets: List[Mindset] = [
        drawsmith.PollinationMindset("gpt-3.5-turbo"),
        drawsmith.DalleMindset(),
    ]
    replies = [await m.answer("", prompt) for m in mindsets]
    return "\n".join(reply for reply, _ in replies)


def proposal_for(actor: GptActor, request: str) -> Optional[Dict[str, Any]]:
    return actor.evaluate_work(mission=None, request=request)


def mindset_class_of(actor_type: str) -> type:
    actor_classes: Dict[str, type[Actor]] = {
        "gpt": GptActor,
        "pollination": drawsmith.PollinationActor,
        "dalle": drawsmith.DalleActor,
    }
    return actor_classes[actor_type]._mindset_class


assert_type(GptActor._mindset_class, type[GptMindset])
assert_type(drawsmith.PollinationActor._mindset_class, type[drawsmith.PollinationMindset])
assert_type(GptMindset.model_table["gpt-4"]["in"], float)
assert_type(drawsmith.PollinationMindset.user_prompt, str)



async def misuses() -> None:
    drawsmith.extract_requirements(b"## Requirements")  # type: ignore[arg-type]
    GptMindset()  # type: ignore[call-arg]
    await GptMindset("gpt-4").answer("profile")  # type: ignore[call-arg]
    await GptMindset("gpt-4").answer("", "", context="not a list")  # type: ignore[arg-type]
    reply: int = (await drawsmith.DalleMindset().answer("", ""))[0]  # type: ignore[assignment]
    drawsmith.PollinationMindset.user_prompt = 1  # type: ignore[assignment]
