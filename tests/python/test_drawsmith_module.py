"""Module drawsmith as imported: its imports and their order, the names it defines, the shapes of
its classes, and what a failed import leaves behind (the import cases run in a fresh process)."""

import asyncio
import inspect
import json
import os
import re
import sys
import textwrap

import openai
import pytest
import zem_actor
import zem_actor_openai

import drawsmith
from fakes import run_python

IMPORTED = ["re", "os", "openai", "Actor", "Mindset", "GptActor", "GptMindset"]
DEFINED = [
    "extract_requirements",
    "PollinationMindset",
    "PollinationActor",
    "DalleMindset",
    "DalleActor",
]


def public_names(module):
    return [n for n in vars(module) if not (n.startswith("__") and n.endswith("__"))]


def test_namespace_holds_imports_then_definitions_in_order():
    assert public_names(drawsmith) == IMPORTED + DEFINED
    assert drawsmith.__doc__ is None
    bound = [drawsmith.re, drawsmith.os, drawsmith.openai, drawsmith.Actor, drawsmith.Mindset]
    assert bound == [re, os, openai, zem_actor.Actor, zem_actor.Mindset]
    assert drawsmith.GptActor is zem_actor_openai.GptActor
    assert drawsmith.GptMindset is zem_actor_openai.GptMindset


def test_import_sequence_and_no_environment_reads(tmp_path):
    outcome = run_python(
        """
        import builtins, importlib, json, os
        import re, openai, zem_actor, zem_actor_openai  # loaded first: only drawsmith's steps show

        imports, reads = [], []
        real_import = builtins.__import__

        def recording_import(name, globals=None, locals=None, fromlist=(), level=0):
            if globals is not None and globals.get("__name__") == "drawsmith":
                imports.append([name, None if fromlist is None else list(fromlist), level])
            return real_import(name, globals, locals, fromlist, level)

        class Environ(dict):
            def __getitem__(self, key):
                reads.append(key)
                return super().__getitem__(key)

            def get(self, key, default=None):
                reads.append(key)
                return super().get(key, default)

            def __contains__(self, key):
                reads.append(key)
                return super().__contains__(key)

        builtins.__import__, os.environ = recording_import, Environ(os.environ)
        module = importlib.import_module("drawsmith")
        print(json.dumps([imports, reads]))
        """,
        tmp_path,
    )
    assert outcome == [
        [
            ["re", None, 0],
            ["os", None, 0],
            ["openai", None, 0],
            ["zem_actor", ["Actor", "Mindset"], 0],
            ["zem_actor_openai", ["GptActor", "GptMindset"], 0],
        ],
        [],
    ]


def test_chat_classes_are_taken_by_name_from_the_package(tmp_path):
    outcome = run_python(
        """
        import json, sys, types
        import zem_actor

        package = types.ModuleType("zem_actor_openai")

        class GptMindset(zem_actor.Mindset):
            pass

        class GptActor(zem_actor.Actor):
            pass

        package.GptMindset, package.GptActor = GptMindset, GptActor
        sys.modules["zem_actor_openai"] = package
        import drawsmith

        print(json.dumps([
            drawsmith.GptMindset is GptMindset,
            drawsmith.PollinationMindset.__bases__ == (GptMindset,),
            drawsmith.PollinationActor.__bases__ == (GptActor,),
        ]))
        """,
        tmp_path,
    )
    assert outcome == [True, True, True]


@pytest.mark.parametrize(
    "setup, error, message",
    [
        ("sys.modules['openai'] = None", "ModuleNotFoundError", "import of openai halted"),
        ("sys.modules['zem_actor'] = None", "ModuleNotFoundError", "import of zem_actor halted"),
        (
            "sys.modules['zem_actor'] = module('zem_actor', Actor=object)",
            "ImportError",
            "cannot import name 'Mindset' from 'zem_actor'",
        ),
        (
            "import zem_actor_openai as p\n"
            "sys.modules['zem_actor_openai'] = module('zem_actor_openai', GptActor=p.GptActor)",
            "ImportError",
            "cannot import name 'GptMindset' from 'zem_actor_openai'",
        ),
        (
            "import zem_actor_openai as p\n"
            "sys.modules['zem_actor_openai'] = module('zem_actor_openai', GptActor=p.GptActor,"
            " GptMindset=42)",
            "TypeError",
            "",
        ),
    ],
    ids=["no openai", "no zem_actor", "no Mindset", "no GptMindset", "GptMindset not a class"],
)
def test_failed_import_propagates_and_leaves_no_module(tmp_path, setup, error, message):
    outcome = run_python(
        f"""
        import json, sys, types

        def module(name, **attrs):
            m = types.ModuleType(name)
            vars(m).update(attrs)
            return m

        {textwrap.indent(setup, " " * 8).strip()}
        try:
            import drawsmith
        except BaseException as e:
            print(json.dumps([type(e).__name__, str(e), "drawsmith" in sys.modules]))
        else:
            print(json.dumps(["no error", "", "drawsmith" in sys.modules]))
        """,
        tmp_path,
    )
    assert outcome[0] == error
    assert outcome[1].startswith(message)
    assert outcome[2] is False


@pytest.mark.parametrize(
    "cls, base, own",
    [
        ("PollinationMindset", "GptMindset", ["user_prompt", "response_prompt", "answer"]),
        ("DalleMindset", "Mindset", ["answer"]),
    ],
)
def test_mindset_classes(cls, base, own):
    mindset = getattr(drawsmith, cls)
    assert mindset.__bases__ == (getattr(drawsmith, base),)
    assert (mindset.__module__, mindset.__qualname__) == ("drawsmith", cls)
    assert public_names(mindset) == own
    answer = mindset.answer
    assert (answer.__name__, answer.__qualname__, answer.__doc__) == (
        "answer",
        f"{cls}.answer",
        None,
    )
    assert str(inspect.signature(answer)) == (
        "(self, profile: str, prompt: str, context: list = None, **kwargs)"
    )
    # asyncio's check is deprecated from 3.14 on; inspect's sees markers from 3.12 on.
    if sys.version_info < (3, 14):
        assert asyncio.iscoroutinefunction(answer)
    if sys.version_info >= (3, 12):
        assert inspect.iscoroutinefunction(answer)


@pytest.mark.parametrize(
    "cls, base, type_value, mindset, proposal_extra",
    [
        (
            "PollinationActor",
            "GptActor",
            "pollination",
            "PollinationMindset",
            {"mindset_param": {"model": "gpt-3.5-turbo"}},
        ),
        ("DalleActor", "Actor", "dalle", "DalleMindset", {}),
    ],
)
def test_actor_classes(cls, base, type_value, mindset, proposal_extra):
    actor_cls, base_cls = getattr(drawsmith, cls), getattr(drawsmith, base)
    assert actor_cls.__bases__ == (base_cls,)
    assert (actor_cls.__module__, actor_cls.__qualname__) == ("drawsmith", cls)
    assert actor_cls._type_value == type_value
    assert actor_cls._mindset_class is getattr(drawsmith, mindset)
    assert zem_actor.actor_class(type_value) is actor_cls
    assert "evaluate_work" not in vars(actor_cls)
    assert list(actor_cls.__fields__) == list(base_cls.__fields__)
    actor = actor_cls()
    assert [getattr(actor, f) for f in actor_cls.__fields__] == [
        getattr(base_cls(), f) for f in base_cls.__fields__
    ]
    assert actor.evaluate_work("mission", "draw a fox") == {
        "actor_type": type_value,
        "mission": "mission",
        "request": "draw a fox",
        **proposal_extra,
    }


def test_pollination_actor_keeps_the_chat_actor_type_field():
    assert drawsmith.PollinationActor().actor_type == "gpt"
