"""Quality model tables are held only while a decode needs them.

The mixing-model modes use tables of hundreds of megabytes when the reads
carry many distinct quality values. A call's tables stay a moment after it
returns, for a caller that reads one row group at a time; within 2 s of a
call's return, or of a Reader starting to wait for its consumer, the process
should hold about what it holds for the same reads in the context-model mode
(mode 1), without calling the module again. Each case runs in a fresh
interpreter and reports how much its resident memory grew.
"""
import os
import random
import subprocess
import sys

import pytest

from conftest import read_fastq

SCRIPT = r"""
import sys, time, _zelk

def rss_mb():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS"):
            return int(line.split()[1]) / 1024

path, dest, case = sys.argv[1], sys.argv[2], sys.argv[3]
index = _zelk.open_index(path)
start, end = index.stream_range(0, "quality")
with open(path, "rb") as f:
    f.seek(start)
    coded = f.read(end - start)
seq = b"".join(_zelk.read_sequences(path, groups=[0]))
base = rss_mb()
if case == "bytes8":
    _zelk.decompress_to_bytes(path, threads=8)
elif case == "bytes1":
    _zelk.decompress_to_bytes(path, threads=1)
elif case == "path":
    _zelk.decompress_to_path(path, dest, threads=2)
elif case == "read_qualities":
    _zelk.read_qualities(path)
elif case == "read_block":
    _zelk.read_block(path, 1)
elif case == "decode_bytes":
    _zelk.decode_qualities_bytes(coded, seq=seq)
elif case == "reader_ended":
    for _ in _zelk.open(path, threads=2):
        pass
elif case == "reader_released":
    r = _zelk.open(path, threads=2)
    next(r)
    del r
elif case == "readers_waiting":
    # Each decoded a batch of more records than its channel holds, so its
    # decode thread now waits for the consumer.
    readers = [_zelk.open(path, threads=2) for _ in range(4)]
    for r in readers:
        next(r)
    time.sleep(0.5)  # their channels fill and they set their tables aside
time.sleep(2.0)
print(rss_mb() - base)
"""

CASES = ["bytes8", "bytes1", "path", "read_qualities", "read_block", "decode_bytes",
         "reader_ended", "reader_released", "readers_waiting"]


@pytest.fixture(scope="module")
def wide_quality_archives(write_archive, decoder):
    """Real reads with qualities drawn from all 94 values, in modes 1 and 3."""
    rng = random.Random(7)
    lines = read_fastq("illumina_2k.fq.gz").split(b"\n")
    out = []
    for i in range(0, len(lines) - 3, 4):
        q = bytes(33 + rng.randrange(94) for _ in lines[i + 1])
        out += [lines[i], lines[i + 1], b"+", q]
    fastq = b"\n".join(out) + b"\n"
    return {mode: write_archive(fastq, "--quality-mode", str(mode), "--block-reads", "1000")
            for mode in (1, 3)}


def grown_mb(archive, case, tmp_path):
    proc = subprocess.run([sys.executable, "-c", SCRIPT, str(archive), str(tmp_path / "out.fq"), case],
                          capture_output=True, timeout=120)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    return float(proc.stdout.split()[-1])


@pytest.mark.parametrize("case", CASES)
def test_no_model_tables_held_after_a_call_or_by_a_waiting_reader(wide_quality_archives, case, tmp_path):
    context_model = grown_mb(wide_quality_archives[1], case, tmp_path)
    mixing_model = grown_mb(wide_quality_archives[3], case, tmp_path)
    # One mode-3 model over 94 values touches well over 100 MB of table.
    assert mixing_model - context_model < 48, (case, mixing_model, context_model)


# Regions are idle when the parent forks, or in use by another of its threads
# (which may hold the pool's lock, or be inside the thread pool). The child
# keeps none of the parent's regions resident and decodes on its own,
# threaded too.
FORK_SCRIPT = r"""
import os, sys, threading, _zelk
path, case, check_memory = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
def large_regions_mb():  # resident in anonymous mappings of 64 MiB and more: the model tables
    mb, size = 0, 0
    for line in open("/proc/self/smaps"):
        f = line.split()
        if "-" in f[0] and len(f) >= 5:
            a, b = (int(x, 16) for x in f[0].split("-"))
            size = b - a
        elif f[0] == "Rss:" and size >= 64 << 20:
            mb += int(f[1]) / 1024
    return mb
index = _zelk.open_index(path)
with open(path, "rb") as f:
    data = f.read()
def column(g):
    seq = _zelk.decode_sequences_bytes(data[slice(*index.stream_range(g, "sequence"))])
    return data[slice(*index.stream_range(g, "quality"))], b"".join(seq)
columns = [column(g) for g in range(2)]
want = _zelk.decode_qualities_bytes(*columns[0])  # its tables now wait idle
stop = threading.Event()
def loop():
    while not stop.is_set():
        _zelk.decode_qualities_bytes(*columns[1])
        _zelk.read_qualities(path, groups=[1])
if case == "in use":
    threading.Thread(target=loop, daemon=True).start()
statuses = []
for _ in range(3):
    pid = os.fork()
    if pid == 0:
        if check_memory and large_regions_mb() > 8:
            sys.exit(2)
        same = _zelk.decode_qualities_bytes(*columns[0]) == want
        whole = _zelk.decompress_to_bytes(path, threads=2).count(b"\n") == 4 * 2000
        sys.exit(0 if same and whole else 1)
    statuses.append(os.waitpid(pid, 0)[1])
stop.set()
print(statuses)
"""


# Under the address sanitizer a child forked while another thread allocates
# may find the sanitizer's allocator locked for good, and the sanitizer's own
# large mappings would count as tables.
@pytest.mark.parametrize("case", ["idle", "in use"])
def test_a_child_forked_with_model_tables_idle_or_in_use_decodes_and_exits(wide_quality_archives, case):
    sanitized = "libasan" in os.environ.get("LD_PRELOAD", "")
    if case == "in use" and sanitized:
        pytest.skip("the sanitizer's allocator is not fork-safe while other threads allocate")
    proc = subprocess.run([sys.executable, "-c", FORK_SCRIPT, str(wide_quality_archives[3]), case,
                           "0" if sanitized else "1"],
                          capture_output=True, timeout=120)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    assert proc.stdout.strip() == b"[0, 0, 0]", (proc.stdout, proc.stderr)


# A child forked by the decoding thread itself, inside its source's `read`,
# keeps that decode's tables and finishes it as the parent does.
FORK_IN_READ_SCRIPT = r"""
import io, os, sys, _zelk
path, threads = sys.argv[1], int(sys.argv[2])
data = open(path, "rb").read()
want = _zelk.decompress_to_bytes(data, threads=threads)

class Source(io.BytesIO):
    def __init__(self, data, fork_at):
        super().__init__(data)
        self.reads, self.fork_at, self.pid = 0, fork_at, None
    def read(self, n=-1):
        self.reads += 1
        if self.reads == self.fork_at:
            self.pid = os.fork()
        return super().read(n)

counted = Source(data, 0)
_zelk.decompress_to_bytes(counted, threads=threads)
src = Source(data, counted.reads // 2)
got = _zelk.decompress_to_bytes(src, threads=threads)
if src.pid == 0:
    os._exit(0 if got == want else 3)
print(got == want, os.waitpid(src.pid, 0)[1])
"""


@pytest.mark.parametrize("threads", [1, 2])
def test_a_child_forked_inside_a_read_finishes_the_decode(wide_quality_archives, threads):
    if threads > 1 and "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the sanitizer's allocator is not fork-safe while other threads allocate")
    proc = subprocess.run([sys.executable, "-c", FORK_IN_READ_SCRIPT, str(wide_quality_archives[3]), str(threads)],
                          capture_output=True, timeout=120)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    assert proc.stdout.split() == [b"True", b"0"], (proc.stdout, proc.stderr)
