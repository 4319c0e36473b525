"""Builds the archives of the per-group benchmark roads of quality_archive.py:
160,000 real short reads with 71 distinct quality values, so that every
mixing model takes its largest tables. The reads come from Debian's
seqkit-examples package (fetched with apt-get download into --dir): HiSeq 2500
mates 1 and 2 and HiSeq X reads, mate 1 again as a Phred+64 run would have
written it, and 150-base pieces of Nanopore reads; copies get a suffix so
that names do not repeat. Archives (test writer, see tests/support):
m1_1k, m3_1k (1,000 reads per block) and m1_10k, m5_10k (10,000).

    python3 bench/wide_quality_archives.py --writer build/tests/tests/zelk_testwriter [--dir /tmp/zelk_qgroup]
    python3 bench/quality_archive.py --dir /tmp/zelk_qgroup --road groups 'm[35]_*.zlk'
"""
import argparse
import glob
import gzip
import os
import subprocess

p = argparse.ArgumentParser()
p.add_argument("--writer", required=True)
p.add_argument("--dir", default="/tmp/zelk_qgroup")
a = p.parse_args()
os.makedirs(a.dir, exist_ok=True)
tests = os.path.join(a.dir, "x/usr/share/doc/seqkit-examples/tests")
if not os.path.isdir(tests):
    subprocess.run(["apt-get", "download", "seqkit-examples"], cwd=a.dir, check=True)
    deb = sorted(glob.glob(os.path.join(a.dir, "seqkit-examples_*.deb")))[-1]
    subprocess.run(["dpkg-deb", "-x", deb, os.path.join(a.dir, "x")], check=True)


def records(name):
    lines = gzip.open(os.path.join(tests, name)).read().split(b"\n")
    return [(lines[i].split(b" ")[0], lines[i + 1], lines[i + 3]) for i in range(0, len(lines) - 3, 4)]


runs = [records("reads_1.fq.gz"), records("reads_2.fq.gz"), records("Illimina1.8.fq.gz")]
runs.append([(n, s, bytes(c + 31 for c in q)) for n, s, q in runs[0]])
pieces = [(n + b"_%d" % k, s[k:k + 150], q[k:k + 150])
          for n, s, q in records("nanopore.fq.gz") for k in range(0, len(s) - 149, 150)]
runs.append(pieces[:5000])
reads = [r for run in runs for r in run]
out = []
while len(out) < 160000:
    copy = len(out) // len(reads)
    out += [b"%s_%d\n%s\n+\n%s\n" % (n, copy, s, q) for n, s, q in reads[:160000 - len(out)]]
fastq = os.path.join(a.dir, "reads.fq")
with open(fastq, "wb") as f:
    f.write(b"".join(out))
for mode, block in ((1, 1000), (3, 1000), (1, 10000), (5, 10000)):
    dst = os.path.join(a.dir, f"m{mode}_{block // 1000}k.zlk")
    subprocess.run([a.writer, "--quality-mode", str(mode), "--block-reads", str(block), fastq, dst], check=True)
