#!/usr/bin/env bash
# Installs everything a fresh machine needs: Debian packages, then a virtual
# environment for the project with the Python build and test tools, and
# builds and installs the _zelk module into it.
#
# The environment is the active one when VIRTUAL_ENV is set; otherwise .venv
# at the top of the checkout, made (once) by the first python3 on PATH. A
# distribution's python3 refuses `pip install` outside a virtual environment
# (PEP 668), so nothing is installed into the interpreter itself.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -n "${VIRTUAL_ENV:-}" ]; then
  venv="$VIRTUAL_ENV"
  base_py="$venv/bin/python"
  if [ ! -x "$base_py" ]; then
    echo "setup.sh: VIRTUAL_ENV=$venv has no bin/python" >&2
    exit 1
  fi
else
  venv="$PWD/.venv"
  base_py=python3
fi

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
pkgs="build-essential cmake pkg-config libtbb-dev libsodium-dev libargon2-dev libxxhash-dev zlib1g-dev libgtest-dev libbenchmark-dev"
# The distribution's own Python (installed under /usr) keeps venv and its C
# headers in packages of their own; with no python3 at all, it is installed.
if ! command -v "$base_py" >/dev/null; then
  pkgs="$pkgs python3 python3-venv python3-dev"
elif [ "$("$base_py" -c 'import sys; print(sys.base_prefix)')" = /usr ]; then
  pkgs="$pkgs python3-venv python3-dev"
fi
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
fi

# (Re)made when missing or when the interpreter it was made from is gone.
if [ -z "${VIRTUAL_ENV:-}" ] && ! "$venv/bin/python" -c '' 2>/dev/null; then
  python3 -m venv --clear "$venv"
fi
py="$venv/bin/python"
"$py" -m pip --version >/dev/null 2>&1 || "$py" -m ensurepip --upgrade >/dev/null
# The pip a Python ships with may predate options used here and in test.sh
# (Debian 12's 23.0 has no -C for --config-settings).
"$py" -m pip install -q --disable-pip-version-check --upgrade pip

# The environment's bin first, as activating it would: the build below finds
# its cmake and ninja there.
export PATH="$venv/bin:$PATH"
"$py" -m pip install -q --disable-pip-version-check --upgrade "scikit-build-core>=0.10" pytest ninja "cmake>=3.20"
"$py" -m pip install -q --disable-pip-version-check --no-build-isolation .
