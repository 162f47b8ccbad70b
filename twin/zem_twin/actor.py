"""zem_actor_openai.actor in plain Python: GptMindset and GptActor doing the same steps in the
same order, through the 0.x client or, where its names are the current package's placeholders,
through the current package's async client of the running loop. The tests run the behaviour
suites over both this and the native module; the benchmarks measure the native against it."""

import asyncio
import functools
import inspect
import logging
import os
import sys

import openai
import tiktoken
from zem_actor import Actor, Mindset
from zem_fields import DictField, FloatField, StringField  # noqa: F401 (bound as the native binds them)


def token_count(encoding, text):
    try:
        tokens = encoding.encode(text)
    except ValueError:
        tokens = encoding.encode(text, disallowed_special=())
    return len(tokens)


def removed_api(name):
    """True for the current package's placeholder of a 0.x name."""
    old_api = sys.modules.get("openai.lib._old_api")
    return old_api is not None and type(name) is old_api.APIRemovedInV1Proxy


class LoopClient:
    """Holds a loop's client; the loop's shutdown of async generators awaits aclose()."""

    def __init__(self, client):
        self.client = client

    async def aclose(self):
        client, self.client = self.client, None
        if client is not None:
            await client.close()


def loop_client(package=None):
    """openai.AsyncOpenAI() of the running loop, made on the loop's first use."""
    package = openai if package is None else package
    loop = asyncio.get_running_loop()
    held = getattr(loop, "_twin_openai_client", None)
    if held is not None and held.client is not None:
        return held.client
    held = LoopClient(package.AsyncOpenAI())
    loop._twin_openai_client = held
    firstiter = sys.get_asyncgen_hooks().firstiter
    if firstiter is not None:
        firstiter(held)
    return held.client


def call_kwargs(method):
    """A stand-in for `method` that gives back the keywords a call hands it: the call site's
    merging of `**options` fails with the messages that name `method`."""

    @functools.wraps(method)
    def merged(**kwargs):
        return kwargs

    return merged


def client_options(method, kwargs, fixed):
    """The current client's keywords for `method` from a call's `kwargs`, whose first `fixed`
    entries are the request's own: request_timeout is the client's timeout, and each option
    `method` does not take as a keyword goes into extra_body under its own name, after the
    entries of the caller's extra_body. The 0.x client sent every option as a field."""
    if len(kwargs) == fixed:
        return kwargs
    if "request_timeout" in kwargs:
        if "timeout" in kwargs:
            raise TypeError("request_timeout and timeout are the same option: give one")
        kwargs["timeout"] = kwargs.pop("request_timeout")
    parameters = inspect.signature(method).parameters.values()
    if any(p.kind is p.VAR_KEYWORD for p in parameters):
        return kwargs
    taken = {p.name for p in parameters if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)}
    extra = {k: v for k, v in kwargs.items() if k not in taken}
    if not extra:
        return kwargs
    sent = {k: v for k, v in kwargs.items() if k in taken}
    body = sent.get("extra_body")
    body = {} if body is None else dict(body)
    body.update(extra)
    sent["extra_body"] = body
    return sent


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
        """Answer the question with given parameters

        Args:
            profile: System Roles
            prompt: message to be sent
            context: chat context
            **kwargs: other parameters
        """
        if not os.environ.get("OPENAI_API_KEY"):
            return self.sign_for_help, {"finished_reason": "need_help", "cost": 0}
        built_request, built_message = self._build_request(
            system=profile, message=prompt, context=context
        )
        model_setting = self.model_table[self.model]
        encoding = tiktoken.encoding_for_model(self.model)
        total_messages = []
        chat_completion = openai.ChatCompletion
        if removed_api(chat_completion):
            create = loop_client().chat.completions.create
            request = call_kwargs(create)(
                model=self.model, messages=built_request, stream=True, **self.extra_params
            )
            request = client_options(create, request, 3)
            logging.getLogger("zem_actor_openai").debug("GptMindset.answer: %s route", "typed")
            streamed_result = await create(**request)
            fragments = []
            finished_reason = ""
            async for chunk in streamed_result:
                choices = chunk.choices
                if len(choices) == 0:
                    continue
                delta = choices[0].delta
                if "content" in delta.model_fields_set:
                    content = delta.content
                    if content is not None:
                        fragments.append(content)
                        print(content, end="")
                else:
                    finished_reason = chunk.choices[0].finish_reason
            full_reply_content = "".join(fragments)
        else:
            logging.getLogger("zem_actor_openai").debug("GptMindset.answer: %s route", "0.x")
            streamed_result = await chat_completion.acreate(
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


class _HiddenText(str):
    """The key keeps its text, but its repr never shows it."""

    __slots__ = ()

    def __repr__(self):
        return "'<hidden>'"


def _hide_key(key):
    return _HiddenText(key) if isinstance(key, str) and key else key


class GptActor(Actor):
    _openai_api_key = _hide_key(os.environ.get("OPENAI_API_KEY"))
    _mindset_class = GptMindset
    _type_value = "gpt"
    actor_type: str = StringField(description="Actor Type", default="gpt")
    default_mindset_param: dict = DictField(
        description="Default Mindset Settings", default={"model": "gpt-3.5-turbo"}
    )

    def evaluate_work(self, mission, request: str) -> dict:
        proposal = super().evaluate_work(mission, request)
        if not proposal:
            return proposal
        proposal["mindset_param"] = self.get_mindset_param()
        return proposal
