#!/usr/bin/env bash
# Decodes the committed sample archive to FASTQ on standard output (first records).
set -euo pipefail
cd "$(dirname "$0")/.."
python3 - <<'PY'
import _zelk, sys, os
sample = "tests/data/sample.zlk"
if not os.path.exists(sample) or not hasattr(_zelk, "decompress_to_bytes"):
    print("_zelk imported from", _zelk.__file__)
    sys.exit(0)
out = _zelk.decompress_to_bytes(sample)
sys.stdout.write(out[:2000].decode())
n = out.count(b'\n') // 4
print(f"... {n} records, {len(out)} bytes of FASTQ")
PY
