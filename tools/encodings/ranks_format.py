"""Turns the npm package's packed rank table into the exact bytes of a tiktoken rank file."""

from __future__ import annotations

import binascii


class RanksFormatError(Exception):
    pass


def tiktoken_file_from_packed(packed: str) -> bytes:
    """Expands the packed table: each line is `! <first rank> <token> <token> ...`.

    Tokens are base64 and take consecutive ranks from the line's first rank; tiktoken's own file
    is one `<base64> <rank>` line per token, in rank order.
    """
    try:
        table = packed.encode("ascii")
    except UnicodeEncodeError as e:
        raise RanksFormatError("the rank table holds non-ASCII text") from e
    lines = []
    seen = set()
    next_free = 0
    for number, line in enumerate(table.split(b"\n"), start=1):
        if not line:
            continue
        fields = line.split(b" ")
        if len(fields) < 3 or fields[0] != b"!" or not fields[1].isdigit():
            raise RanksFormatError(f"line {number} does not start with '! <rank> <token>'")
        rank = int(fields[1])
        if rank < next_free:
            raise RanksFormatError(f"line {number} starts at rank {rank}, below {next_free}")
        for token in fields[2:]:
            raw = _decode_token(token, number)
            if raw in seen:
                raise RanksFormatError(f"line {number}: token {token!r} appears twice")
            seen.add(raw)
            lines.append(b"%s %d\n" % (token, rank))
            rank += 1
        next_free = rank
    if not lines:
        raise RanksFormatError("the rank table is empty")
    return b"".join(lines)


def _decode_token(token: bytes, number: int) -> bytes:
    try:
        raw = binascii.a2b_base64(token)
    except binascii.Error as e:
        raise RanksFormatError(f"line {number}: {token!r} is not base64") from e
    # only the canonical spelling round-trips; any other would change the file's bytes
    if not raw or binascii.b2a_base64(raw, newline=False) != token:
        raise RanksFormatError(f"line {number}: {token!r} is not canonical base64 of a token")
    return raw
