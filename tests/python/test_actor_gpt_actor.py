"""GptActor: its members and fields, the key it reads once at import, and evaluate_work."""

import asyncio
import inspect

import pytest

from fakes import FakeTiktoken, fake_openai, run_python, stream_of
from zem_actor import Actor
from zem_fields import DictField, StringField

SECRET = "sk-test-4f9a2c71e0d35b86"


def test_members_fields_and_signature(impl):
    assert [name for name in vars(impl.actor.GptActor) if not name.startswith("__")] == [
        "_openai_api_key",
        "_mindset_class",
        "_type_value",
        "actor_type",
        "default_mindset_param",
        "evaluate_work",
    ]
    assert impl.actor.GptActor.__bases__ == (Actor,)
    assert impl.actor.GptActor.__annotations__ == {"actor_type": str, "default_mindset_param": dict}
    assert impl.actor.GptActor._mindset_class is impl.actor.GptMindset
    assert impl.actor.GptActor._type_value == "gpt"
    fields = impl.actor.GptActor.__fields__
    assert list(fields) == ["actor_type", "default_mindset_param"]
    assert type(fields["actor_type"]) is StringField
    assert (fields["actor_type"].description, fields["actor_type"].default) == ("Actor Type", "gpt")
    assert type(fields["default_mindset_param"]) is DictField
    assert (
        fields["default_mindset_param"].description,
        fields["default_mindset_param"].default,
    ) == (
        "Default Mindset Settings",
        {"model": "gpt-3.5-turbo"},
    )
    first, second = impl.actor.GptActor(), impl.actor.GptActor()
    assert (first.actor_type, first.default_mindset_param) == ("gpt", {"model": "gpt-3.5-turbo"})
    assert first.default_mindset_param is not second.default_mindset_param
    assert str(inspect.signature(impl.actor.GptActor.evaluate_work)) == "(self, mission, request: str) -> dict"


# MODULE, the actor module of the implementation under test, is set by the case.
KEY_CHECK = """
import importlib, json, os
from zem_actor import actor_class
GptActor = importlib.import_module(MODULE).GptActor

key = GptActor._openai_api_key
imported = os.environ.get("OPENAI_API_KEY")
os.environ["OPENAI_API_KEY"] = "sk-changed-after-import"
print(json.dumps({
    "none": key is None,
    "type": type(key).__name__,
    "is_str": isinstance(key, str),
    "equal": key == imported,
    "usable": key is not None and {imported: 1}.get(key) == 1 and key + "" == imported,
    "reprs": [repr(key), ascii(key), f"{key!r}", "%r" % (key,), repr([key]), repr(vars(GptActor))],
    "kept": GptActor._openai_api_key is key,
    "registered": actor_class("gpt") is GptActor,
}))
"""


@pytest.mark.parametrize("value", [None, "", SECRET], ids=["unset", "empty", "set"])
def test_api_key_is_read_once_at_import_and_never_shown(impl, tmp_path, value):
    env = {} if value is None else {"OPENAI_API_KEY": value}
    result = run_python(f"MODULE = {impl.actor.__name__!r}\n" + KEY_CHECK, tmp_path, env)
    assert result["kept"] and result["registered"]
    if value is None:
        assert result["none"]
        return
    assert result["equal"] and result["is_str"]
    if value == "":
        assert result["type"] == "str"
        return
    assert result["type"] != "str" and result["usable"]
    assert not any(SECRET in text or SECRET[3:] in text for text in result["reprs"])


class Falsy:
    def __bool__(self):
        return False


def evaluating_actor(impl, proposal):
    """An actor whose MRO puts a subclass before GptActor and a recording base after it."""
    log = []

    class Between(impl.actor.GptActor):
        def evaluate_work(self, mission, request):
            log.append("between")
            return super().evaluate_work(mission, request)

    class Base(Actor):
        def evaluate_work(self, *args, **kwargs):
            log.append(("base", args, kwargs))
            return proposal

    class Combined(Between, Base):
        def get_mindset_param(self):
            params = {"model": "gpt-4", "temperature": 0}
            log.append(("params", params))
            return params

    return Combined(), log


@pytest.mark.parametrize(
    "proposal", [None, {}, "", 0, [], Falsy()], ids=["None", "{}", "''", "0", "[]", "falsy object"]
)
def test_declined_proposal_is_returned_as_is(impl, proposal):
    gpt_actor, log = evaluating_actor(impl, proposal)
    assert gpt_actor.evaluate_work("mission", "request") is proposal
    assert log == ["between", ("base", ("mission", "request"), {})]


@pytest.mark.parametrize(
    "proposal",
    [{"actor_type": "gpt"}, {"mindset_param": {"model": "old"}, "request": "r"}],
    ids=["new entry", "replaced entry"],
)
def test_accepted_proposal_gets_the_mindset_parameters(impl, proposal):
    keys = list(dict.fromkeys([*proposal, "mindset_param"]))
    gpt_actor, log = evaluating_actor(impl, proposal)
    result = gpt_actor.evaluate_work("mission", "request")
    assert result is proposal
    assert list(result) == keys
    [_, base, (_, params)] = log
    assert log[0] == "between" and base == ("base", ("mission", "request"), {})
    assert result["mindset_param"] is params


@pytest.mark.parametrize("proposal", [object(), "text", 7, ["item"]], ids=repr)
def test_accepted_proposal_that_takes_no_items_fails(impl, proposal):
    gpt_actor, _ = evaluating_actor(impl, proposal)
    with pytest.raises(TypeError):
        gpt_actor.evaluate_work("mission", "request")


def test_framework_base_proposal_and_work(impl, monkeypatch, capsys):
    gpt_actor = impl.actor.GptActor()
    proposal = gpt_actor.evaluate_work("mission", "Hello?")
    assert proposal == {
        "actor_type": "gpt",
        "mission": "mission",
        "request": "Hello?",
        "mindset_param": {"model": "gpt-3.5-turbo"},
    }
    assert proposal["mindset_param"] is not gpt_actor.default_mindset_param
    assert gpt_actor.evaluate_work("mission", "  ") is None

    monkeypatch.setenv("OPENAI_API_KEY", SECRET)
    monkeypatch.setattr(impl.actor, "tiktoken", FakeTiktoken())
    client = fake_openai(stream_of("Hi", "!"))
    monkeypatch.setattr(impl.actor, "openai", client)
    reply, status = asyncio.run(gpt_actor.work("mission", "Hello?", profile="S"))
    assert (reply, status["finished_reason"]) == ("Hi!", "stop")
    assert capsys.readouterr().out == "Hi!"
    [sent] = client.ChatCompletion.calls
    assert sent["model"] == "gpt-3.5-turbo"
    assert sent["messages"][-1] == {"role": "user", "content": "Hello?"}
