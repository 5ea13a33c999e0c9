#!/usr/bin/env python3
"""The pinned roads through the module, on the uniform 100k-node / 1M-edge graph.

Prints the best of several runs after a warm-up run:
  - ORDER BY age DESC LIMIT 10 over every Person (no edge: the bounded heap);
  - an EXISTS filter over every Person (with and without a WHERE in the body) by the walk of
    the pinned node's adjacency, by pinned triejoin runs (TORVEL_DISABLE_EDGE_PROBE) and by the
    batch set (TORVEL_DISABLE_EXISTS_PIN); the same with a body of two edges (a comma join);
  - a VALUE per Person of one age by pinned runs and by the batch road;
  - OPTIONAL MATCH from the Persons of one age, by pinned runs and by the left outer join
    (TORVEL_DISABLE_OPTIONAL_PUSHDOWN);
  - then, with a BTREE index on (Person, age), MATCH (p:Person)-[:Knows]->(f) ... ORDER BY p.age
    LIMIT 10 (ASC and DESC) by the ordered index scan, with the number of pinned triejoin runs
    it made (the TORVEL_DEBUG_INDEXES lines of one run), beside the same query sorted
    (TORVEL_ORDERBY_FORCE=pdqsort); and ORDER BY age LIMIT 10 over Person nodes alone (ASC and
    DESC) by the index scan, beside the same sorted.

Usage: bench/pinned.py MODULE_DIR DATA_DIR [--gen gen_graph.py] [--db GRAPH.gdb]
The graph comes from the deterministic generator gen_graph.py (--gen or $GEN_GRAPH), generated
and imported once into DATA_DIR, unless --db names a database already imported from it (the
bench writes the triple-index sidecar beside it).
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from queries import bench_args, best, ensure_db  # noqa: E402


def stderr_of(fn):
    """What the engine writes to standard error while fn runs."""
    with tempfile.TemporaryFile() as f:
        sys.stderr.flush()
        saved = os.dup(2)
        os.dup2(f.fileno(), 2)
        try:
            fn()
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        f.seek(0)
        return f.read().decode()


def with_env(name, value, fn):
    old = os.environ.get(name)
    if value is None:
        os.environ.pop(name, None)
    else:
        os.environ[name] = value
    try:
        return fn()
    finally:
        if old is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = old


def line(label, t, note=""):
    print(f"  {label:52s} {t * 1e3:9.2f} ms  {note}")


def main():
    a = bench_args({"flag": "--db", "default": None})
    import torvel

    db = a.db or ensure_db(a.data_dir, a.gen, 100_000, 1_000_000)
    conn = torvel.open(db)
    print("uniform graph: 100000 nodes, 1000000 edges")

    t, rows = best(conn, "MATCH (n:Person) RETURN n.name AS name, n.age AS age ORDER BY n.age DESC LIMIT 10", 20)
    line("ORDER BY n.age DESC LIMIT 10 (nodes only)", t, f"({len(rows)} rows)")

    for label, switch, q in [
        ("EXISTS over every Person", "TORVEL_DISABLE_EXISTS_PIN",
         "MATCH (a:Person) WHERE EXISTS { MATCH (a)-[:Knows]->(b) } RETURN count(*) AS c"),
        ("EXISTS over every Person", "TORVEL_DISABLE_EDGE_PROBE",
         "MATCH (a:Person) WHERE EXISTS { MATCH (a)-[:Knows]->(b) } RETURN count(*) AS c"),
        ("EXISTS with a WHERE over every Person", "TORVEL_DISABLE_EXISTS_PIN",
         "MATCH (a:Person) WHERE EXISTS { MATCH (a)-[:Knows]->(b) WHERE b.age > 60 } RETURN count(*) AS c"),
        ("EXISTS with a WHERE over every Person", "TORVEL_DISABLE_EDGE_PROBE",
         "MATCH (a:Person) WHERE EXISTS { MATCH (a)-[:Knows]->(b) WHERE b.age > 60 } RETURN count(*) AS c"),
        ("EXISTS of a two-edge cycle over every Person", "TORVEL_DISABLE_EXISTS_PIN",
         "MATCH (a:Person) WHERE EXISTS { MATCH (a)-[:Knows]->(b), (b)-[:Knows]->(a) } RETURN count(*) AS c"),
        ("VALUE per Person of age 30", "TORVEL_DISABLE_VALUE_SUBQUERY_PIN",
         "MATCH (a:Person {age: 30}) RETURN a.name AS n, "
         "VALUE { MATCH (a)-[:Knows]->(b) RETURN b.name ORDER BY b.age DESC } AS v"),
        ("OPTIONAL MATCH from the Persons of age 30", "TORVEL_DISABLE_OPTIONAL_PUSHDOWN",
         "MATCH (a:Person {age: 30}) OPTIONAL MATCH (a)-[:Knows]->(b) WHERE b.age > 80 "
         "RETURN a.name AS n, b.name AS m"),
    ]:
        t, rows = best(conn, q)
        line(f"{label}, pinned", t, f"({len(rows)} rows)")
        t2, rows2 = with_env(switch, "", lambda: best(conn, q, 3))
        same = sorted(map(repr, rows)) == sorted(map(repr, rows2))
        line(f"{label}, {switch[len('TORVEL_DISABLE_'):].lower()} off", t2, "(same rows)" if same else "(ROWS DIFFER)")

    # Last: the index changes the plans of the range conditions above.
    conn.execute("CREATE BTREE INDEX ON :Person(age)")
    for direction in ("", " DESC"):
        q = ("MATCH (p:Person)-[:Knows]->(f) RETURN p.name AS pn, f.name AS fn "
             f"ORDER BY p.age{direction} LIMIT 10")
        t, rows = best(conn, q, 20)
        err = with_env("TORVEL_DEBUG_INDEXES", "", lambda: stderr_of(lambda: conn.execute(q)))
        runs = err.count("ltj: pinned 1 variable(s)")
        line(f"btree ORDER BY p.age{direction} LIMIT 10, index scan", t, f"({len(rows)} rows, {runs} pinned runs)")
        t2, rows2 = with_env("TORVEL_ORDERBY_FORCE", "pdqsort", lambda: best(conn, q, 2))
        line(f"btree ORDER BY p.age{direction} LIMIT 10, sorted", t2, "(same rows)" if rows2 == rows else "(ROWS DIFFER)")
    for direction in ("", " DESC"):
        q = f"MATCH (n:Person) RETURN n.name AS name, n.age AS age ORDER BY n.age{direction} LIMIT 10"
        t, rows = best(conn, q, 20)
        line(f"btree ORDER BY n.age{direction} LIMIT 10 (nodes only), index scan", t, f"({len(rows)} rows)")
        t2, rows2 = with_env("TORVEL_ORDERBY_FORCE", "pdqsort", lambda: best(conn, q, 3))
        line(f"btree ORDER BY n.age{direction} LIMIT 10 (nodes only), sorted", t2,
             "(same rows)" if rows2 == rows else "(ROWS DIFFER)")


if __name__ == "__main__":
    main()
