#!/usr/bin/env python3
"""Triejoin benchmark through the module, as a user runs queries.

For each graph (uniform and skewed, 100k Person nodes / 1M Knows edges) and each setting of
the index representation (TORVEL_LTJ_REPR array / compact) and the variable order (TORVEL_VEO
simple / adaptive), a fresh process per query opens the database and runs the query four
times: the first run (cold: the triple index is built then and kept by the connection) and the
median of the other three (warm), both in CPU time of the process (the machine may be shared:
CPU time is steadier than wall time). Queries: directed triangle count, 4-cycle count, 2-hop
and 3-hop path counts.

Usage: bench/triejoin.py MODULE_DIR DATA_DIR [--quick] [--gen GEN_GRAPH]
                         [--uniform-db PATH] [--skew-db PATH] [--build-index]
--quick: the triangle count only, compact and adaptive only.
--uniform-db / --skew-db: databases already imported from the generator's graphs.
--build-index: every process builds its triple index (TORVEL_LTJ_SOURCE=build) and writes no
sidecar; otherwise the index comes from the sidecar beside the database when one is valid (for
the compact form; the array form is always built), as a user's first query gets it.
"""
import argparse
import json
import os
import subprocess
import sys
import time

QUERIES = {
    "triangle": "MATCH (a:Person)-[:Knows]->(b:Person)-[:Knows]->(c:Person)-[:Knows]->(a) RETURN count(*) AS n",
    "4-cycle": "MATCH (a:Person)-[:Knows]->(b:Person)-[:Knows]->(c:Person)-[:Knows]->(d:Person)-[:Knows]->(a) "
    "RETURN count(*) AS n",
    "2-hop": "MATCH (a:Person)-[:Knows]->(b:Person)-[:Knows]->(c:Person) RETURN count(*) AS n",
    "3-hop": "MATCH (a:Person)-[:Knows]->(b:Person)-[:Knows]->(c:Person)-[:Knows]->(d:Person) RETURN count(*) AS n",
}
# Queries too large to enumerate on the skewed graph (billions of paths) are left out there.
SKIP = {"skew": {"3-hop", "4-cycle"}}


def ensure_db(data, gen, skew):
    tag = "100000_1000000" + ("_skew" if skew else "")
    db = os.path.join(data, f"graph_{tag}.gdb")
    if os.path.exists(db):
        return db
    out = os.path.join(data, "csv")
    csv_dir = os.path.join(out, f"csv_{tag}")
    if not os.path.isdir(csv_dir):
        if not gen:
            sys.exit("the graph generator gen_graph.py is needed: --gen PATH or GEN_GRAPH=PATH")
        args = [sys.executable, gen, "100000", "1000000", "--out", out] + (["--skew"] if skew else [])
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    import torvel
    torvel.import_csv(db, csv_dir)
    return db


CHILD = r"""
import json, sys, time
import torvel
db, query = sys.argv[1], sys.argv[2]
conn = torvel.open(db)
t0 = time.process_time()
rows = conn.execute(query)
cold = time.process_time() - t0
warm = []
for _ in range(3):
    t0 = time.process_time()
    rows = conn.execute(query)
    warm.append(time.process_time() - t0)
print(json.dumps([cold, sorted(warm)[1], rows[0]["n"]]))
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("module_dir")
    ap.add_argument("data_dir")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--gen", default=os.environ.get("GEN_GRAPH"))
    ap.add_argument("--uniform-db")
    ap.add_argument("--skew-db")
    ap.add_argument("--build-index", action="store_true")
    a = ap.parse_args()
    sys.path.insert(0, a.module_dir)
    os.makedirs(a.data_dir, exist_ok=True)
    reprs = ["compact"] if a.quick else ["array", "compact"]
    veos = ["adaptive"] if a.quick else ["simple", "adaptive"]
    names = ["triangle"] if a.quick else list(QUERIES)
    print(f"{'graph':8} {'repr':8} {'veo':9} {'query':9} {'cold cpu':>11} {'warm cpu':>11}  count", flush=True)
    for graph in ("uniform", "skew"):
        db = a.uniform_db if graph == "uniform" else a.skew_db
        if not db:
            db = ensure_db(a.data_dir, a.gen, graph == "skew")
        for repr_ in reprs:
            for veo in veos:
                env = dict(os.environ, PYTHONPATH=a.module_dir, TORVEL_LTJ_REPR=repr_, TORVEL_VEO=veo)
                if a.build_index:
                    env.update(TORVEL_LTJ_SOURCE="build", TORVEL_LTJ_PERSIST="0")
                for name in names:
                    if name in SKIP.get(graph, ()):
                        continue
                    res = subprocess.run([sys.executable, "-c", CHILD, db, QUERIES[name]], env=env,
                                         capture_output=True, text=True, check=True)
                    cold, warm, n = json.loads(res.stdout)
                    print(f"{graph:8} {repr_:8} {veo:9} {name:9} {cold * 1000:8.1f} ms {warm * 1000:8.1f} ms  {n}",
                          flush=True)


if __name__ == "__main__":
    main()
