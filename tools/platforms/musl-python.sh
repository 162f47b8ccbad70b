#!/usr/bin/env bash
# Usage: tools/platforms/musl-python.sh DIR
# Builds CPython 3.9 from Debian's source (bullseye) with musl-gcc from Debian's
# musl-tools into DIR, zlib linked in from Debian's zlib source; no ssl, no
# ctypes (nothing the suites need). The interpreter's loader is the unpacked
# musl's own, named by absolute path, so it runs on this glibc system as it is.
# Reused when DIR is complete; the build's log is DIR.log. Exits 3, having said
# why in one line, when the sources or musl cannot be had; 1 when the build fails.
set -euo pipefail
dir=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
cache=${ZEM_PLATFORMS_CACHE:-$HOME/.cache/zem-platforms}
[ -f "$dir/.complete" ] && exit 0
get() { bash "$root/tools/platforms/debian-get.sh" "$@" || exit; }
musl=$cache/musl
lib=$musl/usr/lib/x86_64-linux-musl
# The shared C library is also musl's loader; it says its version when run by name.
musl_runs() { { "$lib/libc.so" 2>&1 || true; } | grep -q '^Version 1\.2\.'; }
if [ ! -f "$musl/.complete" ] || ! musl_runs; then
  # trixie's musl (1.2.5): the registry's musllinux wheels of the test requirements
  # (tiktoken's bundled libgcc_s) carry DT_RELR relocations, which need musl 1.2.4.
  get "$musl" trixie amd64 musl musl-dev musl-tools
  # The wrapper, its specs and the links name the system's paths; point them here.
  # trixie keeps the shared C library itself in $lib, where musl-dev's link to
  # /lib stood in older releases.
  find "$musl" -type l -lname '/*' | while read -r link; do
    ln -sfn "$musl$(readlink "$link")" "$link"
  done
  loader=$(readlink -f "$lib/libc.so")
  [ -f "$loader" ] || { echo "musl: no shared C library in Debian's musl package"; exit 1; }
  sed -i -e "s|/usr/lib/x86_64-linux-musl|$lib|g" -e "s|/usr/include/x86_64-linux-musl|$musl/usr/include/x86_64-linux-musl|g" \
    -e "s|/lib/ld-musl-x86_64.so.1|$loader|g" "$lib/musl-gcc.specs" "$musl/usr/bin/x86_64-linux-musl-gcc"
  musl_runs || { echo "musl: its loader does not run here"; exit 1; }
  touch "$musl/.complete"
fi
src=$cache/cpython-3.9-src
[ -f "$src/configure" ] || get --source "$src" bullseye python3.9
zsrc=$cache/zlib-src
[ -f "$zsrc/configure" ] || get --source "$zsrc" bookworm zlib

build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
# musl-gcc, but naming musl's multiarch folder: CPython's setup.py would add the
# one the system's gcc names, glibc's headers.
cat >"$build/cc" <<END
#!/bin/sh
[ "\$1" = -print-multiarch ] && { echo x86_64-linux-musl; exit 0; }
exec "$musl/usr/bin/musl-gcc" "\$@"
END
chmod +x "$build/cc"
export CC="$build/cc"
# The build's log stays beside DIR (DIR.log), for when it fails.
log=$dir.log
mkdir -p "$(dirname "$dir")"
failed() {
  [ -f "$build/python/config.log" ] && { echo "== config.log"; cat "$build/python/config.log"; } >>"$log"
  tail -30 "$log"
  echo "musl-python: $1 failed (log: $log)"
  exit 1
}
(cd "$build" && cp -r "$zsrc" zlib && cd zlib && ./configure --static --prefix="$build/deps" &&
  make -j"${ZEM_BUILD_JOBS:-2}" && make install) >"$log" 2>&1 || failed "zlib's build"
rm -rf "$dir"
mkdir -p "$build/python/Modules"
# zlib built in, from the static library above (setup.py looks only in system folders).
echo "zlib zlibmodule.c -I$build/deps/include -L$build/deps/lib -lz" >"$build/python/Modules/Setup.local"
(cd "$build/python" && CPPFLAGS="-I$build/deps/include" LDFLAGS="-L$build/deps/lib" \
  "$src/configure" --prefix="$dir" --without-ensurepip &&
  make -j"${ZEM_BUILD_JOBS:-2}" && make install) >>"$log" 2>&1 || failed "CPython's build"
# What the suites and their requirements import; ssl, ctypes, sqlite3 are left out.
"$dir/bin/python3.9" -c 'import zlib, decimal, asyncio, json, hashlib, socket, select, pty, _testcapi' \
  >>"$log" 2>&1 || failed "the interpreter's import check"
touch "$dir/.complete"
