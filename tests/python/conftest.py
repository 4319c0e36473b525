"""Shared fixtures: archives written by the test-only writer tool.

`zelk_testwriter` is built with the C++ tests (``cmake -DZELK_BUILD_TESTS=ON``)
into ``<build>/tests``; ``scripts/test.sh`` exports ``ZELK_TOOLS_DIR`` pointing
there. Tests that need an archive skip, saying why, while the tool is missing.
"""

import gzip
import io
import os
import pathlib
import subprocess

import pytest

import _zelk

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA = ROOT / "tests" / "data"
SAMPLE = DATA / "sample.zlk"


def _tool(name):
    tools = os.environ.get("ZELK_TOOLS_DIR")
    if not tools:
        return None
    path = pathlib.Path(tools) / name
    return path if path.is_file() and os.access(path, os.X_OK) else None


@pytest.fixture(scope="session")
def testwriter():
    path = _tool("zelk_testwriter")
    if path is None:
        pytest.skip("zelk_testwriter not built: set ZELK_TOOLS_DIR to <build>/tests "
                    "(built with -DZELK_BUILD_TESTS=ON)")
    return path


def _decoder_missing():
    try:
        _zelk.decompress_to_bytes(b"\0" * 32)
    except _zelk.ZelkError as e:
        return "not built yet" in str(e)
    return False


@pytest.fixture(scope="session")
def decoder():
    """Skips while the archive decoder is still a stub in this tree."""
    if _decoder_missing():
        pytest.skip("the archive decoder is not built into this module yet")


def read_fastq(name):
    """The FASTQ text of a committed test file (tests/data/<name>)."""
    with gzip.open(DATA / name, "rb") as f:
        return f.read()


@pytest.fixture(scope="session")
def write_archive(testwriter, tmp_path_factory):
    """write_archive(fastq_bytes, *args) -> path of an archive of those reads."""
    out_dir = tmp_path_factory.mktemp("archives")
    count = [0]

    def write(fastq, *args):
        count[0] += 1
        src = out_dir / f"in{count[0]}.fq"
        dst = out_dir / f"out{count[0]}.zlk"
        src.write_bytes(fastq)
        subprocess.run([str(testwriter), *args, str(src), str(dst)], check=True,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return dst

    return write


@pytest.fixture(scope="session")
def sample_archive(decoder):
    if not SAMPLE.is_file():
        pytest.skip("tests/data/sample.zlk is not committed yet")
    return SAMPLE


class Chunky:
    """A file-like object returning `factor` times what was asked for; counts its calls."""

    def __init__(self, data, factor=1, kind=bytes):
        self.buf = io.BytesIO(data)
        self.factor = factor
        self.kind = kind
        self.calls = 0

    def read(self, n):
        self.calls += 1
        return self.kind(self.buf.read(n * self.factor))
