#!/usr/bin/env python3
"""EXISTS and VALUE subqueries through the module, on the uniform 100k-node / 1M-edge graph.

Prints the best of several runs after a warm-up run, for a correlated EXISTS filter over every
Person (a semi-join over the body's rows), its NOT EXISTS, an uncorrelated EXISTS, and a
correlated VALUE count per Person.

Usage: bench/subquery.py MODULE_DIR DATA_DIR [--gen gen_graph.py]
The graph comes from the deterministic generator gen_graph.py (--gen or $GEN_GRAPH), generated
and imported once into DATA_DIR.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from queries import bench_args, best, ensure_db  # noqa: E402


def main():
    a = bench_args()
    import torvel  # noqa: F401

    conn = torvel.open(ensure_db(a.data_dir, a.gen, 100_000, 1_000_000))
    print("uniform graph: 100000 nodes, 1000000 edges")
    for label, q in [
        ("EXISTS, shared variable",
         "MATCH (a:Person) WHERE EXISTS { MATCH (a)-[:Knows]->(b) WHERE b.age > 60 } RETURN count(*) AS c"),
        ("NOT EXISTS, shared variable",
         "MATCH (a:Person) WHERE NOT EXISTS { MATCH (a)-[:Knows]->(b) WHERE b.age > 60 } RETURN count(*) AS c"),
        ("EXISTS, uncorrelated",
         "MATCH (a:Person) WHERE EXISTS { MATCH (b:Person) WHERE b.age > 88 } RETURN count(*) AS c"),
        ("VALUE count, shared variable",
         "MATCH (a:Person) WHERE VALUE { MATCH (a)-[:Knows]->(b) RETURN count(*) } > 12 RETURN count(*) AS c"),
    ]:
        t, rows = best(conn, q)
        print(f"  {label:40s} {t * 1e3:8.1f} ms  (result {rows[0]['c']})")


if __name__ == "__main__":
    main()
