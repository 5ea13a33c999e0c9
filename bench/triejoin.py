#!/usr/bin/env python3
"""Triejoin benchmark through the module, as a user runs queries.

For each graph (uniform and skewed, 100k nodes / 1M edges) and each setting of the index
representation (TORVEL_LTJ_REPR array / compact) and the variable order (TORVEL_VEO simple /
adaptive), a fresh process opens the database, runs each query once to warm up (the triple
index is built then and kept by the connection) and prints the best of three runs:
directed triangle count, 4-cycle count, 2-hop and 3-hop path counts.

Usage: bench/triejoin.py MODULE_DIR DATA_DIR [--quick] [--gen GEN_GRAPH]
--quick: the triangle count only, compact and adaptive only.
"""
import argparse
import json
import os
import subprocess
import sys
import time

QUERIES = {
    "triangle": "MATCH (a)-[]->(b)-[]->(c)-[]->(a) RETURN count(*) AS n",
    "4-cycle": "MATCH (a)-[]->(b)-[]->(c)-[]->(d)-[]->(a) RETURN count(*) AS n",
    "2-hop": "MATCH (a)-[]->(b)-[]->(c) RETURN count(*) AS n",
    "3-hop": "MATCH (a)-[]->(b)-[]->(c)-[]->(d) RETURN count(*) AS n",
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
db, queries = sys.argv[1], json.loads(sys.argv[2])
conn = torvel.open(db)
out = {}
for name, q in queries:
    rows = conn.execute(q)
    times = []
    for _ in range(3):
        t0 = time.perf_counter()
        rows = conn.execute(q)
        times.append(time.perf_counter() - t0)
    out[name] = (min(times), rows[0]["n"])
print(json.dumps(out))
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("module_dir")
    ap.add_argument("data_dir")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--gen", default=os.environ.get("GEN_GRAPH"))
    a = ap.parse_args()
    sys.path.insert(0, a.module_dir)
    os.makedirs(a.data_dir, exist_ok=True)
    reprs = ["compact"] if a.quick else ["array", "compact"]
    veos = ["adaptive"] if a.quick else ["simple", "adaptive"]
    names = ["triangle"] if a.quick else list(QUERIES)
    for graph in ("uniform", "skew"):
        db = ensure_db(a.data_dir, a.gen, graph == "skew")
        queries = [(n, QUERIES[n]) for n in names if n not in SKIP.get(graph, ())]
        for repr_ in reprs:
            for veo in veos:
                env = dict(os.environ, PYTHONPATH=a.module_dir, TORVEL_LTJ_REPR=repr_, TORVEL_VEO=veo)
                res = subprocess.run([sys.executable, "-c", CHILD, db, json.dumps(queries)], env=env,
                                     capture_output=True, text=True, check=True)
                for name, (secs, n) in json.loads(res.stdout).items():
                    print(f"{graph:8} {repr_:8} {veo:9} {name:9} {secs * 1000:10.1f} ms  count {n}", flush=True)


if __name__ == "__main__":
    main()
