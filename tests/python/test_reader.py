"""Streaming records with `open` and `Reader`: the records equal the whole-
archive decode for every source and stream selection, archive errors come
from the `next()` after the records decoded before them, dropping a Reader
mid-stream stops its decode thread, and a Reader refuses other threads."""

import gc
import inspect
import io
import os
import subprocess
import sys
import textwrap
import threading
import weakref

import pytest

import _zelk
from conftest import Chunky, read_fastq


def fastq_records(text):
    lines = text.split(b"\n")
    return [(lines[i][1:], lines[i + 1], lines[i + 3]) for i in range(0, len(lines) - 3, 4)]


def as_fastq(records):
    return b"".join(b"@%s\n%s\n+\n%s\n" % r for r in records)


def triples(reader):
    return [(r.name, r.sequence, r.quality) for r in reader]


def open_fds():
    return len(os.listdir("/proc/self/fd"))


@pytest.fixture(scope="module")
def illumina(write_archive, decoder):
    text = read_fastq("illumina_2k.fq.gz")
    return write_archive(text, "--block-reads", "250"), fastq_records(text)


@pytest.fixture(scope="module")
def large(write_archive, decoder):
    # Many more records than the channel holds, in small blocks.
    text = read_fastq("illumina_2k.fq.gz") * 4
    return write_archive(text, "--block-reads", "20"), fastq_records(text)


# ------------------------------------------------------------ records


@pytest.mark.parametrize("data, options", [
    ("illumina_2k.fq.gz", ()),
    ("hiseq2500_1k.fq.gz", ("--block-reads", "300", "--quality-mode", "3")),
    ("nanopore_300.fq.gz", ("--first-word-names", "--block-reads", "64")),
], ids=["illumina", "hiseq", "nanopore"])
def test_records_equal_the_whole_archive_decode(write_archive, decoder, data, options):
    text = read_fastq(data)
    if "--first-word-names" in options:
        text = b"\n".join(l.split(b" ")[0] if i % 4 == 0 else l for i, l in enumerate(text.split(b"\n")))
    archive = write_archive(text, *options)
    whole = fastq_records(_zelk.decompress_to_bytes(archive))
    assert triples(_zelk.open(archive)) == whole
    assert triples(_zelk.open(archive, threads=1, streams=("names", "sequence", "quality"))) == whole
    assert triples(_zelk.open(archive, streams=["quality", "names", "seq"], threads=3)) == whole


def test_sample_archive_streams_like_it_decodes(sample_archive):
    assert triples(_zelk.open(sample_archive)) == fastq_records(_zelk.decompress_to_bytes(sample_archive))


@pytest.mark.parametrize("streams, keep", [
    (None, "nsq"),
    ("names", "n"), ("name", "n"), ("sequence", "s"), ("seq", "s"), ("quality", "q"), ("qual", "q"),
    (("names", "name"), "n"),
    (["seq", "qual"], "sq"),
    (iter(["names", "quality"]), "nq"),
    ({"sequence": 1, "names": 2}, "ns"),
    ([], ""),
    (["names", "sequence", "quality", "seq"], "nsq"),
], ids=lambda v: repr(v) if not hasattr(v, "__next__") else "iterator")
def test_unselected_streams_come_back_empty(illumina, streams, keep):
    archive, records = illumina
    want = [(n if "n" in keep else b"", s if "s" in keep else b"", q if "q" in keep else b"")
            for n, s, q in records]
    assert triples(_zelk.open(archive, streams=streams)) == want


@pytest.mark.parametrize("make", [
    lambda p: str(p),
    lambda p: p,
    lambda p: p.read_bytes(),
    lambda p: type("B", (bytes,), {})(p.read_bytes()),
    lambda p: io.BytesIO(p.read_bytes()),
    lambda p: open(p, "rb"),
    lambda p: Chunky(p.read_bytes(), 2),
    lambda p: Chunky(p.read_bytes(), 10 ** 9),
    lambda p: Chunky(p.read_bytes(), 1, bytearray),
], ids=["str", "pathlib", "bytes", "bytes-subclass", "BytesIO", "file", "double-reads",
        "whole-input-at-once", "bytearray"])
@pytest.mark.parametrize("streams", [None, "seq"])
def test_every_source_form_streams_the_same_records(illumina, make, streams):
    archive, records = illumina
    src = make(archive)
    try:
        got = triples(_zelk.open(src, streams=streams))
    finally:
        if hasattr(src, "close"):
            src.close()
    assert got == [r if streams is None else (b"", r[1], b"") for r in records]


def test_archive_without_records_ends_at_once(write_archive, decoder):
    reader = _zelk.open(write_archive(b""))
    assert list(reader) == []
    assert list(reader) == []


def test_iterator_protocol_and_context_manager(illumina):
    archive, records = illumina
    reader = _zelk.open(archive)
    assert iter(reader) is reader
    with reader as r:
        assert r is reader
        first = next(r)
    # Leaving the block stops nothing: the same Reader goes on.
    assert reader.__exit__(None, None, None) is False
    rest = triples(reader)
    assert [(first.name, first.sequence, first.quality)] + rest == records
    with pytest.raises(StopIteration):
        next(reader)


def test_exception_leaves_the_with_block(illumina):
    archive, _ = illumina
    with pytest.raises(KeyError):
        with _zelk.open(archive) as reader:
            next(reader)
            raise KeyError("propagates")


def test_exit_refuses_keywords(illumina):
    archive, _ = illumina
    reader = _zelk.open(archive)
    with pytest.raises(TypeError):
        reader.__exit__(exc=None)
    assert reader.__exit__(1, 2, 3, 4) is False


# ------------------------------------------------------------ errors


def test_bytes_that_are_no_archive_fail_on_the_first_next():
    reader = _zelk.open(b"definitely not an archive, but long enough to hold a header")
    with pytest.raises(_zelk.ZelkError) as e:
        next(reader)
    assert e.value.args == ("not an zelk container (bad magic)",)
    with pytest.raises(StopIteration):
        next(reader)


@pytest.mark.parametrize("damage, kept", [
    ("sequence-digest:3", 300),
    ("quality-stream:2", 200),
    ("frame-crc:4", 400),
])
@pytest.mark.parametrize("streams", [None, ("names", "sequence", "quality"), ("sequence", "quality")])
def test_failure_after_n_records_raises_once_after_them(write_archive, decoder, damage, kept, streams):
    text = read_fastq("illumina_2k.fq.gz")
    records = fastq_records(text)
    archive = write_archive(text, "--block-reads", "100", "--damage", damage)
    reader = _zelk.open(archive, threads=1, streams=streams)
    got = []
    with pytest.raises(_zelk.ZelkError):
        for r in reader:
            got.append((r.name, r.sequence, r.quality))
    proj = [r if streams in (None, ("names", "sequence", "quality")) else (b"", r[1], r[2]) for r in records]
    assert got == proj[:kept]
    with pytest.raises(StopIteration):
        next(reader)


@pytest.fixture(scope="module")
def encrypted(write_archive, decoder):
    records = fastq_records(read_fastq("hiseq2500_1k.fq.gz"))[:300]
    return write_archive(as_fastq(records), "--passphrase", "s\u00e9same", "--block-reads", "100"), records


def test_encrypted_archive_streams_with_its_passphrase(encrypted):
    archive, records = encrypted
    assert triples(_zelk.open(archive, password="s\u00e9same")) == records
    assert triples(_zelk.open(archive, password="s\u00e9same".encode(), streams="names")) == \
        [(n, b"", b"") for n, _, _ in records]


@pytest.mark.parametrize("password, message", [
    (None, "archive is encrypted; a passphrase is required"),
    ("sesame", "decryption failed: wrong passphrase, or the data is corrupted or tampered"),
])
@pytest.mark.parametrize("streams", [None, "seq"])
def test_encrypted_archive_fails_on_first_next(encrypted, password, message, streams):
    archive, _ = encrypted
    reader = _zelk.open(archive, password=password, streams=streams)  # opening reads nothing
    with pytest.raises(_zelk.ZelkError) as e:
        next(reader)
    assert e.value.args == (message,)
    assert list(reader) == []


def test_file_like_read_error_follows_the_records_before_it(illumina):
    archive, records = illumina
    data = archive.read_bytes()

    class FailsLater:
        def __init__(self):
            self.buf = io.BytesIO(data)

        def read(self, n):
            if self.buf.tell() >= len(data) // 2:
                raise ValueError("closed")
            return self.buf.read(min(n, len(data) // 2 - self.buf.tell()))

    reader = _zelk.open(FailsLater(), threads=1)
    got = []
    with pytest.raises((OSError, _zelk.ZelkError)) as e:
        for r in reader:
            got.append((r.name, r.sequence, r.quality))
    assert got == records[:len(got)]
    assert len(got) < len(records)
    if type(e.value) is OSError:
        assert e.value.args == ("ValueError: closed",)
        assert e.value.errno is None
    assert list(reader) == []


def test_read_returning_str_is_an_error_of_next():
    class Text:
        def read(self, n):
            return "text"

    reader = _zelk.open(Text())
    with pytest.raises(OSError) as e:
        next(reader)
    assert e.value.args == ("file-like .read() must return bytes",)


# ------------------------------------------------------------ arguments


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"streams": "nam"}, ValueError,
     "unknown stream \"nam\"; expected 'names', 'sequence', or 'quality'"),
    ({"streams": ["names", "Seq"]}, ValueError,
     "unknown stream \"Seq\"; expected 'names', 'sequence', or 'quality'"),
    ({"streams": b"seq"}, TypeError, "streams items must be str stream names ('names', 'sequence', 'quality')"),
    ({"streams": ["names", 1]}, TypeError, "streams items must be str stream names ('names', 'sequence', 'quality')"),
    ({"streams": 3}, TypeError,
     "streams must be None, a stream name, or an iterable of stream names ('names', 'sequence', 'quality')"),
    ({"password": 5}, TypeError, "password must be str or bytes"),
    ({"password": bytearray(b"pw")}, TypeError, "password must be str or bytes"),
], ids=["bad-name", "bad-item-name", "bytes", "int-item", "not-iterable", "int-password",
        "bytearray-password"])
def test_bad_arguments_raise_without_note(illumina, kwargs, exc, message):
    archive, _ = illumina
    with pytest.raises(exc) as e:
        _zelk.open(str(archive), **kwargs)
    assert e.value.args == (message,)
    assert not getattr(e.value, "__notes__", None)


def test_unencodable_str_is_iterated_not_parsed(illumina):
    archive, _ = illumina
    # Its one character cannot be encoded either: the encoder's error.
    with pytest.raises(UnicodeEncodeError):
        _zelk.open(archive, streams="\ud800")


def test_streams_iteration_error_propagates(illumina):
    archive, _ = illumina

    def gen():
        yield "names"
        raise KeyError("from the iterable")

    with pytest.raises(KeyError):
        _zelk.open(archive, streams=gen())


@pytest.mark.parametrize("threads, exc", [(-1, OverflowError), (None, TypeError), (1.5, TypeError)])
def test_bad_threads_carry_the_note(illumina, threads, exc):
    archive, _ = illumina
    with pytest.raises(exc) as e:
        _zelk.open(archive, threads=threads)
    if sys.version_info >= (3, 11):
        assert e.value.__notes__ == ["while processing 'threads'"]


def test_huge_thread_count_is_capped(illumina):
    archive, records = illumina
    assert len(triples(_zelk.open(archive, threads=10 ** 6))) == len(records)


def test_bad_password_closes_the_opened_file(illumina):
    archive, _ = illumina
    before = open_fds()
    for _ in range(5):
        with pytest.raises(TypeError):
            _zelk.open(str(archive), password=1)
    assert open_fds() == before


def test_missing_file_fails_in_open(tmp_path):
    with pytest.raises(OSError) as e:
        _zelk.open(tmp_path / "missing.zlk")
    assert e.value.args[0].startswith(str(tmp_path / "missing.zlk") + ": ")
    assert e.value.args[0].endswith("(os error 2)")
    assert e.value.errno is None


@pytest.mark.parametrize("source", [bytearray(b"x"), 3, None])
def test_bad_source_type(source):
    with pytest.raises(TypeError) as e:
        _zelk.open(source)
    assert e.value.args == ("source must be bytes, a str/os.PathLike path, or a file-like object with .read()",)


def test_binding_errors(illumina):
    archive, _ = illumina
    with pytest.raises(TypeError):
        _zelk.open()
    with pytest.raises(TypeError):
        _zelk.open(archive, 1)
    with pytest.raises(TypeError):
        _zelk.open(archive, thread=1)


def test_class_and_function_surface():
    with pytest.raises(TypeError) as e:
        _zelk.Reader()
    assert e.value.args == ("cannot create 'zelk.Reader' instances",)
    with pytest.raises(TypeError):
        type("Sub", (_zelk.Reader,), {})
    assert _zelk.Reader.__doc__.startswith(
        "A streaming iterator over an archive's records, in original file order.\n"
        "Handles every layout, including globally-reordered archives.")
    assert str(inspect.signature(_zelk.open)) == "(source, *, threads=0, streams=None, password=None)"
    assert _zelk.open.__text_signature__ == "(source, *, threads=0, streams=None, password=None)"
    assert _zelk.Reader.__enter__.__text_signature__ == "($self)"
    assert _zelk.Reader.__exit__.__text_signature__ == "($self, *_args)"
    assert "genuinely skipped \u2014 never entropy-decoded" in _zelk.open.__doc__
    assert "selecting quality still decodes the sequence stream internally." in _zelk.open.__doc__


# ------------------------------------------------------------ threads


def is_panic(exc):
    return isinstance(exc, BaseException) and not isinstance(exc, Exception)


def test_reader_refuses_other_threads(illumina):
    archive, records = illumina
    reader = _zelk.open(archive)
    outcome = {}

    def other():
        for name, call in [("next", lambda: next(reader)), ("iter", lambda: iter(reader)),
                           ("exit", lambda: reader.__exit__(None, None, None))]:
            try:
                call()
                outcome[name] = "returned"
            except BaseException as e:  # noqa: B036 - the panic is a BaseException
                outcome[name] = e
        outcome["enter"] = reader.__enter__() is reader

    t = threading.Thread(target=other)
    t.start()
    t.join()
    for name in ("next", "iter", "exit"):
        e = outcome[name]
        assert is_panic(e), (name, e)
        assert "_zelk::PyReader is unsendable, but sent to another thread" in str(e)
    assert outcome["enter"] is True
    # The owner still iterates everything: nothing was taken by the other thread.
    assert triples(reader) == records


def test_release_on_another_thread_is_reported_as_unraisable(write_archive, decoder):
    # Small enough that the decode thread finishes on its own: the Reader's
    # state is left alone when it is dropped on the wrong thread.
    archive = write_archive(as_fastq(fastq_records(read_fastq("illumina_2k.fq.gz"))[:20]))
    reader = _zelk.open(archive.read_bytes())
    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append(u.exc_value)
    try:
        box = [reader]
        del reader
        t = threading.Thread(target=box.clear)
        t.start()
        t.join()
    finally:
        sys.unraisablehook = old
    assert len(seen) == 1
    assert type(seen[0]) is RuntimeError
    assert seen[0].args == ("_zelk::PyReader is unsendable, but is being dropped on another thread",)


@pytest.mark.parametrize("streams", [None, "names"])
def test_dropping_a_reader_mid_stream_stops_its_thread(large, streams):
    archive, records = large
    data = archive.read_bytes()
    src = Chunky(data)
    ref = weakref.ref(src)
    reader = _zelk.open(src, threads=1, streams=streams)
    first = next(reader)
    assert first.sequence == (records[0][1] if streams is None else b"")
    del src
    del reader  # joins the decode thread, which stops at its next send
    gc.collect()
    # The thread has ended and released the file-like object; it did not read
    # the whole archive (the channel holds 1024 of these 8000 records).
    assert ref() is None


def test_dropping_a_reader_stops_reading_early(large):
    archive, _ = large
    data = archive.read_bytes()
    src = Chunky(data)
    reader = _zelk.open(src, threads=1)
    next(reader)
    del reader
    calls = src.calls
    assert src.buf.tell() < len(data)
    assert src.calls == calls  # nothing reads after the drop returned


def test_dropping_readers_of_files_closes_them(large):
    archive, _ = large
    before = open_fds()
    for streams in (None, "seq", []):
        reader = _zelk.open(str(archive), streams=streams)
        next(reader)
        del reader
    unread = [_zelk.open(archive) for _ in range(4)]
    del unread
    assert open_fds() == before


def test_readers_on_many_threads_at_once(illumina):
    archive, records = illumina
    data = archive.read_bytes()
    results = {}

    def run(i):
        src = data if i % 3 == 0 else (Chunky(data, 3) if i % 3 == 1 else str(archive))
        results[i] = triples(_zelk.open(src, threads=2))

    workers = [threading.Thread(target=run, args=(i,)) for i in range(6)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(timeout=300)
        assert not w.is_alive()
    assert all(results[i] == records for i in range(6))


LOCK_CHILD = textwrap.dedent("""
    import os, sys, threading, time
    import _zelk
    fifo, archive = sys.argv[1], sys.argv[2]
    data = open(archive, "rb").read()
    wfd = os.open(fifo, os.O_RDWR)  # so that the Reader's open does not block
    reader = _zelk.open(fifo, streams=sys.argv[3] or None)
    def writer():
        time.sleep(0.2)          # next() below is waiting by now
        os.write(wfd, data)      # needs the interpreter lock
        os.close(wfd)
    t = threading.Thread(target=writer)
    t.start()
    first = next(reader)         # waits for the writer thread's bytes
    n = 1 + sum(1 for _ in reader)
    t.join()
    print(n)
""")


@pytest.mark.parametrize("streams", ["", "seq"])
def test_next_releases_the_lock_while_waiting(illumina, tmp_path, streams):
    """next() waits for a record that only another Python thread can make
    arrive; it can only do so with the lock released. A child process turns
    a lock kept by mistake into a timeout instead of a hung test run."""
    archive, records = illumina
    small = tmp_path / "small.zlk"
    small.write_bytes(archive.read_bytes())
    fifo = tmp_path / "archive.fifo"
    os.mkfifo(fifo)
    proc = subprocess.run([sys.executable, "-c", LOCK_CHILD, str(fifo), str(small), streams],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stdout.decode().split() == [str(len(records))]


def test_other_threads_run_during_next(large):
    """A file-like source is read on the decode thread under the lock, so a
    Reader over it makes progress only because next() lets go of the lock."""
    archive, records = large
    seen = threading.Event()

    class Watching(Chunky):
        def read(self, n):
            if threading.current_thread() is not threading.main_thread():
                seen.set()
            return super().read(n)

    assert len(triples(_zelk.open(Watching(archive.read_bytes()), threads=2))) == len(records)
    assert seen.is_set()


EXIT_CHILD = textwrap.dedent("""
    import io, sys, threading, time
    import _zelk
    archive, case = sys.argv[1], sys.argv[2]
    data = open(archive, "rb").read()

    class Slow:
        def __init__(self):
            self.buf = io.BytesIO(data)

        def read(self, n):
            return self.buf.read(min(n, 1000))

    if case == "file-like-reader-alive":
        # The decode thread asks for the lock while the interpreter finalizes.
        reader = _zelk.open(Slow(), threads=1)
        first = next(reader)
    else:
        # A daemon thread waits in next() when the interpreter finalizes.
        def run():
            for _ in _zelk.open(archive if case == "daemon-path" else data):
                time.sleep(0.0001)

        threading.Thread(target=run, daemon=True).start()
        time.sleep(0.2)
    print("ok")
""")


@pytest.mark.parametrize("case", ["file-like-reader-alive", "daemon-path", "daemon-bytes"])
def test_interpreter_exit_with_a_live_reader_is_clean(large, case):
    archive, _ = large
    for _ in range(3):
        proc = subprocess.run([sys.executable, "-c", EXIT_CHILD, str(archive), case],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        assert proc.returncode == 0, proc.stderr.decode()
        assert proc.stdout.decode().split() == ["ok"]
