"""tiktoken, working offline from the rank files tools/encodings/rebuild.py puts in its cache,
gives the same token ids as the npm tiktoken package; and the rebuild itself is safe to rerun."""

import base64
import hashlib
import io
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
from pathlib import Path

import pytest
import tiktoken
import tiktoken.load
import tiktoken_ext.openai_public as openai_public

ROOT = Path(__file__).resolve().parents[2]
NODE_DIR = ROOT  # package.json, its lock and node_modules (tools/setup.sh)
PEERS = ROOT / "tests" / "fixtures" / "node"
NPM_PACKAGE = NODE_DIR / "node_modules" / "tiktoken"
REBUILD = ROOT / "tools" / "encodings" / "rebuild.py"
ENCODINGS = ("r50k_base", "p50k_base", "cl100k_base", "o200k_base")
CACHE_VARIABLES = ("TIKTOKEN_CACHE_DIR", "DATA_GYM_CACHE_DIR")

TEXTS = [
    ("empty", ""),
    (
        "english",
        "The quick brown fox jumps over the lazy dog. I'LL say it's fine; they'd've known, "
        "wouldn't they? Prices rose 12.5% to $1,234,567.89 in Q3 2024 (see footnote 42).",
    ),
    (
        "code",
        'def fib(n: int) -> int:\n    """Return the n-th number."""\n    if n < 2:\n'
        "        return n\n    return fib(n - 1) + fib(n - 2)\n\n"
        "for (let i = 0; i < 10; i++) { console.log(`${i}: ${a[i] ?? null}`); }\n"
        '#include <stdio.h>\nint main(void){printf("%d\\n", 0x1F & ~x);}\n',
    ),
    ("chinese", "我们在北京的大学学习自然语言处理。今天天气很好，适合出去散步！"),
    ("japanese", "東京は日本の首都です。カタカナとひらがな、そして漢字を混ぜて書きます。"),
    ("arabic", "اللغة العربية تكتب من اليمين إلى اليسار، وهي جميلة جدا."),
    ("hindi", "हिन्दी देवनागरी लिपि में लिखी जाती है। क्षत्रिय, ज्ञान, श्री।"),
    ("russian", "Съешь же ещё этих мягких французских булок, да выпей чаю. ПРИВЕТ, мир!"),
    ("korean", "안녕하세요. 한국어는 한글로 씁니다. 대한민국의 수도는 서울입니다."),
    (
        "emoji",
        "family \U0001f468\u200d\U0001f469\u200d\U0001f467\u200d\U0001f466, "
        "coder \U0001f469\U0001f3fd\u200d\U0001f4bb, "
        "thumbs \U0001f44d\U0001f3ff\U0001f44d\U0001f3fb, "
        "flag \U0001f3f3\ufe0f\u200d\U0001f308 \U0001f1ef\U0001f1f5, kiss "
        "\U0001f469\u200d\u2764\ufe0f\u200d\U0001f48b\u200d\U0001f468 \U0001f600\U0001f600",
    ),
    (
        "combining marks",
        "Cafe\u0301 na\u0308ive Z\u0351\u0357\u0336a\u0316\u0300l\u0334g\u0328o\u0303 "
        "n\u0303 \u1100\u1161\u11a8 A\u030a\u0301 \u05e9\u05c1\u05b8",
    ),
    (
        "mixed whitespace",
        "a\tb\t\tc\r\nd\r\n\r\n    e     f\u00a0g\u3000h\n\n\n  \t \r\n    trailing   \t  ",
    ),
    ("trailing spaces", "ends with spaces      "),
    ("leading newlines", "\n\n\r\n  indented\n"),
    ("repeated letter", "a" * 5000),
    ("repeated space", " " * 3000),
    ("repeated newline", "\n" * 1000),
    ("repeated punctuation", "=" * 2000 + "!" * 1000),
    ("repeated digits", "9" * 2001),
    ("repeated cjk", "\u4e00" * 1500),
    ("repeated emoji", "\U0001f642" * 500),
]


@pytest.fixture(scope="module", autouse=True)
def offline():
    """Turns tiktoken's download off, so an encoding loads only from its cache."""

    def refuse(blob_path):
        raise RuntimeError(
            f"tiktoken tried to download {blob_path}: its cache lacks a valid copy; "
            f"run {REBUILD.relative_to(ROOT)}"
        )

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(tiktoken.load, "read_file", refuse)
        yield


def expected_rank_file(encoding):
    """The (blob path, sha256) that tiktoken's constructor for `encoding` loads."""
    calls = []
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(
            openai_public,
            "load_tiktoken_bpe",
            lambda path, expected_hash=None: calls.append((path, expected_hash)) or {},
        )
        openai_public.ENCODING_CONSTRUCTORS[encoding]()
    (call,) = calls
    return call


def read_cached(encoding):
    """The rank file as tiktoken itself finds it in the current cache folder."""
    blob_path, expected = expected_rank_file(encoding)
    return tiktoken.load.read_file_cached(blob_path, expected), expected


def npm_json(relative):
    return json.loads((NPM_PACKAGE / relative).read_text(encoding="utf-8"))


@pytest.fixture(scope="module")
def npm_ids():
    """Token ids from the npm package, one node run per encoding for the whole table."""
    results = {}

    def ids_for(encoding):
        if encoding not in results:
            if shutil.which("node") is None:
                pytest.skip("node is not installed")
            done = subprocess.run(
                ["node", str(PEERS / "tokens.mjs"), encoding],
                input=json.dumps([text for _, text in TEXTS]),
                capture_output=True,
                text=True,
                encoding="utf-8",
                cwd=NODE_DIR,
                timeout=300,
            )
            assert done.returncode == 0, done.stderr
            results[encoding] = json.loads(done.stdout)
        return results[encoding]

    return ids_for


class TestCachedFiles:
    @pytest.mark.parametrize("encoding", ENCODINGS)
    def test_sha256_is_what_tiktoken_expects(self, encoding):
        data, expected = read_cached(encoding)
        assert hashlib.sha256(data).hexdigest() == expected

    @pytest.mark.parametrize("model", ["gpt-3.5-turbo", "gpt-4", "gpt-4o"])
    def test_model_loads_offline_with_the_npm_packages_encoding(self, model):
        encoding = tiktoken.encoding_for_model(model)
        assert encoding.name == npm_json("model_to_encoding.json")[model]
        assert encoding.decode(encoding.encode("offline check")) == "offline check"

    @pytest.mark.parametrize("encoding", ENCODINGS)
    def test_special_tokens_match_npm(self, encoding):
        special = npm_json(f"encoders/{encoding}.json")["special_tokens"]
        loaded = tiktoken.get_encoding(encoding)
        assert loaded.special_tokens_set == set(special)
        for token, rank in special.items():
            assert loaded.encode_single_token(token) == rank


class TestIdsMatchNpm:
    @pytest.mark.parametrize("encoding", ENCODINGS)
    @pytest.mark.parametrize("index", range(len(TEXTS)), ids=[name for name, _ in TEXTS])
    def test_same_ids_and_round_trip(self, encoding, index, npm_ids):
        text = TEXTS[index][1]
        loaded = tiktoken.get_encoding(encoding)
        ids = loaded.encode(text)
        assert ids == npm_ids(encoding)[index]
        assert loaded.decode(ids) == text


def run_rebuild(env, *args):
    base = {
        key: value
        for key, value in os.environ.items()
        if key not in CACHE_VARIABLES and key.lower() != "npm_config_cache"
    }
    return subprocess.run(
        [sys.executable, str(REBUILD), *args],
        env={**base, **env},
        capture_output=True,
        text=True,
        timeout=300,
    )


def assert_tiktoken_reads_all():
    for encoding in ENCODINGS:
        data, expected = read_cached(encoding)
        assert hashlib.sha256(data).hexdigest() == expected, encoding


def set_tiktoken_cache(monkeypatch, variable, directory):
    for name in CACHE_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv(variable, str(directory))


@pytest.fixture
def filled_cache(tmp_path, monkeypatch):
    cache = tmp_path / "cache"
    done = run_rebuild({"TIKTOKEN_CACHE_DIR": str(cache)})
    assert done.returncode == 0, done.stderr
    set_tiktoken_cache(monkeypatch, "TIKTOKEN_CACHE_DIR", cache)
    return cache


class TestRebuildFillsCache:
    @pytest.mark.parametrize("variable", [*CACHE_VARIABLES, "TMPDIR"])
    def test_empty_cache_is_filled_where_tiktoken_looks(self, variable, tmp_path, monkeypatch):
        done = run_rebuild({variable: str(tmp_path)})
        assert done.returncode == 0, done.stderr
        if variable == "TMPDIR":
            for name in CACHE_VARIABLES:
                monkeypatch.delenv(name, raising=False)
            monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
            cache = tmp_path / "data-gym-cache"
        else:
            set_tiktoken_cache(monkeypatch, variable, tmp_path)
            cache = tmp_path
        assert_tiktoken_reads_all()
        assert [name for name in os.listdir(cache) if name.endswith(".tmp")] == []

    @pytest.mark.parametrize("args, said", [([], "rebuilt: none"), (["--quiet"], "")])
    def test_second_run_leaves_files_untouched(self, args, said, filled_cache):
        before = {p.name: (p.stat().st_ino, p.stat().st_mtime_ns) for p in filled_cache.iterdir()}
        done = run_rebuild({"TIKTOKEN_CACHE_DIR": str(filled_cache)}, *args)
        assert done.returncode == 0, done.stderr
        assert (said in done.stdout) if said else (done.stdout + done.stderr == "")
        after = {p.name: (p.stat().st_ino, p.stat().st_mtime_ns) for p in filled_cache.iterdir()}
        assert after == before

    @pytest.mark.parametrize("damage", [b"", b"garbage\n"], ids=["emptied", "overwritten"])
    def test_damaged_file_is_replaced(self, damage, filled_cache):
        victim = min(filled_cache.iterdir())
        victim.write_bytes(damage)
        done = run_rebuild({"TIKTOKEN_CACHE_DIR": str(filled_cache)}, "--quiet")
        assert done.returncode == 0, done.stderr
        assert "rebuilt: " in done.stdout  # quiet only when nothing was done
        assert victim.read_bytes() != damage
        assert_tiktoken_reads_all()

    def test_disabled_cache_is_refused(self):
        done = run_rebuild({"TIKTOKEN_CACHE_DIR": ""})
        assert done.returncode == 1
        assert "turns tiktoken's cache off" in done.stderr


NODE_FILES = [
    "package-lock.json",
    "node_modules/.package-lock.json",
    "node_modules/tiktoken/package.json",
    *[f"node_modules/tiktoken/encoders/{encoding}.json" for encoding in ENCODINGS],
]


def edit_json(path, change):
    data = json.loads(path.read_text(encoding="utf-8"))
    change(data)
    path.write_text(json.dumps(data), encoding="utf-8")


def edit_ranks(node, encoding, change):
    def apply(data):
        tokens = data["bpe_ranks"].split(" ")
        change(tokens)
        data["bpe_ranks"] = " ".join(tokens)

    edit_json(node / f"node_modules/tiktoken/encoders/{encoding}.json", apply)


def swap_two_ranks(tokens):
    tokens[1000], tokens[1001] = tokens[1001], tokens[1000]


def break_base64(tokens):
    tokens[500] = tokens[500].rstrip("=") + "!"


def pin_integrity(node, integrity):
    def apply(data):
        data["packages"]["node_modules/tiktoken"]["integrity"] = integrity

    edit_json(node / "package-lock.json", apply)
    edit_json(node / "node_modules/.package-lock.json", apply)


def cache_pristine_tarball(node, npm_cache):
    """Packs the installed files as npm's cache would hold them and pins the lockfile to it."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as archive:
        for relative in NODE_FILES[2:]:
            name = "package/" + relative[len("node_modules/tiktoken/") :]
            archive.add(str(node / relative), arcname=name)
    digest = hashlib.sha512(buffer.getvalue()).digest()
    hex_digest = digest.hex()
    entry = npm_cache / "_cacache/content-v2/sha512" / hex_digest[:2] / hex_digest[2:4]
    entry.mkdir(parents=True)
    (entry / hex_digest[4:]).write_bytes(buffer.getvalue())
    pin_integrity(node, "sha512-" + base64.b64encode(digest).decode())


def reformat_encoder_file(node, npm_cache):
    cache_pristine_tarball(node, npm_cache)
    # same ranks in other bytes: only the tarball comparison can notice
    path = node / "node_modules/tiktoken/encoders/p50k_base.json"
    path.write_bytes(path.read_bytes() + b"\n")


TAMPERING = {
    "ranks reordered": (lambda node, _: edit_ranks(node, "o200k_base", swap_two_ranks), "sha256"),
    "token not base64": (lambda node, _: edit_ranks(node, "r50k_base", break_base64), "base64"),
    "other version installed": (
        lambda node, _: edit_json(
            node / "node_modules/tiktoken/package.json", lambda d: d.update(version="1.0.21")
        ),
        "the lockfile pins",
    ),
    "installed from other tarball": (
        lambda node, _: edit_json(
            node / "node_modules/.package-lock.json",
            lambda d: d["packages"]["node_modules/tiktoken"].update(integrity="sha512-AAAA"),
        ),
        "integrity differs",
    ),
    "file differs from tarball": (reformat_encoder_file, "differs from the pinned tarball"),
}


@pytest.fixture
def node_copy(tmp_path):
    node = tmp_path / "node"
    for relative in NODE_FILES:
        (node / relative).parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(NODE_DIR / relative, node / relative)
    npm_cache = tmp_path / "npm-cache"
    npm_cache.mkdir()
    return node, npm_cache


def rebuild_from(node, npm_cache, cache):
    return run_rebuild(
        {"TIKTOKEN_CACHE_DIR": str(cache), "npm_config_cache": str(npm_cache)},
        "--node-dir",
        str(node),
    )


class TestRebuildChecksItsSource:
    def test_files_matching_the_cached_tarball_are_accepted(self, node_copy, tmp_path):
        node, npm_cache = node_copy
        cache_pristine_tarball(node, npm_cache)
        done = rebuild_from(node, npm_cache, tmp_path / "cache")
        assert done.returncode == 0, done.stderr
        assert "equal those in the pinned tarball" in done.stdout

    @pytest.mark.parametrize("tamper, reason", TAMPERING.values(), ids=list(TAMPERING))
    def test_tampered_source_is_refused_and_nothing_written(
        self, tamper, reason, node_copy, tmp_path
    ):
        node, npm_cache = node_copy
        tamper(node, npm_cache)
        cache = tmp_path / "cache"
        done = rebuild_from(node, npm_cache, cache)
        assert done.returncode == 1
        assert reason in done.stderr
        assert not cache.exists() or not any(cache.iterdir())
