"""What the installed tiktoken expects for each encoding file, and its cache folder."""

from __future__ import annotations

import hashlib
import os
import tempfile
import uuid
from dataclasses import dataclass

ENCODINGS = ("r50k_base", "p50k_base", "cl100k_base", "o200k_base")


class CacheError(Exception):
    pass


@dataclass(frozen=True)
class Target:
    encoding: str
    blob_path: str
    sha256: str


def targets(names: tuple[str, ...] = ENCODINGS) -> list[Target]:
    """Asks tiktoken's own encoding constructors which file and hash each one loads."""
    import tiktoken_ext.openai_public as public

    calls: list[tuple[str, str | None]] = []

    def record(blob_path: str, expected_hash: str | None = None) -> dict:
        calls.append((blob_path, expected_hash))
        return {}

    original = public.load_tiktoken_bpe
    public.load_tiktoken_bpe = record
    try:
        found = []
        for name in names:
            before = len(calls)
            public.ENCODING_CONSTRUCTORS[name]()
            if len(calls) != before + 1 or not calls[-1][1]:
                raise CacheError(f"tiktoken's {name} does not load one hashed rank file")
            found.append(Target(name, calls[-1][0], calls[-1][1]))
        return found
    finally:
        public.load_tiktoken_bpe = original


def cache_dir() -> str:
    # same precedence as tiktoken.load.read_file_cached
    for variable in ("TIKTOKEN_CACHE_DIR", "DATA_GYM_CACHE_DIR"):
        if variable in os.environ:
            if os.environ[variable] == "":
                raise CacheError(f"{variable} is empty, which turns tiktoken's cache off")
            return os.environ[variable]
    return os.path.join(tempfile.gettempdir(), "data-gym-cache")


def cache_path(target: Target) -> str:
    return os.path.join(cache_dir(), hashlib.sha1(target.blob_path.encode()).hexdigest())


def holds_valid(target: Target) -> bool:
    try:
        with open(cache_path(target), "rb") as f:
            return hashlib.sha256(f.read()).hexdigest() == target.sha256
    except FileNotFoundError:
        return False


def write_atomically(target: Target, data: bytes) -> str:
    path = cache_path(target)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    temporary = f"{path}.{uuid.uuid4().hex}.tmp"
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise
    return path


def read_back_offline(target: Target) -> None:
    """Has tiktoken itself load the file with downloading disabled."""
    import tiktoken.load as load

    def refuse(blob_path: str) -> bytes:
        raise CacheError(f"tiktoken does not find {target.encoding} in {cache_dir()}")

    original = load.read_file
    load.read_file = refuse
    try:
        load.read_file_cached(target.blob_path, target.sha256)
    finally:
        load.read_file = original
