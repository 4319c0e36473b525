"""Daemon threads still inside the module when the interpreter exits.

At shutdown, a thread that re-takes the interpreter lock is ended by
unwinding its stack; the module must let that unwind through instead of
aborting the process.
"""
import pathlib
import subprocess
import sys

import pytest

SAMPLE = pathlib.Path(__file__).resolve().parents[1] / "data" / "sample.zlk"

SCRIPT = """
import sys, threading, time, _zelk
data = open(sys.argv[1], "rb").read()
def loop():
    while True:
        _zelk.{call}
for _ in range(4):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.05)
"""


@pytest.mark.parametrize("call", ["inspect(data)", "verify(data)", "decompress_to_bytes(data)"])
def test_exit_with_daemon_threads_in_archive_work(call):
    for _ in range(5):
        proc = subprocess.run([sys.executable, "-c", SCRIPT.format(call=call), str(SAMPLE)],
                              capture_output=True, timeout=60)
        assert proc.returncode == 0, proc.stderr.decode(errors="replace")
