"""drawsmith.extract_requirements: the text between the markers, minus blank and "##" lines,
checked on worked examples and against the plain-Python rendering on generated prompts."""

import collections
import inspect
import random
import sys

import pytest

from case_helpers import raised


def reference(prompt):
    """The function as Python defines it, written here so neither implementation is its own
    reference: every step a method call on what it is given."""
    prompt = prompt.split("# Context", 1)[-1]
    prompt = prompt.split("# Instruction", 1)[0]
    kept = []
    for line in prompt.splitlines():
        stripped = line.strip()
        if stripped and not stripped.startswith("##"):
            kept.append(line)
    return "\n".join(kept)


DOC = "Get requirement part as new prompt\n\n    Args:\n        prompt (str): prompt text\n    "


def test_function_metadata(impl):
    f = impl.drawsmith.extract_requirements
    assert (f.__name__, f.__qualname__, f.__module__) == (
        "extract_requirements",
        "extract_requirements",
        # intended: each implementation's function belongs to its own module
        "drawsmith" if impl.native else "zem_twin.drawsmith",
    )
    if impl.native or sys.version_info < (3, 13):
        assert f.__doc__ == DOC
    else:
        # intended: from 3.13 on the compiler strips a docstring's indentation; the native
        # keeps the text as written
        assert inspect.cleandoc(f.__doc__) == inspect.cleandoc(DOC) != DOC
    assert str(inspect.signature(f)) == "(prompt: str)"
    assert inspect.signature(f).return_annotation is inspect.Signature.empty
    assert not inspect.iscoroutinefunction(f)
    assert f(prompt="# Context\nkeep") == "keep"


EXAMPLES = [
    (
        "both markers",
        "Intro\n# Context\nDraw a red fox.\n## Style\n\n  Watercolour, soft light  \n"
        "# Instruction\nAnswer briefly.",
        "Draw a red fox.\n  Watercolour, soft light  ",
    ),
    ("no markers", "line one\n\n## heading\nline two", "line one\nline two"),
    ("only instruction", "keep a\n\nkeep b\n# Instruction\ndrop", "keep a\nkeep b"),
    ("only context", "drop\n# Context\nkeep a\nkeep b", "keep a\nkeep b"),
    ("instruction before context", "# Instruction first\n# Context\nafter", "after"),
    ("marker is a plain substring", "# Contextual note\nkeep", "ual note\nkeep"),
    ("markers inside headings", "## Context\nA cat\n## Instruction\nDraw", "A cat\n#"),
    ("later context markers stay", "a # Context b # Context c", " b # Context c"),
    ("case-sensitive markers", "# context\nx\n# INSTRUCTION\ny", "# context\nx\n# INSTRUCTION\ny"),
    ("single hashes stay", "# Context\n# Title\n   ## Notes\n#Tag", "# Title\n#Tag"),
    ("crlf", "x\r\ny\r\n", "x\ny"),
    ("empty", "", ""),
    ("nothing kept", "\n  \n## a\n\t##b\n\r\n", ""),
    ("markers only", "# Context# Instruction", ""),
    ("lone hash kept", "#\n #\n##", "#\n #"),
    (
        "every line boundary",
        "a\nb\r\nc\rd\x0be\x0cf\x1cg\x1dh\x1ei\x85j\u2028k\u2029l",
        "a\nb\nc\nd\ne\nf\ng\nh\ni\nj\nk\nl",
    ),
    ("unit separator is space, not a boundary", "\x1f##x\n\x1fy\x1f", "\x1fy\x1f"),
    ("nbsp and ideographic space strip", "\u00a0##a\n\u3000b\n\u2003\u00a0", "\u3000b"),
    ("look-alikes are not space", "\u200b##a\n\u180e\n\ufeff", "\u200b##a\n\u180e\n\ufeff"),
    (
        "astral and combining",
        "# Context\n\U0001f98a fox\u0301\n##\U0001f98a",
        "\U0001f98a fox\u0301",
    ),
]


@pytest.mark.parametrize(
    "prompt, expected", [e[1:] for e in EXAMPLES], ids=[e[0] for e in EXAMPLES]
)
def test_examples(impl, prompt, expected):
    result = impl.drawsmith.extract_requirements(prompt)
    assert result == expected
    assert type(result) is str
    assert reference(prompt) == expected  # the table itself agrees with the plain rendering


@pytest.mark.parametrize("text", ["# Context\nkeep\n##drop", "keep", "a\nb"])
def test_str_subclass_gives_plain_str(impl, text):
    class Prompt(str):
        pass

    result = impl.drawsmith.extract_requirements(Prompt(text))
    assert result == reference(text) and type(result) is str


class Shouting(str):
    def split(self, sep=None, maxsplit=-1):
        return [part.upper() for part in super().split(sep, maxsplit)]


class StripsNothing(str):
    """Its pieces are its own kind, so each later step reaches its overrides too."""

    def split(self, sep=None, maxsplit=-1):
        return [StripsNothing(part) for part in super().split(sep, maxsplit)]

    def splitlines(self, keepends=False):
        return [StripsNothing(line) for line in super().splitlines(keepends)]

    def strip(self, chars=None):
        return self


PROMPT = "Intro\n# Context\nkeep\n  ## drop\n\n# Instruction\nend"
NOT_EXACTLY_STR = [
    Shouting(PROMPT),
    StripsNothing(PROMPT),
    collections.UserString(PROMPT),
    collections.UserString("no markers\n## x\ny"),
    PROMPT.encode(),
    bytearray(PROMPT.encode()),
    None,
    42,
    ["# Context"],
]


@pytest.mark.parametrize(
    "value", NOT_EXACTLY_STR, ids=[type(v).__name__ + str(i) for i, v in enumerate(NOT_EXACTLY_STR)]
)
def test_anything_but_exact_str_goes_through_its_own_methods(impl, value):
    expected = raised(reference, value)
    assert raised(impl.drawsmith.extract_requirements, value) == expected
    if expected is None:
        result, wanted = impl.drawsmith.extract_requirements(value), reference(value)
        assert (type(result), result) == (type(wanted), wanted)


WHITESPACE = (
    "\t\n\x0b\x0c\r\x1c\x1d\x1e\x1f \x85\xa0\u1680"
    + "".join(map(chr, range(0x2000, 0x200B)))
    + "\u2028\u2029\u202f\u205f\u3000"
)
PIECES = (
    ["# Context", "# Instruction", "#", "##", " ## ", "###", "# Cont", "ext", "# Instr", "uction"]
    + ["\r\n", "\n\r", "\r"]
    + list(WHITESPACE)
    + ["\u200b", "\u180e", "\ufeff", "\u0301", "e\u0308", "\U0001f98a", "\U00010348", "\ud800"]
    + ["fox", "Draw a cat", "x", "0", "\u00e9t\u00e9", "\u4e2d\u6587"]
)


def generated_prompt(rng):
    parts = []
    for _ in range(rng.randint(0, 40)):
        if rng.random() < 0.02:
            parts.append(rng.choice("ab\u00e9\u4e2d\U0001f98a") * rng.randint(1000, 20000))
        else:
            parts.append(rng.choice(PIECES))
    return "".join(parts)


def test_differential_against_plain_rendering(impl):
    rng = random.Random(20240611)
    mismatches = []
    for _ in range(4000):
        prompt = generated_prompt(rng)
        if impl.drawsmith.extract_requirements(prompt) != reference(prompt):
            mismatches.append(prompt)
    assert not mismatches, [p[:200] for p in mismatches[:5]]


def test_every_code_point_as_space_boundary_and_hash_neighbour(impl):
    # Each code point once before a word, before "##" and after "#", so a wrong
    # whitespace or line-boundary class for any single character changes the result.
    prompt = "".join(f"{chr(c)}w{chr(c)}##{chr(c)}#" for c in range(sys.maxunicode + 1))
    assert impl.drawsmith.extract_requirements(prompt) == reference(prompt)


def test_crlf_and_hash_pair_at_every_offset_of_a_long_prompt(impl):
    prompts = ["# Context" + "a" * pad + "\r\n##b\r\n#c\r" for pad in range(4200)]
    assert [len(p) for p in prompts if impl.drawsmith.extract_requirements(p) != reference(p)] == []
