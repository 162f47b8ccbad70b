#!/usr/bin/env bash
# Usage: tools/platforms/musl-python.sh DIR
# Builds CPython 3.9 from Debian's source (bullseye) with musl-gcc from Debian's
# musl-tools into DIR, zlib linked in from Debian's zlib source; no ssl, no
# ctypes (nothing the suites need). The interpreter's loader is the unpacked
# musl's own, named by absolute path, so it runs on this glibc system as it is.
# Reused when DIR is complete. Exits 3, having said why in one line, when the
# sources or musl cannot be had.
set -euo pipefail
dir=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
cache=${ZEM_PLATFORMS_CACHE:-$HOME/.cache/zem-platforms}
[ -f "$dir/.complete" ] && exit 0
get() { bash "$root/tools/platforms/debian-get.sh" "$@" || exit; }
musl=$cache/musl
if [ ! -f "$musl/.complete" ]; then
  # trixie's musl (1.2.5): the registry's musllinux wheels of the test requirements
  # (tiktoken's bundled libgcc_s) carry DT_RELR relocations, which need musl 1.2.4.
  get "$musl" trixie amd64 musl musl-dev musl-tools
  lib=$musl/usr/lib/x86_64-linux-musl
  # The wrapper, its specs and the links name the system's paths; point them here.
  find "$musl" -type l -lname '/*' | while read -r link; do
    ln -sfn "$musl$(readlink "$link")" "$link"
  done
  # Linked against the shared C library, or dlopen is refused; musl-dev has only the static one here.
  ln -sfn "$musl/lib/x86_64-linux-musl/libc.so" "$lib/libc.so"
  sed -i -e "s|/usr/lib/x86_64-linux-musl|$lib|g" -e "s|/usr/include/x86_64-linux-musl|$musl/usr/include/x86_64-linux-musl|g" \
    -e "s|/lib/ld-musl-x86_64.so.1|$musl/lib/x86_64-linux-musl/libc.so|g" "$lib/musl-gcc.specs" "$musl/usr/bin/musl-gcc"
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
(cd "$build" && cp -r "$zsrc" zlib && cd zlib && ./configure --static --prefix="$build/deps" &&
  make -j"${ZEM_BUILD_JOBS:-2}" && make install) >"$build/zlib.log" 2>&1 || { tail -20 "$build/zlib.log"; exit 1; }
rm -rf "$dir"
mkdir -p "$build/python/Modules"
# zlib built in, from the static library above (setup.py looks only in system folders).
echo "zlib zlibmodule.c -I$build/deps/include -L$build/deps/lib -lz" >"$build/python/Modules/Setup.local"
(cd "$build/python" && CPPFLAGS="-I$build/deps/include" LDFLAGS="-L$build/deps/lib" \
  "$src/configure" --prefix="$dir" --without-ensurepip &&
  make -j"${ZEM_BUILD_JOBS:-2}" && make install) >"$build/python.log" 2>&1 ||
  { tail -30 "$build/python.log"; exit 1; }
"$dir/bin/python3.9" -c 'import zlib, decimal, asyncio, json, platform; print(platform.libc_ver())' >/dev/null
touch "$dir/.complete"
