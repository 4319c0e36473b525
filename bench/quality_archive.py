"""Cross-check of bench_quality_archive through the module: times
_zelk.decompress_to_path(archive, "/dev/null", threads=T), best of R runs, on
the archives that bench_quality_archive cached. With --reader it times
iterating every record of _zelk.open(archive, threads=T) instead (all three
streams, a plain Python loop as the consumer).

    PYTHONPATH=build/py python3 bench/quality_archive.py [--dir /tmp/zelk_qbench_cache] [--threads 1,8] [--repeat 3]
                                                         [--reader] [GLOB]
"""
import argparse
import glob
import os
import time

import _zelk

p = argparse.ArgumentParser()
p.add_argument("--dir", default="/tmp/zelk_qbench_cache")
p.add_argument("--threads", default="1,8")
p.add_argument("--repeat", type=int, default=3)
p.add_argument("--reader", action="store_true")
p.add_argument("pattern", nargs="?", default="*.zlk")
a = p.parse_args()
for path in sorted(glob.glob(os.path.join(a.dir, a.pattern))):
    for t in [int(x) for x in a.threads.split(",")]:
        best = float("inf")
        for _ in range(a.repeat):
            t0 = time.perf_counter()
            if a.reader:
                for _ in _zelk.open(path, threads=t):
                    pass
            else:
                _zelk.decompress_to_path(path, "/dev/null", threads=t)
            best = min(best, time.perf_counter() - t0)
        print(f"{os.path.basename(path):40s} {t:2d} threads {best:8.3f} s  ({'Reader' if a.reader else 'to path'})")
