"""drawsmith: the requirement part of a task, and what the two image answers send and return.

The openai client reads OPENAI_API_KEY and the service's address as in quickstart.py.
"""

import asyncio
import contextlib
import io

import drawsmith

# The requirement part: the text after "# Context" and before "# Instruction", less blank
# lines and lines that begin with "##"; the lines kept are left as they are.
task = "Intro\n# Context\nA red fox.\n## Style\n\n  Watercolour  \n# Instruction\nBe brief."
print(repr(drawsmith.extract_requirements(task)))  # 'A red fox.\n  Watercolour  '
# Without the markers, the whole prompt is the requirement part.
print(repr(drawsmith.extract_requirements("Draw a cat. Requirements: black")))


async def main() -> None:
    # The image-link answer sends one chat request per try (three at most): the profile, its
    # own fixed exchange (user_prompt: how to write the link; response_prompt: a reply
    # sentence) in place of the caller's context, which it does not read, and the requirement
    # part. It answers the first Markdown image a reply holds, at the summed cost of the tries.
    mindset = drawsmith.PollinationMindset("gpt-3.5-turbo")
    echo = io.StringIO()
    with contextlib.redirect_stdout(echo):  # every try is echoed, as a chat answer is
        reply, status = await mindset.answer("You draw.", task, [{"user": "-", "assistant": "-"}])
    print(reply)  # ![Image](https://image.pollinations.ai/prompt/...?width=768&height=768&seed=...)
    print(status["finished_reason"], status["cost"] > 0)  # "failed" and "" after three misses

    # The DALL-E answer sends one image request, prompt=the requirement part and the answer's
    # further keywords (none here), reads the first image's url, and costs a flat 0.02. It
    # echoes nothing and ignores profile and context.
    reply, status = await drawsmith.DalleMindset().answer("You draw.", task)
    print(reply)  # ![Image](<url of the generated image>)
    print(status)  # {'finished_reason': 'stop', 'cost': 0.02}


asyncio.run(main())
