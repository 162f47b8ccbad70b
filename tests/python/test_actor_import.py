"""Importing module actor: what it binds, in which order, how it imports, how it fails, and how
it creates its classes. Anything that needs a fresh interpreter runs in a subprocess so that the
module loaded in this process stays untouched."""

import importlib
import logging
import os
import subprocess
import sys

import openai
import pytest
import tiktoken
import zem_actor
import zem_fields

from fakes import import_roots, run_python

actor = importlib.import_module("zem_actor_openai.actor")


def test_namespace_binds_outside_names_then_classes_in_order():
    import zem_actor_openai

    assert actor.__doc__ is None
    assert [name for name in vars(actor) if not name.startswith("__")] == [
        "os",
        "tiktoken",
        "openai",
        "logging",
        "StringField",
        "FloatField",
        "DictField",
        "Actor",
        "Mindset",
        "GptMindset",
        "_HiddenText",
        "GptActor",
    ]
    bound = (actor.os, actor.tiktoken, actor.openai, actor.logging)
    assert bound == (os, tiktoken, openai, logging)
    assert (actor.StringField, actor.FloatField, actor.DictField) == (
        zem_fields.StringField,
        zem_fields.FloatField,
        zem_fields.DictField,
    )
    assert (actor.Actor, actor.Mindset) == (zem_actor.Actor, zem_actor.Mindset)
    assert zem_actor_openai.GptMindset is actor.GptMindset
    assert zem_actor_openai.GptActor is actor.GptActor


# The module-level statements the compiled module stands for.
EQUIVALENT_SOURCE = """\
import os
import tiktoken
import openai
import logging
from zem_fields import StringField, FloatField, DictField
from zem_actor import Actor, Mindset
"""

RECORD_IMPORTS = """
import builtins, json
real_import = builtins.__import__
calls = {"zem_actor_openai.actor": [], "equivalent": []}

def recording_import(name, globals=None, locals=None, fromlist=(), level=0):
    owner = (globals or {}).get("__name__")
    if owner in calls:
        fromlist = list(fromlist) if fromlist is not None else None
        calls[owner].append([name, locals is globals, fromlist, level])
    return real_import(name, globals, locals, fromlist, level)

builtins.__import__ = recording_import
import zem_actor_openai.actor
import equivalent
print(json.dumps(calls))
"""


def test_imports_are_absolute_and_made_as_module_level_statements_make_them(tmp_path):
    (tmp_path / "equivalent.py").write_text(EQUIVALENT_SOURCE)
    calls = run_python(RECORD_IMPORTS, tmp_path)
    native = calls["zem_actor_openai.actor"]
    assert [call[0] for call in native] == [
        "os",
        "tiktoken",
        "openai",
        "logging",
        "zem_fields",
        "zem_actor",
    ]
    assert native == calls["equivalent"]


# Imports the module, then runs STATEMENT as module-level Python in the same situation, and
# reports both ImportErrors with everything the host puts on them.
FAILED_IMPORT_CHECK = """
import json, sys

def outcome(run):
    try:
        run()
    except ImportError as error:
        return [type(error).__name__, str(error), error.name, error.path,
                getattr(error, "name_from", None)]
    return None

def load_actor():
    import zem_actor_openai.actor

result = {
    "native": outcome(load_actor),
    "python": outcome(lambda: exec(STATEMENT, {"__name__": "equivalent"})),
    "left": sorted(name for name in sys.modules if name.startswith("zem_actor_openai")),
}
print(json.dumps(result))
"""

FAILED_IMPORTS = {
    "package missing": ('sys.modules["openai"] = None', "import openai"),
    "name missing from zem_fields": (
        "import zem_fields\ndel zem_fields.FloatField",
        "from zem_fields import StringField, FloatField, DictField",
    ),
    "name missing from zem_actor": (
        "import zem_actor\ndel zem_actor.Mindset",
        "from zem_actor import Actor, Mindset",
    ),
    "name missing from a module without a file": (
        'import types\nsys.modules["zem_fields"] = types.ModuleType("zem_fields")',
        "from zem_fields import StringField, FloatField, DictField",
    ),
}


@pytest.mark.parametrize("setup, statement", FAILED_IMPORTS.values(), ids=list(FAILED_IMPORTS))
def test_failed_import_raises_the_hosts_import_error_and_leaves_no_module(
    tmp_path, setup, statement
):
    code = f"import sys\n{setup}\nSTATEMENT = {statement!r}\n{FAILED_IMPORT_CHECK}"
    result = run_python(code, tmp_path)
    assert result["native"] is not None
    assert result["native"] == result["python"]
    assert result["left"] == []


def test_import_from_a_partially_initialized_module_names_the_circular_import(tmp_path):
    # zem_fields itself imports the actor module before defining its fields. It comes from
    # the path, not the current folder: from 3.14 on, the host blames a module in the current
    # folder for shadowing a library instead.
    package = tmp_path / "lib" / "zem_fields"
    package.mkdir(parents=True)
    statement = "from zem_fields import StringField, FloatField, DictField"
    (package / "__init__.py").write_text(f"STATEMENT = {statement!r}\n{FAILED_IMPORT_CHECK}")
    path = os.pathsep.join([str(package.parent), *import_roots()])
    result = run_python("import zem_fields", tmp_path, {"PYTHONPATH": path})
    assert "partially initialized module 'zem_fields'" in result["native"][1]
    assert result["native"] == result["python"]
    assert result["left"] == []


RECORD_CLASS_CREATION = """
import json
import zem_actor

events = []

class RecordingNamespace(dict):
    def __setitem__(self, key, value):
        events.append(["set", key])
        super().__setitem__(key, value)

def recording(base_meta, meta_name):
    def __prepare__(mcls, name, bases, **kwargs):
        events.append(["prepare", mcls.__name__, name, [base.__name__ for base in bases]])
        return RecordingNamespace()

    def __new__(mcls, name, bases, namespace, **kwargs):
        annotations = namespace.get("__annotations__", {})
        events.append(["new", name, type(namespace).__name__, namespace["__module__"],
                       namespace["__qualname__"],
                       {key: value.__name__ for key, value in annotations.items()}])
        return base_meta.__new__(mcls, name, bases, dict(namespace), **kwargs)

    return type(base_meta)(meta_name, (base_meta,),
                           {"__prepare__": classmethod(__prepare__), "__new__": __new__})

class Mindset(zem_actor.Mindset, metaclass=recording(type, "MindsetMeta")):
    pass

class Actor(zem_actor.Actor, metaclass=recording(zem_actor.ActorMeta, "ActorMeta2")):
    pass

zem_actor.Mindset, zem_actor.Actor = Mindset, Actor
events.clear()
from zem_actor_openai import actor
assert type(actor.GptMindset).__name__ == "MindsetMeta"
assert type(actor.GptActor).__name__ == "ActorMeta2"
print(json.dumps(events))
"""


def test_classes_are_created_as_a_class_statement_creates_them(tmp_path):
    events = run_python(RECORD_CLASS_CREATION, tmp_path)
    # A class statement whose methods use super() ends its body by storing __classcell__.
    cells = [n for n, event in enumerate(events) if event == ["set", "__classcell__"]]
    assert all(events[n + 1][0] == "new" for n in cells)
    events = [event for event in events if event != ["set", "__classcell__"]]
    assert events == [
        ["prepare", "MindsetMeta", "GptMindset", ["Mindset"]],
        ["set", "__module__"],
        ["set", "__qualname__"],
        ["set", "model_table"],
        ["set", "_build_request"],
        ["set", "__init__"],
        ["set", "answer"],
        ["new", "GptMindset", "RecordingNamespace", "zem_actor_openai.actor", "GptMindset", {}],
        ["prepare", "ActorMeta2", "GptActor", ["Actor"]],
        ["set", "__module__"],
        ["set", "__qualname__"],
        ["set", "__annotations__"],
        ["set", "_openai_api_key"],
        ["set", "_mindset_class"],
        ["set", "_type_value"],
        ["set", "actor_type"],
        ["set", "default_mindset_param"],
        ["set", "evaluate_work"],
        [
            "new",
            "GptActor",
            "RecordingNamespace",
            "zem_actor_openai.actor",
            "GptActor",
            {"actor_type": "str", "default_mindset_param": "dict"},
        ],
    ]


# --- a checkout's source folder in the way ------------------------------------------------------

SHADOWED = "zem_actor_openai was imported from its source folder {root}/zem_actor_openai, which "


@pytest.mark.parametrize(
    "module", ["zem_actor_openai", "zem_actor_openai.actor", "drawsmith"],
)
def test_the_source_folder_in_the_way_is_named_with_the_fix(module):
    # `python -c` in the repository root after the package was installed (or built): the
    # root comes first on the path and its source folder zem_actor_openai/ hides the package.
    # drawsmith/ holds no __init__.py, so it hides nothing: the extension is found, and it
    # meets the shadowing when it imports zem_actor_openai.
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    done = subprocess.run(
        [sys.executable, "-c", f"import {module}"], cwd=root, capture_output=True, text=True,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(import_roots())}, timeout=120,
    )
    assert done.returncode == 1
    last = done.stderr.splitlines()[-1]
    assert last.startswith("ImportError: " + SHADOWED.format(root=root)), done.stderr
    assert "Start Python from another folder" in last and "No module named" not in done.stderr
