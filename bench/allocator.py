#!/usr/bin/env python3
"""Allocator benchmark: what a query pays to fault its scratch memory in again, run after run.

A query's tables (groups, columns, rows of a grouped VALUE) take a few megabytes, freed when it
ends. At import the module starts the C allocator at the thresholds it would reach by itself
once a large block has been freed, so that the next query reuses that memory; with
TORVEL_DISABLE_ALLOCATOR_THRESHOLDS it is left as it starts, and the memory goes back to the
system and is faulted in again. Each query runs alone in a fresh process (as a program that asks
one kind of question does), both ways: the minimum of --runs runs after one not timed, and the
page faults per run.

Usage: bench/allocator.py --module DIR --db FILE.gdb [--runs 7]
(FILE.gdb: the rich graph of bench/spellings.py, e.g. its --data directory's rich_100000_1000000.gdb)
"""
import argparse
import json
import os
import subprocess
import sys

QUERIES = [
    ("value_where", "MATCH (a:Person) WHERE VALUE { MATCH (a)-[:Knows]->(x:Person) RETURN sum(x.age) } > 2000 "
                    "RETURN count(*) AS c"),
    ("value_top", "MATCH (a:Person) RETURN a.id AS id, VALUE { MATCH (a)-[:Knows]->(x:Person) RETURN max(x.score) } "
                  "AS m ORDER BY m DESC, id LIMIT 3"),
    ("group_top", "MATCH (a:Person)-[:Knows]->(b:Person) RETURN a.id AS id, max(b.score) AS m GROUP BY a.id "
                  "ORDER BY m DESC, id LIMIT 3"),
    ("by_city", "MATCH (a:Person)-[:Knows]->(b:Person) RETURN b.city AS c, avg(a.score) AS m GROUP BY b.city"),
    ("count", "MATCH (a:Person)-[:Knows]->(b:Person) WHERE a.age > 30 RETURN count(*) AS c"),
]

WORKER = r"""
import json, resource, sys, time
sys.path.insert(0, sys.argv[1])
import torvel
conn = torvel.open(sys.argv[2])
query, runs = sys.argv[3], int(sys.argv[4])
conn.execute(query)
before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
best = float("inf")
for _ in range(runs):
    t = time.perf_counter()
    conn.execute(query)
    best = min(best, time.perf_counter() - t)
faults = (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before) / runs
print(json.dumps([best * 1e3, faults]))
"""


def run(module, db, query, runs, disabled):
    env = dict(os.environ)
    env.pop("TORVEL_DISABLE_ALLOCATOR_THRESHOLDS", None)
    if disabled:
        env["TORVEL_DISABLE_ALLOCATOR_THRESHOLDS"] = "1"
    out = subprocess.run([sys.executable, "-c", WORKER, module, db, query, str(runs)], env=env,
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--module", required=True)
    ap.add_argument("--db", required=True)
    ap.add_argument("--runs", type=int, default=7)
    args = ap.parse_args()
    print(f"module {args.module}; min of {args.runs} runs after one, each query alone in a process")
    print(f"  {'query':<12} {'ms':>8} {'faults':>8}   {'disabled ms':>11} {'faults':>8}")
    for key, query in QUERIES:
        ms, faults = run(args.module, args.db, query, args.runs, False)
        ms_off, faults_off = run(args.module, args.db, query, args.runs, True)
        print(f"  {key:<12} {ms:8.2f} {faults:8.0f}   {ms_off:11.2f} {faults_off:8.0f}")


if __name__ == "__main__":
    main()
