#!/usr/bin/env python3
"""ORDER BY, grouping and DISTINCT through the module, as a user runs them.

Prints, best of several runs in one process after a warm-up run:
  - ORDER BY age DESC LIMIT 10 over 100k Person nodes: the key as an expression (the streamed
    heap that projects only kept rows) and as a RETURN alias (every row projected first);
  - grouping 1M rows into 1k groups (count and sum per group), into 72 groups, and into one;
  - DISTINCT over 1M rows: 72 distinct values, and 1k distinct values;
  - a full sort of 100k rows by a key, for scale.

Usage: bench/ordering.py MODULE_DIR DATA_DIR [--rows N]
The graphs come from the deterministic generator gen_graph.py, given by --gen or $GEN_GRAPH;
they are generated and imported once into DATA_DIR.
"""
import os
import sys

# The graph preparation and the timing loop are those of the query benchmark beside this file.
from queries import bench_args, best, ensure_db


def report(conn, label, query, runs=5, per=None):
    t, rows = best(conn, query, runs)
    extra = f"  {t * 1e9 / per:6.1f} ns/row" if per else ""
    print(f"  {label:44s} {t * 1e3:8.2f} ms{extra}  ({len(rows)} rows)")


def main():
    a = bench_args({"flag": "--rows", "type": int, "default": 1_000_000})
    import torvel

    conn = torvel.open(ensure_db(a.data_dir, a.gen, 100_000, 1000))
    print("100000 Person nodes")
    report(conn, "ORDER BY n.age DESC LIMIT 10",
           "MATCH (n:Person) RETURN n.name AS name, n.age AS age ORDER BY n.age DESC LIMIT 10", 20)
    report(conn, "ORDER BY age DESC LIMIT 10 (alias)",
           "MATCH (n:Person) RETURN n.name AS name, n.age AS age ORDER BY age DESC LIMIT 10", 20)
    report(conn, "ORDER BY n.name LIMIT 60000 (full sort)",
           "MATCH (n:Person) RETURN n.name AS name ORDER BY n.name LIMIT 60000", 5, 100_000)
    report(conn, "same rows, no ORDER BY", "MATCH (n:Person) RETURN n.name AS name LIMIT 60000", 5, 100_000)
    del conn

    n = a.rows
    conn = torvel.open(ensure_db(a.data_dir, a.gen, n, 1000))
    print(f"{n} Person nodes")
    report(conn, "GROUP BY 1k groups: count, sum",
           "MATCH (n:Person) RETURN MOD(n.id, 1000) AS g, count(*) AS c, sum(n.age) AS s", 3, n)
    report(conn, "GROUP BY 72 groups (age): count, avg",
           "MATCH (n:Person) RETURN n.age AS age, count(*) AS c, avg(n.id) AS m", 3, n)
    report(conn, "one group: min, max, sum", "MATCH (n:Person) RETURN min(n.age) AS lo, max(n.age) AS hi, sum(n.id) AS s", 3, n)
    report(conn, "DISTINCT, 72 values", "MATCH (n:Person) RETURN DISTINCT n.age AS age", 3, n)
    report(conn, "DISTINCT, 1k values", "MATCH (n:Person) RETURN DISTINCT MOD(n.id, 1000) AS v", 3, n)


if __name__ == "__main__":
    main()
