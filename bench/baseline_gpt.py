"""The chat-completion mindset rendered in plain Python: the baseline that the
native module is measured against, doing the same steps in the same order."""

import os

import openai
import tiktoken
from zem_actor import Mindset


def token_count(encoding, text):
    try:
        tokens = encoding.encode(text)
    except ValueError:
        tokens = encoding.encode(text, disallowed_special=())
    return len(tokens)


class GptMindset(Mindset):
    model_table = {
        "gpt-3.5-turbo": {"in": 0.0015, "out": 0.002, "token": 4000},
        "gpt-3.5-turbo-16k": {"in": 0.003, "out": 0.004, "token": 16000},
        "gpt-4": {"in": 0.03, "out": 0.06, "token": 8000},
        "gpt-4-32k": {"in": 0.06, "out": 0.12, "token": 32000},
    }

    @classmethod
    def _build_request(cls, system: str, message: str, context: list = None):
        built_request = [{"role": "system", "content": system}]
        built_message = system
        for dialog in context or []:
            built_request.append({"role": "user", "content": dialog["user"]})
            built_request.append({"role": "assistant", "content": dialog["assistant"]})
            built_message = built_message + "\n" + dialog["user"] + "\n" + dialog["assistant"]
        built_request.append({"role": "user", "content": message})
        built_message = built_message + "\n" + message
        return built_request, built_message

    def __init__(self, model: str, **kwargs):
        super().__init__(**kwargs)
        self.model = model
        self.extra_params = kwargs

    async def answer(self, profile: str, prompt: str, context: list = None, **kwargs):
        if not os.environ.get("OPENAI_API_KEY"):
            return self.sign_for_help, {"finished_reason": "need_help", "cost": 0}
        model_setting = self.model_table[self.model]
        encoding = tiktoken.encoding_for_model(self.model)
        built_request, built_message = self._build_request(
            system=profile, message=prompt, context=context
        )
        total_messages = []
        streamed_result = await openai.ChatCompletion.acreate(
            model=self.model, messages=built_request, stream=True, **self.extra_params
        )
        finished_reason = ""
        async for chunk in streamed_result:
            choices = chunk["choices"]
            if isinstance(choices, list) and not choices:
                continue
            chunk_message = choices[0]["delta"]
            if "content" in chunk_message:
                content = chunk_message["content"]
                if content is not None:
                    total_messages.append(chunk_message)
                    print(content, end="")
            else:
                finished_reason = chunk["choices"][0]["finish_reason"]
        full_reply_content = "".join([m.get("content", "") for m in total_messages])
        input_cost = model_setting["in"] * token_count(encoding, built_message) / 1000
        output_cost = model_setting["out"] * token_count(encoding, full_reply_content) / 1000
        return full_reply_content, {
            "finished_reason": finished_reason,
            "cost": input_cost + output_cost,
        }
