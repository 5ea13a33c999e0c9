#!/usr/bin/env python3
"""Per-row query benchmark: the queries whose cost is per row (property reads, label tests,
grouping, counting per node, a write step), beside the figures they are judged by.

For each graph (uniform and skewed 100k nodes / 1M edges; with --big also 1M / 5M), generated
by gen_graph.py and imported once with torvel.import_csv into DATA_DIR, every module directory
given runs every query in its own process: one warm-up run, then the minimum of --runs runs.
Modules run back to back on the same graph, so `--module main/build/python --module
build/python` prints before and after figures of one run; answers that differ between modules
are flagged.

The yardstick columns are torvel's figure and the fastest embedded peer's figure on an idle
machine (uniform graph), as the issue that asked for this work measured them, and the goal.
With the uniform and the big graph both run, each query's cost on the big one over the uniform
one is printed beside the growth of the work it does (see WORK) and the most allowed.

Usage: bench/per_row.py DATA_DIR --module DIR [--module DIR ...] [--big] [--only uniform,skew,big]
       [--queries KEY,...] [--runs 3] [--rounds 1] [--rows] [--gen PATH]
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time

# (key, label, query text, torvel idle ms, peer idle ms, goal)
QUERIES = [
    ("count1", "1-hop count", "MATCH (a:Person)-[:Knows]->(b:Person) RETURN count(*) AS c",
     64.2, 34.3, "<= 1.0x peer"),
    ("topage", "ORDER BY age LIMIT 10",
     "MATCH (p:Person) RETURN p.id, p.age ORDER BY p.age DESC, p.id LIMIT 10", 20.5, 3.3, "<= 1.0x peer"),
    ("degree", "top-10 out-degree",
     "MATCH (a:Person)-[:Knows]->(b:Person) RETURN a.id AS id, count(*) AS d GROUP BY a.id "
     "ORDER BY d DESC, id LIMIT 10", 345, 25.7, "<= 1.0x peer"),
    ("byage", "group by age, avg nbr age",
     "MATCH (a:Person)-[:Knows]->(b:Person) RETURN a.age AS age, count(*) AS c, avg(b.age) AS m "
     "GROUP BY a.age", 628, 21.0, "<= 1.0x peer"),
    ("exists", "EXISTS young friend",
     "MATCH (p:Person) WHERE p.age > 85 AND EXISTS { MATCH (p)-[:Knows]->(f:Person) WHERE f.age < 20 } "
     "RETURN count(*) AS c", 42.6, 15.9, "<= 1.0x peer"),
    ("shortest", "shortest paths from one node",
     "MATCH p = ANY SHORTEST (a:Person {id: 0})-[:Knows]->+(b:Person) "
     "RETURN count(*) AS c, max(path_length(p)) AS d", 292, 219, "<= 1.0x peer"),
    ("tri_path", "triangle, path form",
     "MATCH (a:Person)-[:Knows]->(b:Person)-[:Knows]->(c:Person)-[:Knows]->(a) RETURN count(*) AS c",
     159, None, "-"),
    ("tri_comma", "triangle, comma join",
     "MATCH (a:Person)-[:Knows]->(b:Person), (b)-[:Knows]->(c:Person), (c)-[:Knows]->(a) "
     "RETURN count(*) AS c", 441, None, "<= 1.2x path form"),
]
# The write step: each run adds 1 to the age of 10,000 nodes (pending changes, never saved).
SET_STEP = ("set", "SET age+1 on 10k nodes",
            "MATCH (p:Person) WHERE p.id < 10000 SET p.age = p.age + 1", None, None, "<= 1.0x peer")
ROWS_STEP = ("rows", "1M rows with a node column",
             "MATCH (a:Person)-[:Knows]->(b:Person) RETURN b", 66000, None, "<= 2 s, <= 1 GB")

# What each query's work grows with from the 100k / 1M graph to the 1M / 5M one: the nodes it
# reads (a count or key per node), the nodes the search reaches (its rows), the edges, or both
# nodes and edges where it reads a key per node and a value per edge.
WORK = {"count1": "nodes", "topage": "nodes", "degree": "nodes", "byage": "nodes+edges", "exists": "nodes",
        "shortest": "reached", "tri_path": "edges", "tri_comma": "edges", "set": "nodes"}
# The most a query may cost on the large graph, over its figure on the small one, for each unit of
# growth in its work.
GROWTH_LIMIT = 1.3

GRAPHS = {
    "uniform": (100_000, 1_000_000, False),
    "skew": (100_000, 1_000_000, True),
    "big": (1_000_000, 5_000_000, False),
}


def find_gen(given):
    if given:
        return given
    here = os.path.dirname(os.path.abspath(__file__))
    for cand in (os.path.join(here, "..", "..", "shared", "bench", "gen_graph.py"),
                 "/work/shared/bench/gen_graph.py"):
        if os.path.exists(cand):
            return os.path.abspath(cand)
    sys.exit("gen_graph.py not found: pass --gen PATH or set GEN_GRAPH")


def ensure_db(data, gen, module_dir, n, m, skew):
    tag = f"{n}_{m}" + ("_skew" if skew else "")
    db = os.path.join(data, f"per_row_{tag}.gdb")
    if os.path.exists(db):
        return db
    csv_dir = os.path.join(data, f"csv_{tag}")
    if not os.path.isdir(csv_dir):
        subprocess.run([sys.executable, gen, str(n), str(m), "--out", data] + (["--skew"] if skew else []),
                       check=True, stdout=subprocess.DEVNULL)
    subprocess.run([sys.executable, "-c", "import sys, torvel; torvel.import_csv(sys.argv[1], sys.argv[2])",
                    db, csv_dir], check=True, env={**os.environ, "PYTHONPATH": module_dir})
    return db


def worker(db, keys, runs):
    """Runs in the module's own process: prints one JSON line {key: [best seconds, rows]}."""
    import torvel
    conn = torvel.open(db)
    out = {}
    table = {q[0]: q for q in QUERIES + [SET_STEP, ROWS_STEP]}
    for key in keys:
        query = table[key][2]
        if key == "rows":
            # One run: the figure is memory as much as time.
            t0 = time.perf_counter()
            rows = conn.execute(query)
            t = time.perf_counter() - t0
            n = len(rows)
            del rows
            out[key] = [t, n, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024]
            continue
        conn.execute(query)
        best, rows = None, None
        for _ in range(runs):
            t0 = time.perf_counter()
            rows = conn.execute(query)
            t = time.perf_counter() - t0
            best = t if best is None else min(best, t)
        out[key] = [best, rows if key != "set" else None]
    print(json.dumps(out, default=str))


def run_worker(module_dir, db, keys, runs):
    p = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", db, "--runs", str(runs),
                        "--keys", ",".join(keys)],
                       check=True, capture_output=True, text=True, env={**os.environ, "PYTHONPATH": module_dir})
    return json.loads(p.stdout.strip().splitlines()[-1])


def fmt_ms(x):
    # A figure under 10 ms keeps its hundredths: the growth ratios are read from them.
    if x is None:
        return "-"
    return f"{x:9.2f}" if x < 10 else f"{x:9.1f}" if x < 10000 else f"{x / 1000:8.1f}s"


def work_of(key, graph, result):
    n, m, _ = GRAPHS[graph]
    unit = WORK[key]
    if unit == "reached":
        return result[key][1][0]["c"]
    return {"nodes": n, "edges": m, "nodes+edges": n + m}[unit]


def print_growth(small, large, keys):
    """Each query's cost on the large graph over the small one, beside the growth of its work."""
    print(f"\ngrowth from uniform to big: cost ratio per module; the work it grows with; the most allowed "
          f"({GROWTH_LIMIT}x the work's growth)")
    for key in keys:
        label = {q[0]: q[1] for q in QUERIES + [SET_STEP]}[key]
        ratios = [lg[key][0] / sm[key][0] for sm, lg in zip(small, large)]
        work = work_of(key, "big", large[0]) / work_of(key, "uniform", small[0])
        limit = GROWTH_LIMIT * work
        cols = "".join(f" {r:9.2f}x" for r in ratios)
        verdict = ", ".join("met" if r <= limit else "NOT met" for r in ratios)
        print(f"  {label:30s}{cols}   {WORK[key]:>11} {work:5.2f}x  <= {limit:5.2f}x  {verdict}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("data_dir", nargs="?")
    ap.add_argument("--module", action="append", default=[])
    ap.add_argument("--big", action="store_true", help="also the 1M-node / 5M-edge graph")
    ap.add_argument("--only", help="comma-separated graphs among uniform, skew, big")
    ap.add_argument("--queries", help="comma-separated query keys (default all)")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=1,
                    help="run the graphs and modules back to back this many times, alternating, and keep each "
                         "query's minimum (on a busy machine)")
    ap.add_argument("--rows", action="store_true", help="also the 1M-row node column to Python (slow on old builds)")
    ap.add_argument("--gen", default=os.environ.get("GEN_GRAPH"))
    ap.add_argument("--worker")
    ap.add_argument("--keys")
    a = ap.parse_args()
    if a.worker:
        worker(a.worker, a.keys.split(","), a.runs)
        return
    if not a.data_dir or not a.module:
        ap.error("DATA_DIR and at least one --module are needed")
    gen = find_gen(a.gen)
    modules = [os.path.abspath(m) for m in a.module]
    os.makedirs(a.data_dir, exist_ok=True)
    graphs = a.only.split(",") if a.only else ["uniform", "skew"] + (["big"] if a.big else [])
    keys = [q[0] for q in QUERIES] + [SET_STEP[0]]
    if a.queries:
        keys = [k for k in a.queries.split(",")]
    table = {q[0]: q for q in QUERIES + [SET_STEP, ROWS_STEP]}
    print(f"warm, min of {a.runs}; ms. yardstick: torvel and the best peer on an idle machine, uniform graph")
    dbs = {g: ensure_db(a.data_dir, gen, modules[0], *GRAPHS[g]) for g in graphs}
    # Each round runs every graph and module once, so that a busy spell of the machine falls on
    # both graphs alike rather than on the one run during it: the growth figures compare them.
    by_graph = {g: [run_worker(mod, dbs[g], keys, a.runs) for mod in modules] for g in graphs}
    for _ in range(a.rounds - 1):
        for g in graphs:
            for r, mod in zip(by_graph[g], modules):
                again = run_worker(mod, dbs[g], keys, a.runs)
                for k, v in again.items():
                    if v[0] < r[k][0]:
                        r[k][0] = v[0]
    for g in graphs:
        n, m, skew = GRAPHS[g]
        db = dbs[g]
        results = by_graph[g]
        if a.rows and g == "uniform":
            for mod, res in zip(modules, results):
                res.update(run_worker(mod, db, ["rows"], 1))
        print(f"\n{g}: {n} nodes, {m} edges")
        head = "".join(f" {'module ' + str(i + 1):>10}" for i in range(len(modules)))
        print(f"  {'query':30s}{head} {'torvel':>10} {'peer':>10}  goal")
        for key in keys + (["rows"] if a.rows and g == "uniform" else []):
            _, label, _, tv, peer, goal = table[key]
            cols = "".join(f" {fmt_ms(r[key][0] * 1e3):>10}" for r in results)
            extra = ""
            if key == "rows":
                extra = "  peak " + ", ".join(f"{r[key][2] / 2**20:.0f} MiB" for r in results)
            elif len({json.dumps(r[key][1]) for r in results}) > 1:
                extra = "  ANSWERS DIFFER"
            print(f"  {label:30s}{cols} {fmt_ms(tv):>10} {fmt_ms(peer):>10}  {goal}{extra}")
        for i, r in enumerate(results):
            if "tri_comma" in r and "tri_path" in r:
                print(f"  module {i + 1}: comma / path triangle = {r['tri_comma'][0] / r['tri_path'][0]:.2f}x")
    if "uniform" in by_graph and "big" in by_graph:
        print_growth(by_graph["uniform"], by_graph["big"], [k for k in keys if k in WORK])
    print("\nmodules: " + ", ".join(f"{i + 1} = {m}" for i, m in enumerate(modules)))


if __name__ == "__main__":
    main()
