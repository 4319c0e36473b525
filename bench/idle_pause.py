"""Calls and exits that land in the idle pause after a threaded decode, when the
pool's workers are being ended in the background, on a loaded machine.

Each round: an 8-thread decode of BIG, a tiny 8-thread call of SMALL right
after it (back to back), a pause drawn from --pause (seconds, LO,HI), then the
same tiny call again. Then --exits short processes that decode BIG at 8 threads,
pause 1.0-1.3 s and return from main: the time from that return to the process
reaped. --busy busy processes per core run beside it all (ended at the end).

    python3 bench/idle_pause.py BIG SMALL [--busy 10] [--rounds 16] [--pause 1.0,1.6] [--exits 8]

BIG: a few thousand reads in several blocks (e.g. 20,000 reads, 2,000 per
block); SMALL: about 100 reads. Compare commits side by side, each in its own
virtual environment, runs alternated: the load makes single figures noisy.
"""
import argparse
import os
import random
import statistics
import subprocess
import sys
import time

EXIT_CHILD = """
import random, sys, time, _zelk
_zelk.decompress_to_bytes(sys.argv[1], threads=8)
time.sleep(random.Random(int(sys.argv[2])).uniform(1.0, 1.3))
sys.stderr.write(f"{time.time()}\\n")
"""


def timed_ms(f):
    t0 = time.perf_counter()
    f()
    return 1000 * (time.perf_counter() - t0)


def summary(name, values, unit="ms"):
    p90 = statistics.quantiles(values, n=10, method="inclusive")[-1] if len(values) > 1 else values[0]
    return f"{name}: median {statistics.median(values):.1f} p90 {p90:.1f} max {max(values):.1f} {unit}"


def run(a):
    import _zelk

    tiny = lambda: _zelk.decompress_to_bytes(a.small, threads=8)
    lo, hi = (float(x) for x in a.pause.split(","))
    rng = random.Random(1)
    back, after = [], []
    for _ in range(a.rounds):
        _zelk.decompress_to_bytes(a.big, threads=8)
        back.append(timed_ms(tiny))
        time.sleep(rng.uniform(lo, hi))
        after.append(timed_ms(tiny))
    exits = []
    for seed in range(a.exits):
        p = subprocess.run([sys.executable, "-c", EXIT_CHILD, a.big, str(seed)], capture_output=True, text=True)
        reaped = time.time()
        exits.append(1000 * (reaped - float(p.stderr.split()[-1])))
    print(summary("tiny call back to back", back))
    print(summary(f"tiny call after a pause of {lo}-{hi} s", after))
    if exits:
        print(summary("exit 1.0-1.3 s after a decode", exits))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("big")
    p.add_argument("small")
    p.add_argument("--busy", type=int, default=10, help="busy processes per core")
    p.add_argument("--rounds", type=int, default=16)
    p.add_argument("--pause", default="1.0,1.6")
    p.add_argument("--exits", type=int, default=8)
    a = p.parse_args()
    hogs = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(a.busy * os.cpu_count())]
    try:
        time.sleep(1)
        run(a)
    finally:
        for h in hogs:
            h.kill()
        for h in hogs:
            h.wait()


if __name__ == "__main__":
    main()
