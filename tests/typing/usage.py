"""What a user's code does with the two modules, checked with `mypy --strict`.

Each `type: ignore` marks a misuse the stubs must reject: strict mode reports an
ignore that is no longer needed, so stubs that went vague fail the check."""

from typing import Any, Dict, Iterator, List, Optional, Tuple

from typing_extensions import assert_type

import drawsmith
from zem_actor import Actor, Mindset, actor_class
from zem_actor_openai import GptActor, GptMindset


def requirements_of(task: str) -> str:
    return drawsmith.extract_requirements(task)


async def chat(prompt: str, context: List[Dict[str, str]]) -> Tuple[str, float]:
    mindset = GptMindset(model="gpt-4", temperature=0.2)
    reply, status = await mindset.answer("You are terse.", prompt, context, user="u1")
    assert_type(reply, str)
    assert_type(status["finished_reason"], str)
    cost: float = status["cost"]
    return reply, cost


def exchanges(pairs: List[Tuple[str, str]]) -> Iterator[Dict[str, str]]:
    for user, assistant in pairs:
        yield {"user": user, "assistant": assistant}


async def contexts_of_any_iterable(mindset: GptMindset) -> None:
    # Any iterable of exchanges, as the answer reads them: a tuple, a generator.
    earlier = ({"user": "Name a colour.", "assistant": "Blue."},)
    await mindset.answer("", "Another one?", earlier)
    await mindset.answer("", "Another one?", exchanges([("Hi", "Hello")]))
    await mindset.answer("", "Another one?", ({"user": u, "assistant": "ok"} for u in "ab"))


async def draw(prompt: str) -> str:
    mindsets: List[Mindset] = [
        drawsmith.PollinationMindset("gpt-3.5-turbo"),
        drawsmith.DalleMindset(),
    ]
    replies = [await m.answer("", prompt) for m in mindsets]
    return "\n".join(reply for reply, _ in replies)


def proposal_for(actor: GptActor, request: str) -> Optional[Dict[str, Any]]:
    return actor.evaluate_work(mission=None, request=request)


def registered(type_value: str) -> type:
    # The framework is typed (py.typed): its names are checked, not Any.
    return actor_class(type_value)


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
    # Exchanges are mappings, not the texts alone (this one fails at run time).
    await GptMindset("gpt-4").answer("", "", ["a", "b"])  # type: ignore[list-item]
    await GptMindset("gpt-4").answer("", "", [{"user": 1}])  # type: ignore[dict-item]
    await GptMindset("gpt-4").anwser("", "")  # type: ignore[attr-defined]
    status = (await GptMindset("gpt-4").answer("", ""))[1]
    status["costs"]  # type: ignore[typeddict-item]
    reply: int = (await drawsmith.DalleMindset().answer("", ""))[0]  # type: ignore[assignment]
    drawsmith.PollinationMindset.user_prompt = 1  # type: ignore[assignment]
