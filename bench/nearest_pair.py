#!/usr/bin/env python3
"""Two builds of the module side by side in one process, NEAREST through execute, query by query.

  python3 bench/nearest_pair.py MODULE_A MODULE_B DB SIDECAR [--queries 200] [--reps 5] [--k 10]
                                [--block 20]

On a shared machine the time a statement takes drifts with what the other processes do; two
runs minutes apart differ by more than a change under test. Here A and B take turns every
BLOCK queries (a few milliseconds), so both meet the same load; turns of single queries would
have each build evict the other's hot rows (entry region, upper layers) between its queries. Each module directory's torvel.abi3.so is loaded
under the name torvel (each with its own copy of the database). Printed: per build the median
CPU (thread) time per statement and its p99 over every rep, the median of the per-block ratio
B / A, and whether both gave the same rows.
"""
import argparse
import importlib.machinery
import importlib.util
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nearest_execute import queries  # noqa: E402


def load(module_dir):
    path = os.path.join(module_dir, "torvel.abi3.so")
    loader = importlib.machinery.ExtensionFileLoader("torvel", path)
    spec = importlib.util.spec_from_file_location("torvel", path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("module_a")
    ap.add_argument("module_b")
    ap.add_argument("db")
    ap.add_argument("sidecar")
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--block", type=int, default=20)
    a = ap.parse_args()
    for key in [k for k in os.environ if k.startswith("TORVEL_")]:
        del os.environ[key]
    texts = queries(a.sidecar, a.queries, a.k)
    conns = [load(a.module_a).open(a.db), load(a.module_b).open(a.db)]
    for t in texts[: max(2, a.queries // 5)]:
        for c in conns:
            c.execute(t)
    times = [[], []]
    ratios = []
    answers = [[], []]
    for rep in range(a.reps):
        for start in range(0, len(texts), a.block):
            block = texts[start:start + a.block]
            medians = []
            for i, c in enumerate(conns):
                took = []
                for t in block:
                    t0 = time.thread_time()
                    rows = c.execute(t)
                    took.append(time.thread_time() - t0)
                    if rep == 0:
                        answers[i].append(rows)
                times[i].extend(took)
                medians.append(statistics.median(took))
            if medians[0] > 0:
                ratios.append(medians[1] / medians[0])
    same = answers[0] == answers[1]
    print(f"NEAREST {a.k} through execute on {os.path.basename(a.db)}, {a.queries} queries x {a.reps} reps, "
          f"A and B in turn:")
    for name, ts in (("A " + a.module_a, times[0]), ("B " + a.module_b, times[1])):
        s = sorted(ts)
        print(f"  {name:40s} CPU median {1e6 * statistics.median(s):7.1f} us  p99 "
              f"{1e6 * s[min(len(s) - 1, len(s) * 99 // 100)]:7.1f} us")
    print(f"  per-block B / A: median {statistics.median(ratios):.3f}   same rows: {same}")


if __name__ == "__main__":
    main()
