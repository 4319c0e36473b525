"""Which calls let other Python threads run.

Archive work (inspect, verify, open_index, read_*) releases the interpreter
lock; the in-memory decodes of fetched bytes keep it. The release is shown
without timing: the archive is a FIFO that a Python thread fills only after
the call is already blocked reading it, which can happen only if the call let
go of the lock. Each check runs in a child interpreter so that a lock kept by
mistake ends in a timeout instead of a hung test run."""

import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _zelk
from conftest import read_fastq

FIFO_CHILD = textwrap.dedent("""
    import os, sys, threading, time
    import _zelk
    fifo, header = sys.argv[1], bytes.fromhex(sys.argv[2])
    call = {
        "open_index": lambda p: _zelk.open_index(p),
        "read_names": lambda p: _zelk.read_names(p),
        "read_sequences": lambda p: _zelk.read_sequences(p, [0]),
        "read_qualities": lambda p: _zelk.read_qualities(p),
        "read_block": lambda p: _zelk.read_block(p, 0),
        "inspect": lambda p: _zelk.inspect(p),
        "verify": lambda p: _zelk.verify(p, threads=1),
    }[sys.argv[3]]
    # Held open read-write, so that the call's read-only open does not block.
    wfd = os.open(fifo, os.O_RDWR)
    wrote = []
    def writer():
        time.sleep(0.2)           # the call is blocked reading by now
        os.write(wfd, header)     # needs the interpreter lock
        wrote.append(True)
    t = threading.Thread(target=writer)
    t.start()
    try:
        call(fifo)
        outcome = "returned"
    except OSError as e:          # a FIFO cannot seek to the footer
        outcome = "OSError"
    except Exception as e:
        outcome = type(e).__name__ + ": " + str(e)
    t.join()
    print(outcome, bool(wrote))
""")


@pytest.mark.parametrize("name", ["open_index", "read_names", "read_sequences", "read_qualities",
                                  "read_block", "inspect", "verify"])
def test_archive_work_releases_the_lock(tmp_path, name):
    sample = read_header_of_sample()
    fifo = tmp_path / "archive.fifo"
    os.mkfifo(fifo)
    proc = subprocess.run([sys.executable, "-c", FIFO_CHILD, str(fifo), sample.hex(), name],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stdout.decode().split() == ["OSError", "True"]


def read_header_of_sample():
    from conftest import SAMPLE
    if not SAMPLE.is_file():
        pytest.skip("tests/data/sample.zlk is not committed yet")
    data = SAMPLE.read_bytes()
    ext_len = int.from_bytes(data[19:21], "little")
    return data[:25 + ext_len]


@pytest.fixture(scope="module")
def long_reads(write_archive, decoder):
    text = read_fastq("nanopore_300.fq.gz")
    path = write_archive(text, "--first-word-names", "--max-reads", "40", "--block-reads", "40",
                         "--quality-mode", "5")
    data = path.read_bytes()
    index = _zelk.open_index(data)
    coded = {s: data[slice(*index.stream_range(0, s))] for s in ("names", "sequence", "quality")}
    bases = b"".join(_zelk.decode_sequences_bytes(coded["sequence"]))
    return data, index, coded, bases


def ticks_during(fn):
    """How often another Python thread ran while fn() ran. With an enormous
    switch interval the interpreter never preempts the caller, so the count
    stays 0 exactly when fn keeps the lock."""
    stop = threading.Event()
    ready = threading.Event()
    ticks = [0]

    def count():
        ready.set()
        while not stop.is_set():
            ticks[0] += 1
            time.sleep(0)

    old = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    t = threading.Thread(target=count)
    try:
        t.start()
        ready.wait()
        time.sleep(0.01)
        before = ticks[0]
        fn()
        during = ticks[0] - before
    finally:
        stop.set()
        t.join()
        sys.setswitchinterval(old)
    return during


@pytest.mark.parametrize("call", [
    lambda d, i, c, b: _zelk.decode_qualities_bytes(c["quality"], seq=b),
    lambda d, i, c, b: _zelk.decode_sequences_bytes(c["sequence"]),
    lambda d, i, c, b: _zelk.decode_names_bytes(c["names"]),
    lambda d, i, c, b: _zelk.parse_index_suffix(d, len(d)),
    lambda d, i, c, b: i.verify_stream(0, "quality", c["quality"]),
    lambda d, i, c, b: _zelk.quality_needs_sequence_bytes(c["quality"]),
])
def test_in_memory_decodes_keep_the_lock(long_reads, call):
    data, index, coded, bases = long_reads
    assert ticks_during(lambda: call(data, index, coded, bases)) == 0


def test_heavy_column_read_lets_others_run(long_reads):
    data = long_reads[0]
    assert ticks_during(lambda: _zelk.read_qualities(data)) > 0


ESTIMATE_CHILD = textwrap.dedent("""
    import os, sys, threading, time
    import _zelk
    fifo = sys.argv[1]
    wfd = os.open(fifo, os.O_RDWR)
    # The input is opened and its first two bytes peeked with the lock held,
    # so they are there before the call; the rest arrives only once the
    # sampling waits for it, which needs the lock released.
    os.write(wfd, b"@r")
    wrote = []
    def writer():
        time.sleep(0.2)
        os.write(wfd, b"1\\nACGT\\n+\\nIIII\\n")
        wrote.append(True)
    t = threading.Thread(target=writer)
    t.start()
    e = _zelk.estimate(fifo, sample_reads=1)
    t.join()
    print(e.sample_reads, e.sample_bases, bool(wrote))
""")


def test_estimate_releases_the_lock_while_sampling(tmp_path):
    fifo = tmp_path / "reads.fifo"
    os.mkfifo(fifo)
    proc = subprocess.run([sys.executable, "-c", ESTIMATE_CHILD, str(fifo)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stdout.decode().split() == ["1", "4", "True"]
