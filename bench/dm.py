#!/usr/bin/env python3
"""Data-modification benchmark through the module, as a user runs statements.

Prints, best of several runs, each on a fresh connection:
  - 1000 single-node INSERT statements, one execute each ("INSERT (:P {id: i})"), into a new
    empty database: the whole loop in ms and the cost per statement;
  - one MATCH ... SET statement over every Person node of the uniform 100k-node / 1M-edge graph
    (100k rows, one property each), in ms and ns per row;
  - 200 `MATCH (a:Person {id: X}), (b:Person {id: Y}) INSERT (a)-[:Knows]->(b)` on the uniform
    20k-node / 200k-edge graph, on a fresh connection and on one that ran a query first, in us
    per statement: the triple index a statement acquires stays with the connection, so the two
    should cost about the same.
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


def edge_inserts(torvel, db, n, runs=3, count=200):
    statements = [f"MATCH (a:Person {{id: {i}}}), (b:Person {{id: {(i * 7919 + 1) % n}}}) INSERT (a)-[:Knows]->(b)"
                  for i in range(count)]
    out = {}
    for warm in (False, True):
        times = []
        for _ in range(runs):
            conn = torvel.open(db)
            if warm:
                conn.execute("MATCH (a:Person)-[:Knows]->(b) RETURN count(*) AS c")
            t0 = time.perf_counter()
            for s in statements:
                conn.execute(s)
            times.append(time.perf_counter() - t0)
        out[warm] = min(times) / count
    return out


def main():
    a = bench_args()
    import torvel

    with tempfile.TemporaryDirectory() as tmp:
        t = inserts(torvel, tmp)
    print(f"1000 single-node INSERTs, one execute each: {t * 1e3:.1f} ms ({t * 1e6 / 1000:.1f} us/statement)")

    db = ensure_db(a.data_dir, a.gen, 100_000, 1_000_000)
    t, rows = match_set(torvel, db)
    print(f"MATCH (p:Person) SET p.age = p.age + 1 over {rows} rows: {t * 1e3:.1f} ms ({t * 1e9 / rows:.0f} ns/row)")

    db = ensure_db(a.data_dir, a.gen, 20_000, 200_000)
    per = edge_inserts(torvel, db, 20_000)
    print(f"MATCH (a {{id}}), (b {{id}}) INSERT (a)-[:Knows]->(b), 20k/200k: fresh connection {per[False] * 1e6:.0f} us, "
          f"after a query {per[True] * 1e6:.0f} us per statement")


if __name__ == "__main__":
    main()
