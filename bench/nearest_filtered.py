#!/usr/bin/env python3
"""Filtered NEAREST on every road: a WHERE on the searched node and a WHERE through an edge.

  python3 bench/nearest_filtered.py MODULE_DIR SIDECAR WORK_DIR [Q [RUNS]]

SIDECAR is the file bench/vector.sh writes (100k x 128, node ids 0..N-1, with an HNSW block).
WORK_DIR receives, once, a database of N Item nodes (properties id and k, k spread evenly over
0..99) with one R edge each to one of 100 Cat nodes (property k 0..99), and a copy of the
sidecar carrying that database's fingerprint. For each query shape, selectivity and road it
prints the median and minimum per-query time over Q queries (RUNS runs, after one warm-up) and
the median CPU time of this thread (what the query costs on a machine busy with other work), the
arm of the statistics line, and recall@10 against an exact top-10 (post-filter over a
brute-force ranking of the same rows).
"""
import json
import os
import random
import statistics
import struct
import sys
import tempfile
import time

sys.path.insert(0, sys.argv[1])
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "py"))
import torvel  # noqa: E402
from vector_sidecar import fingerprint  # noqa: E402

sidecar, work = sys.argv[2], sys.argv[3]
nq = int(sys.argv[4]) if len(sys.argv) > 4 else 10
runs = int(sys.argv[5]) if len(sys.argv) > 5 else 3
raw = open(sidecar, "rb").read()
dim, n = struct.unpack_from("<II", raw, 12)
name_len = struct.unpack_from("<I", raw, 32)[0]
vec_at = 36 + name_len + 4 * n
CATS = 100

os.makedirs(work, exist_ok=True)
db = os.path.join(work, f"filtered-{n}.gdb")
if not os.path.exists(db):
    shuffle = random.Random(11)
    ks = [i % 100 for i in range(n)]
    shuffle.shuffle(ks)
    # Items first so that their node ids are 0..N-1, the sidecar's ids.
    nodes = [{"id": f"i{i}", "labels": ["Item"], "props": {"id": i, "k": ks[i]}} for i in range(n)]
    nodes += [{"id": f"c{c}", "labels": ["Cat"], "props": {"k": c}} for c in range(CATS)]
    cats = [i % CATS for i in range(n)]
    shuffle.shuffle(cats)
    edges = [{"id": f"e{i}", "labels": ["R"], "endpoints": [f"i{i}", f"c{cats[i]}"], "directionality": "->"}
             for i in range(n)]
    torvel.import_json_str(db, json.dumps({"nodes": nodes, "edges": edges}))
    with open(db + ".vec.emb", "wb") as f:
        f.write(raw[:24] + struct.pack("<Q", fingerprint(n + CATS, n)) + raw[32:])

rng = random.Random(7)
queries = []
for _ in range(nq):
    row = rng.randrange(n)
    v = struct.unpack_from(f"<{dim}f", raw, vec_at + 4 * dim * row)
    queries.append("[" + ", ".join(repr(x + rng.gauss(0.0, 0.3)) for x in v) + "]")

conn = torvel.open(db)
SHAPES = [
    ("node", "MATCH (n:Item) WHERE n.k < {x} NEAREST 10 n.emb TO {q} AS d RETURN n.id AS id, d"),
    ("edge", "MATCH (n:Item)-[:R]->(c:Cat) WHERE c.k < {x} NEAREST 10 n.emb TO {q} AS d RETURN n.id AS id, d"),
]
ROADS = [("post", "hnsw"), ("pre", "hnsw"), ("interleave", "hnsw"), ("memo", "hnsw")]
KEYS = ("TORVEL_VEC_SOURCE", "TORVEL_VEC_STRATEGY", "TORVEL_VEC_LEVEL", "TORVEL_DEBUG_VEC")


def settle(strategy, source):
    for k in KEYS:
        os.environ.pop(k, None)
    os.environ.update({"TORVEL_VEC_STRATEGY": strategy, "TORVEL_VEC_SOURCE": source})


def arm_of(text):
    os.environ["TORVEL_DEBUG_VEC"] = ""
    with tempfile.TemporaryFile() as tmp:
        saved = os.dup(2)
        os.dup2(tmp.fileno(), 2)
        try:
            conn.execute(text)
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        tmp.seek(0)
        line = tmp.read().decode().strip()
    del os.environ["TORVEL_DEBUG_VEC"]
    return line.split(" accepted")[0].replace("vsearch ", "")


print(f"{n} x {dim}, {nq} queries x {runs} runs, NEAREST 10 through execute; median / min per query")
for shape, template in SHAPES:
    for x in (50, 10, 1):
        texts = [template.format(x=x, q=q) for q in queries]
        settle("post", "globalsort")
        exact = [[r["id"] for r in conn.execute(t)] for t in texts]
        for strategy, source in ROADS:
            settle(strategy, source)
            got = [[r["id"] for r in conn.execute(t)] for t in texts]
            times, cpu = [], []
            for _ in range(runs):
                for t in texts:
                    t0, c0 = time.perf_counter(), time.thread_time()
                    conn.execute(t)
                    times.append(time.perf_counter() - t0)
                    cpu.append(time.thread_time() - c0)
            recall = sum(len(set(a) & set(b)) for a, b in zip(got, exact)) / max(1, sum(len(b) for b in exact))
            print(f"  {shape} {x:2d}% {strategy + '+' + source:16s} {1e3 * statistics.median(times):8.2f} / "
                  f"{1e3 * min(times):8.2f} ms (cpu median {1e3 * statistics.median(cpu):6.2f})  recall@10 {recall:.3f}  [{arm_of(texts[0])}]", flush=True)
