#!/usr/bin/env python3
"""Generic grouping benchmark: grouped queries over the row stream (the aggregate that walks
adjacency turned off with TORVEL_DISABLE_EDGE_AGGREGATE), two keys over a million rows, a
DISTINCT count of texts, an average of floats, two keys over two hops.

Each module directory given runs every query in its own process: one warm-up run, then the
minimum and the median of --runs runs, in milliseconds. Modules run back to back, query by
query, so `--module main/build/python --module build/python` prints before and after figures of
one run; answers that differ between modules are flagged. Extra switches (NAME=VALUE) apply to
every run, e.g. TORVEL_DISABLE_GROUP_TABLES= to time building values.

Usage: bench/grouping.py GRAPH.gdb --module DIR [--module DIR ...] [--runs 5] [NAME=VALUE ...]
"""
import argparse
import hashlib
import json
import os
import subprocess
import sys

ONE = "MATCH (a:Person)-[:Knows]->(b:Person) "
QUERIES = [
    ("two_keys", ONE + "RETURN a.age AS x, b.age AS y, count(*) AS n GROUP BY a.age, b.age"),
    ("distinct_texts", ONE + "RETURN a.age AS age, count(DISTINCT b.city) AS n GROUP BY a.age"),
    ("avg_float", ONE + "RETURN a.age AS age, avg(b.score) AS m GROUP BY a.age"),
    ("two_hops", "MATCH (a:Person)-[:Knows]->(b:Person)-[:Knows]->(c:Person) WHERE a.id < 2000 "
                 "RETURN a.age AS x, c.age AS y, count(*) AS n GROUP BY a.age, c.age"),
]

CHILD = r"""
import hashlib, json, os, statistics, sys, time
sys.path.insert(0, sys.argv[1])
import torvel
c = torvel.open(sys.argv[2])
q = sys.argv[3]
runs = int(sys.argv[4])
rows = c.execute(q)
times = []
for _ in range(runs):
    t = time.perf_counter()
    c.execute(q)
    times.append((time.perf_counter() - t) * 1000)
print(json.dumps({"min": min(times), "median": statistics.median(times), "rows": len(rows),
                  "digest": hashlib.sha1(repr(rows).encode()).hexdigest()}))
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("graph")
    ap.add_argument("--module", action="append", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("switches", nargs="*")
    args = ap.parse_intermixed_args()
    env = dict(os.environ, TORVEL_DISABLE_EDGE_AGGREGATE="1")
    for s in args.switches:
        name, _, value = s.partition("=")
        env[name] = value
    print(f"{'query':16s} " + " ".join(f"{'module ' + str(i):>22s}" for i in range(len(args.module))))
    for key, q in QUERIES:
        cells, digests = [], set()
        for m in args.module:
            out = subprocess.run([sys.executable, "-c", CHILD, m, args.graph, q, str(args.runs)], env=env,
                                 capture_output=True, text=True, check=True)
            r = json.loads(out.stdout)
            digests.add(r["digest"])
            cells.append(f"{r['min']:8.1f} / {r['median']:8.1f} ms")
        flag = "" if len(digests) == 1 else "  ANSWERS DIFFER"
        print(f"{key:16s} " + " ".join(f"{c:>22s}" for c in cells) + flag, flush=True)
    print("(min / median of each module's runs; modules:", ", ".join(args.module) + ")")


if __name__ == "__main__":
    main()
