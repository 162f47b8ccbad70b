"""drawsmith in plain Python: extract_requirements, PollinationMindset/Actor and
DalleMindset/Actor doing the same steps in the same order as the native module, through the 0.x
client or, where its names are the current package's placeholders, the current one's."""

import os
import re

import openai
from zem_actor import Actor, Mindset

from zem_twin.actor import (
    GptActor, GptMindset, call_kwargs, client_options, loop_client, removed_api,
)

IMAGE_SERVICE_BASE = os.environ.get("ZEM_IMAGE_SERVICE_BASE", "https://image.pollinations.ai")
IMAGE_PROMPT_URL = IMAGE_SERVICE_BASE + "/prompt/"
RESPONSE_PROMPT = (
    "Please describe the image to me, and I'll create a prompt that can be used for image "
    "generation."
)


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
    user_prompt = (
    "# URL syntax\n"
    "![Image](" + IMAGE_PROMPT_URL +
    "{description}?{params})\n"
    "\n"
    "## Prompt format\n"
    "{description} is: "
    "{sceneDetailed}%20{adjective}%20{charactersDetailed}%20{visualStyle}%20{genre}%20"
    "{artistReference}\n"
    "\n"
    "Make sure the prompt in the URL is URL-encoded. Do not quote the generated Markdown and do "
    "not put it in a code box.\n"
    "\n"
    "## Params\n"
    "{params} is: width={width}&height={height}&seed={seed}\n"
    "\n"
    "Do not ask the user for params they did not give; suggest reasonable ones that suit the "
    "content of the image instead. The seed serves to make variations of the same image.\n"
    "\n"
    "# Instructions\n"
    "Act as a prompt generator. The user describes an image, and you create a prompt that could "
    "be used for image generation. Once the image is described, give a 5-word summary and then "
    "the Markdown image, without a code box or quotes.\n"
    "\n"
    "# Example interaction:\n"
    "Assistant: " + RESPONSE_PROMPT +
    "\n"
    "User: A desert landscape in Morocco\n"
    "Assistant: High-exposure sand dunes at night in the Moroccan desert, 4k resolution, highly "
    "detailed illustration. By Lena Varga and Tomas Reed\n"
    "![Image](" + IMAGE_PROMPT_URL +
    "High-exposure%20sand%20dunes%20at%20night%20in%20the%20Moroccan%20desert%2C%204k%20"
    "resolution%2C%20highly%20detailed%20illustration.%20By%20Lena%20Varga%20and%20Tomas%20Reed"
    "?width=768&height=384)\n"
    "\n"
    "Assistant: " + RESPONSE_PROMPT +
    "\n"
    "User: A schematic of a skyscraper\n"
    "Assistant: Patent filing schematic of a skyscraper, detailed intricate illustration. By "
    "Ada Quill\n"
    "![Image](" + IMAGE_PROMPT_URL +
    "Patent%20filing%20schematic%20of%20a%20skyscraper%2C%20detailed%20intricate%20illustration."
    "%20By%20Ada%20Quill?width=256&height=768)\n"
    )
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
