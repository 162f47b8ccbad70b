#!/usr/bin/env bash
# Usage: tools/abi3-check.sh MODULE.so... | WHEEL...
# Fails when a module imports host symbols beyond 3.9's stable ABI, other than
# the ones the runtime declares weak (tools/abi3_check.py says how). Runs in the
# set-up's .venv/abi3audit (requirements-abi3audit.txt), or ZEM_ABI3AUDIT_VENV.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
venv=${ZEM_ABI3AUDIT_VENV:-$root/.venv/abi3audit}
if [ ! -x "$venv/bin/python" ]; then
  echo "abi3-check: no $venv (tools/setup.sh makes it)" >&2
  exit 2
fi
exec "$venv/bin/python" "$root/tools/abi3_check.py" "$@"
