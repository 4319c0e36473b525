"""Whole-archive decodes through the module: every kind of source gives the
same text, file-like objects are read correctly and without deadlock, the
interpreter lock is released during the work, and failures map to the
right exceptions."""

import io
import os
import random
import struct
import sys
import threading
import time

import pytest

import _zelk
from archive_bytes import crc32c, header_len
from conftest import Chunky, read_fastq


def fastq_records(text):
    lines = text.split(b"\n")
    return [(lines[i][1:], lines[i + 1], lines[i + 3]) for i in range(0, len(lines) - 3, 4)]


def as_fastq(records):
    return b"".join(b"@%s\n%s\n+\n%s\n" % r for r in records)


def as_fasta(records):
    return b"".join(b">%s\n%s\n" % (n, s) for n, s, _ in records)


@pytest.fixture(scope="module")
def illumina(write_archive, decoder):
    text = read_fastq("illumina_2k.fq.gz")
    return write_archive(text), fastq_records(text)


@pytest.fixture(scope="module")
def large(write_archive, decoder):
    # Enough blocks that decoding takes a while on any machine.
    text = read_fastq("illumina_2k.fq.gz") * 20
    return write_archive(text), fastq_records(text)


@pytest.mark.parametrize("data, options", [
    ("illumina_2k.fq.gz", ()),
    ("hiseq2500_1k.fq.gz", ("--block-reads", "300")),
    # Full nanopore names hold more tokens than a names stream has columns,
    # so the writer is given the read ids only.
    ("nanopore_300.fq.gz", ("--first-word-names", "--block-reads", "64")),
], ids=["illumina", "hiseq", "nanopore"])
def test_round_trip_real_reads(write_archive, decoder, data, options):
    text = read_fastq(data)
    if "--first-word-names" in options:
        text = b"\n".join(l.split(b" ")[0] if i % 4 == 0 else l
                          for i, l in enumerate(text.split(b"\n")))
    archive = write_archive(text, *options)
    assert _zelk.decompress_to_bytes(str(archive)) == as_fastq(fastq_records(text))


@pytest.mark.parametrize("make", [
    lambda p: str(p),
    lambda p: p,
    lambda p: p.read_bytes(),
    lambda p: io.BytesIO(p.read_bytes()),
    lambda p: open(p, "rb"),
    lambda p: Chunky(p.read_bytes(), 2),
    lambda p: Chunky(p.read_bytes(), 10 ** 9),
    lambda p: Chunky(p.read_bytes(), 1, bytearray),
    lambda p: Chunky(p.read_bytes(), 1, lambda b: type("B", (bytes,), {})(b)),
], ids=["str", "pathlib", "bytes", "BytesIO", "file", "double-reads", "whole-input-at-once", "bytearray", "bytes-subclass"])
def test_every_source_form_gives_the_same_text(illumina, make):
    archive, records = illumina
    src = make(archive)
    try:
        assert _zelk.decompress_to_bytes(src) == as_fastq(records)
    finally:
        if hasattr(src, "close"):
            src.close()


def test_read_returning_int_lists(write_archive, decoder):
    text = read_fastq("hiseq2500_1k.fq.gz")
    records = fastq_records(text)[:50]
    archive = write_archive(as_fastq(records))
    assert _zelk.decompress_to_bytes(Chunky(archive.read_bytes(), 1, list)) == as_fastq(records)


def test_surplus_bytes_are_served_before_calling_read_again(illumina):
    archive, records = illumina
    data = archive.read_bytes()
    plain, double = Chunky(data), Chunky(data, 2)
    assert _zelk.decompress_to_bytes(plain) == _zelk.decompress_to_bytes(double)
    # Every call returns twice the request; the surplus serves the next request.
    assert double.calls <= plain.calls // 2 + 2


def test_decompress_to_path_writes_the_same_text(illumina, tmp_path):
    archive, records = illumina
    dest = tmp_path / "out.fq"
    dest.write_bytes(b"x" * 100_000)  # truncated first
    assert _zelk.decompress_to_path(archive, dest) == len(records)
    assert dest.read_bytes() == as_fastq(records)
    assert _zelk.decompress_to_path(archive, str(dest), threads=1, fasta=True) == len(records)
    assert dest.read_bytes() == as_fasta(records)


class WithFileno:
    """A file-like wrapper that has a descriptor only through fileno()."""

    def __init__(self, f):
        self.f = f

    def read(self, n):
        return self.f.read(n)

    def fileno(self):
        return self.f.fileno()


@pytest.mark.parametrize("make_source, dest_name", [
    (lambda p: str(p), "a.zlk"),
    (lambda p: p, "a.zlk"),
    (lambda p: open(p, "rb"), "a.zlk"),
    (lambda p: open(p, "rb"), "alias.zlk"),  # another name of the same file
    (lambda p: WithFileno(open(p, "rb")), "a.zlk"),
], ids=["str", "pathlib", "file-object", "file-object-hard-link", "fileno-wrapper"])
def test_destination_that_is_the_archive_is_refused(illumina, tmp_path, make_source, dest_name):
    archive, _ = illumina
    data = archive.read_bytes()
    path = tmp_path / "a.zlk"
    path.write_bytes(data)
    os.link(path, tmp_path / "alias.zlk")  # Path.hardlink_to is 3.10+
    src = make_source(path)
    dest = tmp_path / dest_name
    try:
        with pytest.raises(OSError) as e:
            _zelk.decompress_to_path(src, dest)
    finally:
        opened = getattr(src, "f", src)
        if hasattr(opened, "close"):
            opened.close()
    assert type(e.value) is OSError
    assert e.value.args == (f"{dest}: destination is the archive being decoded",)
    assert path.read_bytes() == data


def test_source_without_a_descriptor_may_overwrite_its_file(illumina, tmp_path):
    # The bytes are already in memory: overwriting the file loses nothing.
    archive, records = illumina
    path = tmp_path / "a.zlk"
    path.write_bytes(archive.read_bytes())
    assert _zelk.decompress_to_path(io.BytesIO(path.read_bytes()), path) == len(records)
    assert path.read_bytes() == as_fastq(records)


def test_interrupt_in_fileno_propagates(illumina, tmp_path):
    archive, _ = illumina

    class Src(io.BytesIO):
        def fileno(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        _zelk.decompress_to_path(Src(archive.read_bytes()), tmp_path / "out.fq")


@pytest.mark.parametrize("threads", [0, 1, 3, True, 2 ** 64 - 1])
def test_thread_counts_agree(illumina, threads):
    archive, records = illumina
    assert _zelk.decompress_to_bytes(archive, threads=threads, fasta=True) == as_fasta(records)


@pytest.mark.parametrize("password", [None, b"", "", "secret", b"secret"])
def test_password_is_ignored_for_plain_archives(illumina, password):
    archive, records = illumina
    assert _zelk.decompress_to_bytes(archive, password=password) == as_fastq(records)


def test_archive_without_records(write_archive, decoder, tmp_path):
    archive = write_archive(b"")
    dest = tmp_path / "out.fq"
    assert _zelk.decompress_to_path(archive, dest) == 0
    assert dest.read_bytes() == b""
    assert _zelk.decompress_to_bytes(archive) == b""


def test_sample_archive_decodes(sample_archive):
    text = _zelk.decompress_to_bytes(sample_archive)
    assert text.startswith(b"@")
    assert _zelk.decompress_to_bytes(sample_archive.read_bytes(), fasta=True).startswith(b">")


@pytest.mark.parametrize("result", ["text", None, 3.5, [256], [-1], ["a"]],
                         ids=["str", "None", "float", "int-256", "int-neg", "list-str"])
def test_read_returning_non_bytes_fails(result):
    class Bad:
        def read(self, n):
            return result

    with pytest.raises((OSError, _zelk.ZelkError)) as e:
        _zelk.decompress_to_bytes(Bad())
    assert e.value.args == ("file-like .read() must return bytes",)


def test_exception_in_read_becomes_its_text():
    class Closed:
        def read(self, n):
            raise ValueError("closed")

    with pytest.raises(OSError) as e:
        _zelk.decompress_to_bytes(Closed())
    assert type(e.value) is OSError
    assert e.value.args == ("ValueError: closed",)
    assert e.value.errno is None


def test_exception_with_failing_str():
    class Weird(Exception):
        def __str__(self):
            raise RuntimeError("no text")

    class Src:
        def read(self, n):
            raise Weird()

    with pytest.raises(OSError) as e:
        _zelk.decompress_to_bytes(Src())
    assert e.value.args == ("test_exception_with_failing_str.<locals>.Weird: <exception str() failed>",)


class Stop(BaseException):
    pass


class Interrupting:
    """Serves `data` in small reads and raises `exc` from read call number `at`."""

    def __init__(self, data, exc, at):
        self.buf = io.BytesIO(data)
        self.exc = exc
        self.at = at
        self.calls = 0

    def read(self, n):
        self.calls += 1
        if self.calls == self.at:
            raise self.exc
        return self.buf.read(min(n, 4096))


def decode_records(road, src, tmp_path, got=None):
    """Decodes `src` by one road; a Reader's records are appended to `got`."""
    got = [] if got is None else got
    if road == "bytes":
        _zelk.decompress_to_bytes(src, threads=2)
    elif road == "path":
        _zelk.decompress_to_path(src, tmp_path / "out.fq", threads=2)
    else:
        reader = _zelk.open(src, threads=2)
        try:
            for r in reader:
                got.append((r.name, r.sequence, r.quality))
        finally:
            assert list(reader) == []  # raised once, then the iteration is over
    return got


@pytest.fixture(scope="module")
def small_blocks(write_archive, decoder):
    text = read_fastq("illumina_2k.fq.gz")
    return write_archive(text, "--block-reads", "250"), fastq_records(text)


@pytest.mark.parametrize("road", ["bytes", "path", "reader"])
@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(3), GeneratorExit(), Stop("stop")],
                         ids=["KeyboardInterrupt", "SystemExit", "GeneratorExit", "BaseException-subclass"])
@pytest.mark.parametrize("where", ["first-read", "mid-archive"])
def test_interrupt_in_read_propagates_as_itself(small_blocks, tmp_path, road, exc, where):
    archive, records = small_blocks
    data = archive.read_bytes()
    src = Interrupting(data, exc, 1 if where == "first-read" else len(data) // 4096 // 2)
    got = []

    with pytest.raises(BaseException) as e:
        decode_records(road, src, tmp_path, got)
    assert e.value is exc
    assert src.calls == src.at  # the object is not asked again after the interrupt
    # A Reader hands out the records decoded before the interrupt first.
    assert got == records[:len(got)]
    if road == "reader" and where == "mid-archive":
        assert 0 < len(got) < len(records)


@pytest.mark.parametrize("road", ["bytes", "path", "reader"])
def test_interrupt_while_converting_the_read_result(illumina, tmp_path, road):
    class Interrupts(list):
        def __iter__(self):
            raise KeyboardInterrupt

    class Src:
        def read(self, n):
            return Interrupts([1, 2, 3])

    with pytest.raises(KeyboardInterrupt):
        decode_records(road, Src(), tmp_path)


def test_read_failure_inside_the_blocks(illumina):
    archive, _ = illumina
    data = archive.read_bytes()

    class FailsLater:
        def __init__(self):
            self.buf = io.BytesIO(data)

        def read(self, n):
            if self.buf.tell() > len(data) // 2:
                raise ValueError("connection reset")
            return self.buf.read(n)

    with pytest.raises((OSError, _zelk.ZelkError)):
        _zelk.decompress_to_bytes(FailsLater())


def test_lock_released_while_decoding(large):
    """Another Python thread keeps running while decompress_to_bytes works.

    With an enormous switch interval the interpreter never takes the lock away
    from a running thread, so the counter below can only advance between the
    two reads of `ticks` if the decode itself let go of the lock.
    """
    archive, records = large
    data = archive.read_bytes()
    stop = threading.Event()
    ready = threading.Event()
    ticks = [0]

    def count():
        ready.set()
        while not stop.is_set():
            ticks[0] += 1
            time.sleep(0)  # hands the lock back whenever the main thread wants it

    old = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    t = threading.Thread(target=count)
    try:
        t.start()
        ready.wait()
        before = ticks[0]
        out = _zelk.decompress_to_bytes(data, threads=1)
        during = ticks[0] - before
    finally:
        stop.set()
        t.join()
        sys.setswitchinterval(old)
    assert out == as_fastq(records)
    assert during > 0


def test_file_like_source_from_busy_threads_never_deadlocks(illumina):
    archive, records = illumina
    data = archive.read_bytes()
    results = {}

    class Handoff:
        """read() itself waits on another Python thread."""

        def __init__(self):
            self.buf = io.BytesIO(data)

        def read(self, n):
            box = []
            helper = threading.Thread(target=lambda: box.append(self.buf.read(n)))
            helper.start()
            helper.join()
            return box[0]

    def run(i):
        results[i] = _zelk.decompress_to_bytes(Handoff() if i % 2 else Chunky(data, 3), threads=2)

    workers = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(timeout=300)
        assert not w.is_alive(), "decode with a file-like source did not finish"
    assert all(results[i] == as_fastq(records) for i in range(4))


def test_damaged_archives_raise_and_never_crash(illumina, tmp_path):
    """Truncations and byte flips end in ZelkError or OSError, and a failed
    decode into a file keeps whatever was written before the failure."""
    archive, records = illumina
    data = archive.read_bytes()
    full = as_fastq(records)
    rng = random.Random(1234)
    cuts = sorted({0, 1, 4, 8, 24, 25, len(data) - 1} | {rng.randrange(len(data)) for _ in range(30)})
    dest = tmp_path / "out.fq"
    for cut in cuts:
        try:
            _zelk.decompress_to_path(data[:cut], dest, threads=2)
        except (_zelk.ZelkError, OSError):
            pass
        assert full.startswith(dest.read_bytes())
    for _ in range(40):
        damaged = bytearray(data)
        pos = rng.randrange(len(damaged))
        damaged[pos] ^= 1 << rng.randrange(8)
        try:
            _zelk.decompress_to_bytes(bytes(damaged))
        except (_zelk.ZelkError, OSError):
            pass


@pytest.fixture(scope="module")
def encrypted(write_archive, decoder):
    text = read_fastq("hiseq2500_1k.fq.gz")
    records = fastq_records(text)[:300]
    return write_archive(as_fastq(records), "--passphrase", "s\u00e9same", "--block-reads", "100"), records


@pytest.mark.parametrize("password", ["s\u00e9same", "s\u00e9same".encode()], ids=["str", "utf8-bytes"])
def test_encrypted_archive_with_its_passphrase(encrypted, password, tmp_path):
    archive, records = encrypted
    assert _zelk.decompress_to_bytes(archive, password=password) == as_fastq(records)
    dest = tmp_path / "out.fa"
    assert _zelk.decompress_to_path(archive, dest, password=password, fasta=True) == len(records)
    assert dest.read_bytes() == as_fasta(records)


@pytest.mark.parametrize("password, message", [
    (None, "archive is encrypted; a passphrase is required"),
    ("", "decryption failed: wrong passphrase, or the data is corrupted or tampered"),
    ("sesame", "decryption failed: wrong passphrase, or the data is corrupted or tampered"),
    ("s\u00e9same".encode("latin-1"), "decryption failed: wrong passphrase, or the data is corrupted or tampered"),
], ids=["none", "empty", "wrong", "other-encoding"])
def test_encrypted_archive_refuses_other_passphrases(encrypted, tmp_path, password, message):
    archive, _ = encrypted
    with pytest.raises(_zelk.ZelkError) as e:
        _zelk.decompress_to_bytes(archive, password=password)
    assert e.value.args == (message,)
    dest = tmp_path / "out.fq"
    with pytest.raises(_zelk.ZelkError):
        _zelk.decompress_to_path(archive, dest, password=password)
    assert dest.read_bytes() == b""


@pytest.mark.parametrize("damage", ["frame-crc:2", "quality-stream:2", "names-digest:2"])
def test_damaged_block_keeps_earlier_blocks_in_dest(write_archive, decoder, tmp_path, damage):
    text = read_fastq("illumina_2k.fq.gz")
    records = fastq_records(text)
    archive = write_archive(text, "--block-reads", "100", "--damage", damage)
    dest = tmp_path / "out.fq"
    with pytest.raises(_zelk.ZelkError):
        _zelk.decompress_to_path(archive, dest, threads=1)
    # With one worker every batch is one block: blocks 0 and 1 are written.
    assert dest.read_bytes() == as_fastq(records[:200])
    with pytest.raises(_zelk.ZelkError):
        _zelk.decompress_to_bytes(archive)


def test_fasta_skips_a_damaged_quality_stream(write_archive, decoder):
    text = read_fastq("illumina_2k.fq.gz")
    records = fastq_records(text)
    archive = write_archive(text, "--block-reads", "500", "--damage", "quality-stream:1")
    assert _zelk.decompress_to_bytes(archive, fasta=True) == as_fasta(records)


def encrypted_with_costs(archive, m_cost, t_cost):
    """The archive with the Argon2 memory and time costs of its encryption
    record replaced (the header CRC rewritten, so only the costs differ)."""
    data = bytearray(archive.read_bytes())
    at = 21 + 3 + 33  # fixed header, record type and length, salt and nonce base
    struct.pack_into("<II", data, at, m_cost, t_cost)
    n = header_len(data) - 4
    struct.pack_into("<I", data, n, crc32c(data[:n]))
    return bytes(data)


@pytest.mark.parametrize("m_cost, t_cost, message", [
    (4 << 20, 1, "key derivation failed: Argon2 m_cost of 4194304 KiB exceeds the bound of 2097152 KiB (2 GiB)"),
    (8, 2 ** 32 - 1, "key derivation failed: Argon2 m_cost x t_cost of 8 KiB x 4294967295 passes exceeds the bound "
                     "of 67108864 KiB-passes (64 GiB x 1 pass)"),
], ids=["4GiB", "max-passes"])
def test_argon2_costs_beyond_the_bounds_are_refused_with_any_password(encrypted, m_cost, t_cost, message):
    # Deriving would cost 4 GiB or hours that cannot be interrupted: the
    # header's costs are refused before, on every road that derives a key.
    archive = encrypted_with_costs(encrypted[0], m_cost, t_cost)
    for password in ("s\u00e9same", "wrong", b""):
        with pytest.raises(_zelk.ZelkError) as e:
            _zelk.decompress_to_bytes(archive, password=password)
        assert e.value.args == (message,)
        with pytest.raises(_zelk.ZelkError) as e:
            list(_zelk.open(archive, password=password))
        assert e.value.args == (message,)
        with pytest.raises(_zelk.ZelkError) as e:
            _zelk.verify(archive, password=password)
        assert e.value.args == (message,)


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append(0x80 | (v & 0x7F))
        v >>= 7
    out.append(v)
    return bytes(out)


def declared_only_quality(count, length):
    """A mode-0 quality stream of one symbol declaring `count` reads of
    `length` each and coding nothing: it decodes to all the declared bytes."""
    return bytes([2, 0, 0, 1, ord("I")]) + varint(count) + b"\x01" + varint(length)


@pytest.fixture(scope="module")
def quality_bomb(write_archive, decoder, tmp_path_factory):
    """Block 1 of 4 holds a quality stream declaring 2^20 reads of 1 KiB."""
    stream = tmp_path_factory.mktemp("bomb") / "q.bin"
    stream.write_bytes(declared_only_quality(1 << 20, 1024))
    text = read_fastq("illumina_2k.fq.gz")
    archive = write_archive(text, "--block-reads", "500", "--quality-mode", "0", "--quality-from", f"1:{stream}")
    return archive, fastq_records(text)


def test_quality_total_the_block_cannot_back_fails_on_its_digest(quality_bomb, tmp_path):
    # The stream declares 1 GiB for 500 reads: it fails as decoding it would
    # (on the block's quality digest), without decoding it; with qualities
    # alone, its read count is what disagrees.
    archive, records = quality_bomb
    digest = "corrupted zelk data: block quality digest (crc mismatch)"
    with pytest.raises(_zelk.ZelkError) as e:
        _zelk.decompress_to_bytes(archive, threads=1)
    assert e.value.args == (digest,)
    dest = tmp_path / "out.fq"
    with pytest.raises(_zelk.ZelkError):
        _zelk.decompress_to_path(archive, dest, threads=1)
    assert dest.read_bytes() == as_fastq(records[:500])
    got = []
    with pytest.raises(_zelk.ZelkError) as e:
        for rec in _zelk.open(archive, threads=1):
            got.append(rec)
    assert e.value.args == (digest,)
    assert len(got) == 500
    with pytest.raises(_zelk.ZelkError) as e:
        list(_zelk.open(archive, streams=["quality"]))
    assert e.value.args == ("malformed zelk block: block stream length disagreement",)


def test_bare_quality_stream_decodes_what_it_declares():
    # Without reads to compare with, a bare stream keeps the format's bound.
    column = _zelk.decode_qualities_bytes(declared_only_quality(1 << 12, 1024))
    assert len(column) == 1 << 12 and column[0] == b"I" * 1024


@pytest.fixture(scope="module")
def quality_one_short(write_archive, decoder, tmp_path_factory):
    """Block 1 of 4 holds a quality stream of one byte fewer than its bases
    (the last read's one short, every quality "I"), stored with the digest of
    what it decodes to."""
    text = read_fastq("illumina_2k.fq.gz")
    records = fastq_records(text)
    lengths = [len(s) for _, s, _ in records[500:1000]]
    lengths[-1] -= 1
    folder = tmp_path_factory.mktemp("short")
    stream, decoded = folder / "q.bin", folder / "q.txt"
    stream.write_bytes(bytes([2, 0, 0, 1, ord("I")]) + varint(len(lengths)) + b"\x00" +
                       b"".join(varint(n) for n in lengths))
    decoded.write_bytes(b"I" * sum(lengths))
    archive = write_archive(text, "--block-reads", "500", "--quality-mode", "0",
                            "--quality-from", f"1:{stream}", "--quality-digest-of", f"1:{decoded}")
    return archive, records


SHORT = "malformed zelk block: quality shorter than declared read lengths"
DIGEST = "corrupted zelk data: block quality digest (crc mismatch)"


# (road, error raised or None, records delivered first)
SHORT_QUALITY_ROADS = [
    ("decompress_to_bytes", SHORT, None),
    ("decompress_to_path", SHORT, 500),
    ("open", SHORT, 500),
    ("open sequence quality", SHORT, 500),
    # Cut by its own lengths, the column hashes to another digest.
    ("open quality", DIGEST, 500),
    ("open names quality", DIGEST, 500),
    ("read_block 1", SHORT, None),
    ("decompress_to_bytes fasta", None, 2000),
    ("open names sequence", None, 2000),
    ("read_block 0", None, 500),
    ("verify", None, None),  # the plain layout's verify decodes nothing
]


@pytest.mark.parametrize("road, message, delivered", SHORT_QUALITY_ROADS, ids=[r[0] for r in SHORT_QUALITY_ROADS])
def test_quality_stream_decoding_to_fewer_bytes_than_the_bases(quality_one_short, tmp_path, road, message,
                                                               delivered):
    # Fewer qualities than bases cost no more than the block backs: the
    # stream is decoded, passes the digest, and the record walk finds the
    # short read, on every road that cuts qualities by the read lengths.
    archive, records = quality_one_short
    got = []
    dest = tmp_path / "out.fq"

    def decode():
        name, *rest = road.split(" ")
        if name == "decompress_to_bytes":
            got.append(_zelk.decompress_to_bytes(archive, threads=2, fasta=rest == ["fasta"]))
        elif name == "decompress_to_path":
            _zelk.decompress_to_path(archive, dest, threads=2)
        elif name == "open":
            for r in _zelk.open(archive, threads=2, streams=rest or None):
                got.append((r.name, r.sequence, r.quality))
        elif name == "read_block":
            got.extend((r.name, r.sequence, r.quality) for r in _zelk.read_block(archive, int(rest[0])))
        else:
            assert _zelk.verify(archive) is None

    if message is None:
        decode()
    else:
        with pytest.raises(_zelk.ZelkError) as e:
            decode()
        assert e.value.args == (message,)
    if road == "decompress_to_path":
        assert dest.read_bytes() == as_fastq(records[:500])
    elif road == "decompress_to_bytes fasta":
        assert got == [as_fasta(records)]
    elif road in ("open", "read_block 0"):
        assert got == records[:delivered]
    elif delivered is not None:
        assert len(got) == delivered
