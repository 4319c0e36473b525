#!/usr/bin/env bash
# Installs everything a fresh machine needs: Debian packages, Python build
# and test tools, then builds and installs the _zelk module.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
pkgs="build-essential cmake pkg-config libtbb-dev libsodium-dev libargon2-dev libxxhash-dev zlib1g-dev libgtest-dev libbenchmark-dev"
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
fi

python3 -m pip install -q --upgrade "scikit-build-core>=0.10" pytest ninja "cmake>=3.20"
python3 -m pip install -q --no-build-isolation .
