#!/usr/bin/env python3
"""NEAREST ranked inside the triejoin (interleave, memo) against the post-filter.

  python3 bench/nearest_injoin.py MODULE_DIR SIDECAR CSV_DIR WORK_DIR [--quick]

SIDECAR is the file bench/vector.sh writes (100k x 128, node ids 0..N-1, with an HNSW block);
CSV_DIR a graph of N Person nodes and Knows edges as gen_graph.py writes it (100k nodes, 1M
edges). WORK_DIR receives, once, the imported database and a copy of the sidecar carrying its
fingerprint. Each query runs once to warm up (the triple index is built then), then the best
of three runs is printed per arm with the statistics line's arm, its ltj_visits and nn_pops,
and whether the rows agree with the post-filter on the same source.
--quick: one run per arm, no repeats.
"""
import os
import shutil
import struct
import sys
import tempfile
import time

sys.path.insert(0, sys.argv[1])
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "py"))
import torvel  # noqa: E402
from vector_sidecar import fingerprint  # noqa: E402

sidecar, csv_dir, work = sys.argv[2], sys.argv[3], sys.argv[4]
quick = "--quick" in sys.argv[5:]
raw = open(sidecar, "rb").read()
dim, n = struct.unpack_from("<II", raw, 12)
name_len = struct.unpack_from("<I", raw, 32)[0]
vec_at = 36 + name_len + 4 * n

os.makedirs(work, exist_ok=True)
db = os.path.join(work, "graph.gdb")
if not os.path.exists(db):
    torvel.import_csv(db, csv_dir)
    probe = torvel.open(db)
    nodes, edges = probe.node_count, probe.edge_count
    del probe
    with open(db + ".vec.emb", "wb") as f:
        f.write(raw[:24] + struct.pack("<Q", fingerprint(nodes, edges)) + raw[32:])

q = "[" + ", ".join(repr(x + 0.05) for x in struct.unpack_from(f"<{dim}f", raw, vec_at + 4 * dim * 4242)) + "]"
ALL_SOURCES = ("globalsort", "localsort", "hnsw")
# (name, query, the sources measured): with ~1,700 anchors the post-filter's per-anchor road
# over a whole-set source runs a full ranking per anchor, minutes in all; it is left out there.
QUERIES = [
    ("one hop, k 10", f"MATCH (a:Person)-[:Knows]->(m:Person) NEAREST 10 m.emb TO {q} AS d "
                      "RETURN a.id AS a, m.id AS m, d", ALL_SOURCES),
    ("two hops from one node, k 5", f"MATCH (a:Person {{id: 77}})-[:Knows]->(x:Person), (x)-[:Knows]->(m:Person) "
                                    f"NEAREST 5 m.emb TO {q} AS d RETURN a.id AS a, m.id AS m, d", ALL_SOURCES),
    ("two hops, its own vector, k 5", "MATCH (a:Person {id: 77})-[:Knows]->(x:Person), (x)-[:Knows]->(m:Person) "
                                      "NEAREST 5 m.emb TO VECTOR(a, 'emb') AS d RETURN a.id AS a, m.id AS m, d",
     ALL_SOURCES),
    ("per anchor, age 30, k 3", "MATCH (a:Person {age: 30})-[:Knows]->(m:Person) NEAREST 3 m.emb TO VECTOR(a, 'emb') "
                                "AS d RETURN a.id AS a, m.id AS m, d", ("localsort",)),
]
ARMS = [
    ("post", "globalsort", None),
    ("post", "localsort", None),
    ("post", "hnsw", None),
    ("interleave", "globalsort", None),
    ("interleave", "globalsort", "0"),
    ("interleave", "localsort", None),
    ("interleave", "hnsw", None),
    ("interleave", "hnsw", "0"),
    ("memo", "globalsort", None),
    ("memo", "localsort", None),
    ("memo", "hnsw", None),
]
conn = torvel.open(db)


def settle(strategy, source, level):
    for k in ("TORVEL_VEC_STRATEGY", "TORVEL_VEC_SOURCE", "TORVEL_VEC_LEVEL", "TORVEL_DEBUG_VEC"):
        os.environ.pop(k, None)
    os.environ.update({"TORVEL_VEC_STRATEGY": strategy, "TORVEL_VEC_SOURCE": source})
    if level is not None:
        os.environ["TORVEL_VEC_LEVEL"] = level


def stats_of(text):
    os.environ["TORVEL_DEBUG_VEC"] = ""
    with tempfile.TemporaryFile() as tmp:
        saved = os.dup(2)
        os.dup2(tmp.fileno(), 2)
        try:
            rows = conn.execute(text)
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        tmp.seek(0)
        line = tmp.read().decode().strip()
    del os.environ["TORVEL_DEBUG_VEC"]
    fields = dict(f.split("=", 1) for f in line.split(" fallback=")[0].split()[1:])
    return rows, fields


print(f"{n} x {dim} vectors, graph {os.path.basename(os.path.normpath(csv_dir))}; best of "
      f"{1 if quick else 3} through execute (compile and conversion included)")
for name, text, sources in QUERIES:
    print(f"{name}:")
    post = {}
    for strategy, source, level in ARMS:
        if source not in sources:
            continue
        settle(strategy, source, level)
        rows, fields = stats_of(text)
        times = []
        for _ in range(1 if quick else 3):
            t0 = time.perf_counter()
            conn.execute(text)
            times.append(time.perf_counter() - t0)
        key = sorted((r["a"], r["m"], r["d"]) for r in rows)
        if strategy == "post":
            post[source] = key
        agree = "rows as post" if key == post.get(source) else "rows differ from post"
        if strategy == "post":
            agree = f"{len(rows)} rows"
        label = f"{strategy}+{source}" + (f" level {level}" if level else "")
        print(f"  {label:28s} {1e3 * min(times):10.2f} ms  [{fields['arm']} ltj_visits={fields['ltj_visits']} "
              f"nn_pops={fields['nn_pops']}] {agree}")
