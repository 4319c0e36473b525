"""Module shape: registration order, the exception types, classes that cannot
be instantiated, functions bound to the module, and the stable ABI."""

import importlib.util
import inspect
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import _zelk

# Registration order of every public name of the module.
PUBLIC_ORDER = [
    "Record", "Reader", "Info", "Index", "GroupLoc", "Estimate", "ZelkError",
    "open", "decompress_to_path", "decompress_to_bytes", "inspect", "open_index",
    "read_names", "read_sequences", "read_qualities", "read_block", "estimate",
    "verify", "parse_index_suffix", "decode_names_bytes", "decode_sequences_bytes",
    "decode_qualities_bytes", "quality_needs_sequence_bytes",
]
CLASSES = ["Record", "Reader", "Info", "Index", "GroupLoc", "Estimate"]


def test_all_lists_names_in_registration_order():
    names = _zelk.__all__
    assert isinstance(names, list)
    assert len(names) == len(set(names))
    # Whatever is registered appears in the fixed order and nothing else does.
    assert names == [n for n in PUBLIC_ORDER if n in names]
    for n in names:
        assert hasattr(_zelk, n), n
    assert {"Record", "ZelkError", "decompress_to_path", "decompress_to_bytes"} <= set(names)


def test_zelk_error_is_the_package_exception():
    assert _zelk.ZelkError.__module__ == "zelk"
    assert _zelk.ZelkError.__name__ == "ZelkError"
    assert _zelk.ZelkError.__doc__ == "Base error for zelk archive failures."
    assert issubclass(_zelk.ZelkError, Exception)


def test_second_module_object_shares_types():
    # A fresh module object from the same extension runs the execution step
    # again; the exception and class types are per process, not per module.
    spec = importlib.util.spec_from_file_location("_zelk", _zelk.__file__)
    other = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(other)
    assert other is not _zelk
    assert other.ZelkError is _zelk.ZelkError
    assert other.Record is _zelk.Record
    assert other.__all__ == _zelk.__all__
    assert other.decompress_to_bytes.__self__ is other


@pytest.mark.parametrize("name", [c for c in CLASSES])
def test_classes_cannot_be_instantiated_or_subclassed(name):
    cls = getattr(_zelk, name, None)
    if cls is None:
        pytest.skip(f"{name} is not registered in this build")
    with pytest.raises(TypeError) as e:
        cls()
    assert str(e.value) == f"cannot create '{cls.__module__}.{cls.__qualname__}' instances"
    assert len(e.value.args) == 1
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_record_class_shape():
    assert _zelk.Record.__module__ == "zelk"
    assert _zelk.Record.__doc__ == (
        "One decoded FASTQ record. `name` excludes the leading `@`; `sequence` and\n"
        "`quality` are raw bytes with no line endings.")
    for attr in ("name", "sequence", "quality"):
        assert hasattr(_zelk.Record, attr)


@pytest.mark.parametrize("name", ["decompress_to_path", "decompress_to_bytes"])
def test_functions_are_bound_to_the_module(name):
    fn = getattr(_zelk, name)
    assert fn.__self__ is _zelk
    assert fn.__module__ == "_zelk"
    assert fn.__name__ == name
    # The interpreter takes the signature block off the docstring.
    assert fn.__text_signature__.startswith("(")
    assert fn.__doc__.startswith("Decompress an archive")


def test_decompress_signatures_come_from_docstrings():
    sig = inspect.signature(_zelk.decompress_to_path)
    assert str(sig) == "(source, dest, *, threads=0, fasta=False, password=None)"
    sig = inspect.signature(_zelk.decompress_to_bytes)
    assert str(sig) == "(source, *, threads=0, fasta=False, password=None)"


def test_decompress_docstrings():
    doc = _zelk.decompress_to_bytes.__doc__
    assert doc == (
        "Decompress an archive and return interleaved FASTQ as `bytes` \u2014 or\n"
        "single-line FASTA with `fasta=True`, which skips the quality stream's\n"
        "decode entirely (see [`decompress_to_path`]).")
    doc = _zelk.decompress_to_path.__doc__
    assert doc.startswith("Decompress an archive to interleaved FASTQ at `dest`. Returns the read count.\n\n")
    assert doc.endswith("The skipped quality\n"
                        "stream's integrity digest is not checked (use `verify` for a full check).")


def test_extension_is_stable_abi():
    assert _zelk.__file__.endswith(".abi3.so")


def _other_python(version):
    # pyenv shims exist for versions that are not active: prefer real binaries.
    root = pathlib.Path(os.environ.get("PYENV_ROOT", pathlib.Path.home() / ".pyenv")) / "versions"
    for cand in sorted(root.glob(f"{version}.*")):
        p = cand / "bin" / f"python{version}"
        if p.is_file():
            return str(p)
    exe = shutil.which(f"python{version}")
    if exe and subprocess.run([exe, "-c", ""], capture_output=True).returncode == 0:
        return exe
    return None


@pytest.mark.parametrize("version", ["3.9", "3.13"])
def test_same_binary_loads_on_other_interpreters(tmp_path, version):
    """The one abi3 binary imports on the oldest and a newer CPython; the
    note of a failed conversion exists only where exceptions have add_note."""
    exe = _other_python(version)
    if exe is None or exe == sys.executable:
        pytest.skip(f"python{version} not available")
    (tmp_path / "_zelk.abi3.so").symlink_to(_zelk.__file__)
    code = (
        "import _zelk\n"
        "try:\n"
        "    _zelk.decompress_to_bytes(b'', threads=-1)\n"
        "except OverflowError as e:\n"
        "    print(len(e.args), getattr(e, '__notes__', None))\n"
    )
    out = subprocess.run([exe, "-I", "-c", f"import sys; sys.path.insert(0, {str(tmp_path)!r})\n" + code],
                         capture_output=True, text=True, check=True).stdout.strip()
    if version == "3.9":
        assert out == "1 None"
    else:
        assert out == "1 [\"while processing 'threads'\"]"


# Every docstring text quoted word for word, as (object, how, text): "is" the
# whole docstring after the signature, "starts", "ends" or "holds" a piece.
QUOTED_DOCS = [
    (lambda: _zelk.ZelkError, "is", "Base error for zelk archive failures."),
    (lambda: _zelk.Record, "is",
     "One decoded FASTQ record. `name` excludes the leading `@`; `sequence` and\n"
     "`quality` are raw bytes with no line endings."),
    (lambda: _zelk.Info, "is", "Metadata about an archive, from its header and footer index (no payload decode)."),
    (lambda: _zelk.GroupLoc, "is", "On-disk location of one row group."),
    (lambda: _zelk.Reader, "starts",
     "A streaming iterator over an archive's records, in original file order.\n"
     "Handles every layout, including globally-reordered archives."),
    (lambda: _zelk.open, "holds", "and their coded streams are genuinely skipped \u2014 never entropy-decoded"),
    (lambda: _zelk.open, "ends",
     "a skipped\nstream's integrity digest cannot be checked (use `verify` for a full\n"
     "check), and on long-read archives quality is coded against the bases, so\n"
     "selecting quality still decodes the sequence stream internally."),
    (lambda: _zelk.decompress_to_path, "starts",
     "Decompress an archive to interleaved FASTQ at `dest`. Returns the read count."),
    (lambda: _zelk.decompress_to_path, "ends",
     "The skipped quality\nstream's integrity digest is not checked (use `verify` for a full check)."),
    (lambda: _zelk.decompress_to_bytes, "is",
     "Decompress an archive and return interleaved FASTQ as `bytes` \u2014 or\n"
     "single-line FASTA with `fasta=True`, which skips the quality stream's\n"
     "decode entirely (see [`decompress_to_path`])."),
    (lambda: _zelk.inspect, "is", "Read an archive's metadata (header + footer index; no payload decode)."),
    (lambda: _zelk.verify, "is",
     "Verify an archive's integrity \u2014 header, footer, and the parallel whole-file CRC\n"
     "(the globally-reordered layout, which has no footer, is checked by a full\n"
     "decode). Accepts a path or `bytes`. Returns `None` on success and raises\n"
     "`zelk.ZelkError` (or `OSError`) if the archive is corrupt or unreadable."),
    (lambda: _zelk.open_index, "is",
     "Parse the footer row-group index (plain layout only; rejects reorder archives)."),
    (lambda: _zelk.read_block, "is", "Random access: decode one whole row group into a `list[Record]`."),
    (lambda: _zelk.read_names, "is",
     "Decode just the read names for the given row groups (or all). `list[bytes]`."),
    (lambda: _zelk.read_sequences, "is",
     "Decode just the sequences for the given row groups (or all). `list[bytes]`."),
    (lambda: _zelk.read_qualities, "is",
     "Decode just the qualities for the given row groups (or all). `list[bytes]`."),
    (lambda: _zelk.parse_index_suffix, "starts",
     "Parse the footer index from a fetched archive **tail** \u2014 the body of a\n"
     "`Range: bytes=-N` request \u2014 without any I/O. `suffix` is the final\n"
     "`len(suffix)` bytes of the archive and `file_len` its total size. Returns\n"
     "`(index, None)` when the tail reached the footer, or `(None, need_at_least)`\n"
     "when it fell short: refetch that many trailing bytes and call again (at most\n"
     "one extra round trip, since the second length is exact)."),
    (lambda: _zelk.decode_sequences_bytes, "is",
     "Decode a fetched **sequence** column into per-read sequence bytes."),
    (lambda: _zelk.decode_qualities_bytes, "is",
     "Decode a fetched **quality** column into per-read quality bytes. Long-read\n"
     "quality is coded against the sequence: when [`quality_needs_sequence_bytes`]\n"
     "is true, pass that group's concatenated decoded bases as `seq`."),
    (lambda: _zelk.quality_needs_sequence_bytes, "is",
     "Whether a fetched quality column is coded against the sequence (long-read\n"
     "blocks) and so needs the group's decoded bases handed to\n"
     "[`decode_qualities_bytes`]."),
    (lambda: _zelk.Index.stream_crc, "is",
     "The footer's CRC-32C for `stream` in `group` (a fetched column checks\n"
     "against this \u2014 the block content digests cover the *decoded* streams and so\n"
     "cannot verify a projected fetch of *coded* bytes)."),
    (lambda: _zelk.Index.verify_stream, "is",
     "Verify a fetched coded stream against the index's CRC-32C, raising\n"
     "`zelk.ZelkError` if it was corrupted in transit or storage."),
    (lambda: _zelk.Info.member_labels, "starts",
     "Original per-slot labels for the interleaved members (`[\"R1\", \"R2\"]`,\n"
     "`[\"2\", \"4\"]`, \u2026), or empty when the archive recorded none."),
    (lambda: _zelk.Info.required_features, "is",
     "The header's `required_features` word \u2014 capability bits a reader must\n"
     "understand to decode the archive at all."),
    (lambda: _zelk.Info.encrypted, "is", "Whether the archive is encrypted. Readable without a passphrase."),
    (lambda: _zelk.Info.encrypted_bytes, "is",
     "Total on-disk ciphertext bytes across all blocks. `0` and meaningless for\n"
     "an unencrypted archive; `names_bytes`/`sequence_bytes`/`quality_bytes`\n"
     "stay `0` for an encrypted one (whole-block encryption means the\n"
     "per-stream split can't be known without decrypting every block)."),
    (lambda: _zelk.Estimate.exhausted, "is",
     "`True` when the whole input fit in the sample, so the numbers are exact\n"
     "rather than an extrapolation base."),
    (lambda: _zelk.Estimate.platform, "is",
     "Platform resolved from the sample: `\"illumina\"`, `\"nanopore\"`, `\"pacbio\"`,\n"
     "`\"mgi\"`, or `\"unknown\"`. For a grouped estimate this is the shared platform\n"
     "(the group is rejected up front if its inputs disagree)."),
    (lambda: _zelk.Estimate.ratio, "is",
     "Uncompressed FASTQ bytes \u00f7 archive bytes. Scale-invariant; `0.0` if empty."),
]


@pytest.mark.parametrize("obj, how, text", QUOTED_DOCS,
                         ids=[f"{i}-{how}" for i, (_, how, _) in enumerate(QUOTED_DOCS)])
def test_quoted_docstrings_match_word_for_word(obj, how, text):
    doc = obj().__doc__
    assert doc is not None
    check = {"is": doc.__eq__, "starts": doc.startswith, "ends": doc.endswith, "holds": doc.__contains__}[how]
    assert check(text), doc


def test_documentation_only_getters_have_no_docstring():
    for cls, names in [(_zelk.Record, ["name", "sequence", "quality"]),
                       (_zelk.Index, ["total_reads", "whole_file_crc", "num_groups"]),
                       (_zelk.GroupLoc, ["block_offset", "read_count"]),
                       (_zelk.Info, ["reads", "blocks", "platform", "whole_file_crc"]),
                       (_zelk.Estimate, ["sample_reads", "archive_bytes"])]:
        for name in names:
            assert getattr(cls, name).__doc__ is None, (cls, name)
    for method, signature in [(_zelk.Index.groups, "($self)"), (_zelk.Reader.__enter__, "($self)"),
                              (_zelk.Reader.__exit__, "($self, *_args)")]:
        assert method.__doc__ is None
        assert method.__text_signature__ == signature


def test_only_the_init_function_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.run([nm, "-D", "--defined-only", _zelk.__file__], capture_output=True, text=True,
                         check=True).stdout
    exported = [line.split()[-1] for line in out.splitlines() if line.split() and line.split()[-2] in "TtWwDdBbRrVvi"]
    assert exported == ["PyInit__zelk"]
