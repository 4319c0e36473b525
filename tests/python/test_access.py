"""Random access and column projection: every column and block read equals
what the whole-archive decode gives for the same row groups, the remote flow
(tail -> index -> ranges -> verify -> decode) reproduces the local reads, and
bad arguments, damaged archives and refused layouts raise the right errors."""

import io
import random
import struct

import pytest

import _zelk
from archive_bytes import crc32c, flip, footer_entries, footer_offset, patch_header
from conftest import read_fastq

CONFIGS = {
    "illumina_cm_q1": ("illumina_2k.fq.gz", ("--block-reads", "500")),
    "illumina_reflzma_q0": ("illumina_2k.fq.gz", ("--block-reads", "700", "--seq-codec", "3", "--quality-mode", "0")),
    "hiseq_q3": ("hiseq2500_1k.fq.gz", ("--block-reads", "300", "--quality-mode", "3")),
    # Long reads: kept few, the mixing-model qualities are the slow part.
    "nanopore_q5": ("nanopore_300.fq.gz", ("--first-word-names", "--max-reads", "60", "--block-reads", "20",
                                           "--quality-mode", "5")),
    "nanopore_q6": ("nanopore_300.fq.gz", ("--first-word-names", "--max-reads", "40", "--block-reads", "16",
                                           "--quality-mode", "6")),
}

STREAMS = ["names", "sequence", "quality"]
READERS = {"names": _zelk.read_names, "sequence": _zelk.read_sequences, "quality": _zelk.read_qualities}
MALFORMED_RANGE = "malformed zelk block: row-group index out of range"
ENCRYPTED_MESSAGE = ("column-projection random access is not supported on encrypted archives; "
                     "decode the whole archive instead")
REORDER_MESSAGE = "malformed zelk block: reorder layout has no row-group index; random access is unsupported"


def fastq_records(text):
    lines = text.split(b"\n")
    return [(lines[i][1:], lines[i + 1], lines[i + 3]) for i in range(0, len(lines) - 3, 4)]


class Archive:
    def __init__(self, path):
        self.path = path
        self.data = path.read_bytes()
        self.records = fastq_records(_zelk.decompress_to_bytes(self.data))
        self.entries = footer_entries(self.data)
        self.starts = [0]
        for _, count, _ in self.entries:
            self.starts.append(self.starts[-1] + count)

    def group(self, g):
        return self.records[self.starts[g]:self.starts[g + 1]]

    def column(self, stream, groups):
        k = STREAMS.index(stream)
        return [r[k] for g in groups for r in self.group(g)]


@pytest.fixture(scope="module", params=sorted(CONFIGS))
def archive(request, write_archive, decoder):
    name, options = CONFIGS[request.param]
    return Archive(write_archive(read_fastq(name), *options))


@pytest.fixture(scope="module")
def illumina(write_archive, decoder):
    return Archive(write_archive(read_fastq("illumina_2k.fq.gz"), "--block-reads", "500"))


@pytest.fixture(scope="module")
def encrypted(write_archive, decoder):
    text = read_fastq("illumina_2k.fq.gz")
    return write_archive(text, "--passphrase", "pw", "--block-reads", "500", "--m-cost", "64", "--t-cost", "1")


# ---- local random access -----------------------------------------------------

def test_open_index_matches_the_footer(archive):
    for source in (archive.path, str(archive.path), archive.data):
        index = _zelk.open_index(source)
        assert index.num_groups == len(archive.entries) > 1
        assert index.total_reads == len(archive.records)
        d = footer_offset(archive.data)
        n = len(archive.entries)
        assert index.whole_file_crc == struct.unpack_from("<I", archive.data, d + 4 + 60 * n + 8)[0]
        locs = index.groups()
        assert [(l.block_offset, l.read_count) for l in locs] == [(b, c) for b, c, _ in archive.entries]
        for g, (_, _, streams) in enumerate(archive.entries):
            for k, stream in enumerate(STREAMS):
                offset, length, crc = streams[k]
                assert index.stream_range(g, stream) == (offset, offset + length)
                assert index.stream_crc(g, stream) == crc
        # Each group's block frame starts where its GroupLoc says.
        assert all(archive.data[l.block_offset:l.block_offset + 4] == b"ZELB" for l in locs)


@pytest.mark.parametrize("stream", STREAMS)
def test_columns_equal_the_whole_decode(archive, stream):
    n = len(archive.entries)
    read = READERS[stream]
    assert read(archive.path) == archive.column(stream, range(n))
    assert read(archive.data, None) == archive.column(stream, range(n))
    for groups in ([n - 1, 0], [1, 1], range(n - 1, -1, -1), []):
        assert read(archive.path, groups=groups) == archive.column(stream, groups), groups


def test_read_block_equals_the_whole_decode(archive):
    for g in range(len(archive.entries)):
        records = _zelk.read_block(archive.data, g)
        assert [(r.name, r.sequence, r.quality) for r in records] == archive.group(g)
    assert len(_zelk.read_block(str(archive.path), group=0)) == archive.entries[0][1]


# ---- remote projection -------------------------------------------------------

def fetch_index(data, first_tail):
    """The client's side: fetch a tail, refetch once if told so."""
    tail = data[len(data) - first_tail:] if first_tail else b""
    index, need = _zelk.parse_index_suffix(tail, len(data))
    if index is None and len(tail) < 12:
        assert need == 12  # too short to hold the trailer
        index, need = _zelk.parse_index_suffix(data[-12:], len(data))
    if index is None:
        # The trailer names the footer: the second length is exact.
        assert need > 12
        index, again = _zelk.parse_index_suffix(data[len(data) - need:], len(data))
        assert again is None
        # One byte less falls short of the footer again.
        assert _zelk.parse_index_suffix(data[len(data) - need + 1:], len(data)) == (None, need)
    return index


@pytest.mark.parametrize("first_tail", [0, 5, 12, 40, 10 ** 6])
def test_index_from_any_tail_length(illumina, first_tail):
    data = illumina.data
    index = fetch_index(data, min(first_tail, len(data)))
    assert repr(index) == repr(_zelk.open_index(data))
    assert [(g.block_offset, g.read_count) for g in index.groups()] == [(b, c) for b, c, _ in illumina.entries]


def test_remote_projection_reproduces_local_reads(archive):
    data = archive.data
    index = fetch_index(data, 40)
    assert repr(index) == repr(_zelk.open_index(data))
    for g in range(index.num_groups):
        columns = {}
        for stream in STREAMS:
            start, end = index.stream_range(g, stream)
            coded = data[start:end]
            assert index.verify_stream(g, stream, coded) is None
            if stream == "names":
                columns[stream] = _zelk.decode_names_bytes(coded)
            elif stream == "sequence":
                columns[stream] = _zelk.decode_sequences_bytes(coded)
            else:
                seq = b"".join(columns["sequence"]) if _zelk.quality_needs_sequence_bytes(coded) else None
                columns[stream] = _zelk.decode_qualities_bytes(coded, seq=seq)
        for stream in STREAMS:
            assert columns[stream] == archive.column(stream, [g]) == READERS[stream](data, [g])


def test_quality_needs_sequence_tells_the_truth(archive):
    index = _zelk.open_index(archive.data)
    start, end = index.stream_range(0, "quality")
    coded = archive.data[start:end]
    if not _zelk.quality_needs_sequence_bytes(coded):
        assert _zelk.decode_qualities_bytes(coded) == archive.column("quality", [0])
        return
    with pytest.raises(_zelk.ZelkError) as e:
        _zelk.decode_qualities_bytes(coded)
    assert str(e.value) == "malformed fqzcomp stream: sequence context requires the decoded sequence"


@pytest.mark.parametrize("coded, expected", [
    (b"", False), (b"\x02", False), (b"\x02\x00", False), (b"\x03\x00\x01", False),
    (b"\x02\x00\x00", False), (b"\x02\x00\x01", True), (b"\x02\x07\x05rest", True),
])
def test_quality_needs_sequence_bytes(coded, expected):
    assert _zelk.quality_needs_sequence_bytes(coded) is expected


def test_whole_archive_as_suffix_gives_the_index_at_once(illumina):
    index, need = _zelk.parse_index_suffix(illumina.data, len(illumina.data))
    assert need is None and index.num_groups == 4


def trailer(offset):
    return struct.pack("<Q", offset) + b"ZELF"


@pytest.mark.parametrize("suffix, file_len, result", [
    (b"", 0, (None, 12)),
    (b"", 100, (None, 12)),
    (b"abcdefghijk", 11, (None, 12)),
    (trailer(900), 1000, (None, 100)),
    (b"x" * 50 + trailer(25), 1000, (None, 975)),
])
def test_suffix_asks_for_exactly_the_missing_tail(suffix, file_len, result):
    assert _zelk.parse_index_suffix(suffix, file_len) == result


@pytest.mark.parametrize("suffix, file_len, message", [
    (b"12345", 3, "suffix longer than the archive"),
    (b"\0" * 12, 100, "missing footer trailer magic"),
    (trailer(2 ** 64 - 1), 100, "footer offset out of range"),
    (trailer(2 ** 64 - 1), 2 ** 64 - 1, "footer offset out of range"),
    (trailer(24), 1000, "footer offset out of range"),
    (trailer(969), 1000, "footer offset out of range"),  # d + 20 > L - 12
    (trailer(25), 40, "footer offset out of range"),
    (b"\0" * 20 + trailer(968), 1000, "corrupted zelk data: footer (crc mismatch)"),
])
def test_suffix_errors(suffix, file_len, message):
    with pytest.raises(_zelk.ZelkError) as e:
        _zelk.parse_index_suffix(suffix, file_len)
    expected = message if message.startswith("corrupted") else "malformed zelk block: " + message
    assert str(e.value) == expected
    assert len(e.value.args) == 1


def test_suffix_with_the_last_offset_in_range_is_parsed(illumina):
    # d + 20 == L - 12 is allowed: the body is then exactly 20 bytes.
    body = struct.pack("<I", 0) + struct.pack("<QI", 0, 0)
    body += struct.pack("<I", crc32c(body))
    suffix = body + trailer(968)
    index, need = _zelk.parse_index_suffix(suffix, 1000)
    assert need is None and index.num_groups == 0 and index.groups() == []


def test_damaged_suffix_footer_fails_its_crc(illumina):
    data = illumina.data
    d = footer_offset(data)
    with pytest.raises(_zelk.ZelkError) as e:
        _zelk.parse_index_suffix(flip(data, d + 10)[d:], len(data))
    assert str(e.value) == "corrupted zelk data: footer (crc mismatch)"


def test_encrypted_tail_is_refused_by_the_size_check(encrypted):
    data = encrypted.read_bytes()
    with pytest.raises(_zelk.ZelkError) as e:
        _zelk.parse_index_suffix(data, len(data))
    assert str(e.value) == "malformed zelk block: footer size does not match its row-group count"


# ---- Index and GroupLoc --------------------------------------------------------

def test_index_methods_and_getters(illumina):
    index = _zelk.open_index(illumina.data)
    assert repr(index) == "Index(total_reads=2000, num_groups=4)"
    assert index.stream_range(0, "seq") == index.stream_range(0, "sequence")
    assert index.stream_range(1, "name") == index.stream_range(group=1, stream="names")
    assert index.stream_crc(2, "qual") == index.stream_crc(2, "quality")
    a, b = index.groups(), index.groups()
    assert a is not b and a[0] is not b[0]
    assert [(x.block_offset, x.read_count) for x in a] == [(x.block_offset, x.read_count) for x in b]
    loc = a[3]
    del index
    assert loc.read_count == 500  # a GroupLoc is a copy, valid without its Index
    assert type(loc).__doc__ == "On-disk location of one row group."
    assert repr(loc).startswith("<zelk.GroupLoc object at ")
    for obj, attr in ((loc, "block_offset"), (loc, "read_count"),
                      (_zelk.open_index(illumina.data), "total_reads"),
                      (_zelk.open_index(illumina.data), "num_groups")):
        with pytest.raises(AttributeError):
            setattr(obj, attr, 1)


def test_index_method_docstrings():
    assert _zelk.Index.groups.__text_signature__ == "($self)"
    assert _zelk.Index.stream_range.__text_signature__ == "($self, group, stream)"
    assert _zelk.Index.verify_stream.__text_signature__ == "($self, group, stream, coded)"
    assert _zelk.Index.stream_crc.__doc__.startswith("The footer's CRC-32C for `stream` in `group`")
    assert _zelk.Index.verify_stream.__doc__ == (
        "Verify a fetched coded stream against the index's CRC-32C, raising\n"
        "`zelk.ZelkError` if it was corrupted in transit or storage.")


def test_verify_stream_catches_a_flipped_bit(illumina):
    data = illumina.data
    index = _zelk.open_index(data)
    for g in range(4):
        start, end = index.stream_range(g, "quality")
        coded = data[start:end]
        assert index.verify_stream(g, "qual", coded) is None
        with pytest.raises(_zelk.ZelkError) as e:
            index.verify_stream(g, "quality", flip(coded, len(coded) // 2, 0x10))
        assert str(e.value) == f"corrupted zelk data: row group {g} Quality stream (crc mismatch)"
    with pytest.raises(_zelk.ZelkError) as e:
        index.verify_stream(0, "names", b"")
    assert str(e.value) == "corrupted zelk data: row group 0 Names stream (crc mismatch)"


def test_empty_stream_verifies_against_crc_zero():
    # One group whose three streams are empty at offset 25, crc 0.
    body = struct.pack("<I", 1) + struct.pack("<QI", 25, 0) + struct.pack("<QII", 25, 0, 0) * 3
    body += struct.pack("<QI", 0, 0)
    body += struct.pack("<I", crc32c(body))
    d = 25 + 12  # header and an end marker before the footer
    suffix = body + trailer(d)
    index, _ = _zelk.parse_index_suffix(suffix, d + len(suffix))
    assert index.stream_range(0, "quality") == (25, 25)
    assert index.verify_stream(0, "quality", b"") is None
    with pytest.raises(_zelk.ZelkError):
        index.verify_stream(0, "quality", b"\0")


@pytest.mark.parametrize("method, args, exc, message, note", [
    ("stream_range", (4, "names"), _zelk.ZelkError, "row-group index out of range", None),
    ("stream_crc", (2 ** 64 - 1, "quality"), _zelk.ZelkError, "row-group index out of range", None),
    ("verify_stream", (4, "seq", b""), _zelk.ZelkError, MALFORMED_RANGE, None),
    ("stream_range", (0, "SEQ"), ValueError,
     "unknown stream \"SEQ\"; expected 'names', 'sequence', or 'quality'", None),
    ("stream_crc", (0, "na\tme\""), ValueError,
     "unknown stream \"na\\tme\\\"\"; expected 'names', 'sequence', or 'quality'", None),
    ("stream_range", (-1, "names"), OverflowError, None, "while processing 'group'"),
    ("stream_crc", (1.0, "names"), TypeError, None, "while processing 'group'"),
    ("stream_range", (0, b"names"), TypeError, None, "while processing 'stream'"),
    ("verify_stream", (0, "names", bytearray()), TypeError, None, "while processing 'coded'"),
    ("verify_stream", (0, "names", memoryview(b"")), TypeError, None, "while processing 'coded'"),
    # The unknown name is found only after every argument converted.
    ("verify_stream", (0, "bogus", "str"), TypeError, None, "while processing 'coded'"),
    ("verify_stream", (9, "bogus", b""), ValueError, None, None),
])
def test_index_argument_errors(illumina, method, args, exc, message, note):
    index = _zelk.open_index(illumina.data)
    with pytest.raises(exc) as e:
        getattr(index, method)(*args)
    assert type(e.value) is exc
    assert len(e.value.args) == 1
    if message is not None:
        assert str(e.value) == message
    notes = getattr(e.value, "__notes__", [])
    assert notes == ([note] if note and hasattr(e.value, "add_note") else [])


def test_index_binding_errors_come_before_conversion(illumina):
    index = _zelk.open_index(illumina.data)
    with pytest.raises(TypeError):
        index.stream_range(0)
    with pytest.raises(TypeError):
        index.stream_range(0, "names", grp=1)
    with pytest.raises(TypeError):
        index.groups(1)


# ---- errors of the random-access functions ---------------------------------------

@pytest.mark.parametrize("call", [
    lambda src, n: _zelk.read_block(src, n),
    lambda src, n: _zelk.read_names(src, [0, n]),
    lambda src, n: _zelk.read_sequences(src, [n]),
    lambda src, n: _zelk.read_qualities(src, groups=range(n + 1)),
])
def test_group_out_of_range(illumina, call):
    with pytest.raises(_zelk.ZelkError) as e:
        call(illumina.data, 4)
    assert str(e.value) == MALFORMED_RANGE


@pytest.mark.parametrize("call, exc, message, note", [
    (lambda s: _zelk.read_block(s, -1), OverflowError, None, "while processing 'group'"),
    (lambda s: _zelk.read_block(s, None), TypeError, None, "while processing 'group'"),
    (lambda s: _zelk.read_names(s, "01"), TypeError, "Can't extract `str` to `Vec`", "while processing 'groups'"),
    (lambda s: _zelk.read_sequences(s, {0}), TypeError, None, "while processing 'groups'"),
    (lambda s: _zelk.read_qualities(s, [0, -1]), OverflowError, None, "while processing 'groups'"),
    (lambda s: _zelk.read_names(s, (i for i in [0])), TypeError, None, "while processing 'groups'"),
    (lambda s: _zelk.read_names(io.BytesIO(s)), TypeError,
     "source must be bytes, a str path, or an os.PathLike", None),
    (lambda s: _zelk.open_index(bytearray(s)), TypeError,
     "source must be bytes, a str path, or an os.PathLike", None),
    (lambda s: _zelk.read_block(io.BytesIO(s), 0), TypeError,
     "source must be bytes, a str path, or an os.PathLike", None),
    (lambda s: _zelk.decode_names_bytes(bytearray(b"x")), TypeError, None, "while processing 'coded'"),
    (lambda s: _zelk.decode_sequences_bytes("x"), TypeError, None, "while processing 'coded'"),
    (lambda s: _zelk.decode_qualities_bytes(b"x", seq=bytearray()), TypeError, None, "while processing 'seq'"),
    (lambda s: _zelk.quality_needs_sequence_bytes(None), TypeError, None, "while processing 'coded'"),
    (lambda s: _zelk.parse_index_suffix(bytearray(s), 10), TypeError, None, "while processing 'suffix'"),
    (lambda s: _zelk.parse_index_suffix(s, -5), OverflowError, None, "while processing 'file_len'"),
])
def test_argument_errors(illumina, call, exc, message, note):
    with pytest.raises(exc) as e:
        call(illumina.data)
    assert type(e.value) is exc and len(e.value.args) == 1
    if message is not None:
        assert str(e.value) == message
    notes = getattr(e.value, "__notes__", [])
    assert notes == ([note] if note and hasattr(e.value, "add_note") else [])


class CountingRange:
    """A sequence of `n` group numbers that counts the items handed out."""

    def __init__(self, n):
        self.n = n
        self.handed = 0

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        if i >= self.n:
            raise IndexError(i)
        self.handed += 1
        return i


@pytest.mark.parametrize("stream", STREAMS)
def test_huge_groups_fail_at_the_first_number_out_of_range(illumina, stream):
    # A claimed length of 2*10**8 is not stored first: conversion stops at
    # group 4, the first one the 4-group archive lacks.
    groups = CountingRange(2 * 10**8)
    with pytest.raises(_zelk.ZelkError) as e:
        READERS[stream](illumina.data, groups)
    assert str(e.value) == MALFORMED_RANGE
    assert groups.handed == 5
    assert READERS[stream](illumina.path, CountingRange(4)) == illumina.column(stream, range(4))


@pytest.mark.parametrize("groups, exc", [
    ([0, -1, 4], OverflowError),
    ([0, 4, -1], _zelk.ZelkError),  # the first failing item decides
    ([0, 1.5, 4], TypeError),
    (range(5), _zelk.ZelkError),
])
def test_first_bad_group_decides(illumina, groups, exc):
    with pytest.raises(exc) as e:
        _zelk.read_qualities(illumina.data, groups)
    assert type(e.value) is exc
    assert getattr(e.value, "__notes__", None) == (
        ["while processing 'groups'"] if exc is not _zelk.ZelkError and hasattr(e.value, "add_note") else None)


def test_groups_are_converted_before_the_source():
    # A bad source and bad groups together: the groups error wins.
    with pytest.raises(OverflowError):
        _zelk.read_names(io.BytesIO(), [-1])
    # ... and before the archive's errors, also past a number out of range.
    not_an_archive = b"\0" * 64
    with pytest.raises(OverflowError):
        _zelk.read_names(not_an_archive, [7, -1])
    with pytest.raises(_zelk.ZelkError) as e:
        _zelk.read_names(not_an_archive, [7, 0])
    assert str(e.value) == "not an zelk container (bad magic)"
    # read_block converts the group first too.
    with pytest.raises(OverflowError):
        _zelk.read_block(io.BytesIO(), -1)


def test_missing_file_raises_oserror_naming_it(tmp_path):
    missing = tmp_path / "nope.zlk"
    for fn in (_zelk.open_index, _zelk.read_names, lambda p: _zelk.read_block(p, 0)):
        with pytest.raises(OSError) as e:
            fn(missing)
        assert str(e.value).startswith(f"{missing}: ")
        assert "(os error 2)" in str(e.value)
        assert e.value.errno is None


@pytest.mark.parametrize("fn", [
    _zelk.open_index, _zelk.read_names, _zelk.read_sequences, _zelk.read_qualities,
    lambda src: _zelk.read_block(src, 0),
])
def test_encrypted_archive_is_refused(encrypted, fn):
    with pytest.raises(_zelk.ZelkError) as e:
        fn(encrypted)
    assert str(e.value) == ENCRYPTED_MESSAGE


@pytest.mark.parametrize("fn", [
    _zelk.open_index, _zelk.read_names, lambda src: _zelk.read_block(src, 0),
])
def test_reorder_layout_is_refused_even_when_encrypted(illumina, encrypted, fn):
    for data in (illumina.data, encrypted.read_bytes()):
        with pytest.raises(_zelk.ZelkError) as e:
            fn(patch_header(data, flags=data[16] | 0x08))
        assert str(e.value) == REORDER_MESSAGE


def test_header_errors_come_first(illumina):
    with pytest.raises(_zelk.ZelkError) as e:
        _zelk.open_index(flip(illumina.data, 0))
    assert str(e.value) == "not an zelk container (bad magic)"
    with pytest.raises(_zelk.ZelkError) as e:
        _zelk.read_names(flip(illumina.data, 14), [0])
    assert str(e.value) == "corrupted zelk data: header (crc mismatch)"
    with pytest.raises(_zelk.ZelkError) as e:
        _zelk.open_index(illumina.data[:10])
    assert str(e.value) == "truncated zelk stream"


def test_corrupt_stream_fails_only_its_group(illumina):
    data = illumina.data
    _, _, streams = illumina.entries[2]
    offset, length, _ = streams[2]
    bad = flip(data, offset + length // 2)
    assert _zelk.read_qualities(bad, [0, 1]) == illumina.column("quality", [0, 1])
    assert _zelk.read_names(bad, [2]) == illumina.column("names", [2])
    with pytest.raises(_zelk.ZelkError) as e:
        _zelk.read_qualities(bad, [2])
    assert str(e.value) == "corrupted zelk data: row group 2 Quality stream (crc mismatch)"
    with pytest.raises(_zelk.ZelkError) as e:
        _zelk.read_qualities(bad)
    assert str(e.value) == "corrupted zelk data: row group 2 Quality stream (crc mismatch)"


def test_quality_against_a_corrupt_sequence_names_the_sequence(illumina):
    data = illumina.data
    index = _zelk.open_index(data)
    start, end = index.stream_range(1, "quality")
    assert _zelk.quality_needs_sequence_bytes(data[start:end])  # mode 1 reads the bases
    offset, length, _ = illumina.entries[1][2][1]
    bad = flip(data, offset + length - 1)
    with pytest.raises(_zelk.ZelkError) as e:
        _zelk.read_qualities(bad, [1])
    assert str(e.value) == "corrupted zelk data: row group 1 Sequence stream (crc mismatch)"


@pytest.mark.parametrize("damage, message", [
    ("frame-magic", "corrupted zelk data: block {} (bad sync marker) (crc mismatch)"),
    ("payload-byte", "corrupted zelk data: block {} (crc mismatch)"),
    ("frame-crc", "corrupted zelk data: block {} (crc mismatch)"),
    ("frame-length", "malformed zelk block: block payload length exceeds the maximum"),
])
def test_read_block_on_a_damaged_frame(write_archive, decoder, damage, message):
    text = read_fastq("illumina_2k.fq.gz")
    path = write_archive(text, "--block-reads", "500", "--damage", f"{damage}:2")
    assert len(_zelk.read_block(path, 1)) == 500
    with pytest.raises(_zelk.ZelkError) as e:
        _zelk.read_block(path, 2)
    assert str(e.value) == message.format(2)


# ---- decoders on hostile input ---------------------------------------------------

def test_decoders_survive_truncation_and_flips(illumina):
    data = illumina.data
    index = _zelk.open_index(data)
    rng = random.Random(7)
    decoders = {
        "names": _zelk.decode_names_bytes,
        "sequence": _zelk.decode_sequences_bytes,
        "quality": lambda c: _zelk.decode_qualities_bytes(c, seq=b"A" * 75000),
    }
    for stream, decode in decoders.items():
        start, end = index.stream_range(0, stream)
        coded = data[start:end]
        cases = [coded[:n] for n in sorted({0, 1, 2, 3, 5, 8, 13, 64, len(coded) // 2, len(coded) - 1})]
        for _ in range(40):
            cases.append(flip(coded, rng.randrange(len(coded)), 1 << rng.randrange(8)))
        for case in cases:
            try:
                out = decode(case)
            except _zelk.ZelkError as e:
                assert len(e.args) == 1 and str(e)
            else:
                assert isinstance(out, list) and all(type(x) is bytes for x in out)


@pytest.mark.parametrize("fn, message", [
    (_zelk.decode_sequences_bytes, "malformed zelk block: empty sequence stream"),
    (_zelk.decode_names_bytes, None),
    (_zelk.decode_qualities_bytes, None),
])
def test_empty_coded_stream(fn, message):
    try:
        out = fn(b"")
    except _zelk.ZelkError as e:
        if message is not None:
            assert str(e) == message
    else:
        assert message is None and out == []
