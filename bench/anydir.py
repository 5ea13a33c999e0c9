#!/usr/bin/env python3
"""Any-direction index benchmark: how soon a fresh process can run its first undirected match.

On the uniform 100k-node / 1M-edge graph (gen_graph.py 100000 1000000, imported once, its
triple-index sidecar written once) fresh processes open the database and run, in turn, a
directed listing (which loads the main index from its sidecar), the same listing again, an
any-direction listing (which first makes the index of undirected and any-direction matches),
the same again, and a 3-cycle over undirected edges. Printed, best of RUNS processes:
  - main index load: the first directed listing less the second (an upper bound: the first
    statement of a connection has other work too);
  - any-direction index ready: the first any-direction listing less the second, and the time the
    trace gives;
  - the any-direction listing and the 3-cycle, warm;
  - a fresh process whose first statement is the any-direction listing (open + that query).
Each for the three roads to the any-direction index: read from the section of the sidecar that
holds it (the default), merged from the main index (TORVEL_DISABLE_ANYDIR_SIDECAR=1), and built
over the store's edges (TORVEL_DISABLE_ANYDIR_MERGE=1, the road before either), each after a
first process that builds the main index and writes the sidecar as that road does; the answers
must agree.

Usage: bench/anydir.py MODULE_DIR WORK_DIR [--csv DIR] [--runs N]
"""
import argparse
import json
import os
import re
import subprocess
import sys

# Small listings (the count of a single any-direction edge is answered without the index).
DIRECTED = "MATCH (a:Person)-[:Knows]->(b:Person) WHERE a.id < 10 RETURN a.id AS a, b.id AS b"
ANYDIR = "MATCH (a:Person)-[:Knows]-(b:Person) WHERE a.id < 10 RETURN a.id AS a, b.id AS b"
CYCLE = "MATCH (a:Person)-[:Knows]-(b:Person)-[:Knows]-(c:Person)-[:Knows]-(a) RETURN count(*) AS n"

CHILD = r"""
import hashlib, json, sys, time
import torvel
db, mode, directed, anydir, cycle = sys.argv[1:6]
out = {}
t0 = time.perf_counter()
conn = torvel.open(db)
t1 = time.perf_counter()
out["open"] = t1 - t0
def timed(key, q):
    t = time.perf_counter()
    r = conn.execute(q)
    out[key] = time.perf_counter() - t
    return r[0]["n"] if "n" in r[0] else hashlib.sha1(repr(r).encode()).hexdigest()[:16]
if mode == "full":
    out["n_dir"] = timed("dir1", directed)
    timed("dir2", directed)
    out["n_any"] = timed("any1", anydir)
    timed("any2", anydir)
    out["n_cycle"] = timed("cycle", cycle)
else:
    out["n_any"] = timed("any1", anydir)
    out["first"] = out["open"] + out["any1"]
print(json.dumps(out))
"""

TRACE = {"ready": re.compile(r"^  LTJ any-direction index built: (\d+) ms")}


def child(module_dir, db, mode, env):
    e = dict(os.environ)
    e["PYTHONPATH"] = module_dir
    e["TORVEL_TRACE_OPEN"] = "1"
    e.update(env)
    r = subprocess.run([sys.executable, "-c", CHILD, db, mode, DIRECTED, ANYDIR, CYCLE], env=e, check=True,
                       capture_output=True, text=True)
    out = json.loads(r.stdout)
    for line in r.stderr.splitlines():
        for key, pattern in TRACE.items():
            m = pattern.match(line)
            if m:
                out["trace_" + key] = float(m.group(1)) / 1000
    return out


def best(runs, f):
    results = [f() for _ in range(runs)]
    return {k: (min(r[k] for r in results) if isinstance(results[0][k], float) else results[0][k])
            for k in results[0]}


def ms(s):
    return f"{s * 1000:8.1f} ms" if s is not None else "       - ms"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("module_dir")
    ap.add_argument("work_dir")
    ap.add_argument("--csv", help="CSV directory to import (default: generated under WORK_DIR)")
    ap.add_argument("--runs", type=int, default=3)
    a = ap.parse_args()
    sys.path.insert(0, a.module_dir)
    import torvel
    os.makedirs(a.work_dir, exist_ok=True)
    csv_dir = a.csv
    if csv_dir is None:
        csv_dir = os.path.join(a.work_dir, "csv_100000_1000000")
        if not os.path.isdir(csv_dir):
            subprocess.run([sys.executable, "/work/shared/bench/gen_graph.py", "100000", "1000000", "--out",
                            a.work_dir], check=True, stdout=subprocess.DEVNULL)
    db = os.path.join(a.work_dir, os.path.basename(csv_dir.rstrip("/")) + ".gdb")
    if not os.path.exists(db):
        torvel.import_csv(db, csv_dir)
    if not os.path.exists(db + ".ltj"):
        child(a.module_dir, db, "first", {})
    print(f"graph {os.path.basename(csv_dir)}: {os.path.getsize(db) >> 20} MB database")
    counts = set()
    roads = [("read from the sidecar's section", {}),
             ("merged from the main index (TORVEL_DISABLE_ANYDIR_SIDECAR=1)", {"TORVEL_DISABLE_ANYDIR_SIDECAR": "1"}),
             ("built over the edges, the road before (TORVEL_DISABLE_ANYDIR_MERGE=1)",
              {"TORVEL_DISABLE_ANYDIR_MERGE": "1"})]
    for label, env in roads:
        # Each road writes its own sidecar (with the section or without) in a first process.
        def first_process():
            os.remove(db + ".ltj")
            return child(a.module_dir, db, "full", env)
        w = best(a.runs, first_process)
        size = os.path.getsize(db + ".ltj")
        r = best(a.runs, lambda: child(a.module_dir, db, "full", env))
        f = best(a.runs, lambda: child(a.module_dir, db, "first", env))
        counts.add((r["n_dir"], r["n_any"], r["n_cycle"], f["n_any"], w["n_any"]))
        print(f"  any-direction index {label}")
        print(f"    first process: build and write {ms(w['dir1'])}, then any-direction listing first "
              f"{ms(w['any1'])}; sidecar {size / 1048576:.1f} MB")
        print(f"    main index load        {ms(r['dir1'] - r['dir2'])}  (first directed listing less the second)")
        print(f"    any-direction ready    {ms(r['any1'] - r['any2'])}  (trace {ms(r.get('trace_ready'))})")
        print(f"    any-direction listing  {ms(r['any2'])}")
        print(f"    undirected 3-cycle     {ms(r['cycle'])}  (n={r['n_cycle']})")
        print(f"    fresh: open + any-direction listing first {ms(f['first'])}  (open {ms(f['open'])})")
    if len(counts) != 1:
        print(f"  ANSWERS DIFFER: {sorted(counts)}")
        sys.exit(1)


if __name__ == "__main__":
    main()
