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
