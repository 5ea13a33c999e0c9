"""NEAREST through Connection.execute over 100k x 128 vectors with an HNSW block.

  python3 bench/nearest.py MODULE_DIR SIDECAR WORK_DIR Q [cosine]

SIDECAR is the file bench/vector.sh writes (attribute emb, node ids 0..N-1, graph fingerprint
0). WORK_DIR receives, once, a database of N Item nodes (property id) and a copy of the
sidecar carrying that database's fingerprint; with `cosine` the copy (in WORK_DIR/cosine) has
its metric tag set to cosine over the same vectors and graph. Queries are stored vectors with
a little noise. Times are medians and 99th percentiles of every query, wall and CPU time of
this thread (what a query costs when the machine is busy with other work).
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

sidecar, work, nq = sys.argv[2], sys.argv[3], int(sys.argv[4])
cosine = "cosine" in sys.argv[5:]
raw = open(sidecar, "rb").read()
dim, n = struct.unpack_from("<II", raw, 12)
name_len = struct.unpack_from("<I", raw, 32)[0]
vec_at = 36 + name_len + 4 * n


if cosine:
    work = os.path.join(work, "cosine")
    raw = raw[:20] + bytes([1]) + raw[21:]
os.makedirs(work, exist_ok=True)
db = os.path.join(work, f"items-{n}.gdb")
if not os.path.exists(db):
    nodes = [{"id": f"i{i}", "labels": ["Item"], "props": {"id": i}} for i in range(n)]
    torvel.import_json_str(db, json.dumps({"nodes": nodes, "edges": []}))
    with open(db + ".vec.emb", "wb") as f:
        f.write(raw[:24] + struct.pack("<Q", fingerprint(n, 0)) + raw[32:])

rng = random.Random(7)
queries = []
for _ in range(nq):
    row = rng.randrange(n)
    v = struct.unpack_from(f"<{dim}f", raw, vec_at + 4 * dim * row)
    queries.append("[" + ", ".join(repr(x + rng.gauss(0.0, 0.3)) for x in v) + "]")

conn = torvel.open(db)
text = "MATCH (n:Item) NEAREST 10 n.emb TO {} AS d RETURN n.id AS id, d"


def run_all(env):
    for k in ("TORVEL_VEC_SOURCE", "TORVEL_VEC_STRATEGY", "TORVEL_DEBUG_VEC"):
        os.environ.pop(k, None)
    os.environ.update(env)
    times, cpu, results = [], [], []
    for q in queries[:20]:
        conn.execute(text.format(q))
    for q in queries:
        t0, c0 = time.perf_counter(), time.thread_time()
        rows = conn.execute(text.format(q))
        times.append(time.perf_counter() - t0)
        cpu.append(time.thread_time() - c0)
        results.append({r["id"] for r in rows})
    return times, cpu, results


def arm(env):
    """The statistics line of one query under env."""
    os.environ.update(env)
    os.environ["TORVEL_DEBUG_VEC"] = ""
    with tempfile.TemporaryFile() as tmp:
        saved = os.dup(2)
        os.dup2(tmp.fileno(), 2)
        try:
            conn.execute(text.format(queries[0]))
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        tmp.seek(0)
        line = tmp.read().decode().strip()
    del os.environ["TORVEL_DEBUG_VEC"]
    return line


exact_times, exact_cpu, exact = run_all({"TORVEL_VEC_SOURCE": "globalsort"})
exact_line = arm({"TORVEL_VEC_SOURCE": "globalsort"})
hnsw_times, hnsw_cpu, got = run_all({})
hnsw_line = arm({})
recall = sum(len(a & b) for a, b in zip(got, exact)) / sum(len(b) for b in exact)
def p99(times):
    return sorted(times)[min(len(times) - 1, (99 * len(times)) // 100)]


print(f"{n} x {dim}, {'cosine' if cosine else 'L2'}, {nq} queries, NEAREST 10 through execute "
      "(compile and conversion included)")
for label, times, cpu, line in (("default", hnsw_times, hnsw_cpu, hnsw_line),
                                 ("globalsort", exact_times, exact_cpu, exact_line)):
    print(f"  {label:10s}: mean {1e3 * statistics.mean(times):.3f} ms, median {1e3 * statistics.median(times):.3f} ms, "
          f"p99 {1e3 * p99(times):.3f} ms; cpu median {1e3 * statistics.median(cpu):.3f} ms, "
          f"p99 {1e3 * p99(cpu):.3f} ms  [{line.split(' accepted')[0]}]")
print(f"  recall@10 of the default against brute force: {recall:.4f}")
