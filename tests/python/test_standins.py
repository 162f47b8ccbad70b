import asyncio
import types

import pytest

from zem_actor import Actor, ActorMeta, Mindset, actor_class
from zem_fields import DictField, Field, FloatField, StringField

SECRET = "sk-test-0123456789abcdef"


@pytest.fixture(autouse=True)
def registry(monkeypatch):
    """Each test registers into its own empty registry."""
    fresh = {}
    monkeypatch.setattr(ActorMeta, "_registry", fresh)
    return fresh


class EchoMindset(Mindset):
    """Replies with its model name and the prompt; asks for help without a model."""

    created = []

    def __init__(self, **settings):
        super().__init__(**settings)
        EchoMindset.created.append(self)

    async def answer(self, profile, prompt, context=None, **kwargs):
        if "model" not in self.settings:
            return self.sign_for_help, {"status": "help"}
        reply = f"{self.settings['model']}/{profile}: {prompt}"
        return reply, {"status": "done", "context": context}


@pytest.fixture
def echo_actor_class():
    EchoMindset.created.clear()

    class EchoActor(Actor):
        _mindset_class = EchoMindset
        _type_value = "echo"
        actor_type: str = StringField(description="Actor Type", default="echo")
        default_mindset_param: dict = DictField(
            description="Default Mindset Settings", default={"model": "m1", "opts": {"n": [1]}}
        )

        def evaluate_work(self, mission, request) -> dict:
            proposal = super().evaluate_work(mission, request)
            if proposal:
                proposal["mindset_param"] = self.get_mindset_param()
            return proposal

    return EchoActor


# --- registry and class creation ---------------------------------------------------------


def test_registry_maps_type_value_to_latest_class(registry):
    class First(Actor):
        _type_value = "t"

    assert Actor.for_type("t") is First

    class Second(Actor):
        _type_value = "t"

    class Heir(Second):  # inherits _type_value, so must not take the registration over
        pass

    assert Actor.for_type("t") is actor_class("t") is Second
    assert registry == {"t": Second}  # the untyped base Actor is not registered


def test_unknown_type_value_is_a_clear_lookup_error():
    class Known(Actor):
        _type_value = "known"

    with pytest.raises(KeyError) as caught:
        Actor.for_type("missing")
    assert isinstance(caught.value, LookupError)
    assert "'missing'" in str(caught.value) and "known" in str(caught.value)


def test_type_value_must_be_text(registry):
    with pytest.raises(TypeError, match="_type_value"):

        class Bad(Actor):
            _type_value = 7

    assert registry == {}


def _by_class_statement():
    class Made(Actor):
        _type_value = "made"
        label: str = StringField(description="Label", default="x")

    return Made


def _by_new_class():
    def body(ns):
        assert type(ns) is dict
        ns.update(_type_value="made", __annotations__={"label": str})
        ns["label"] = StringField(description="Label", default="x")

    return types.new_class("Made", (Actor,), exec_body=body)


def _by_metaclass_call():
    # The way an extension module builds a subclass: prepare, fill, call the metaclass.
    ns = ActorMeta.__prepare__("Made", (Actor,))
    assert type(ns) is dict and ns == {}
    ns.update(_type_value="made", __annotations__={"label": str})
    ns["label"] = StringField(description="Label", default="x")
    return ActorMeta("Made", (Actor,), ns)


@pytest.mark.parametrize("make", [_by_class_statement, _by_new_class, _by_metaclass_call])
def test_class_creation_goes_through_prepare(make, monkeypatch):
    prepared = []
    original = ActorMeta.__prepare__
    monkeypatch.setattr(
        ActorMeta,
        "__prepare__",
        classmethod(lambda mcls, name, bases, **kw: prepared.append(name) or original(name, bases)),
    )
    made = make()
    assert prepared == ["Made"]
    assert Actor.for_type("made") is made
    assert made.__fields__["label"].name == "label"
    assert made(label="y").label == "y"


# --- fields ----------------------------------------------------------------------------


@pytest.fixture
def family():
    class Parent(Actor):
        name: str = StringField(description="Name", default="p")
        weight: float = FloatField(description="Weight", default=1)
        note: str = "plain annotated attribute, not a field"
        extra: dict = DictField(description="Extra", default={})

    class Child(Parent):
        weight: float = FloatField(description="Heavier", default=2.5)
        motto: str = StringField(description="Motto", default="")

    return Parent, Child


def test_fields_follow_annotation_order_with_inheritance(family):
    parent, child = family
    assert list(parent.__fields__) == ["name", "weight", "extra"]
    # A redeclared field keeps its inherited position; new ones come after.
    assert list(child.__fields__) == ["name", "weight", "extra", "motto"]
    assert child.__fields__["weight"].description == "Heavier"
    assert (parent().weight, child().weight) == (1.0, 2.5)
    assert child.__fields__["name"] is parent.__fields__["name"]


def test_multiple_inheritance_resolves_fields_like_attributes(family):
    class Tagged(Actor):
        tag: str = StringField(description="Tag", default="t")
        weight: float = FloatField(description="Tagged weight", default=9)

    class Both(family[1], Tagged):
        pass

    assert set(Both.__fields__) == {"tag", "name", "weight", "extra", "motto"}
    for name, field in Both.__fields__.items():
        assert getattr(Both, name) is field
    assert Both().weight == 2.5


def test_field_knows_name_description_and_default(family):
    field = family[0].__fields__["weight"]
    assert (field.name, field.description, field.default) == ("weight", "Weight", 1.0)
    assert isinstance(field, Field) and family[0].weight is field


def test_constructor_sets_fields_and_refuses_unknown_names(family):
    child = family[1](name="c", weight=3, motto="go")
    assert (child.name, child.weight, child.motto, child.extra) == ("c", 3.0, "go", {})
    assert isinstance(child.weight, float)
    with pytest.raises(TypeError, match="nickname"):
        family[1](nickname="c")


def test_field_without_annotation_is_refused():
    with pytest.raises(TypeError, match="annotation"):

        class Loose(Actor):
            loose = StringField(description="Loose", default="")


def test_mutable_default_is_copied_per_instance():
    class Holder(Actor):
        data: dict = DictField(description="Data", default={"list": [1]})

    first, second = Holder(), Holder()
    first.data["list"].append(2)
    assert second.data == {"list": [1]}
    assert Holder.__fields__["data"].default == {"list": [1]}


@pytest.mark.parametrize(
    "field_type, bad",
    [
        (StringField, 3),
        (StringField, b"x"),
        (FloatField, "1.5"),
        (FloatField, True),
        (DictField, []),
    ],
)
def test_wrong_value_type_is_refused(field_type, bad):
    class Typed(Actor):
        value: object = field_type(description="Value", default=None)

    with pytest.raises(TypeError, match="'value'"):
        Typed(value=bad)
    actor = Typed()
    with pytest.raises(TypeError, match=type(bad).__name__):
        actor.value = bad
    assert actor.value is None
    with pytest.raises(TypeError):
        field_type(description="Bad default", default=bad)


def test_type_error_does_not_reveal_the_value():
    class Keyed(Actor):
        settings: dict = DictField(description="Settings", default={})

    with pytest.raises(TypeError) as caught:
        Keyed(settings=SECRET)
    assert SECRET not in str(caught.value)
    assert SECRET not in repr(Keyed(settings={"api_key": SECRET}))
    assert SECRET not in repr(Mindset(api_key=SECRET))


# --- behaviour -----------------------------------------------------------------------------


@pytest.mark.parametrize("request_text", ["write a haiku", " x "])
def test_evaluate_work_proposes(echo_actor_class, request_text):
    actor = echo_actor_class()
    proposal = actor.evaluate_work("mission-1", request_text)
    assert proposal == {
        "actor_type": "echo",
        "mission": "mission-1",
        "request": request_text,
        "mindset_param": {"model": "m1", "opts": {"n": [1]}},
    }
    assert actor.evaluate_work("mission-1", request_text) is not proposal


@pytest.mark.parametrize("request_text", ["", "  \n", None, 42, ["do it"]])
def test_evaluate_work_declines_non_text_or_blank(request_text):
    assert Actor().evaluate_work("mission-1", request_text) is None


def test_get_mindset_param_is_a_fresh_copy(echo_actor_class):
    actor = echo_actor_class(default_mindset_param={"model": "m2", "opts": {"n": [1]}})
    param = actor.get_mindset_param()
    param["opts"]["n"].append(2)
    assert actor.get_mindset_param() == {"model": "m2", "opts": {"n": [1]}}
    assert Actor().get_mindset_param() == {}


def test_work_answers_through_the_mindset(echo_actor_class):
    actor = echo_actor_class(default_mindset_param={"model": "tiny"})
    reply, status = asyncio.run(actor.work("m", "hello", profile="poet", context=["earlier"]))
    assert reply == "tiny/poet: hello"
    assert status == {"status": "done", "context": ["earlier"]}
    assert [mindset.settings for mindset in EchoMindset.created] == [{"model": "tiny"}]


def test_work_prefers_the_proposal_mindset_param(echo_actor_class):
    class Picky(echo_actor_class):
        def evaluate_work(self, mission, request):
            return dict(super().evaluate_work(mission, request), mindset_param={"model": "picked"})

    reply, _ = asyncio.run(Picky().work("m", "hello"))
    assert reply == "picked/: hello"


def test_work_declined_makes_no_mindset(echo_actor_class):
    assert asyncio.run(echo_actor_class().work("m", "   ")) is None
    assert EchoMindset.created == []


def test_work_falls_back_to_actor_mindset_param():
    class Plain(Actor):  # no mindset_param in its proposal, no default_mindset_param field
        _mindset_class = EchoMindset

    reply, status = asyncio.run(Plain().work("m", "hello"))
    assert reply == Mindset.sign_for_help and status == {"status": "help"}


def test_base_mindset_takes_keywords_only_and_cannot_answer():
    mindset = Mindset(model="m", temperature=0.5)
    assert mindset.settings == {"model": "m", "temperature": 0.5}
    with pytest.raises(TypeError):
        Mindset("m")
    with pytest.raises(NotImplementedError):
        asyncio.run(mindset.answer("profile", "prompt"))
    with pytest.raises(NotImplementedError):
        asyncio.run(Actor().work("m", "hello"))
