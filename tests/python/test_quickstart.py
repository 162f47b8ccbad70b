"""The README's "Using the modules": its examples are examples/quickstart.py and
examples/images.py, word for word, and they run as shown against the bundled server; the
stand-in framework installs as a package."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from openai_server import LocalServer

ROOT = Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "quickstart.py"
IMAGES = ROOT / "examples" / "images.py"
TREE = os.environ.get("ZEM_TREE", str(ROOT / "build" / "tree"))
KEY = "sk-quickstart-0123456789abcdef"


def service(url):
    """The service's address as either openai line reads it."""
    return {"OPENAI_API_BASE": url, "OPENAI_BASE_URL": url}


def fenced_blocks(markdown):
    return re.findall(r"^```python\n(.*?)^```$", markdown, flags=re.S | re.M)


@pytest.mark.parametrize("example", [EXAMPLE, IMAGES], ids=lambda path: path.name)
def test_the_readme_shows_the_example_word_for_word(example):
    blocks = fenced_blocks((ROOT / "README.md").read_text(encoding="utf-8"))
    assert example.read_text(encoding="utf-8") in blocks


def run_example(env, example=EXAMPLE):
    # A user's process: the modules and the framework where they are installed (here the build
    # tree and the stand-ins), the repository root nowhere on the path.
    env = {k: v for k, v in os.environ.items() if not k.startswith("OPENAI_")} | env
    env["PYTHONPATH"] = os.pathsep.join(p for p in (TREE, str(ROOT / "standins")) if p)
    return subprocess.run([sys.executable, str(example)], cwd=ROOT / "examples", env=env,
                          capture_output=True, text=True, timeout=120)


def test_the_example_runs_against_the_bundled_server():
    with LocalServer(api_key=KEY) as srv:
        done = run_example({"OPENAI_API_KEY": KEY, **service(srv.base_url)})
        sent = srv.requests[-1].body
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[:3] == ["reply: Echo: Another one?", "echoed as it streamed: True",
                         "finished_reason: stop"], done.stdout
    assert lines[3].startswith("cost: ") and float(lines[3][6:]) > 0 and len(lines) == 4
    # The context became the earlier exchange, the options went along.
    assert [(m["role"], m["content"]) for m in sent["messages"]] == [
        ("system", "You answer in one word."), ("user", "Name a colour."),
        ("assistant", "Blue."), ("user", "Another one?")]
    assert sent["temperature"] == 0.2 and sent["model"] == "gpt-3.5-turbo"


def test_without_a_key_the_example_shows_need_help():
    done = run_example(service("http://127.0.0.1:9/v1"))  # nothing may be sent
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[2:] == ["finished_reason: need_help", "cost: 0"]


def test_the_standin_package_holds_every_standin():
    # `pip install ./standins` installs what pyproject.toml lists: a stand-in left out of the
    # list would import from the checkout and fail after the install.
    tomllib = pytest.importorskip("tomllib" if sys.version_info >= (3, 11) else "tomli")
    project = tomllib.loads((ROOT / "standins" / "pyproject.toml").read_text(encoding="utf-8"))
    listed = project["tool"]["setuptools"]["packages"]
    present = [p.parent.name for p in (ROOT / "standins").glob("*/__init__.py")]
    assert sorted(listed) == sorted(present) == ["zem_actor", "zem_fields"]
    assert project["project"]["requires-python"] == ">=3.9"


def test_the_image_example_shows_what_each_answer_sends_and_returns():
    import drawsmith

    with LocalServer(api_key=KEY) as srv:
        done = run_example({"OPENAI_API_KEY": KEY, **service(srv.base_url)}, IMAGES)
        chat, image = (request.body for request in srv.requests)
        image_url = re.escape(srv.root_url) + r"/images/[0-9a-f]+\.png"
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    requirement = "A red fox.\n  Watercolour  "
    assert lines[:2] == [repr(requirement), repr("Draw a cat. Requirements: black")]
    assert re.fullmatch(r"!\[Image\]\(https://image\.pollinations\.ai/prompt/A%20red%20fox\.%0A"
                        r"%20%20Watercolour%20%20\?width=768&height=768&seed=\d+\)", lines[2])
    assert lines[3] == "stop True"
    assert re.fullmatch(r"!\[Image\]\(" + image_url + r"\)", lines[4])
    assert lines[5:] == ["{'finished_reason': 'stop', 'cost': 0.02}"]
    # As the comments say: the fixed exchange instead of the caller's context, and the
    # requirement part alone as the image's prompt.
    mindset = drawsmith.PollinationMindset
    assert [(m["role"], m["content"]) for m in chat["messages"]] == [
        ("system", "You draw."), ("user", mindset.user_prompt),
        ("assistant", mindset.response_prompt), ("user", requirement)]
    assert image == {"prompt": requirement}
