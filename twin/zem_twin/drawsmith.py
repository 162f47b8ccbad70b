"""drawsmith in plain Python: extract_requirements, PollinationMindset/Actor and
DalleMindset/Actor doing the same steps in the same order as the native module, through the 0.x
client or, where its names are the current package's placeholders, the current one's."""

import os
import re
from pathlib import Path

import openai
from zem_actor import Actor, Mindset

from zem_twin.actor import (
    GptActor, GptMindset, call_kwargs, client_options, loop_client, removed_api,
)


def _image_link_prompts():
    """The user and response prompts of PollinationMindset, from the text the native module
    embeds when it is built (drawsmith/CMakeLists.txt reads it the same way). The twin is found
    in the checkout beside it (pyproject.toml's pytest `pythonpath`) whichever copy of the
    native module a run imports, so the text is taken from the checkout too."""
    path = Path(__file__).resolve().parents[2] / "drawsmith" / "image_link_prompt.txt"
    header, user_prompt = path.read_bytes().decode("utf-8").split("\n\n", 1)
    fields = dict(line.split(": ", 1) for line in header.split("\n"))
    base = os.environ.get("ZEM_IMAGE_SERVICE_BASE") or fields["base"]
    user_prompt = user_prompt.replace("@base@", base).replace("@response@", fields["response"])
    return user_prompt, fields["response"]


USER_PROMPT, RESPONSE_PROMPT = _image_link_prompts()


def extract_requirements(prompt: str):
    """Get requirement part as new prompt

    Args:
        prompt (str): prompt text
    """
    prompt = prompt.split("# Context", 1)[-1]
    prompt = prompt.split("# Instruction", 1)[0]
    new_lines = []
    for line in prompt.splitlines():
        stripped = line.strip()
        if stripped and not stripped.startswith("##"):
            new_lines.append(line)
    return "\n".join(new_lines)


class PollinationMindset(GptMindset):
    user_prompt = USER_PROMPT
    response_prompt = RESPONSE_PROMPT

    async def answer(self, profile: str, prompt: str, context: list = None, **kwargs):
        context = [{"user": self.user_prompt, "assistant": self.response_prompt}]
        retry = 3
        total_cost = 0
        new_prompt = extract_requirements(prompt)
        while retry > 0:
            retry -= 1
            result, job_status = await super().answer(profile, new_prompt, context, **kwargs)
            if result == self.sign_for_help:
                return result, job_status
            total_cost += job_status.get("cost", 0.0)
            match = re.search(r"!\[Image\]\((.*?)\)", result)
            if match:
                image_url = match.group(1)
                return "![Image](" + image_url + ")", {
                    "finished_reason": job_status["finished_reason"],
                    "cost": total_cost,
                }
        return "", {"finished_reason": "failed", "cost": total_cost}


class PollinationActor(GptActor):
    _type_value = "pollination"
    _mindset_class = PollinationMindset


class DalleMindset(Mindset):
    async def answer(self, profile: str, prompt: str, context: list = None, **kwargs):
        if not os.environ.get("OPENAI_API_KEY"):
            return self.sign_for_help, {"finished_reason": "need_help", "cost": 0}
        new_prompt = extract_requirements(prompt)
        image = openai.Image
        if removed_api(image):
            generate = loop_client(openai).images.generate
            request = call_kwargs(generate)(prompt=new_prompt, **kwargs)
            image_result = await generate(**client_options(generate, request, 1))
            image_url = image_result.data[0].url
        else:
            image_result = image.create(prompt=new_prompt, **kwargs)
            image_url = image_result["data"][0]["url"]
        return f"![Image]({image_url})", {"finished_reason": "stop", "cost": 0.02}


class DalleActor(Actor):
    _type_value = "dalle"
    _mindset_class = DalleMindset
