"""Argument binding and conversion of the decompression functions: which
error wins, the exact messages, the "while processing" notes, and what the
destination file looks like after a refused call. No archive is needed."""

import os
import pathlib
import sys

import pytest

import _zelk

HAS_NOTES = sys.version_info >= (3, 11)


def notes(exc):
    return getattr(exc, "__notes__", None)


def assert_note(exc, arg):
    assert notes(exc) == ([f"while processing '{arg}'"] if HAS_NOTES else None)


class BytesPath:
    def __fspath__(self):
        return b"/tmp/x.zlk"


SOURCE_MESSAGE = "source must be bytes, a str/os.PathLike path, or a file-like object with .read()"


@pytest.mark.parametrize("fn", ["decompress_to_bytes", "decompress_to_path"])
@pytest.mark.parametrize("source", [bytearray(b"abc"), memoryview(b"abc"), 42, None, BytesPath()],
                         ids=["bytearray", "memoryview", "int", "None", "fspath-bytes"])
def test_unusable_source_is_refused_without_note(tmp_path, fn, source):
    args = (source,) if fn == "decompress_to_bytes" else (source, tmp_path / "out.fq")
    with pytest.raises(TypeError) as e:
        getattr(_zelk, fn)(*args)
    assert e.value.args == (SOURCE_MESSAGE,)
    assert notes(e.value) is None


def test_read_attribute_lookup_error_propagates():
    class Broken:
        @property
        def read(self):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        _zelk.decompress_to_bytes(Broken())


@pytest.mark.parametrize("value, exc", [
    (-1, OverflowError),
    (2 ** 64, OverflowError),
    (None, TypeError),
    (1.0, TypeError),
    ("1", TypeError),
])
def test_bad_threads_carries_note(value, exc):
    with pytest.raises(exc) as e:
        _zelk.decompress_to_bytes(b"", threads=value)
    assert type(e.value) is exc
    assert len(e.value.args) == 1
    assert_note(e.value, "threads")


@pytest.mark.parametrize("value", [1, 0, None, "yes", 1.0])
def test_fasta_accepts_only_bools(value):
    with pytest.raises(TypeError) as e:
        _zelk.decompress_to_bytes(b"", fasta=value)
    assert_note(e.value, "fasta")


def test_numpy_bool_is_a_bool():
    np = pytest.importorskip("numpy")
    # Conversion succeeds; the empty source then fails in the decode.
    with pytest.raises((_zelk.ZelkError, OSError)) as e:
        _zelk.decompress_to_bytes(b"", fasta=np.bool_(True))
    assert notes(e.value) is None


@pytest.mark.parametrize("kwargs", [{"thread": 1}, {"fasta": False, "fasta_": 1}, {"password": None, "pw": 1}])
def test_unknown_keyword_fails_before_any_conversion(kwargs):
    # A bad source would fail conversion; binding fails first.
    with pytest.raises(TypeError) as e:
        _zelk.decompress_to_bytes(object(), **kwargs)
    assert "keyword" in str(e.value)
    assert notes(e.value) is None


def test_binding_errors():
    with pytest.raises(TypeError):
        _zelk.decompress_to_bytes()
    with pytest.raises(TypeError):
        _zelk.decompress_to_bytes(b"", 4)  # threads is keyword-only
    with pytest.raises(TypeError):
        _zelk.decompress_to_path(b"")
    with pytest.raises(TypeError):
        _zelk.decompress_to_bytes(b"", source=b"")


def test_dest_error_wins_over_source_error():
    with pytest.raises(TypeError) as e:
        _zelk.decompress_to_path(object(), 17)
    assert str(e.value) != SOURCE_MESSAGE
    assert_note(e.value, "dest")


@pytest.mark.parametrize("dest", [BytesPath(), b"/tmp/out.fq"], ids=["fspath-bytes", "bytes"])
def test_dest_fspath_bytes_is_refused(dest):
    with pytest.raises(TypeError) as e:
        _zelk.decompress_to_path(b"", dest)
    assert_note(e.value, "dest")


def test_threads_error_wins_over_source_error(tmp_path):
    with pytest.raises(OverflowError) as e:
        _zelk.decompress_to_path(object(), tmp_path / "o.fq", threads=-1)
    assert_note(e.value, "threads")
    assert not (tmp_path / "o.fq").exists()


@pytest.mark.parametrize("as_path", [False, True], ids=["str", "pathlib"])
def test_missing_source_is_oserror_led_by_path(tmp_path, as_path):
    missing = tmp_path / "no-such.zlk"
    with pytest.raises(OSError) as e:
        _zelk.decompress_to_bytes(missing if as_path else str(missing))
    assert type(e.value) is OSError
    assert str(e.value) == f"{missing}: No such file or directory (os error 2)"
    assert e.value.args == (str(e.value),)
    assert e.value.errno is None and e.value.strerror is None
    assert notes(e.value) is None


def test_missing_source_reported_before_bad_dest_dir(tmp_path):
    missing = tmp_path / "no-such.zlk"
    with pytest.raises(OSError) as e:
        _zelk.decompress_to_path(str(missing), tmp_path / "nodir" / "out.fq")
    assert str(e.value).startswith(f"{missing}: ")


def test_dest_in_missing_directory(tmp_path):
    dest = tmp_path / "nodir" / "out.fq"
    with pytest.raises(OSError) as e:
        _zelk.decompress_to_path(b"\0" * 32, dest)
    assert str(e.value) == f"{dest}: No such file or directory (os error 2)"
    assert e.value.errno is None


def test_non_utf8_path_is_shown_with_replacement(tmp_path):
    name = os.fsdecode(b"bad-\xff-name.zlk")
    with pytest.raises(OSError) as e:
        _zelk.decompress_to_bytes(str(tmp_path / name))
    assert str(e.value).startswith(f"{tmp_path}/bad-\ufffd-name.zlk: ")


def test_path_with_nul_byte_is_not_truncated(tmp_path):
    # "<dir>/real\0junk" must not open "<dir>/real".
    real = tmp_path / "real"
    real.write_bytes(b"\0" * 32)
    with pytest.raises(OSError) as e:
        _zelk.decompress_to_bytes(str(real) + "\0junk")
    assert "NUL" in str(e.value)


@pytest.mark.parametrize("password", [1, bytearray(b"pw"), ["pw"], "\udc80"],
                         ids=["int", "bytearray", "list", "lone-surrogate"])
def test_bad_password_leaves_dest_created_and_empty(tmp_path, password):
    dest = tmp_path / "out.fq"
    dest.write_bytes(b"old content")
    with pytest.raises(TypeError) as e:
        _zelk.decompress_to_path(b"\0" * 32, dest, password=password)
    assert e.value.args == ("password must be str or bytes",)
    assert notes(e.value) is None
    assert dest.read_bytes() == b""


def test_bad_password_to_bytes():
    with pytest.raises(TypeError) as e:
        _zelk.decompress_to_bytes(b"\0" * 32, password=bytearray(b"x"))
    assert e.value.args == ("password must be str or bytes",)


def test_dest_created_with_default_mode(tmp_path, decoder):
    dest = tmp_path / "out.fq"
    old = os.umask(0o022)
    try:
        with pytest.raises(_zelk.ZelkError):
            _zelk.decompress_to_path(b"\0" * 32, dest)
    finally:
        os.umask(old)
    assert dest.stat().st_mode & 0o777 == 0o644


@pytest.mark.parametrize("source, message", [
    (b"\0" * 32, "not an zelk container (bad magic)"),
    (b"\0" * 10, "truncated zelk stream"),
])
def test_not_an_archive(tmp_path, decoder, source, message):
    with pytest.raises(_zelk.ZelkError) as e:
        _zelk.decompress_to_bytes(source)
    assert e.value.args == (message,)
    dest = tmp_path / "out.fq"
    dest.write_bytes(b"stale")
    with pytest.raises(_zelk.ZelkError) as e:
        _zelk.decompress_to_path(source, dest)
    assert e.value.args == (message,)
    assert dest.read_bytes() == b""


def test_dest_naming_the_source_archive_is_refused(tmp_path):
    archive = tmp_path / "a.zlk"
    archive.write_bytes(b"precious archive bytes")
    with pytest.raises(OSError) as e:
        _zelk.decompress_to_path(str(archive), archive)
    assert str(e.value).startswith(f"{archive}: ")
    assert archive.read_bytes() == b"precious archive bytes"


# Conversion order: every argument of a call is bad at first; the call must
# report them one by one in this order as each is mended in turn. Entries are
# (argument, bad value, good value, exception, note or message text).
_SRC = "/nonexistent/zelk-order/source.zlk"
_MISSING = (OSError, "/nonexistent/zelk-order/source.zlk: ")
_PASS = ("password", 1, None, TypeError, "password must be str or bytes")
CONVERSION_ORDER = {
    "decompress_to_path": (_zelk.decompress_to_path, [
        ("dest", 5, "/nonexistent/zelk-order/out.fq", TypeError, "note:dest"),
        ("threads", -1, 0, OverflowError, "note:threads"),
        ("fasta", 1, False, TypeError, "note:fasta"),
        ("source", 5, _SRC, TypeError, "source must be bytes, a str/os.PathLike path, or a file-like object "
                                       "with .read()"),
        ("source", _SRC, None, *_MISSING),
    ]),
    "decompress_to_bytes": (_zelk.decompress_to_bytes, [
        ("threads", None, 0, TypeError, "note:threads"),
        ("fasta", None, True, TypeError, "note:fasta"),
        ("source", 5, b"", TypeError, "source must be bytes, a str/os.PathLike path, or a file-like object "
                                      "with .read()"),
        _PASS,
    ]),
    "open": (_zelk.open, [
        ("threads", -1, 1, OverflowError, "note:threads"),
        ("streams", 5, "seq", TypeError, "streams must be None, a stream name, or an iterable of stream names "
                                         "('names', 'sequence', 'quality')"),
        ("source", 5.0, b"", TypeError, "source must be bytes, a str/os.PathLike path, or a file-like object "
                                        "with .read()"),
        _PASS,
    ]),
    "verify": (_zelk.verify, [
        ("threads", 2**64, 0, OverflowError, "note:threads"),
        ("source", bytearray(), _SRC, TypeError, "source must be bytes, a str path, or an os.PathLike"),
        ("source", _SRC, None, *_MISSING),
    ]),
    "read_names": (_zelk.read_names, [
        ("groups", "0", None, TypeError, "note:groups"),
        ("source", 5, _SRC, TypeError, "source must be bytes, a str path, or an os.PathLike"),
        ("source", _SRC, None, *_MISSING),
    ]),
    "read_block": (_zelk.read_block, [
        ("group", -1, 0, OverflowError, "note:group"),
        ("source", 5, _SRC, TypeError, "source must be bytes, a str path, or an os.PathLike"),
        ("source", _SRC, None, *_MISSING),
    ]),
    "parse_index_suffix": (_zelk.parse_index_suffix, [
        ("suffix", bytearray(), b"", TypeError, "note:suffix"),
        ("file_len", -1, 0, OverflowError, "note:file_len"),
    ]),
    "decode_qualities_bytes": (_zelk.decode_qualities_bytes, [
        ("coded", "x", b"", TypeError, "note:coded"),
        ("seq", memoryview(b""), None, TypeError, "note:seq"),
    ]),
    "estimate": (_zelk.estimate, [
        ("level", 256, 5, OverflowError, "note:level"),
        ("quality_binning", b"bin8", "Bin9", TypeError, "note:quality_binning"),
        ("sample_reads", -1, 10, OverflowError, "note:sample_reads"),
        ("threads", 1.5, 0, TypeError, "note:threads"),
        ("quality_binning", "Bin9", "BIN8", ValueError,
         "unknown quality_binning \"bin9\"; expected lossless, bin8, bin4, bin2, ont, or hifi"),
        ("source", [], b"", ValueError, "estimate() requires at least one source"),
    ]),
}


@pytest.mark.parametrize("name", sorted(CONVERSION_ORDER))
def test_arguments_are_converted_in_order(name):
    fn, steps = CONVERSION_ORDER[name]
    kwargs = {}
    for arg, bad, _, _, _ in steps:
        kwargs.setdefault(arg, bad)
    for arg, bad, good, exc, text in steps:
        kwargs[arg] = bad
        with pytest.raises(exc) as e:
            fn(**kwargs)
        if text.startswith("note:"):
            assert_note(e.value, text[5:])
        else:
            assert notes(e.value) is None
            assert e.value.args[0].startswith(text), e.value.args
        kwargs[arg] = good
