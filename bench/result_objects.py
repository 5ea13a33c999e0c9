#!/usr/bin/env python3
"""Large results as Python objects: `execute` of queries returning 1M rows with a node column.

Each query runs in a fresh process (so that the peak RSS is that query's), after a warm-up run
of the same query in that process; printed: the time of `execute`, min of --runs processes, the
time the collector then takes on its first pass over the new objects, and the process's peak
RSS. Yardstick (issue 41, loaded machine): 66 s and 2.7 GB for the first query; goal <= 2 s and
<= 1 GB.

Usage: bench/result_objects.py MODULE_DIR DATA_DIR [--runs N]
The graph (100k nodes / 1M edges) comes from gen_graph.py, given by --gen or $GEN_GRAPH; it is
generated and imported once into DATA_DIR.
"""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from queries import bench_args, ensure_db  # noqa: E402

QUERIES = [
    ("1M rows, a node column", "MATCH (a:Person)-[:Knows]->(b:Person) RETURN a"),
    ("1M rows, a node and an id", "MATCH (a:Person)-[:Knows]->(b:Person) RETURN a, b.id AS id"),
    ("1M rows as bindings (no RETURN)", "MATCH (a:Person)-[:Knows]->(b:Person)"),
    ("1M rows, two ids (no node)", "MATCH (a:Person)-[:Knows]->(b:Person) RETURN a.id AS x, b.id AS y"),
]

ONE_RUN = r'''
import gc, json, resource, sys, time
sys.path.insert(0, sys.argv[1])
import torvel
conn = torvel.open(sys.argv[2])
query = sys.argv[3]
conn.execute(query)
gc.collect()
t0 = time.perf_counter()
rows = conn.execute(query)
took = time.perf_counter() - t0
t0 = time.perf_counter()
gc.collect(0)
first_pass = time.perf_counter() - t0
print(json.dumps({"rows": len(rows), "execute": took, "first_pass": first_pass,
                  "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
'''


def main():
    a = bench_args({"flag": "--runs", "type": int, "default": 3})
    db = ensure_db(a.data_dir, a.gen, 100_000, 1_000_000)
    print("uniform graph: 100000 nodes, 1000000 edges; min of", a.runs, "processes")
    for label, query in QUERIES:
        runs = []
        for _ in range(a.runs):
            r = subprocess.run([sys.executable, "-c", ONE_RUN, a.module_dir, db, query], capture_output=True,
                               text=True, check=True)
            runs.append(json.loads(r.stdout))
        best = min(runs, key=lambda r: r["execute"])
        peak = min(r["peak_mb"] for r in runs)
        print(f"  {label:36s} execute {best['execute']:7.2f} s  collector's first pass "
              f"{best['first_pass']:5.2f} s  peak RSS {peak:6.0f} MB  ({best['rows']} rows)")


if __name__ == "__main__":
    main()
