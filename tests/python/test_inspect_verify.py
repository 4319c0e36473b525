"""inspect and verify: the metadata of sound, damaged, encrypted and
hand-built archives, the fallback walk over block frames when the footer is
unreadable, and the integrity checks with their exact failure messages."""

import io
import struct

import pytest

import _zelk
from archive_bytes import crc32c, flip, footer_entries, footer_offset, framed_slice, patch_header, plain_header
from conftest import read_fastq

WHOLE_FILE = "corrupted zelk data: archive (whole-file crc) (crc mismatch)"
SOURCE_TYPE = "source must be bytes, a str path, or an os.PathLike"
DECRYPTION = "decryption failed: wrong passphrase, or the data is corrupted or tampered"


@pytest.fixture(scope="module")
def plain(write_archive, decoder):
    text = read_fastq("illumina_2k.fq.gz")
    path = write_archive(text, "--block-reads", "500")
    return path, path.read_bytes()


@pytest.fixture(scope="module")
def encrypted(write_archive, decoder):
    text = read_fastq("illumina_2k.fq.gz")
    path = write_archive(text, "--passphrase", "s\u00e9same", "--block-reads", "700", "--m-cost", "64",
                         "--t-cost", "1")
    return path, path.read_bytes()


@pytest.fixture(scope="module")
def large(write_archive, decoder):
    # A whole-file region of several 1 MiB chunks.
    text = read_fastq("illumina_2k.fq.gz") * 24
    path = write_archive(text, "--block-reads", "2000")
    data = path.read_bytes()
    assert len(data) > 3 * 0x100000
    return path, data


def sums(entries, groups=None):
    groups = range(len(entries)) if groups is None else groups
    return [sum(entries[g][2][k][1] for g in groups) for k in range(3)]


# ---- inspect ---------------------------------------------------------------------

def test_inspect_reads_header_and_footer(plain):
    path, data = plain
    entries = footer_entries(data)
    for source in (path, str(path), data):
        info = _zelk.inspect(source)
        assert repr(info) == 'Info(reads=2000, blocks=4, format=1.0, platform="Illumina")'
        assert (info.reads, info.blocks) == (2000, 4)
        assert [info.names_bytes, info.sequence_bytes, info.quality_bytes] == sums(entries)
        assert info.whole_file_crc == _zelk.open_index(data).whole_file_crc
        assert info.format_version == 256
        assert (info.encrypted, info.encrypted_bytes, info.required_features) == (False, 0, data[6])
        assert (info.reordered, info.keep_order, info.regenerated_names) == (False, True, False)
        assert info.plus_normalized is bool(data[16] & 1)
        assert (info.seq_order, info.quality_binning, info.group_size) == (data[14], data[15], max(1, data[17]))
        assert info.member_labels == []
        assert info.platform == "Illumina"


def test_info_is_read_only_and_documented(plain):
    info = _zelk.inspect(plain[1])
    for attr in ("reads", "platform", "member_labels", "whole_file_crc"):
        with pytest.raises(AttributeError):
            setattr(info, attr, 1)
    assert info.member_labels is not info.member_labels
    assert _zelk.Info.__doc__ == "Metadata about an archive, from its header and footer index (no payload decode)."
    assert _zelk.Info.encrypted.__doc__ == "Whether the archive is encrypted. Readable without a passphrase."
    assert _zelk.Info.required_features.__doc__.startswith("The header's `required_features` word")
    assert _zelk.Info.encrypted_bytes.__doc__.startswith("Total on-disk ciphertext bytes across all blocks.")
    assert _zelk.Info.member_labels.__doc__.startswith(
        "Original per-slot labels for the interleaved members (`[\"R1\", \"R2\"]`,\n")
    assert _zelk.Info.reads.__doc__ is None
    assert _zelk.inspect.__text_signature__ == "(source)"


@pytest.mark.parametrize("code, name", [
    (0, "unknown"), (1, "Illumina"), (2, "Oxford Nanopore"), (3, "PacBio"), (4, "MGI/BGI"), (5, "unknown"),
    (9, "unknown"), (255, "unknown"),
])
def test_platform_names(plain, code, name):
    info = _zelk.inspect(patch_header(plain[1], platform=code))
    assert info.platform == name
    assert repr(info).endswith(f'platform="{name}")')


@pytest.mark.parametrize("flags, reordered, keep_order, regenerated, plus", [
    (0x00, False, True, False, False),
    (0x01, False, True, False, True),
    (0x02, True, False, False, False),
    (0x06, True, True, False, False),
    (0x04, False, True, False, False),
    (0x10, False, True, True, False),
])
def test_header_flags_as_reported(plain, flags, reordered, keep_order, regenerated, plus):
    info = _zelk.inspect(patch_header(plain[1], flags=flags))
    assert (info.reordered, info.keep_order, info.regenerated_names, info.plus_normalized) == \
        (reordered, keep_order, regenerated, plus)
    assert info.blocks == 4  # the footer is read whatever the flags say


def test_encrypted_archive_reports_only_the_ciphertext(encrypted):
    path, data = encrypted
    info = _zelk.inspect(path)
    entries = footer_entries(data)
    assert info.encrypted and info.required_features & 2
    assert (info.names_bytes, info.sequence_bytes, info.quality_bytes) == (0, 0, 0)
    assert info.encrypted_bytes == sums(entries)[0]
    assert info.reads == 2000 and info.blocks == len(entries) == 3
    assert isinstance(info.whole_file_crc, int)

    # With each names slot naming its block's sealed payload, as a writer
    # records the ciphertext, the slots add up to the encrypted size.
    out = bytearray(data)
    d = footer_offset(data)
    sealed = 0
    for g, (block_offset, _, _) in enumerate(entries):
        (length,) = struct.unpack_from("<Q", data, block_offset + 4)
        struct.pack_into("<QII", out, d + 4 + 60 * g + 12, block_offset + 16, length, 0)
        sealed += length
    crc_at = len(out) - 12 - 4
    struct.pack_into("<I", out, crc_at, crc32c(out[d:crc_at]))
    info = _zelk.inspect(bytes(out))
    assert info.encrypted_bytes == sealed > 0
    assert (info.names_bytes, info.sequence_bytes, info.quality_bytes) == (0, 0, 0)


def stream_offsets(data, group):
    """Absolute offsets of a group's names, sequence and quality bytes."""
    return [loc[0] for loc in footer_entries(data)[group][2]]


def test_walk_replaces_a_cut_footer(plain):
    data = plain[1]
    entries = footer_entries(data)
    info = _zelk.inspect(data[:footer_offset(data) + 10])
    assert info.whole_file_crc is None
    assert (info.reads, info.blocks) == (2000, 4)
    assert [info.names_bytes, info.sequence_bytes, info.quality_bytes] == sums(entries)


def test_walk_counts_a_block_cut_inside_its_quality(plain):
    data = plain[1]
    entries = footer_entries(data)
    quality = stream_offsets(data, 2)[2]
    info = _zelk.inspect(data[:quality + 1])
    assert (info.reads, info.blocks, info.whole_file_crc) == (1500, 3, None)
    assert [info.names_bytes, info.sequence_bytes, info.quality_bytes] == sums(entries, [0, 1, 2])


def test_walk_keeps_lengths_read_from_a_block_cut_before_its_quality_length(plain):
    data = plain[1]
    entries = footer_entries(data)
    quality = stream_offsets(data, 2)[2]
    info = _zelk.inspect(data[:quality - 2])  # inside the u32 length before the quality bytes
    assert (info.reads, info.blocks) == (1000, 2)
    names, seq, qual = sums(entries, [0, 1])
    assert info.names_bytes == names + entries[2][2][0][1]
    assert info.sequence_bytes == seq + entries[2][2][1][1]
    assert info.quality_bytes == qual


def test_walk_stops_at_a_damaged_frame(plain):
    data = plain[1]
    block2 = footer_entries(data)[2][0]
    damaged = flip(data, block2, 0xFF)  # frame magic
    damaged = damaged[:footer_offset(data) + 1]  # and no footer
    info = _zelk.inspect(damaged)
    assert (info.reads, info.blocks) == (1000, 2)


def reorder_archive(flags=0x08, chunks=2, cut=None):
    body = struct.pack("<Q", 77)
    body += framed_slice(b"\x01\x02\x03")          # flip bitmap
    body += framed_slice(b"p" * 10)                 # permutation
    body += framed_slice(b"t" * 4)                  # name template
    if flags & 0x20:
        body += framed_slice(b"g" * 9)              # global reference
    body += struct.pack("<I", chunks)
    for i in range(chunks):
        body += framed_slice(b"s" * (5 + i))
    for i in range(chunks):
        body += framed_slice(b"n" * 7) + framed_slice(b"q" * (8 + i))
    body += framed_slice(b"d" * 8)                  # output digest, never read
    data = plain_header(flags=flags) + body
    return data if cut is None else data[:cut]


@pytest.mark.parametrize("flags, seq_extra", [(0x08, 0), (0x28, 9), (0x0E, 0)])
def test_inspect_sums_the_reorder_sections(flags, seq_extra):
    info = _zelk.inspect(reorder_archive(flags))
    assert (info.reads, info.blocks, info.whole_file_crc, info.encrypted_bytes) == (77, 2, None, 0)
    assert info.sequence_bytes == 10 + seq_extra + 5 + 6
    assert info.names_bytes == 4 + 7 + 7
    assert info.quality_bytes == 8 + 9
    assert info.reordered is bool(flags & 0x02)


def test_reorder_sections_cut_short_fail():
    full = reorder_archive()
    chunk_count_end = len(plain_header()) + 8 + (8 + 3) + (8 + 10) + (8 + 4) + 4
    for cut in (len(plain_header()) + 3, chunk_count_end - 2, chunk_count_end + 2):
        with pytest.raises(OSError) as e:
            _zelk.inspect(full[:cut])
        assert e.value.errno is None
    # A slice whose payload is cut short is skipped quietly; only the next read fails.
    info = _zelk.inspect(full[:len(full) - 12])
    assert info.blocks == 2


@pytest.mark.parametrize("data, exc, message", [
    (b"", _zelk.ZelkError, "truncated zelk stream"),
    (b"ZELX" + b"\0" * 30, _zelk.ZelkError, "not an zelk container (bad magic)"),
])
def test_inspect_header_errors(data, exc, message):
    with pytest.raises(exc) as e:
        _zelk.inspect(data)
    assert str(e.value) == message


@pytest.mark.parametrize("source", [io.BytesIO(b""), bytearray(b"ZELK"), 3, None])
def test_inspect_refuses_other_sources(source):
    with pytest.raises(TypeError) as e:
        _zelk.inspect(source)
    assert str(e.value) == SOURCE_TYPE
    assert getattr(e.value, "__notes__", []) == []


# ---- verify ------------------------------------------------------------------------

def test_verify_sound_archives(plain, encrypted):
    path, data = plain
    for source in (path, str(path), data):
        assert _zelk.verify(source) is None
    assert _zelk.verify(data, password="ignored for a plain archive") is None
    assert _zelk.verify(encrypted[0]) is None  # tag unchecked without a passphrase
    assert _zelk.verify(encrypted[1], password="s\u00e9same") is None
    assert _zelk.verify(encrypted[1], password="s\u00e9same".encode(), threads=2) is None
    assert _zelk.verify.__text_signature__ == "(source, *, threads=0, password=None)"


@pytest.mark.parametrize("password", ["wrong", b"", "S\u00e9same"])
def test_verify_wrong_passphrase_fails_at_the_footer_tag(encrypted, password):
    with pytest.raises(_zelk.ZelkError) as e:
        _zelk.verify(encrypted[1], password=password)
    assert str(e.value) == DECRYPTION


@pytest.mark.parametrize("damage", ["payload-byte:1", "frame-magic:0", "frame-crc:3", "quality-stream:2"])
def test_verify_catches_damage_inside_the_blocks(write_archive, decoder, damage):
    text = read_fastq("illumina_2k.fq.gz")
    path = write_archive(text, "--block-reads", "500", "--damage", damage)
    if damage.startswith("quality-stream"):
        # Rewritten consistently (frame CRC and index agree): only a decode can tell.
        assert _zelk.verify(path) is None
        return
    with pytest.raises(_zelk.ZelkError) as e:
        _zelk.verify(path)
    assert str(e.value) == WHOLE_FILE


def test_verify_damage_order(plain):
    data = plain[1]
    d = footer_offset(data)
    cases = [
        (flip(data, 14), "corrupted zelk data: header (crc mismatch)"),
        (flip(data, d + 6), "corrupted zelk data: footer (crc mismatch)"),
        (flip(data, 100), WHOLE_FILE),
        (flip(data, d - 1), WHOLE_FILE),  # the end marker is covered too
    ]
    for damaged, message in cases:
        with pytest.raises(_zelk.ZelkError) as e:
            _zelk.verify(damaged)
        assert str(e.value) == message
    # A damaged footer offset in the trailer fails in the footer checks, not at the CRC.
    with pytest.raises(_zelk.ZelkError) as e:
        _zelk.verify(flip(data, len(data) - 12 + 1))
    assert str(e.value) != WHOLE_FILE
    with pytest.raises(_zelk.ZelkError) as e:
        _zelk.verify(data[:-1])
    assert str(e.value) == "malformed zelk block: missing footer trailer magic"


@pytest.mark.parametrize("threads", [0, 1, 2, 8, True])
def test_verify_large_region_any_thread_count(large, threads):
    path, data = large
    assert _zelk.verify(path, threads=threads) is None
    for pos in (30, 0x100000 - 1, 0x100000, 2 * 0x100000 + 5, footer_offset(data) - 2):
        with pytest.raises(_zelk.ZelkError) as e:
            _zelk.verify(flip(data, pos), threads=threads)
        assert str(e.value) == WHOLE_FILE, pos


def test_verify_of_a_reorder_archive_decodes_it():
    # The hand-built sections are not a decodable archive: the decode reports it.
    with pytest.raises((_zelk.ZelkError, OSError)):
        _zelk.verify(reorder_archive())


@pytest.mark.parametrize("kwargs, exc, message, note", [
    (dict(source=io.BytesIO(b"")), TypeError, SOURCE_TYPE, None),
    (dict(source=bytearray(b"")), TypeError, SOURCE_TYPE, None),
    (dict(source=b"", threads=-1), OverflowError, None, "while processing 'threads'"),
    (dict(source=b"", threads=None), TypeError, None, "while processing 'threads'"),
    (dict(source=b"", threads=2 ** 64), OverflowError, None, "while processing 'threads'"),
    (dict(source=b"", password=bytearray(b"x")), TypeError, "password must be str or bytes", None),
    (dict(source=b"", password=5), TypeError, "password must be str or bytes", None),
    # The source is converted before the password.
    (dict(source=io.BytesIO(b""), password=5), TypeError, SOURCE_TYPE, None),
    # Binding errors come before any conversion.
    (dict(source=io.BytesIO(b""), thread=1), TypeError, None, None),
])
def test_verify_argument_errors(kwargs, exc, message, note):
    with pytest.raises(exc) as e:
        _zelk.verify(**kwargs)
    assert type(e.value) is exc and len(e.value.args) == 1
    if message is not None:
        assert str(e.value) == message
    notes = getattr(e.value, "__notes__", [])
    assert notes == ([note] if note and hasattr(e.value, "add_note") else [])


def test_verify_threads_is_keyword_only(plain):
    with pytest.raises(TypeError):
        _zelk.verify(plain[1], 1)


def test_verify_missing_file(tmp_path):
    missing = tmp_path / "absent.zlk"
    with pytest.raises(OSError) as e:
        _zelk.verify(missing)
    assert str(e.value).startswith(f"{missing}: ") and e.value.errno is None
