#!/usr/bin/env bash
# Compiles and links both modules for the platforms this machine cannot run:
# aarch64-macos, x86_64-macos and x86_64-windows-gnu, with the pinned zig
# (tools/platforms/zig.sh) driving the project's own CMake build. Nothing is
# run; it shows that the sources and the build's platform branches hold.
#  - macOS: 3.9's headers as this machine's 3.9 has them (a 64-bit Unix
#    configuration, as macOS's is); the modules link with -undefined
#    dynamic_lookup, so an unresolved name other than the host's fails.
#  - Windows: 3.9's source headers with its own PC/pyconfig.h, linked against an
#    import library made from 3.9's PC/python3.def, so a name outside what
#    python3.dll exported in 3.9 fails the link.
# Exits 3 with one line when zig or 3.9's source cannot be had.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cache=${ZEM_PLATFORMS_CACHE:-$HOME/.cache/zem-platforms}
out=$root/build-cross
host_python=$root/.venv/3.9/bin/python

zig=$(bash tools/platforms/zig.sh) || { echo "cross-check: skipped: $zig"; exit 3; }
cmake=$root/build-zig/venv/bin/cmake
export ZIG_GLOBAL_CACHE_DIR=$cache/zig
src=$cache/cpython-3.9-src
if [ ! -f "$src/PC/python3.def" ]; then
  why=$(bash tools/platforms/debian-get.sh --source "$src" bullseye python3.9) ||
    { echo "cross-check: skipped: 3.9's source cannot be had: $why"; exit 3; }
fi

rm -rf "$out"
mkdir -p "$out/bin"
for tool in ar ranlib; do
  printf '#!/bin/sh\nexec "%s" %s "$@"\n' "$zig" "$tool" >"$out/bin/zig-$tool"
  chmod +x "$out/bin/zig-$tool"
done

# Windows: 3.9's headers with their own pyconfig.h, and python3.dll's exports.
win=$out/python-windows
mkdir -p "$win/include"
cp -r "$src/Include/." "$win/include/"
cp "$src/PC/pyconfig.h" "$win/include/"
sed -e 's/=python39\.[A-Za-z0-9_]*//' "$src/PC/python3.def" >"$win/python3.def"
"$zig" dlltool -d "$win/python3.def" -l "$win/python3.lib" -m i386:x86-64

mac_include=$("$host_python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')

status=0
for target in aarch64-macos x86_64-macos x86_64-windows-gnu; do
  dir=$out/$target
  mkdir -p "$dir"
  {
    echo '#!/bin/sh'
    # zig makes no Mach-O bundle (it takes -bundle for an executable); a dylib
    # resolves the same names the same way, which is what is checked here.
    [ "${target#*-}" = macos ] &&
      echo 'for a; do shift; [ "$a" = -bundle ] && a=-shared; set -- "$@" "$a"; done'
    echo "exec \"$zig\" c++ -target $target \"\$@\""
  } >"$out/bin/c++-$target"
  chmod +x "$out/bin/c++-$target"
  {
    case $target in
      *-macos)
        echo "set(CMAKE_SYSTEM_NAME Darwin)"
        echo "set(Python3_INCLUDE_DIR \"$mac_include\" CACHE PATH \"\")" ;;
      *-windows-*)
        echo "set(CMAKE_SYSTEM_NAME Windows)"
        echo "set(Python3_INCLUDE_DIR \"$win/include\" CACHE PATH \"\")"
        echo "set(Python3_SABI_LIBRARY \"$win/python3.lib\" CACHE FILEPATH \"\")" ;;
    esac
    echo "set(CMAKE_SYSTEM_PROCESSOR ${target%%-*})"
    echo "set(CMAKE_CXX_COMPILER \"$out/bin/c++-$target\")"
    echo "set(CMAKE_AR \"$out/bin/zig-ar\" CACHE FILEPATH \"\")"
    echo "set(CMAKE_RANLIB \"$out/bin/zig-ranlib\" CACHE FILEPATH \"\")"
    echo "set(Python3_EXECUTABLE \"$host_python\" CACHE FILEPATH \"\")"
  } >"$dir/toolchain.cmake"
  start=$(date +%s)
  if "$cmake" -S . -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEM_TESTS=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$dir/toolchain.cmake" >"$dir/build.log" 2>&1 &&
    "$cmake" --build "$dir/build" -j"${ZEM_CROSS_JOBS:-4}" >>"$dir/build.log" 2>&1; then
    modules=$(cd "$dir/build/tree" && find . -name '*.so' -o -name '*.pyd' | sed 's|^\./||' | sort | tr '\n' ' ')
    echo "cross-check: $target: built $modules($(( $(date +%s) - start )) s)"
  else
    echo "cross-check: $target: FAILED (end of $dir/build.log):"
    grep -v '^\[' "$dir/build.log" | tail -15
    status=1
  fi
done
exit $status
