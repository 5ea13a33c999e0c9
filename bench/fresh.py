#!/usr/bin/env python3
"""What a fresh process pays: open, the first query, vector sidecars, and NEAREST per query.

  python3 bench/fresh.py MODULE_DIR SIDECAR CSV_DIR WORK_DIR [--runs 5] [--only SECTION ...]

SIDECAR is the file bench/vector.sh writes (100k x 128 float vectors, attribute emb, metric L2,
with an HNSW block); CSV_DIR a graph as gen_graph.py writes it (100000 nodes, 1000000 edges).
WORK_DIR receives, once:
  graph.gdb       the CSV graph imported (its triple-index sidecar written by a first join);
  items.gdb       N Item nodes (id) and 100 Cat nodes (k = 0..99), each Item -[:R]-> one Cat,
                  with the vector sidecar as attribute emb (L2, 61 MB with its HNSW block);
  items-cos.gdb   the same with the sidecar's metric tag set to cosine (same HNSW graph);
  items-aligned.gdb  the same as items.gdb with the attribute named embs: a 4-byte name puts the
                  sidecar's arrays at 4-byte boundaries of the file, where they are read in place
                  (emb's start at offset 39 and are copied once);
  items-bare.gdb  the same database without a vector sidecar.

Every figure is taken in its own fresh process and printed as the median of RUNS processes:
  first   open of graph.gdb, then MATCH (n:Person {id: 77777}) RETURN n.name (with --compare VAR,
          also with each VAR set, e.g. TORVEL_DISABLE_FLAT_AUTO_INDEX, the runs interleaved);
  vopen   open of items.gdb and items-aligned.gdb (the 61 MB vector sidecar) and of
          items-bare.gdb, then open and the first three NEAREST queries of a fresh process (what
          reading vectors not yet in memory costs them); --compare as for first;
  nearest per-query time through execute (compile and conversion included) of each NEAREST
          row: unfiltered L2 and cosine; a WHERE on the searched node keeping 50/10/1%; the
          edge pattern (n:Item)-[:R]->(c:Cat) WHERE c.k < X at 50/10/1% on every road the
          README names (post, pre, interleave, memo); per process the median and p99 over its
          queries after a warm-up, then the median of those over the processes. recall@10 is
          against the exact top 10 of the same query (TORVEL_VEC_SOURCE=globalsort, post).
"""
import argparse
import json
import os
import random
import statistics
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
LOOKUP = "MATCH (n:Person {id: 77777}) RETURN n.name"
CATS = 100

CHILD_FIRST = r"""
import json, sys, time
t0 = time.perf_counter()
import torvel
t1 = time.perf_counter()
c1 = time.process_time()
conn = torvel.open(sys.argv[1])
t2 = time.perf_counter()
c2 = time.process_time()
rows = conn.execute(sys.argv[2])
t3 = time.perf_counter()
c3 = time.process_time()
print(json.dumps({"import": t1 - t0, "open": t2 - t1, "first": t3 - t2, "open_cpu": c2 - c1, "first_cpu": c3 - c2,
                  "rows": len(rows)}))
"""

CHILD_OPEN = r"""
import json, sys, time
import torvel
t0 = time.perf_counter()
c0 = time.process_time()
conn = torvel.open(sys.argv[1])
t1 = time.perf_counter()
c1 = time.process_time()
print(json.dumps({"open": t1 - t0, "cpu": c1 - c0}))
"""

CHILD_OPEN_NEAREST = r"""
import json, sys, time
import torvel
t0 = time.perf_counter()
conn = torvel.open(sys.argv[1])
t1 = time.perf_counter()
times = []
for q in json.loads(sys.argv[2]):
    t = time.perf_counter()
    conn.execute(q)
    times.append(time.perf_counter() - t)
print(json.dumps({"open": t1 - t0, "times": times}))
"""

CHILD_NEAREST = r"""
import json, os, sys, time
import torvel
db, text_file, warm = sys.argv[1], sys.argv[2], int(sys.argv[3])
texts = json.load(open(text_file))
conn = torvel.open(db)
for t in texts[:warm]:
    conn.execute(t)
times, ids = [], []
for t in texts:
    t0 = time.perf_counter()
    rows = conn.execute(t)
    times.append(time.perf_counter() - t0)
    ids.append([r["id"] for r in rows])
print(json.dumps({"times": times, "ids": ids}))
"""


def run_child(module_dir, code, args, env=None):
    e = {k: v for k, v in os.environ.items() if not k.startswith("TORVEL_")}
    e["PYTHONPATH"] = module_dir
    e.update(env or {})
    r = subprocess.run([sys.executable, "-c", code, *args], env=e, check=True, capture_output=True, text=True)
    return json.loads(r.stdout.strip().splitlines()[-1])


def ms(s):
    return f"{1e3 * s:9.2f} ms"


def us(s):
    return f"{1e6 * s:9.0f} us"


def prepare_graph(module_dir, csv_dir, work):
    sys.path.insert(0, module_dir)
    import torvel

    os.makedirs(work, exist_ok=True)
    graph = os.path.join(work, "graph.gdb")
    if not os.path.exists(graph):
        torvel.import_csv(graph, csv_dir)
    if not os.path.exists(graph + ".ltj"):
        # The lookup reads no triple index: a join writes the sidecar the compared roads read.
        torvel.open(graph).execute("MATCH (a:Person)-[:Knows]->(b:Person) WHERE a.id < 10 RETURN count(*) AS n")
    return graph


def prepare_items(module_dir, sidecar, work):
    sys.path.insert(0, module_dir)
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "py"))
    import torvel
    from vector_sidecar import fingerprint

    raw = open(sidecar, "rb").read()
    dim, n = struct.unpack_from("<II", raw, 12)
    name_len = struct.unpack_from("<I", raw, 32)[0]
    items = os.path.join(work, "items.gdb")
    cos = os.path.join(work, "items-cos.gdb")
    aligned = os.path.join(work, "items-aligned.gdb")
    bare = os.path.join(work, "items-bare.gdb")
    if not os.path.exists(bare):
        rng = random.Random(11)
        nodes = [{"id": f"i{i}", "labels": ["Item"], "props": {"id": i}} for i in range(n)]
        nodes += [{"id": f"c{k}", "labels": ["Cat"], "props": {"k": k}} for k in range(CATS)]
        edges = [{"id": f"r{i}", "labels": ["R"], "endpoints": [f"i{i}", f"c{rng.randrange(CATS)}"],
                  "directionality": "->"} for i in range(n)]
        torvel.import_json_str(bare, json.dumps({"nodes": nodes, "edges": edges}))
    for db, metric, attr in ((items, 0, "emb"), (cos, 1, "emb"), (aligned, 0, "embs")):
        if os.path.exists(db):
            continue
        with open(bare, "rb") as f, open(db, "wb") as g:
            g.write(f.read())
        probe = torvel.open(db)
        fp = fingerprint(probe.node_count, probe.edge_count)
        del probe
        head = bytearray(raw[:36])
        head[20] = metric
        head[24:32] = struct.pack("<Q", fp)
        head[32:36] = struct.pack("<I", len(attr))
        with open(f"{db}.vec.{attr}", "wb") as f:
            f.write(bytes(head) + attr.encode() + raw[36 + name_len:])
    for db in (items, cos, aligned, bare):
        if not os.path.exists(db + ".ltj"):
            torvel.open(db).execute("MATCH (n:Item)-[:R]->(c:Cat) RETURN count(*) AS n")
    return items, cos, aligned, bare, raw, dim, n, name_len


def section_first(a, graph):
    # With --compare, the runs alternate between the roads so that both meet the same load.
    roads = [("", {})] + [(f"with {v} ", {v: "1"}) for v in a.compare or []]
    runs = {label: [] for label, _ in roads}
    for _ in range(a.runs):
        for label, env in roads:
            runs[label].append(run_child(a.module_dir, CHILD_FIRST, [graph, LOOKUP], env))
    for label, _ in roads:
        rs = runs[label]
        med = {k: statistics.median(r[k] for r in rs) for k in ("import", "open", "first", "open_cpu", "first_cpu")}
        tot = statistics.median(r["open"] + r["first"] for r in rs)
        cpu = statistics.median(r["open_cpu"] + r["first_cpu"] for r in rs)
        print(f"fresh process, {LOOKUP} on graph.gdb {label}(median of {a.runs}; wall, then CPU time of the process):")
        print(f"  import torvel {ms(med['import'])}   open {ms(med['open'])}   first query {ms(med['first'])}"
              f"   open + first {ms(tot)}")
        print(f"  CPU:                        open {ms(med['open_cpu'])}   first query {ms(med['first_cpu'])}"
              f"   open + first {ms(cpu)}")


def section_vopen(a, items, aligned, bare, raw, dim, n, name_len):
    # With --compare, the runs alternate between the roads so that both meet the same load.
    roads = [("", {})] + [(f"with {v} ", {v: "1"}) for v in a.compare or []]
    dbs = (("without a vector sidecar", bare), ("61 MB sidecar, attribute emb", items),
           ("61 MB sidecar, attribute embs", aligned))
    runs = {(label, road): [] for label, _ in dbs for road, _ in roads}
    for _ in range(a.runs):
        for label, db in dbs:
            for road, env in roads:
                runs[(label, road)].append(run_child(a.module_dir, CHILD_OPEN, [db], env))
    for road, _ in roads:
        print(f"open, fresh process {road}(median of {a.runs}):")
        for label, _ in dbs:
            rs = runs[(label, road)]
            wall = [r["open"] for r in rs]
            print(f"  {label:30s} {ms(statistics.median(wall))}  (min {ms(min(wall))})   CPU "
                  f"{ms(statistics.median(r['cpu'] for r in rs))}")
    # What the first searches of a fresh process pay for vectors not yet read.
    vec_at = 36 + name_len + 4 * n
    rng = random.Random(3)
    texts = []
    for _ in range(3):
        v = struct.unpack_from(f"<{dim}f", raw, vec_at + 4 * dim * rng.randrange(n))
        texts.append("[" + ", ".join(repr(x + rng.gauss(0.0, 0.3)) for x in v) + "]")
    runs = {(label, road): [] for label, _ in dbs[1:] for road, _ in roads}
    for _ in range(a.runs):
        for label, db in dbs[1:]:
            attr = "embs" if db == aligned else "emb"
            qs = [f"MATCH (n:Item) NEAREST 10 n.{attr} TO {t} AS d RETURN n.id AS id, d" for t in texts]
            for road, env in roads:
                runs[(label, road)].append(run_child(a.module_dir, CHILD_OPEN_NEAREST, [db, json.dumps(qs)], env))
    for road, _ in roads:
        print(f"open, then NEAREST 10 (L2, HNSW), fresh process {road}(median of {a.runs}; the first three queries):")
        for label, _ in dbs[1:]:
            rs = runs[(label, road)]
            firsts = "  ".join(us(statistics.median(r["times"][i] for r in rs)) for i in range(len(texts)))
            print(f"  {label:30s} open {ms(statistics.median(r['open'] for r in rs))}   queries {firsts}")


def section_nearest(a, items, cos, raw, dim, n, name_len):
    vec_at = 36 + name_len + 4 * n
    rng = random.Random(7)
    vecs = []
    for _ in range(a.queries):
        row = rng.randrange(n)
        v = struct.unpack_from(f"<{dim}f", raw, vec_at + 4 * dim * row)
        vecs.append("[" + ", ".join(repr(x + rng.gauss(0.0, 0.3)) for x in v) + "]")
    node = "MATCH (n:Item) {where}NEAREST 10 n.emb TO {q} AS d RETURN n.id AS id, d"
    edge = "MATCH (n:Item)-[:R]->(c:Cat) WHERE c.k < {x} NEAREST 10 n.emb TO {q} AS d RETURN n.id AS id, d"
    rows = [("L2, unfiltered", items, node, {"where": ""}, {}, a.queries),
            ("cosine, unfiltered", cos, node, {"where": ""}, {}, a.queries)]
    for pct in (50, 10, 1):
        rows.append((f"node WHERE {pct}%", items, node, {"where": f"WHERE n.id < {n * pct // 100} "}, {},
                     a.filtered))
    for pct in (50, 10, 1):
        for road in ("post", "pre", "interleave", "memo"):
            rows.append((f"edge c.k < {pct} {road}", items, edge, {"x": CATS * pct // 100},
                         {"TORVEL_VEC_STRATEGY": road}, a.filtered))
    truth_file = os.path.join(a.work_dir, f"truth-{a.queries}.json")
    truth = json.load(open(truth_file)) if os.path.exists(truth_file) else {}
    print(f"NEAREST 10 through execute, {n} x {dim}; per process median / p99 over its queries, "
          f"median of {a.runs} processes; recall@10 against exact")
    for label, db, template, fill, env, count in rows:
        if a.only_rows and not any(s in label for s in a.only_rows):
            continue
        texts = [template.format(q=q, **fill) for q in vecs[:count]]
        tfile = os.path.join(a.work_dir, "texts.json")
        json.dump(texts, open(tfile, "w"))
        key = os.path.basename(db) + " " + template.format(q="", **fill)
        if key not in truth:
            exact = run_child(a.module_dir, CHILD_NEAREST, [db, tfile, "0"], {"TORVEL_VEC_SOURCE": "globalsort",
                                                                                  "TORVEL_VEC_STRATEGY": "post"})
            truth[key] = exact["ids"]
            json.dump(truth, open(truth_file, "w"))
        # With --compare, the runs alternate between the roads so that both meet the same load.
        roads = [("", {})] + [(f" with {v}", {v: "1"}) for v in a.compare or []]
        meds = {road: [] for road, _ in roads}
        p99s = {road: [] for road, _ in roads}
        recall = {}
        for _ in range(a.runs):
            for road, extra in roads:
                r = run_child(a.module_dir, CHILD_NEAREST, [db, tfile, str(max(2, count // 5))], {**env, **extra})
                t = sorted(r["times"])
                meds[road].append(statistics.median(t))
                p99s[road].append(t[min(len(t) - 1, (len(t) * 99) // 100)])
                got = r["ids"]
                want = truth[key][:len(got)]
                recall[road] = (sum(len(set(g) & set(w)) for g, w in zip(got, want)) /
                                max(1, sum(len(w) for w in want)))
        for road, _ in roads:
            print(f"  {label + road:26s} median {us(statistics.median(meds[road]))}  p99 "
                  f"{us(statistics.median(p99s[road]))}  recall@10 {recall[road]:.3f}  ({count} queries)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("module_dir")
    ap.add_argument("sidecar")
    ap.add_argument("csv_dir")
    ap.add_argument("work_dir")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--queries", type=int, default=200, help="queries per process, unfiltered rows")
    ap.add_argument("--filtered", type=int, default=30, help="queries per process, filtered rows")
    ap.add_argument("--only", nargs="*", choices=["first", "vopen", "nearest"])
    ap.add_argument("--compare", nargs="*", metavar="VAR",
                    help="first, vopen, nearest: also time the road each TORVEL_DISABLE_* variable selects, runs interleaved")
    ap.add_argument("--rows", dest="only_rows", nargs="*", help="NEAREST rows whose label holds one of these")
    a = ap.parse_args()
    only = a.only or ["first", "vopen", "nearest"]
    if "first" in only:
        section_first(a, prepare_graph(a.module_dir, a.csv_dir, a.work_dir))
    if "vopen" not in only and "nearest" not in only:
        return
    items, cos, aligned, bare, raw, dim, n, name_len = prepare_items(a.module_dir, a.sidecar, a.work_dir)
    if "vopen" in only:
        section_vopen(a, items, aligned, bare, raw, dim, n, name_len)
    if "nearest" in only:
        section_nearest(a, items, cos, raw, dim, n, name_len)


if __name__ == "__main__":
    main()
