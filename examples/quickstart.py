"""Ask GptMindset one question, with one earlier exchange as context, and capture the echo.

The openai client reads OPENAI_API_KEY from the environment, and the address of a service
other than OpenAI's own from OPENAI_API_BASE (the 0.x line, when first imported) or
OPENAI_BASE_URL (the current line).
"""

import asyncio
import contextlib
import io

from zem_actor_openai import GptMindset


async def main() -> None:
    # The model, then request options: they go into every request unchanged.
    mindset = GptMindset("gpt-3.5-turbo", temperature=0.2)
    # None, or the earlier exchanges, oldest first: mappings read at "user" and "assistant".
    context = [{"user": "Name a colour.", "assistant": "Blue."}]
    # Every fragment is printed to standard output as it arrives; this catches them.
    echo = io.StringIO()
    with contextlib.redirect_stdout(echo):
        reply, status = await mindset.answer("You answer in one word.", "Another one?", context)
    print("reply:", reply)
    print("echoed as it streamed:", echo.getvalue() == reply)
    print("finished_reason:", status["finished_reason"])  # "need_help" without a key
    print("cost:", status["cost"])  # from the prices per 1000 tokens in GptMindset.model_table


asyncio.run(main())
