#!/usr/bin/env python3
"""Shortest paths and bounded walks through the module, as a user runs them.

Each line is measured in a fresh process that opens the database, runs the query once to warm
up, then five times; it prints the best wall time, the best CPU time of the process (steadier
on a loaded machine) and the process's peak resident memory.
  - on the uniform 100k-node / 1M-edge graph: the shortest path length from node 0 to node
    99999 (ANY SHORTEST), the number of ALL SHORTEST paths between them, both again with the
    two nodes bound by an earlier MATCH, the number of ANY SHORTEST paths from node 0 to every
    node and their greatest length, the number of walks
    of length 1 to 3 from node 0 (unrolled, as a repetition, and with its rows built), and the
    first walk of a 20-step chain of any-direction edges from node 0;
  - on a directed grid of about 1M edges (right and down): ANY SHORTEST between two corners.

Usage: bench/paths.py MODULE_DIR DATA_DIR
The uniform graph comes from gen_graph.py (--gen or $GEN_GRAPH), imported once into DATA_DIR.
"""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from queries import bench_args, ensure_db  # noqa: E402

SIDE = 708  # 2 * 708 * 707 edges

MEASURE = r"""
import resource, sys, time
sys.path.insert(0, sys.argv[1])
import torvel
conn = torvel.open(sys.argv[2])
query = sys.argv[3]
rows = conn.execute(query)
best = cpu = None
for _ in range(5):
    t0, c0 = time.perf_counter(), time.process_time()
    rows = conn.execute(query)
    t, c = time.perf_counter() - t0, time.process_time() - c0
    best = t if best is None else min(best, t)
    cpu = c if cpu is None else min(cpu, c)
if rows and "c" in rows[0]:
    result = rows[0]["c"]
else:
    result = [len(r["_paths"][0]) // 2 for r in rows]
print(best, cpu, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, repr(result))
"""


def grid_db(data):
    db = os.path.join(data, f"grid_{SIDE}.gdb")
    if os.path.exists(db):
        return db
    cdir = os.path.join(data, f"grid_{SIDE}_csv")
    os.makedirs(cdir, exist_ok=True)
    with open(os.path.join(cdir, "Person.csv"), "w") as f:
        f.write("vid,id,name,age\n")
        for i in range(SIDE * SIDE):
            f.write(f"{i},{i},g{i},0\n")
    with open(os.path.join(cdir, "Person_Knows_Person.csv"), "w") as f:
        f.write("src_id,dst_id\n")
        for r in range(SIDE):
            for c in range(SIDE):
                i = r * SIDE + c
                if c + 1 < SIDE:
                    f.write(f"{i},{i + 1}\n")
                if r + 1 < SIDE:
                    f.write(f"{i},{i + SIDE}\n")
    with open(os.path.join(cdir, "spanner_import_config.json"), "w") as f:
        json.dump({"files": [
            {"path": "Person.csv", "columns": {"vid": "STRING", "id": "INT64", "name": "STRING", "age": "INT64"}},
            {"path": "Person_Knows_Person.csv", "label": "Knows",
             "columns": {"src_id": "STRING", "dst_id": "STRING"}}]}, f)
    import torvel
    torvel.import_csv(db, cdir)
    return db


def measure(module_dir, db, label, query, env=None):
    out = subprocess.run([sys.executable, "-c", MEASURE, module_dir, db, query], check=True,
                         capture_output=True, text=True, env={**os.environ, **(env or {})}).stdout.split(maxsplit=3)
    t, cpu, rss, result = float(out[0]), float(out[1]), int(out[2]), out[3].strip()
    print(f"  {label:44s} {t * 1e3:8.2f} ms  (cpu {cpu * 1e3:7.2f} ms)  peak {rss / 1024:7.1f} MiB  (result {result})")


def main():
    a = bench_args()
    module_dir = os.path.abspath(a.module_dir)

    db = ensure_db(a.data_dir, a.gen, 100_000, 1_000_000)
    print("uniform graph: 100000 nodes, 1000000 edges")
    ends = "(a:Person {id: 0})-[]->+(b:Person {id: 99999})"
    measure(module_dir, db, "shortest path length 0 -> 99999", f"MATCH ANY SHORTEST {ends}")
    measure(module_dir, db, "ALL SHORTEST count 0 -> 99999", f"MATCH ALL SHORTEST {ends} RETURN count(*) AS c")
    # The same ends bound by an earlier MATCH: one search per bound pair.
    bound = "MATCH (a:Person {id: 0}), (b:Person {id: 99999}) MATCH p = SEL (a)-[]->+(b) RETURN OUT AS c"
    measure(module_dir, db, "shortest 0 -> 99999, ends bound before",
            bound.replace("SEL", "ANY SHORTEST").replace("OUT", "path_length(p)"))
    measure(module_dir, db, "ALL SHORTEST count, ends bound before",
            bound.replace("SEL", "ALL SHORTEST").replace("OUT", "count(*)"))
    # From one node to all others, the node itself reached again by its shortest cycle.
    measure(module_dir, db, "ANY SHORTEST from node 0 to all (count)",
            "MATCH p = ANY SHORTEST (a:Person {id: 0})-[:Knows]->+(b:Person) "
            "RETURN count(*) AS c, max(path_length(p)) AS d")
    # The repetition unrolled into a union of concatenations, and on the repetition's own road.
    walks = "MATCH (a:Person {id: 0})-[]->{1,3}(b)"
    measure(module_dir, db, "walks of length 1..3 from node 0", f"{walks} RETURN count(*) AS c")
    measure(module_dir, db, "walks of length 1..3 from node 0 (no unroll)",
            f"{walks} RETURN count(*) AS c", {"TORVEL_DISABLE_REPEAT_UNROLL": ""})
    # Rows built, on the adjacency road (the triejoin declined).
    no_ltj = {"TORVEL_DISABLE_LTJ": "1"}
    measure(module_dir, db, "walks 1..3 from node 0, rows, adjacency", f"{walks} RETURN count(b.id) AS c", no_ltj)
    chain = "MATCH (a:Person {id: 0})" + "".join(f"-[]-(b{i})" for i in range(1, 21))
    measure(module_dir, db, "20-step any-direction chain, LIMIT 1, adj.", f"{chain} RETURN a.id AS c LIMIT 1", no_ltj)

    db = grid_db(a.data_dir)
    print(f"grid: {SIDE}x{SIDE} nodes, {2 * SIDE * (SIDE - 1)} edges (right and down)")
    measure(module_dir, db, "ANY SHORTEST corner to corner",
            f"MATCH ANY SHORTEST (a:Person {{id: 0}})-[]->+(b:Person {{id: {SIDE * SIDE - 1}}})")


if __name__ == "__main__":
    main()
