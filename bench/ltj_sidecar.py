#!/usr/bin/env python3
"""Triple-index acquisition benchmark: what the sidecar file saves a fresh process.

For each graph (uniform 100k nodes / 1M edges and 1M nodes / 5M edges, imported once from the
CSV directories under DATA_DIR) a fresh process opens the database and runs a first triangle
count, which acquires the triple index: without a sidecar (built, then written; or built only,
TORVEL_LTJ_PERSIST=0) and with one (loaded). Printed: the open, the first query, the same query
again (the join alone) and their difference (the acquisition), best of RUNS processes. Then,
with the index loaded, one statement inserts about 1,000 edges: its time with the delta refresh
and with TORVEL_DISABLE_LTJ_DELTA=1 (the index dropped), the next triangle count (which also
infers the DEFAULT graph type anew after the change, and without the delta builds the index)
and the one after it (the join over the delta, or over the rebuilt index).

Usage: bench/ltj_sidecar.py MODULE_DIR WORK_DIR [--csv DIR ...] [--runs N]
"""
import argparse
import json
import os
import subprocess
import sys

GRAPHS = [("100k/1M", "/work/helpers/data/u100k/csv_100000_1000000"),
          ("1M/5M", "/work/helpers/data/u1m/csv_1000000_5000000")]
TRIANGLE = "MATCH (a)-[]->(b)-[]->(c)-[]->(a) RETURN count(*) AS n"
# About ten out-edges per node: reversing those of the first hundred nodes adds ~1,000 edges.
INSERT = "MATCH (a:Person)-[:Knows]->(b:Person) WHERE a.id < 100 INSERT (b)-[:Knows]->(a)"

CHILD = r"""
import json, sys, time
import torvel
db, mode, triangle, insert = sys.argv[1:5]
t0 = time.perf_counter()
conn = torvel.open(db)
t1 = time.perf_counter()
n = conn.execute(triangle)[0]["n"]
t2 = time.perf_counter()
conn.execute(triangle)
t3 = time.perf_counter()
out = {"open": t1 - t0, "first": t2 - t1, "again": t3 - t2, "n": n}
if mode == "dm":
    t4 = time.perf_counter()
    r = conn.execute(insert)
    t5 = time.perf_counter()
    conn.execute(triangle)
    t6 = time.perf_counter()
    conn.execute(triangle)
    t7 = time.perf_counter()
    out.update(dm=t5 - t4, inserted=r["edges_inserted"], next=t6 - t5, after=t7 - t6)
print(json.dumps(out))
"""


def child(module_dir, db, mode, env=None):
    e = dict(os.environ)
    e["PYTHONPATH"] = module_dir
    e.update(env or {})
    r = subprocess.run([sys.executable, "-c", CHILD, db, mode, TRIANGLE, INSERT], env=e, check=True,
                       capture_output=True, text=True)
    return json.loads(r.stdout)


def best(runs, f):
    results = [f() for _ in range(runs)]
    return {k: min(r[k] for r in results) if isinstance(results[0][k], float) else results[0][k]
            for k in results[0]}


def ms(s):
    return f"{s * 1000:8.1f} ms"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("module_dir")
    ap.add_argument("work_dir")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--only", choices=[g for g, _ in GRAPHS])
    a = ap.parse_args()
    sys.path.insert(0, a.module_dir)
    import torvel
    os.makedirs(a.work_dir, exist_ok=True)
    for name, csv_dir in GRAPHS:
        if a.only and name != a.only:
            continue
        db = os.path.join(a.work_dir, os.path.basename(csv_dir) + ".gdb")
        if not os.path.exists(db):
            torvel.import_csv(db, csv_dir)
        sidecar = db + ".ltj"
        print(f"graph {name}: {os.path.getsize(db) >> 20} MB database")

        def fresh(env):
            if os.path.exists(sidecar):
                os.remove(sidecar)
            return child(a.module_dir, db, "query", env)

        rows = [("no sidecar: build and write", best(a.runs, lambda: fresh({}))),
                ("no sidecar: build (PERSIST=0)", best(a.runs, lambda: fresh({"TORVEL_LTJ_PERSIST": "0"})))]
        child(a.module_dir, db, "query")
        size = os.path.getsize(sidecar)
        rows.append(("sidecar loaded", best(a.runs, lambda: child(a.module_dir, db, "query"))))
        for label, r in rows:
            print(f"  {label:32} open {ms(r['open'])}  first triangle {ms(r['first'])}  "
                  f"again {ms(r['again'])}  acquisition {ms(r['first'] - r['again'])}  (n={r['n']})")
        print(f"  sidecar {size >> 20} MB")
        for label, env in (("delta refresh", {}), ("delta off (index dropped)", {"TORVEL_DISABLE_LTJ_DELTA": "1"})):
            r = best(a.runs, lambda: child(a.module_dir, db, "dm", env))
            print(f"  {label:32} insert of {r['inserted']} edges {ms(r['dm'])}  next triangle {ms(r['next'])}  "
                  f"then {ms(r['after'])}  (before the insert {ms(r['again'])})")


if __name__ == "__main__":
    main()
