# What the tools share; each sources it. Nothing here runs on its own.

zem_lib_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# --- system packages ------------------------------------------------------------------------

# zem_missing_packages CMD:PACKAGES...: prints the Debian packages (PACKAGES may name several,
# space-separated) of each CMD this machine lacks.
zem_missing_packages() {
  local pair
  for pair in "$@"; do
    command -v "${pair%%:*}" >/dev/null || echo "${pair#*:}"
  done
}

# zem_apt_install PACKAGE...: installs them from the machine's own archive, asking nothing.
zem_apt_install() {
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@"
}

# --- virtual environments -------------------------------------------------------------------

# zem_pip VENV COMMAND ARGS...: VENV's pip, which does not ask for a newer pip of itself.
zem_pip() {
  local venv=$1 command=$2
  shift 2
  "$venv/bin/python" -m pip "$command" --disable-pip-version-check "$@"
}

# zem_venv_current VENV REQUIREMENTS COPY: whether VENV is whole and was made from
# REQUIREMENTS as they are now (its maker keeps a copy of them as VENV/COPY).
zem_venv_current() {
  [ -x "$1/bin/python" ] && cmp -s "$2" "$1/$3"
}

# zem_make_venv VENV PYTHON PIP_INSTALL_ARGS...: makes VENV afresh for PYTHON (a version,
# found by tools/find-python.sh, or a path) and pip-installs PIP_INSTALL_ARGS into it.
zem_make_venv() {
  local venv=$1 py=$2
  shift 2
  case $py in */*) ;; *) py=$("$zem_lib_root/tools/find-python.sh" "$py") || return ;; esac
  rm -rf "$venv"
  # Debian's interpreters come without ensurepip: their pip is Debian's pip wheel.
  if "$py" -c 'import ensurepip' 2>/dev/null; then
    "$py" -m venv "$venv" || return
  else
    "$py" -m venv --without-pip "$venv" || return
    local pip_wheel
    pip_wheel=$(ls "$(dirname "$py")"/../share/python-wheels/pip-*.whl) || return
    "$venv/bin/python" "$pip_wheel/pip" install -q --disable-pip-version-check --no-index \
      "$pip_wheel" || return
  fi
  zem_pip "$venv" install "$@"
}

# --- Debian's archive, privately --------------------------------------------------------------

zem_debian_keyring=/usr/share/keyrings/debian-archive-keyring.gpg

# zem_debian_mirror: prints ZEM_DEBIAN_MIRROR, else the Debian mirror the machine's own
# sources name; fails, printing nothing, when there is none, or no archive keyring or apt-get.
zem_debian_mirror() {
  local mirror=${ZEM_DEBIAN_MIRROR:-$(
    { sed -n 's/^URIs:[[:space:]]*//p' /etc/apt/sources.list.d/*.sources 2>/dev/null | tr ' ' '\n'
      awk '$1 == "deb" {for (i = 2; i <= NF; i++) if ($i !~ /^\[/) {print $i; break}}' \
        /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null
    } | grep -m1 -E '^https?://[^ ]*/debian/?$' || true)}
  [ -n "$mirror" ] && [ -f "$zem_debian_keyring" ] && command -v apt-get >/dev/null || return 1
  echo "$mirror"
}

# zem_private_apt DIR SOURCE_LINE: sets zem_apt to apt-get's options for a sources list of
# that one line, with lists folder and cache in DIR, touching nothing of the system's.
zem_private_apt() {
  local dir=$1
  mkdir -p "$dir"/lists/partial "$dir"/cache/archives/partial
  echo "$2" >"$dir"/sources.list
  zem_apt=(-q -o Dir::Etc::sourcelist="$dir"/sources.list -o Dir::Etc::sourceparts=-
    -o Dir::State::Lists="$dir"/lists -o Dir::Cache="$dir"/cache -o Dir::State::status=/dev/null
    -o APT::Sandbox::User=root -o Acquire::IndexTargets::deb::DEP-11::DefaultEnabled=false
    -o Acquire::Languages=none -o Acquire::Retries=1 -o Acquire::http::Timeout=20)
}

# zem_apt_update LOG: reads the archive's lists, failing on any error, its output into LOG.
zem_apt_update() {
  apt-get "${zem_apt[@]}" -o APT::Update::Error-Mode=any update >"$1" 2>&1
}

# zem_apt_get DEST LOG ARGS...: apt-get ARGS (a download) in folder DEST, its output into LOG,
# shown on standard error when it fails.
zem_apt_get() {
  local dest=$1 log=$2
  shift 2
  (cd "$dest" && apt-get "${zem_apt[@]}" "$@") >"$log" 2>&1 || {
    cat "$log" >&2
    return 1
  }
}

# --- the pytest suites ----------------------------------------------------------------------

# zem_pytest TREE NATIVE PYTHON ARGS...: the suites' pytest as a CTest cell runs it (CTest's
# own copy: zem_add_pytest in tests/CMakeLists.txt), with the modules of TREE (empty: those
# installed for PYTHON) and the runtime's test extension in NATIVE, nothing written into the
# checkout. The command in the array zem_pytest_under, if any, runs the interpreter.
zem_pytest_under=()
zem_pytest() {
  local tree=$1 native=$2 python=$3
  shift 3
  ZEM_TREE=$tree ZEM_TEST_NATIVE=$native PYTHONDONTWRITEBYTECODE=1 \
    "${zem_pytest_under[@]}" "$python" -m pytest -q -p no:cacheprovider "$@"
}
