"""`estimate` and `Estimate`: real FASTQ in every input form gives the same
sample, the detected platform and a plausible ratio; grouped sources; the
exact errors of bad arguments, malformed records, damaged gzip and mixed
platforms; the long-read debug line; the result object's shape."""

import gzip
import inspect
import os
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import zlib

import pytest

import _zelk

from conftest import DATA, read_fastq

FILES = {
    "illumina_2k.fq.gz": ("illumina", 2000),
    "hiseq2500_1k.fq.gz": ("illumina", 1000),
    "nanopore_300.fq.gz": ("nanopore", 300),
}
FIELDS = ["sample_reads", "sample_bases", "raw_bytes", "names_bytes", "sequence_bytes",
          "quality_bytes", "archive_bytes", "exhausted", "platform"]


def values(e):
    return {f: getattr(e, f) for f in FIELDS}


def multi_member(data, size):
    return b"".join(gzip.compress(data[i:i + size]) for i in range(0, len(data), size))


def bgzf(data):
    """BGZF as the format defines it: small gzip members carrying their size
    in a "BC" extra field, ended by an empty member."""
    out = []
    chunks = [data[i:i + 60000] for i in range(0, len(data), 60000)] + [b""]
    for chunk in chunks:
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        raw = c.compress(chunk) + c.flush()
        head = b"\x1f\x8b\x08\x04\x00\x00\x00\x00\x00\xff\x06\x00BC\x02\x00"
        out.append(head + struct.pack("<H", len(head) + 2 + len(raw) + 8 - 1) + raw
                   + struct.pack("<II", zlib.crc32(chunk), len(chunk)))
    return b"".join(out)


@pytest.fixture(scope="module")
def forms(tmp_path_factory):
    """name -> list of paths holding the same FASTQ in different forms."""
    d = tmp_path_factory.mktemp("estimate")
    result = {}
    for name in FILES:
        text = read_fastq(name)
        stem = name[:-len(".fq.gz")]
        paths = [DATA / name]
        for suffix, data in [(".fq", text), (".multi.gz", multi_member(text, 5000)),
                             (".bgzf.gz", bgzf(text))]:
            p = d / (stem + suffix)
            p.write_bytes(data)
            paths.append(p)
        if shutil.which("bgzip"):
            p = d / (stem + ".bgzip.fq")
            p.write_bytes(text)
            subprocess.run(["bgzip", "-f", str(p)], check=True)
            paths.append(pathlib.Path(str(p) + ".gz"))
        result[name] = (text, paths)
    return result


@pytest.mark.parametrize("name", list(FILES))
def test_every_input_form_gives_the_same_estimate(forms, name):
    text, paths = forms[name]
    platform, reads = FILES[name]
    want = values(_zelk.estimate(text))
    assert want["platform"] == platform
    assert want["sample_reads"] == reads
    assert want["raw_bytes"] == len(text)
    assert want["exhausted"] is True
    for p in paths:
        assert values(_zelk.estimate(p)) == want, p
        assert values(_zelk.estimate(str(p))) == want, p
    e = _zelk.estimate(paths[0])
    assert e.archive_bytes == e.names_bytes + e.sequence_bytes + e.quality_bytes + 52
    assert 1.5 < e.ratio < 10
    assert e.quality_bytes < e.raw_bytes


def test_binning_and_level_change_only_their_streams():
    text = read_fastq("illumina_2k.fq.gz")
    base = _zelk.estimate(text)
    binned = _zelk.estimate(text, quality_binning="bin2")
    assert binned.quality_bytes < base.quality_bytes
    assert (binned.names_bytes, binned.sequence_bytes) == (base.names_bytes, base.sequence_bytes)
    low = _zelk.estimate(text, level=0)
    assert low.quality_bytes == base.quality_bytes
    assert low.names_bytes == base.names_bytes
    assert low.sequence_bytes != base.sequence_bytes
    # Levels from 2 up share the order-8 model.
    assert values(_zelk.estimate(text, level=2)) == values(_zelk.estimate(text, level=255))
    # threads is accepted and changes nothing.
    assert values(_zelk.estimate(text, threads=3)) == values(base)


@pytest.mark.parametrize("name", ["LOSSLESS", "None", "nOnE", "Bin8", "BIN4", "bin2", "Ont", "HiFi"])
def test_binning_names_ignore_case(name):
    _zelk.estimate(b"@r\nACGT\n+\nIIII\n", quality_binning=name)


@pytest.mark.parametrize("name,shown", [("Bin3", '"bin3"'), ("LOSSY", '"lossy"'), ('a"B\n', '"a\\"b\\n"')])
def test_unknown_binning_shows_lowercased_name(name, shown):
    with pytest.raises(ValueError) as e:
        _zelk.estimate(b"", quality_binning=name)
    assert str(e.value) == (f"unknown quality_binning {shown}; expected lossless, bin8, bin4, "
                            "bin2, ont, or hifi")
    assert len(e.value.args) == 1


def test_empty_sources_give_zeros(tmp_path):
    empty = tmp_path / "empty.fq"
    empty.write_bytes(b"")
    for src in (b"", empty, gzip.compress(b"")):
        e = _zelk.estimate(src)
        assert values(e) == {"sample_reads": 0, "sample_bases": 0, "raw_bytes": 0, "names_bytes": 0,
                             "sequence_bytes": 0, "quality_bytes": 0, "archive_bytes": 0,
                             "exhausted": True, "platform": "unknown"}
        assert e.ratio == 0.0
        assert repr(e) == "Estimate(sample_reads=0, archive_bytes=0, ratio=0.000, exhausted=true)"


def test_sample_caps():
    text = read_fastq("hiseq2500_1k.fq.gz")
    assert _zelk.estimate(text, sample_reads=0).sample_reads == 1
    exact = _zelk.estimate(text, sample_reads=1000)
    assert (exact.sample_reads, exact.exhausted) == (1000, False)
    assert _zelk.estimate(text, sample_reads=1001).exhausted is True
    three = _zelk.estimate([text, text, text], sample_reads=10)
    assert three.sample_reads == 9
    assert three.exhausted is False
    assert repr(three).startswith("Estimate(sample_reads=9, archive_bytes=")


def test_grouped_sources_sum(forms):
    ill_text, ill_paths = forms["illumina_2k.fq.gz"]
    hi_text, _ = forms["hiseq2500_1k.fq.gz"]
    a = _zelk.estimate(ill_text)
    b = _zelk.estimate(hi_text)
    for group in ([ill_paths[1], hi_text], (ill_text, hi_text)):
        g = _zelk.estimate(group)
        for f in FIELDS[:7]:
            assert getattr(g, f) == getattr(a, f) + getattr(b, f), f
        assert g.platform == "illumina"
        assert g.exhausted is True
    # An undetected source joins any platform.
    unknown = b"@x\nACGT\n+\nIIII\n"
    assert _zelk.estimate([unknown, ill_text]).platform == "illumina"
    assert _zelk.estimate([unknown]).platform == "unknown"


def test_mixed_platforms_are_refused():
    ill = read_fastq("illumina_2k.fq.gz")
    nano = read_fastq("nanopore_300.fq.gz")
    with pytest.raises(_zelk.ZelkError) as e:
        _zelk.estimate([ill, b"@x\nA\n+\nI\n", nano, b"not fastq"])
    assert str(e.value) == ("grouped sources span multiple platforms (Illumina and Oxford Nanopore); "
                            "estimate a single archive's mates together, not different datasets")
    with pytest.raises(_zelk.ZelkError, match=r"\(Oxford Nanopore and Illumina\)"):
        _zelk.estimate([nano, ill])


@pytest.mark.parametrize("head, fill, tail", [
    (b"@", b"A", b""),
    (b"@r1\n", b"A", b"\n+\nI\n"),
], ids=["name-line", "sequence-line"])
def test_line_longer_than_the_sample_limit_raises_oserror(tmp_path, head, fill, tail):
    # No line may be longer than a whole sample's sequence (256 MiB): it is
    # refused as it passes that, not read whole.
    p = tmp_path / "long.fq.gz"
    chunk = fill * (1 << 20)
    with gzip.open(p, "wb", compresslevel=1) as f:
        f.write(head)
        for _ in range(300):
            f.write(chunk)
        f.write(tail)
    with pytest.raises(OSError) as e:
        _zelk.estimate(p)
    assert type(e.value) is OSError
    assert e.value.args == ("FASTQ line longer than the sampling limit of 268435456 bytes",)


@pytest.mark.parametrize("text,message", [
    (b"@r1\nACGT\n", "failed to fill whole buffer"),
    (b"@r1\nACGT\n+\nIIII\n@r2\nAC", "failed to fill whole buffer"),
    (b"r1\nACGT\n+\nIIII\n", "invalid name prefix"),
    (b"@r1\nACGT\nIIII\n", "invalid description prefix"),
])
def test_malformed_records_raise_oserror(tmp_path, text, message):
    p = tmp_path / "bad.fq.gz"
    p.write_bytes(gzip.compress(text))
    for src in (text, p):
        with pytest.raises(OSError) as e:
            _zelk.estimate(src)
        assert type(e.value) is OSError
        assert str(e.value) == message
        assert e.value.errno is None and e.value.args == (message,)


def test_damaged_gzip_raises_oserror():
    gz = gzip.compress(read_fastq("hiseq2500_1k.fq.gz"))
    with pytest.raises(OSError, match="^truncated gzip stream$"):
        _zelk.estimate(gz[:len(gz) // 2])
    bad = bytearray(gz)
    bad[-6] ^= 0xFF  # CRC-32 of the member
    with pytest.raises(OSError, match="^invalid gzip data"):
        _zelk.estimate(bytes(bad))
    with pytest.raises(OSError, match="^invalid gzip data"):
        _zelk.estimate(gz + b"trailing")
    # A later source's failure discards the earlier ones.
    with pytest.raises(OSError):
        _zelk.estimate([read_fastq("illumina_2k.fq.gz"), gz[:100]])


def test_ending_after_plus_line_gives_empty_quality():
    e = _zelk.estimate(b"@r1\nACGT\n+\nIIII\n@r2\nACGT\n+\n")
    assert (e.sample_reads, e.sample_bases, e.exhausted) == (2, 8, True)


def test_source_errors(tmp_path):
    missing = tmp_path / "missing.fq"
    with pytest.raises(OSError) as e:
        _zelk.estimate(missing)
    assert str(e.value) == f"{missing}: No such file or directory (os error 2)"
    assert e.value.errno is None
    for bad in (bytearray(b"@r\n"), 3, None, memoryview(b"")):
        with pytest.raises(TypeError) as e:
            _zelk.estimate(bad)
        assert str(e.value) == "source must be bytes, a str path, or an os.PathLike"
        assert getattr(e.value, "__notes__", None) is None
    with pytest.raises(TypeError, match="^source must be bytes"):
        _zelk.estimate([b"", 3])
    for empty in ([], ()):
        with pytest.raises(ValueError) as e:
            _zelk.estimate(empty)
        assert str(e.value) == "estimate() requires at least one source"

    class Failing(list):
        def __iter__(self):
            raise RuntimeError("iteration failed")

    with pytest.raises(RuntimeError, match="iteration failed"):
        _zelk.estimate(Failing([b""]))


@pytest.mark.parametrize("kwargs,exc,arg", [
    ({"level": 256}, OverflowError, "level"),
    ({"level": -1}, OverflowError, "level"),
    ({"level": 1.5}, TypeError, "level"),
    ({"quality_binning": 5}, TypeError, "quality_binning"),
    ({"quality_binning": None}, TypeError, "quality_binning"),
    ({"sample_reads": -1}, OverflowError, "sample_reads"),
    ({"sample_reads": None}, TypeError, "sample_reads"),
    ({"threads": None}, TypeError, "threads"),
    ({"threads": 2**64}, OverflowError, "threads"),
    # Conversions run in order: level fails before the binning name is read.
    ({"level": 300, "quality_binning": "bogus"}, OverflowError, "level"),
])
def test_argument_conversion_errors_name_the_argument(kwargs, exc, arg):
    with pytest.raises(exc) as e:
        _zelk.estimate(b"", **kwargs)
    if sys.version_info >= (3, 11):
        assert e.value.__notes__ == [f"while processing '{arg}'"]


def test_binding_errors():
    with pytest.raises(TypeError):
        _zelk.estimate()
    with pytest.raises(TypeError):
        _zelk.estimate(b"", 5)  # level is keyword-only
    with pytest.raises(TypeError):
        _zelk.estimate(b"", thread=1)


def test_debug_line_only_for_long_reads_with_variable(monkeypatch, capfd):
    nano = read_fastq("nanopore_300.fq.gz")
    ill = read_fastq("illumina_2k.fq.gz")
    monkeypatch.delenv("ZELK_ESTIMATE_DEBUG", raising=False)
    _zelk.estimate(nano)
    assert capfd.readouterr() == ("", "")

    monkeypatch.setenv("ZELK_ESTIMATE_DEBUG", "")
    _zelk.estimate(ill)
    assert capfd.readouterr() == ("", "")  # short reads: no line
    e = _zelk.estimate([nano, nano])
    out, err = capfd.readouterr()
    assert out == ""
    lines = err.splitlines(keepends=True)
    assert len(lines) == 2 and lines[0] == lines[1]
    m = re.fullmatch(r"\[est dbg\] long-read seq: platform=Nanopore bases=(\d+) dup=(\d\.\d{4}) "
                     r"H_k=(\d\.\d{4}) R=0\.28 -> blended=(\d\.\d{4}) b/base\n", lines[0])
    assert m, lines[0]
    assert int(m.group(1)) == e.sample_bases // 2


def test_estimate_object_shape():
    text = read_fastq("illumina_2k.fq.gz")
    e = _zelk.estimate(text)
    for f in FIELDS[:7]:
        assert type(getattr(e, f)) is int
    assert type(e.exhausted) is bool and type(e.platform) is str and type(e.ratio) is float
    assert e.ratio == e.raw_bytes / e.archive_bytes
    assert repr(e) == (f"Estimate(sample_reads=2000, archive_bytes={e.archive_bytes}, "
                       f"ratio={e.ratio:.3f}, exhausted=true)")
    assert repr(_zelk.estimate(text, sample_reads=5)).endswith("exhausted=false)")
    for f in FIELDS + ["ratio"]:
        with pytest.raises(AttributeError):
            setattr(e, f, 1)
    cls = _zelk.Estimate
    assert cls.__module__ == "zelk"
    assert "sample" in cls.__doc__ and "`ratio`" in cls.__doc__
    assert cls.exhausted.__doc__ == ("`True` when the whole input fit in the sample, so the numbers are exact\n"
                                     "rather than an extrapolation base.")
    assert cls.ratio.__doc__ == "Uncompressed FASTQ bytes \u00f7 archive bytes. Scale-invariant; `0.0` if empty."
    assert cls.platform.__doc__.startswith('Platform resolved from the sample: `"illumina"`')
    assert cls.sample_reads.__doc__ is None
    with pytest.raises(TypeError):
        cls()


def test_function_signature_and_doc():
    fn = _zelk.estimate
    assert fn.__self__ is _zelk and fn.__module__ == "_zelk"
    assert str(inspect.signature(fn)) == (
        "(source, *, level=5, quality_binning='lossless', sample_reads=1048576, threads=0)")
    doc = fn.__doc__
    assert "conservative lower bound" in doc and "list or tuple" in doc
