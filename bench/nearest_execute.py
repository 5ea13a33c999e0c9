#!/usr/bin/env python3
"""NEAREST per query through execute, in one warm process: CPU and wall time per statement.

  python3 bench/nearest_execute.py MODULE_DIR DB SIDECAR [--queries 200] [--reps 7]
                                   [--compare VAR ...] [--k 10]

DB is a database with the vector attribute emb (fresh.py's items.gdb or items-cos.gdb), SIDECAR
the file its vectors came from (queries are rows of it with a little noise, as fresh.py makes
them). Each rep runs every query once; the roads (default, then each TORVEL_DISABLE_* VAR set)
take turns rep by rep so that they meet the same load. Printed per road: the minimum over reps
of the per-rep median CPU time (thread time: what the statement costs when the machine is
shared) and of the median wall time, and the p99 CPU time over all reps; the median over reps
of the road's median wall time minus the default road's in the same rep (a paired figure,
which a shared machine's drift in load moves less than either median); and whether every road
gave the same rows.
"""
import argparse
import os
import random
import statistics
import struct
import sys
import time


def queries(sidecar, count, k):
    raw = open(sidecar, "rb").read()
    dim, n = struct.unpack_from("<II", raw, 12)
    name_len = struct.unpack_from("<I", raw, 32)[0]
    vec_at = 36 + name_len + 4 * n
    rng = random.Random(7)
    out = []
    for _ in range(count):
        row = rng.randrange(n)
        v = struct.unpack_from(f"<{dim}f", raw, vec_at + 4 * dim * row)
        lit = "[" + ", ".join(repr(x + rng.gauss(0.0, 0.3)) for x in v) + "]"
        out.append(f"MATCH (n:Item) NEAREST {k} n.emb TO {lit} AS d RETURN n.id AS id, d")
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("module_dir")
    ap.add_argument("db")
    ap.add_argument("sidecar")
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--reps", type=int, default=7)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--compare", nargs="*", default=[], metavar="VAR")
    a = ap.parse_args()
    for key in [k for k in os.environ if k.startswith("TORVEL_")]:
        del os.environ[key]
    sys.path.insert(0, a.module_dir)
    import torvel

    texts = queries(a.sidecar, a.queries, a.k)
    conn = torvel.open(a.db)
    for t in texts[: max(2, a.queries // 5)]:
        conn.execute(t)
    roads = [("default", None)] + [(v, v) for v in a.compare]
    cpu = {name: [] for name, _ in roads}
    wall = {name: [] for name, _ in roads}
    every_cpu = {name: [] for name, _ in roads}
    answers = {}
    for _ in range(a.reps):
        for name, var in roads:
            if var:
                os.environ[var] = "1"
            c_rep, w_rep, rows = [], [], []
            for t in texts:
                c0, w0 = time.thread_time(), time.perf_counter()
                r = conn.execute(t)
                w_rep.append(time.perf_counter() - w0)
                c_rep.append(time.thread_time() - c0)
                rows.append(r)
            if var:
                del os.environ[var]
            cpu[name].append(statistics.median(c_rep))
            wall[name].append(statistics.median(w_rep))
            every_cpu[name].extend(c_rep)
            answers.setdefault(name, rows)
    print(f"NEAREST {a.k} through execute, {a.queries} queries x {a.reps} reps on {os.path.basename(a.db)}:")
    for name, _ in roads:
        s = sorted(every_cpu[name])
        p99 = s[min(len(s) - 1, len(s) * 99 // 100)]
        paired = statistics.median(w - d for w, d in zip(wall[name], wall["default"]))
        diff = f"   paired - default {1e6 * paired:+7.1f} us" if name != "default" else ""
        print(f"  {name:36s} CPU median {1e6 * min(cpu[name]):7.1f} us  p99 {1e6 * p99:7.1f} us   "
              f"wall median {1e6 * min(wall[name]):7.1f} us{diff}")
    same = all(answers[name] == answers["default"] for name, _ in roads)
    print(f"  rows and distances identical on every road: {same}")


if __name__ == "__main__":
    main()
