#!/usr/bin/env python3
"""Data-modification benchmark through the module, as a user runs statements.

Prints, best of several runs, each on a fresh connection:
  - 1000 single-node INSERT statements, one execute each ("INSERT (:P {id: i})"), into a new
    empty database: the whole loop in ms and the cost per statement;
  - one MATCH ... SET statement over every Person node of the uniform 100k-node / 1M-edge graph
    (100k rows, one property each), in ms and ns per row.
Nothing is saved: the changes stay in the overlay, as they do until save().

Usage: bench/dm.py MODULE_DIR DATA_DIR [--gen gen_graph.py]
The graph comes from the deterministic generator gen_graph.py, given by --gen or $GEN_GRAPH;
it is generated and imported once into DATA_DIR.
"""
import os
import sys
import tempfile
import time

from queries import bench_args, ensure_db  # the same generated graph as the query benchmark


def inserts(torvel, tmp, runs=5):
    statements = [f"INSERT (:P {{id: {i}}})" for i in range(1000)]
    times = []
    for r in range(runs):
        conn = torvel.open(os.path.join(tmp, f"ins{r}.gdb"))
        t0 = time.perf_counter()
        for s in statements:
            conn.execute(s)
        times.append(time.perf_counter() - t0)
        assert conn.execute("MATCH (n:P) RETURN count(*) AS c")[0]["c"] == 1000
    return min(times)


def match_set(torvel, db, runs=3):
    times = []
    for _ in range(runs):
        conn = torvel.open(db)
        t0 = time.perf_counter()
        result = conn.execute("MATCH (p:Person) SET p.age = p.age + 1")
        times.append(time.perf_counter() - t0)
        rows = result["rows"]
    return min(times), rows


def main():
    a = bench_args()
    import torvel

    with tempfile.TemporaryDirectory() as tmp:
        t = inserts(torvel, tmp)
    print(f"1000 single-node INSERTs, one execute each: {t * 1e3:.1f} ms ({t * 1e6 / 1000:.1f} us/statement)")

    db = ensure_db(a.data_dir, a.gen, 100_000, 1_000_000)
    t, rows = match_set(torvel, db)
    print(f"MATCH (p:Person) SET p.age = p.age + 1 over {rows} rows: {t * 1e3:.1f} ms ({t * 1e9 / rows:.0f} ns/row)")


if __name__ == "__main__":
    main()
