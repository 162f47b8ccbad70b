#!/usr/bin/env bash
# Usage: tools/platforms/debian-get.sh DIR SUITE ARCH PACKAGE...
#        tools/platforms/debian-get.sh --source DIR SUITE PACKAGE
# Unpacks Debian's PACKAGEs of architecture ARCH from SUITE into DIR (as
# dpkg -x does, with no maintainer scripts), or with --source puts the source
# package's upstream tree in DIR, without touching the system: apt-get runs
# against a private sources list, lists folder and cache. DIR is replaced.
# Exits 3, having said why in one line, when the archive cannot be reached.
set -euo pipefail
source_only=0
if [ "${1:-}" = --source ]; then
  source_only=1
  shift
fi
dir=$1 suite=$2
shift 2
if [ $source_only = 0 ]; then
  arch=$1
  shift
fi
source "$(dirname "$0")/../lib.sh"
if ! mirror=$(zem_debian_mirror); then
  echo "no Debian archive is configured on this machine"
  exit 3
fi

apt=$(mktemp -d)
trap 'rm -rf "$apt"' EXIT
mkdir -p "$apt"/get
if [ $source_only = 1 ]; then
  zem_private_apt "$apt" "deb-src [signed-by=$zem_debian_keyring] $mirror $suite main"
else
  zem_private_apt "$apt" "deb [signed-by=$zem_debian_keyring] $mirror $suite main"
  zem_apt+=(-o APT::Architecture="$arch" -o APT::Architectures="$arch")
fi
if ! zem_apt_update "$apt"/update.log; then
  echo "Debian's $suite archive is not reachable: $(grep -m1 -E '^(E|W):' "$apt"/update.log)"
  exit 3
fi
if [ $source_only = 1 ]; then
  zem_apt_get "$apt"/get "$apt"/download.log source --download-only "$@" || exit 1
else
  zem_apt_get "$apt"/get "$apt"/download.log download "$@" || exit 1
fi

rm -rf "$dir"
mkdir -p "$dir"
if [ $source_only = 1 ]; then
  # The upstream tree alone; the build that uses it configures it itself.
  tar -xf "$(ls "$apt"/get/*.orig.tar.* | head -1)" -C "$dir" --strip-components=1
else
  for deb in "$apt"/get/*.deb; do
    dpkg -x "$deb" "$dir"
  done
fi
