"""Cross-check of bench_quality_archive through the module, on the archives
that bench_quality_archive cached (or any archives matching GLOB in --dir).

Roads (--road):
  path     _zelk.decompress_to_path(archive, "/dev/null", threads=T), best of R calls in one process
  reader   iterate every record of _zelk.open(archive, threads=T) (all three streams), best of R;
           with --pause-every N --pause-ms M the consumer sleeps M ms after every N records
  groups   _zelk.read_qualities(archive, groups=[g]) for every row group g, one call per group;
           the time of one pass over all groups, best of R passes
  remote   per row group, as a remote reader does: Index.stream_range of the sequence and
           quality columns, decode_sequences_bytes, then decode_qualities_bytes(coded, seq);
           one pass over all groups, best of R passes (the column bytes are fetched beforehand)

    python3 bench/quality_archive.py [--dir /tmp/zelk_qbench_cache] [--threads 1,8] [--repeat 3]
                                     [--road path|reader|groups|remote] [--pause-every N --pause-ms M]
                                     [GLOB]

--reader is kept as a spelling of --road reader. Each line also gives the
resident memory beyond the start of the process at the end of the road, and
again 2 s later (idle model tables are given back after a short while).
"""
import argparse
import glob
import os
import time

import _zelk


def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1]) / 1024
    return 0.0


def fetched_columns(path):
    index = _zelk.open_index(path)
    with open(path, "rb") as f:
        data = f.read()
    cols = []
    for g in range(len(index.groups())):
        s0, s1 = index.stream_range(g, "sequence")
        q0, q1 = index.stream_range(g, "quality")
        cols.append((data[s0:s1], data[q0:q1]))
    return cols


def one_pass(road, path, threads, a, cols):
    if road == "path":
        _zelk.decompress_to_path(path, "/dev/null", threads=threads)
    elif road == "reader":
        n = 0
        for _ in _zelk.open(path, threads=threads):
            n += 1
            if a.pause_every and n % a.pause_every == 0:
                time.sleep(a.pause_ms / 1000)
    elif road == "groups":
        for g in range(len(cols)):
            _zelk.read_qualities(path, groups=[g])
    elif road == "remote":
        for seq_coded, qual_coded in cols:
            seq = b"".join(_zelk.decode_sequences_bytes(seq_coded))
            _zelk.decode_qualities_bytes(qual_coded, seq)


p = argparse.ArgumentParser()
p.add_argument("--dir", default="/tmp/zelk_qbench_cache")
p.add_argument("--threads", default="1,8")
p.add_argument("--repeat", type=int, default=3)
p.add_argument("--road", default="path", choices=["path", "reader", "groups", "remote"])
p.add_argument("--reader", action="store_true")
p.add_argument("--pause-every", type=int, default=0)
p.add_argument("--pause-ms", type=float, default=0.0)
p.add_argument("pattern", nargs="?", default="*.zlk")
a = p.parse_args()
road = "reader" if a.reader else a.road
base = rss_mb()
for path in sorted(glob.glob(os.path.join(a.dir, a.pattern))):
    cols = fetched_columns(path) if road in ("groups", "remote") else []
    # The per-group roads take no thread count: they run once.
    for t in [int(x) for x in a.threads.split(",")] if road in ("path", "reader") else [0]:
        best = float("inf")
        for _ in range(a.repeat):
            t0 = time.perf_counter()
            one_pass(road, path, t, a, cols)
            best = min(best, time.perf_counter() - t0)
        after = rss_mb() - base
        time.sleep(2.0)
        later = rss_mb() - base
        threads = f"{t:2d} threads" if t else "          "
        print(f"{os.path.basename(path):32s} {threads} {best:8.3f} s  ({road})  "
              f"RSS +{after:.0f} MB, 2 s later +{later:.0f} MB", flush=True)
