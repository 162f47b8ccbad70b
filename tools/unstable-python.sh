#!/usr/bin/env bash
# Usage: tools/unstable-python.sh DIR VER...
# Puts CPython VER... (e.g. 3.14 3.15) from Debian's unstable archive into DIR
# without touching the system: the packages are fetched with apt-get against a
# private sources list and lists folder, unpacked with the newer C library they
# need, and each interpreter is started through DIR's own dynamic loader by the
# wrapper DIR/usr/bin/python3.X (the real binary is python3.X.real beside it).
# Exits 3, having said why, when no such archive can be reached.
set -euo pipefail
dir=$1
shift
source "$(dirname "$0")/lib.sh"
if [ "$(uname -m)" != x86_64 ]; then
  echo "unstable-python: only for x86-64 machines" >&2
  exit 3
fi
if ! mirror=$(zem_debian_mirror); then
  echo "unstable-python: no Debian archive is configured on this machine" >&2
  exit 3
fi

apt=$(mktemp -d)
trap 'rm -rf "$apt"' EXIT
mkdir -p "$apt"/debs
zem_private_apt "$apt" "deb [signed-by=$zem_debian_keyring] $mirror unstable main"
if ! zem_apt_update "$apt"/update.log; then
  echo "unstable-python: Debian's unstable archive is not reachable:" >&2
  grep -E '^(E|W):' "$apt"/update.log | head -3 >&2
  exit 3
fi

# The interpreters and what their standard library loads, all from unstable
# (their C library is newer than this system's).
pkgs=(libc6 libgcc-s1 libstdc++6 zlib1g libexpat1 libssl3t64 libffi8 libbz2-1.0 liblzma5
  libzstd1 libsqlite3-0 libuuid1 libncursesw6 libtinfo6 libreadline8t64 python3-pip-whl)
for ver in "$@"; do
  # -dev: the headers, which the test command's ABI check builds against.
  pkgs+=("python$ver-minimal" "libpython$ver-minimal" "libpython$ver-stdlib" "libpython$ver-dev")
done
zem_apt_get "$apt"/debs "$apt"/download.log download "${pkgs[@]}" || exit 1

rm -rf "$dir"
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
for deb in "$apt"/debs/*.deb; do
  dpkg -x "$deb" "$dir"
done
libs=$dir/usr/lib/x86_64-linux-gnu
for ver in "$@"; do
  real=$dir/usr/bin/python$ver.real
  mv "$dir/usr/bin/python$ver" "$real"
  # --argv0 keeps the wrapper's own path as sys.executable, so the interpreter
  # finds its prefix (or a virtual environment's) and subprocesses come back here.
  printf '#!/bin/sh\nexec "%s" --library-path "%s" --argv0 "$0" "%s" "$@"\n' \
    "$libs/ld-linux-x86-64.so.2" "$libs" "$real" >"$dir/usr/bin/python$ver"
  chmod +x "$dir/usr/bin/python$ver"
  "$dir/usr/bin/python$ver" -c 'import ssl, sqlite3, lzma, bz2, zlib, ctypes, decimal, pyexpat'
done
