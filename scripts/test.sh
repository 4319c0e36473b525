#!/usr/bin/env bash
# Runs every test: the C++ suites through ctest (optionally under
# ASan+UBSan with ZELK_SANITIZE=1), then the Python suite through pytest
# against a freshly installed module. Everything runs from the project's
# virtual environment (see setup.sh): its python, pytest, cmake and ninja.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
venv="${VIRTUAL_ENV:-$PWD/.venv}"
export PATH="$venv/bin:$PATH"
py="$venv/bin/python"

jobs=$(nproc 2>/dev/null || echo 2)
build=build/tests
cmake -S . -B "$build" -G Ninja -DZELK_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" -j "$jobs" --output-on-failure

if [ "${ZELK_SANITIZE:-0}" = 1 ] || [ "${CI:-}" = true ]; then
  asan=build/asan
  cmake -S . -B "$asan" -G Ninja -DZELK_BUILD_TESTS=ON -DZELK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
  cmake --build "$asan" -j "$jobs"
  ASAN_OPTIONS=detect_leaks=0 ctest --test-dir "$asan" -j "$jobs" --output-on-failure

  # The Python suite against a sanitized module, kept apart from the installed one.
  "$py" -m pip install -q --disable-pip-version-check --no-build-isolation --target build/asan-py --upgrade \
    -C cmake.build-type=Debug -C cmake.define.ZELK_SANITIZE=ON -C build-dir=build/asan-wheel .
  PYTHONPATH="$PWD/build/asan-py" ZELK_TOOLS_DIR="$PWD/$build/tests" ASAN_OPTIONS=detect_leaks=0 \
    LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
    "$py" -m pytest -q -p no:cacheprovider tests/python
fi

export ZELK_TOOLS_DIR="$PWD/$build/tests"
"$py" -m pytest -q tests/python
