#!/usr/bin/env python3
"""Path searches under a prefix that prune as they grow, against the same searches listing every
walk first (TORVEL_DISABLE_PATH_PRUNING), through the module as a user runs them.

Each line is measured in a fresh process that opens the database, runs the query once, then
three more times, and prints the best wall time and the result; the unpruned run is given
--timeout seconds (default 30), after which it is stopped and shown as "> N s".
  - on a graph of 7 nodes and 11 edges (self-loops, an undirected edge, parallel edges, a cycle
    through every node): the searches first reported to run for minutes, and their kin;
  - on a random graph of 300 nodes and 900 directed edges: SHORTEST and ANY searches from one
    node over long bounded repetitions.

Usage: bench/path_bounds.py MODULE_DIR DATA_DIR [--timeout SECONDS]
"""
import argparse
import json
import os
import random
import subprocess
import sys

MEASURE = r"""
import sys, time, warnings
sys.path.insert(0, sys.argv[1])
import torvel
warnings.simplefilter("ignore")
conn = torvel.open(sys.argv[2])
rows = conn.execute(sys.argv[3])
best = None
for _ in range(3):
    t0 = time.perf_counter()
    rows = conn.execute(sys.argv[3])
    t = time.perf_counter() - t0
    best = t if best is None else min(best, t)
print(best, rows[0]["c"])
"""

CYCLES = [("aa", "a", "a", "->"), ("dd", "d", "d", "~"), ("ab1", "a", "b", "->"), ("ab2", "a", "b", "->"),
          ("bc", "b", "c", "->"), ("cd", "c", "d", "->"), ("de", "d", "e", "->"), ("ef", "e", "f", "->"),
          ("fg", "f", "g", "->"), ("ga", "g", "a", "->"), ("ce", "c", "e", "~")]


def make_db(path, nodes, edges):
    if os.path.exists(path):
        return path
    import torvel
    doc = {"nodes": [{"id": n, "labels": ["N"], "props": {"name": n}} for n in nodes],
           "edges": [{"id": e, "labels": ["R"], "endpoints": [s, t], "directionality": "->" if d == "->" else "~~"}
                     for e, s, t, d in edges]}
    torvel.import_json_str(path, json.dumps(doc))
    return path


def measure(module_dir, db, query, timeout, pruned):
    env = dict(os.environ)
    env.pop("TORVEL_DISABLE_PATH_PRUNING", None)
    if not pruned:
        env["TORVEL_DISABLE_PATH_PRUNING"] = ""
    try:
        out = subprocess.run([sys.executable, "-c", MEASURE, module_dir, db, query], check=True, capture_output=True,
                             text=True, env=env, timeout=timeout).stdout.split()
    except subprocess.TimeoutExpired:
        return f"{'> ' + str(timeout) + ' s':>12s}", "-"
    return f"{float(out[0]) * 1e3:9.2f} ms", out[1]


def run(module_dir, db, label, query, timeout):
    print(f"  {label}")
    on, got = measure(module_dir, db, query, timeout, True)
    off, whole = measure(module_dir, db, query, timeout, False)
    print(f"    pruned {on} (count {got})   every walk first {off} (count {whole})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("module_dir")
    ap.add_argument("data_dir")
    ap.add_argument("--timeout", type=int, default=30)
    a = ap.parse_args()
    module_dir = os.path.abspath(a.module_dir)
    sys.path.insert(0, module_dir)
    os.makedirs(a.data_dir, exist_ok=True)

    db = make_db(os.path.join(a.data_dir, "cycles7.gdb"), "abcdefg", CYCLES)
    print("7 nodes, 11 edges")
    for label, query in [
        ("ANY SHORTEST SIMPLE, one edge {3,15}", "MATCH ANY SHORTEST SIMPLE ()-{3,15}() RETURN count(*) AS c"),
        ("SIMPLE, nested {3,5}{1,3}", "MATCH SIMPLE (()-{3,5}()){1,3} RETURN count(*) AS c"),
        ("ANY SHORTEST, nested {3,5}{1,3}", "MATCH ANY SHORTEST (()-{3,5}()){1,3} RETURN count(*) AS c"),
        ("ANY SHORTEST, one edge {3,15}", "MATCH ANY SHORTEST ()-{3,15}() RETURN count(*) AS c"),
        ("ALL SHORTEST, one edge {3,15}", "MATCH ALL SHORTEST ()-{3,15}() RETURN count(*) AS c"),
        ("TRAIL, one edge {3,15}", "MATCH TRAIL ()-{3,15}() RETURN count(*) AS c"),
        ("SHORTEST 2 GROUPS, nested {3,5}{1,3}", "MATCH SHORTEST 2 GROUPS (()-{3,5}()){1,3} RETURN count(*) AS c"),
        ("ANY SHORTEST, one edge {3,10} (unrolled, triejoin)", "MATCH ANY SHORTEST ()-{3,10}() RETURN count(*) AS c"),
    ]:
        run(module_dir, db, label, query, a.timeout)

    rng = random.Random(7)
    names = [f"n{i}" for i in range(300)]
    edges = [(f"e{i}", rng.choice(names), rng.choice(names), "->") for i in range(900)]
    db = make_db(os.path.join(a.data_dir, "random300.gdb"), names, edges)
    print("300 nodes, 900 directed edges")
    for label, query in [
        ("ANY SHORTEST from one node, {2,30}",
         "MATCH ANY SHORTEST (a {name: 'n0'})-[]->{2,30}(b) RETURN count(*) AS c"),
        ("SHORTEST 3 from one node, {1,25}", "MATCH SHORTEST 3 (a {name: 'n0'})-[]->{1,25}(b) RETURN count(*) AS c"),
        ("ANY 2 from one node, {1,25}", "MATCH ANY 2 (a {name: 'n0'})-[]->{1,25}(b) RETURN count(*) AS c"),
        ("ANY SHORTEST from one node, nested {1,2}{1,8}",
         "MATCH ANY SHORTEST (a {name: 'n0'})((x)-[]->{1,2}(y)){1,8}(b) RETURN count(*) AS c"),
        ("ALL SHORTEST from one node, nested {1,2}{1,8}",
         "MATCH ALL SHORTEST (a {name: 'n0'})((x)-[]->{1,2}(y)){1,8}(b) RETURN count(*) AS c"),
    ]:
        run(module_dir, db, label, query, a.timeout)


if __name__ == "__main__":
    main()
