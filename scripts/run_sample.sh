#!/usr/bin/env bash
# Decodes the committed sample archive (2,000 real Illumina reads) and shows
# its first records, then checks it and prints what inspect reports. Runs in
# the project's virtual environment (the active one, else .venv: see setup.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
py="${VIRTUAL_ENV:-$PWD/.venv}/bin/python"
if [ ! -x "$py" ]; then
  echo "run_sample.sh: no $py: run scripts/setup.sh first" >&2
  exit 1
fi
"$py" - <<'PY'
import sys
import _zelk

sample = "tests/data/sample.zlk"
out = _zelk.decompress_to_bytes(sample)
lines = out.split(b"\n")
sys.stdout.write(b"\n".join(lines[:8]).decode() + "\n...\n")
print(f"{sample}: {len(lines) // 4} records, {len(out)} bytes of FASTQ")
_zelk.verify(sample)
print("verify: ok")
print(_zelk.inspect(sample))
PY
