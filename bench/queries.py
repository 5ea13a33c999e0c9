#!/usr/bin/env python3
"""Query benchmark through the module, as a user runs queries.

Prints, best of several runs in one process after a warm-up run:
  - a filter scan over every Person node (a WHERE condition, and the same test as a property
    map), in ns per node;
  - projecting every Person node to two Python columns, in ns per row, and the same scan with no
    row kept, whose difference is the cost of building the Python rows;
  - on the uniform 100k-node / 1M-edge graph: the 1-hop count of all edges, the 2-hop count,
    and the distinct 2-hop neighbours of one node.

Usage: bench/queries.py MODULE_DIR DATA_DIR [--scan-nodes N]
The graphs come from the deterministic generator gen_graph.py, given by --gen or $GEN_GRAPH;
they are generated and imported once into DATA_DIR.
"""
import argparse
import os
import subprocess
import sys
import time


def ensure_db(data, gen, n, m):
    db = os.path.join(data, f"graph_{n}_{m}.gdb")
    if os.path.exists(db):
        return db
    out = os.path.join(data, "csv")
    csv_dir = os.path.join(out, f"csv_{n}_{m}")
    if not os.path.isdir(csv_dir):
        subprocess.run([sys.executable, gen, str(n), str(m), "--out", out], check=True, stdout=subprocess.DEVNULL)
    import torvel
    torvel.import_csv(db, csv_dir)
    return db


def best(conn, query, runs=5):
    conn.execute(query)
    times = []
    rows = None
    for _ in range(runs):
        t0 = time.perf_counter()
        rows = conn.execute(query)
        times.append(time.perf_counter() - t0)
    return min(times), rows


def bench_args(*extra):
    """The arguments every query benchmark takes (module directory, data directory, the graph
    generator) plus `extra` (add_argument keyword dicts with a "flag"); puts the module on the
    import path and makes the data directory."""
    ap = argparse.ArgumentParser()
    ap.add_argument("module_dir")
    ap.add_argument("data_dir")
    for e in extra:
        e = dict(e)
        ap.add_argument(e.pop("flag"), **e)
    ap.add_argument("--gen", default=os.environ.get("GEN_GRAPH"))
    a = ap.parse_args()
    if not a.gen:
        ap.error("the graph generator gen_graph.py is needed: --gen PATH or GEN_GRAPH=PATH")
    sys.path.insert(0, a.module_dir)
    os.makedirs(a.data_dir, exist_ok=True)
    return a


def main():
    a = bench_args({"flag": "--scan-nodes", "type": int, "default": 1_000_000})
    import torvel

    n = a.scan_nodes
    conn = torvel.open(ensure_db(a.data_dir, a.gen, n, 1000))
    print(f"scan graph: {n} Person nodes")
    for label, q in [
        ("filter scan, WHERE n.age > 88", "MATCH (n:Person) WHERE n.age > 88 RETURN count(*) AS c"),
        ("filter scan, property map {age: 30}", "MATCH (n:Person {age: 30}) RETURN count(*) AS c"),
        ("label scan, no filter", "MATCH (n:Person) RETURN count(*) AS c"),
    ]:
        t, rows = best(conn, q)
        print(f"  {label:40s} {t * 1e3:8.1f} ms  {t * 1e9 / n:6.1f} ns/node  ({rows[0]['c']} rows)")
    t_none, _ = best(conn, "MATCH (n:Person) WHERE n.age < 0 RETURN n.id AS id, n.age AS age", 3)
    t_all, rows = best(conn, "MATCH (n:Person) RETURN n.id AS id, n.age AS age", 3)
    print(f"  {'project 2 columns to Python':40s} {t_all * 1e3:8.1f} ms  {t_all * 1e9 / n:6.1f} ns/row  ({len(rows)} rows)")
    print(f"  {'same scan, no row kept':40s} {t_none * 1e3:8.1f} ms  {t_none * 1e9 / n:6.1f} ns/row")
    print(f"  {'conversion (difference)':40s} {(t_all - t_none) * 1e9 / n:24.1f} ns/row")
    del conn, rows

    conn = torvel.open(ensure_db(a.data_dir, a.gen, 100_000, 1_000_000))
    print("uniform graph: 100000 nodes, 1000000 edges")
    for label, q in [
        ("1-hop count", "MATCH (a)-[]->(b) RETURN count(*) AS c"),
        ("2-hop count", "MATCH (a)-[]->(b)-[]->(c) RETURN count(*) AS c"),
        ("distinct 2-hop from one node",
         "MATCH (a:Person {id: 0})-[]->(b)-[]->(c) RETURN DISTINCT c.id AS c"),
    ]:
        t, rows = best(conn, q)
        result = rows[0]["c"] if "count" in q else len(rows)
        print(f"  {label:40s} {t * 1e3:8.1f} ms  (result {result})")


if __name__ == "__main__":
    main()
