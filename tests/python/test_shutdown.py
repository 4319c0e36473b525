"""Daemon threads still inside the module when the interpreter exits.

At shutdown, a thread that re-takes the interpreter lock is ended by
unwinding its stack; the module must let that unwind through instead of
aborting the process, and nothing on its way may touch a Python object.
Also forked children, which have none of their parent's threads.
"""
import os
import pathlib
import subprocess
import sys

import pytest

from conftest import read_fastq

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


# A daemon thread decodes from a file-like source while the main thread
# ends. Each read of the source takes the interpreter lock, and a real file
# object's read gives it up again around the system call, so the thread is
# ended either inside that read or when the decode takes the lock back.
FILE_LIKE_SCRIPT = """
import io, sys, threading, time, _zelk
path, kind, secs = sys.argv[1], sys.argv[2], float(sys.argv[3])
data = open(path, "rb").read()

class Slow(io.BytesIO):
    def read(self, n=-1):
        time.sleep(0.0005)
        return super().read(n)

def work():
    while True:
        if kind == "fileobj":
            with open(path, "rb") as f:
                _zelk.decompress_to_bytes(f, threads=4)
        elif kind == "slow":
            _zelk.decompress_to_bytes(Slow(data), threads=4)
        else:
            for _ in _zelk.open(Slow(data), threads=4):
                pass

threading.Thread(target=work, daemon=True).start()
time.sleep(secs)
"""


@pytest.fixture(scope="module")
def short_reads(write_archive, decoder):
    # About a megabyte in many blocks: reads keep coming for the whole run.
    text = b"".join(read_fastq(name) for name in ("illumina_2k.fq.gz", "hiseq2500_1k.fq.gz")) * 8
    return write_archive(text, "--block-reads", "500")


@pytest.mark.parametrize("kind", ["fileobj", "slow", "reader"])
def test_exit_while_a_daemon_thread_reads_a_file_like_source(short_reads, kind):
    # The exit lands at a different point of the decode in each run.
    for i in range(15):
        secs = 0.05 + 0.35 * i / 14
        proc = subprocess.run([sys.executable, "-c", FILE_LIKE_SCRIPT, str(short_reads), kind, str(secs)],
                              capture_output=True, timeout=60)
        assert proc.returncode == 0, (secs, proc.returncode, proc.stderr.decode(errors="replace"))


@pytest.mark.parametrize("kind", ["fileobj", "slow", "reader"])
def test_exit_as_a_daemon_thread_starts_its_decode(short_reads, kind):
    # The exit lands while the decode sets up its thread pool, or just
    # before: the pool may not be started or used once exit has begun, and a
    # thread already inside it must not meet it torn down. Such an exit is
    # rare in any one run, so there are many, six at a time.
    def launch(secs):
        return subprocess.Popen([sys.executable, "-c", FILE_LIKE_SCRIPT, str(short_reads), kind, secs],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    runs = ["0"] * 150 + ["0.001"] * 30
    for start in range(0, len(runs), 6):
        procs = [(secs, launch(secs)) for secs in runs[start:start + 6]]
        for secs, proc in procs:
            _, err = proc.communicate(timeout=60)
            assert proc.returncode == 0, (secs, proc.returncode, err.decode(errors="replace"))


FORK_SCRIPT = """
import os, sys, threading, time, _zelk
data = open(sys.argv[1], "rb").read()
def loop():
    while True:
        _zelk.decompress_to_bytes(data, threads=2)
threading.Thread(target=loop, daemon=True).start()
time.sleep(0.05)
for _ in range(10):
    pid = os.fork()
    if pid == 0:
        sys.exit(0)  # a normal exit, with its exit handlers
    _, status = os.waitpid(pid, 0)
    assert status == 0, status
"""


def test_a_child_forked_while_a_decode_runs_exits(short_reads):
    # The child has none of the parent's decode threads: its exit must not
    # wait for them to leave the thread pool.
    proc = subprocess.run([sys.executable, "-W", "ignore", "-c", FORK_SCRIPT, str(short_reads)],
                          capture_output=True, timeout=60)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")


# Children forked at random moments while another thread decodes without
# pause (the fork's wait may end the pool's workers or leave the child off the
# pool), then one forked once that thread has ended: every child decodes the
# archive right at every thread count, per row group too, and exits normally.
FORK_BUSY_SCRIPT = """
import os, random, sys, threading, time, _zelk
path, forks = sys.argv[1], int(sys.argv[2])
ref = _zelk.decompress_to_bytes(path, threads=1)
groups = _zelk.open_index(path).num_groups
ref_groups = [_zelk.read_qualities(path, groups=[g]) for g in range(groups)]
stop = threading.Event()
def loop():
    while not stop.is_set():
        assert _zelk.decompress_to_bytes(path, threads=4) == ref
def check_child():
    code = 0
    for threads in (1, 2, 4):
        if _zelk.decompress_to_bytes(path, threads=threads) != ref:
            code |= 1
    g = random.randrange(groups)
    if _zelk.read_qualities(path, groups=[g]) != ref_groups[g]:
        code |= 2
    sys.exit(code)
def fork_and_check():
    pid = os.fork()
    if pid == 0:
        check_child()
    _, status = os.waitpid(pid, 0)
    assert status == 0, status
t = threading.Thread(target=loop)
t.start()
rnd = random.Random(5)
for _ in range(forks):
    time.sleep(rnd.uniform(0, 0.05))
    fork_and_check()
stop.set()
t.join()
fork_and_check()
"""


def test_children_forked_while_another_thread_decodes_decode_right(short_reads):
    # Under the address sanitizer a child forked while another thread
    # allocates may find the sanitizer's allocator locked for good.
    forks = "0" if "libasan" in os.environ.get("LD_PRELOAD", "") else "12"
    proc = subprocess.run([sys.executable, "-W", "ignore", "-c", FORK_BUSY_SCRIPT, str(short_reads), forks],
                          capture_output=True, timeout=300)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")


# A daemon thread iterates a Reader whose source's `read` does not return
# (a pipe whose writer stays silent, an object that blocks); then the process
# exits. Exit must not wait for that read. In "late writer" the bytes arrive
# after the module's exit hook has run (exit hooks run last registered
# first): the decode goes on with them, and its next read is refused.
STALLED_SCRIPT = """
import atexit, os, sys, threading, time
case, path = sys.argv[1], sys.argv[2]
r, w = os.pipe()
def write_late():
    os.write(w, open(path, "rb").read(4096))
    time.sleep(0.05)
if case == "late writer":
    atexit.register(write_late)
import _zelk

class Blocking:
    def read(self, n):
        threading.Event().wait()

def consume():
    source = Blocking() if case == "blocking read" else os.fdopen(r, "rb", buffering=0)
    for _ in _zelk.open(source):
        pass

threading.Thread(target=consume, daemon=True).start()
time.sleep(0.2)
if case == "exit on another thread":
    t = threading.Thread(target=sys.exit, args=(0,))
    t.start()
    t.join()
"""


@pytest.mark.parametrize("case", ["silent pipe", "blocking read", "exit on another thread", "late writer"])
def test_exit_with_a_reader_stalled_in_its_source(case):
    proc = subprocess.run([sys.executable, "-c", STALLED_SCRIPT, case, str(SAMPLE)], capture_output=True,
                          timeout=30)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")


# The parent holds a live Reader and forks, with its decode thread at
# different points (decoding, waiting on a full channel). The child has none
# of the parent's threads: its copy of the Reader can neither be read nor
# joined, and releasing it at exit must not abort. The parent's Reader goes on.
# Under the address sanitizer every case forks only once the parent's decode
# waits on its channel: the sanitizer's allocator may be found locked for good
# by a child forked while another thread allocates.
FORK_READER_SCRIPT = """
import os, sys, threading, time, _zelk
case, path, delays = sys.argv[1], sys.argv[2], sys.argv[3:]
total = sum(1 for _ in _zelk.open(path))
r = _zelk.open(path, threads=2)
next(r)
for delay in map(float, delays):
    time.sleep(delay)
    pid = os.fork()
    if pid == 0:
        if case == "iterate inherited":
            try:
                next(r)
                os._exit(2)
            except OSError as e:
                if "parent process" not in str(e):
                    os._exit(3)
        elif case == "own reader":
            if sum(1 for _ in _zelk.open(path)) != total:
                os._exit(4)
        elif case == "release inherited":
            # A thread of the child's own may reuse what the parent's decode
            # thread left behind.
            threading.Thread(target=time.sleep, args=(0,)).start()
            del r
        sys.exit(0)  # a normal exit, which releases whatever is left
    _, status = os.waitpid(pid, 0)
    assert status == 0, (delay, status)
assert sum(1 for _ in r) == total - 1
"""


@pytest.mark.parametrize("case", ["release inherited", "iterate inherited", "own reader"])
def test_a_child_forked_while_a_reader_is_live(case):
    idle_only = "libasan" in os.environ.get("LD_PRELOAD", "")
    delays = ["0.3"] if idle_only else ["0", "0.02", "0.3"]
    proc = subprocess.run([sys.executable, "-W", "ignore", "-c", FORK_READER_SCRIPT, case, str(SAMPLE), *delays],
                          capture_output=True, timeout=60)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")


# Once the process has made no call for a while, its pool's workers are
# ended in the background (the parent is back to its one thread), so a
# child forked then, from any thread and by a Pool replacing its workers,
# starts workers of its own: its threaded decode adds threads that a
# one-thread decode does not. The parent first leaves behind whatever each
# kind of call could: a whole threaded decode, one row group, a chunked
# quality stream decoded on its own.
QUIET_FORK_SCRIPT = """
import multiprocessing, os, sys, threading, time, _zelk
path, pool = sys.argv[1], sys.argv[2] == "pool"
ref = _zelk.decompress_to_bytes(path, threads=1)
def threads():
    return len(os.listdir("/proc/self/task"))
def child_threads(_=None):
    # Threads added by a 4-thread decode after a 1-thread one; -1 when wrong.
    one = _zelk.decompress_to_bytes(path, threads=1) == ref
    before = threads()
    four = _zelk.decompress_to_bytes(path, threads=4) == ref
    return threads() - before if one and four else -1
def fork_and_report():
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.write(w, str(child_threads()).encode())
        os._exit(0)
    os.close(w)
    n = int(os.read(r, 16) or b"-2")
    os.close(r)
    os.waitpid(pid, 0)
    return n
def settle():
    assert _zelk.decompress_to_bytes(path, threads=4) == ref
    assert _zelk.read_block(path, 1)
    index = _zelk.open_index(path)
    start, end = index.stream_range(0, "quality")
    coded = open(path, "rb").read()[start:end]
    seq = b"".join(_zelk.read_sequences(path, groups=[0]))
    assert _zelk.decode_qualities_bytes(coded, seq=seq) == _zelk.read_qualities(path, groups=[0])
    deadline = time.monotonic() + 60
    while threads() > 1:
        assert time.monotonic() < deadline, f"{threads()} threads after a minute idle"
        time.sleep(0.02)
settle()
if pool:
    with multiprocessing.get_context("fork").Pool(2, maxtasksperchild=1) as p:
        added = p.map(child_threads, range(4), chunksize=1)
else:
    added = []
    t = threading.Thread(target=lambda: added.append(fork_and_report()))
    t.start()
    t.join()
    settle()
    added.append(fork_and_report())
assert all(n >= 1 for n in added), added
"""


@pytest.mark.parametrize("case", ["threads", "pool"])
def test_a_child_forked_in_a_quiet_moment_decodes_on_workers(write_archive, decoder, case):
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("one processor: a decode starts no worker")
    if case == "pool" and "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the sanitizer's allocator is not fork-safe while the Pool's threads allocate")
    text = b"".join(read_fastq(name) for name in ("illumina_2k.fq.gz", "hiseq2500_1k.fq.gz"))
    path = write_archive(text, "--quality-mode", "5", "--block-reads", "500")
    proc = subprocess.run([sys.executable, "-W", "ignore", "-c", QUIET_FORK_SCRIPT, str(path), case],
                          capture_output=True, timeout=300)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
