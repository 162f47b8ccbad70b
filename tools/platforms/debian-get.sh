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
mirror=${ZEM_DEBIAN_MIRROR:-$(
  { sed -n 's/^URIs:[[:space:]]*//p' /etc/apt/sources.list.d/*.sources 2>/dev/null | tr ' ' '\n'
    awk '$1 == "deb" {for (i = 2; i <= NF; i++) if ($i !~ /^\[/) {print $i; break}}' \
      /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null
  } | grep -m1 -E '^https?://[^ ]*/debian/?$' || true)}
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
if [ -z "$mirror" ] || [ ! -f "$keyring" ] || ! command -v apt-get >/dev/null; then
  echo "no Debian archive is configured on this machine"
  exit 3
fi

apt=$(mktemp -d)
trap 'rm -rf "$apt"' EXIT
mkdir -p "$apt"/lists/partial "$apt"/cache/archives/partial "$apt"/get
if [ $source_only = 1 ]; then
  echo "deb-src [signed-by=$keyring] $mirror $suite main" >"$apt"/sources.list
else
  echo "deb [signed-by=$keyring] $mirror $suite main" >"$apt"/sources.list
fi
opts=(-q -o Dir::Etc::sourcelist="$apt"/sources.list -o Dir::Etc::sourceparts=-
  -o Dir::State::Lists="$apt"/lists -o Dir::Cache="$apt"/cache -o Dir::State::status=/dev/null
  -o APT::Sandbox::User=root -o Acquire::IndexTargets::deb::DEP-11::DefaultEnabled=false
  -o Acquire::Languages=none -o Acquire::Retries=1 -o Acquire::http::Timeout=20)
[ $source_only = 1 ] || opts+=(-o APT::Architecture="$arch" -o APT::Architectures="$arch")
if ! apt-get "${opts[@]}" -o APT::Update::Error-Mode=any update >"$apt"/update.log 2>&1; then
  echo "Debian's $suite archive is not reachable: $(grep -m1 -E '^(E|W):' "$apt"/update.log)"
  exit 3
fi
if [ $source_only = 1 ]; then
  (cd "$apt"/get && apt-get "${opts[@]}" source --download-only "$@") >"$apt"/download.log 2>&1 || {
    cat "$apt"/download.log >&2
    exit 1
  }
else
  (cd "$apt"/get && apt-get "${opts[@]}" download "$@") >"$apt"/download.log 2>&1 || {
    cat "$apt"/download.log >&2
    exit 1
  }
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
