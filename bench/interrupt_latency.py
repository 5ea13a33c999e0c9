#!/usr/bin/env python3
"""Ctrl-C latency: how long after a SIGINT a long operation ends with KeyboardInterrupt.

Each operation runs in a child process of its own, once per shot: the child opens the graph,
does the operation's setup (which warms what the operation should not be timed on, such as the
triple index), says it is ready and starts the operation; the parent sends SIGINT at a random
moment of the operation and the child reports when its KeyboardInterrupt arrived. Both read
CLOCK_MONOTONIC, which the whole machine shares, so the figure is the time from the kill to the
`except`. A shot whose operation ended before the signal is counted apart ("finished first").

The moments are drawn from the operation's uninterrupted length, measured first in a child of
its own (capped by --cap), so a signal can land in any phase of it: the search, the sort, the
conversion of rows to Python, the writes.

The graphs are the generator's (gen_graph.py N M --out DATA_DIR): the 1M-node / 3M-edge graph
and the 20k / 100k one, imported once with torvel.import_csv into CACHE_DIR.

An operation is a row of OPERATIONS: a key, a label, the graph, the Python run before the
child says it is ready (`setup`) and the Python timed (`action`). Both run with `torvel`,
`conn` (the graph opened, or None for a graph-less operation) and `work` (a scratch directory
of the shot's own) in scope. Operations that are not statements (an import, a save, an index
build) are rows of the same table.

Usage: bench/interrupt_latency.py --module DIR [--data DATA_DIR] [--cache CACHE_DIR]
       [--shots 5] [--seed 1] [--cap 30] [--only KEY,...] [--list]
"""
import argparse
import json
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
from dataclasses import dataclass

BIG = (1_000_000, 3_000_000)
SMALL = (20_000, 100_000)
BOUND = 0.5  # seconds from the signal to the KeyboardInterrupt, at most


@dataclass
class Operation:
    key: str
    label: str
    graph: tuple  # (nodes, edges) of the generator's graph, or None
    action: str   # Python, timed
    setup: str = ""  # Python, run before the child says it is ready


def statement(key, label, graph, query, warm="MATCH (a)-[]->(b) RETURN count(*) AS c"):
    """A statement run to the end and thrown away; `warm` builds the triple index first."""
    return Operation(key, label, graph, f"rows = conn.execute({query!r})\nlen(rows)",
                     f"conn.execute({warm!r})" if warm else "")


OPERATIONS = [
    statement("hop2", "2-hop count with a filter", BIG,
              "MATCH (a:Person)-[:Knows]->(b:Person)-[:Knows]->(c:Person)-[:Knows]->(d:Person) "
              "WHERE d.age < a.age AND b.age <> c.age RETURN count(*) AS c"),
    statement("groupavg", "GROUP BY over edges, float avg", BIG,
              "MATCH (a:Person)-[:Knows]->(b:Person) RETURN a.name AS n, avg(b.age * 1.5) AS m, count(*) AS c "
              "GROUP BY a.name"),
    statement("orderby", "ORDER BY over all nodes", BIG,
              "MATCH (p:Person) RETURN p.name AS n, p.age AS a ORDER BY p.name DESC, p.age"),
    statement("topk", "ORDER BY over edges, LIMIT 10", BIG,
              "MATCH (a:Person)-[:Knows]->(b:Person) RETURN a.name AS n, b.age AS g "
              "ORDER BY b.age * 1.5 + a.age DESC, a.name, b.name LIMIT 10"),
    statement("topython", "3M rows to Python", BIG,
              "MATCH (a:Person)-[:Knows]->(b:Person) RETURN a, b.name AS n, b.age AS g"),
    statement("set", "SET over every node", BIG,
              "MATCH (p:Person) SET p.score = p.age * 2.5 + 1, p.tag = p.age / 7"),
    statement("triangles", "triangle count", BIG,
              "MATCH (a:Person)-[:Knows]->(b:Person)-[:Knows]->(c:Person)-[:Knows]->(a) RETURN count(*) AS c"),
    statement("shortest", "shortest paths, every pair", BIG,
              "MATCH p = ANY SHORTEST (a:Person)-[:Knows]->+(b:Person) RETURN count(*) AS c"),
    statement("trail", "unbounded TRAIL count", SMALL,
              "MATCH TRAIL (a)-[]->+(b) RETURN count(*) AS c"),
]

CHILD = textwrap.dedent("""
    import json, os, sys, time, warnings
    import torvel
    warnings.simplefilter("ignore")
    db, work, setup, action = sys.argv[1:5]
    conn = torvel.open(db) if db else None
    # Code objects, not strings: exec of a string marks an escaping KeyboardInterrupt as
    # unhandled, and the interpreter then ends the process by SIGINT at exit.
    setup, action = compile(setup, "setup", "exec"), compile(action, "action", "exec")
    exec(setup)
    print("ready", flush=True)
    start = time.monotonic()
    try:
        exec(action)
        outcome, end = "finished", time.monotonic()
    except KeyboardInterrupt:
        outcome, end = "interrupted", time.monotonic()
    usable = None
    if conn is not None and outcome == "interrupted":
        usable = conn.execute("MATCH (a) RETURN count(*) AS c")[0]["c"] > 0
    print(json.dumps({"outcome": outcome, "start": start, "end": end, "usable": usable}), flush=True)
""")


def find_gen():
    here = os.path.dirname(os.path.abspath(__file__))
    for cand in (os.path.join(here, "..", "..", "shared", "bench", "gen_graph.py"), "/work/shared/bench/gen_graph.py"):
        if os.path.exists(cand):
            return os.path.abspath(cand)
    sys.exit("gen_graph.py not found")


def ensure_db(data, cache, module_dir, graph):
    n, m = graph
    db = os.path.join(cache, f"interrupt_{n}_{m}.gdb")
    if os.path.exists(db):
        return db
    csv_dir = os.path.join(data, f"csv_{n}_{m}")
    if not os.path.isdir(csv_dir):
        subprocess.run([sys.executable, find_gen(), str(n), str(m), "--out", data], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([sys.executable, "-c", "import sys, torvel; torvel.import_csv(sys.argv[1], sys.argv[2])",
                    db, csv_dir], check=True, env={**os.environ, "PYTHONPATH": module_dir})
    return db


def shot(module_dir, db, op, delay, cap):
    """One child: SIGINT `delay` seconds after the operation starts (none: let it run, up to
    `cap`). Returns (outcome, seconds from the signal or from the start to the end)."""
    work = tempfile.mkdtemp(prefix="interrupt-")
    try:
        child = subprocess.Popen([sys.executable, "-c", CHILD, db or "", work, op.setup, op.action],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 env={**os.environ, "PYTHONPATH": module_dir})
        try:
            line = child.stdout.readline().strip()
            if line != "ready":
                child.wait(timeout=cap)
                sys.exit(f"{op.key}: the child failed before the operation:\n{child.stderr.read()}")
            # The child starts the operation right after it prints: the send is timed from here.
            ready = time.monotonic()
            if delay is None:
                try:
                    out, err = child.communicate(timeout=cap)
                except subprocess.TimeoutExpired:
                    return "capped", cap
            else:
                time.sleep(max(0.0, ready + delay - time.monotonic()))
                sent = time.monotonic()
                child.send_signal(signal.SIGINT)
                try:
                    out, err = child.communicate(timeout=max(cap, 60))
                except subprocess.TimeoutExpired:
                    return "hung", float("inf")
        finally:
            if child.poll() is None:
                child.kill()
                child.communicate()
        lines = out.strip().splitlines()
        if child.returncode != 0 or not lines:
            sys.exit(f"{op.key}: the child failed (exit {child.returncode}):\n{err}")
        got = json.loads(lines[-1])
        if delay is None:
            return got["outcome"], got["end"] - got["start"]
        if got["outcome"] == "interrupted" and not got["usable"] and got["usable"] is not None:
            sys.exit(f"{op.key}: the connection was not usable after the interrupt")
        return got["outcome"], got["end"] - sent
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--module", required=True, help="directory holding the built torvel module")
    ap.add_argument("--data", default="/work/bench-data", help="the generator's output directory")
    ap.add_argument("--cache", default=os.path.join(tempfile.gettempdir(), "torvel-bench", "interrupt"))
    ap.add_argument("--shots", type=int, default=5, help="signals per operation")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--cap", type=float, default=30.0, help="seconds an uninterrupted run is allowed")
    ap.add_argument("--only", help="comma-separated operation keys")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--verbose", action="store_true", help="print every shot: its moment and its figure")
    a = ap.parse_args()
    if a.list:
        for op in OPERATIONS:
            print(f"{op.key:12s} {op.label}")
        return
    module_dir = os.path.abspath(a.module)
    os.makedirs(a.cache, exist_ok=True)
    ops = OPERATIONS
    if a.only:
        keys = a.only.split(",")
        ops = [op for op in OPERATIONS if op.key in keys]
    rng = random.Random(a.seed)
    dbs = {}
    print(f"SIGINT at {a.shots} random moments of each operation; seconds from the signal to the KeyboardInterrupt "
          f"(bound {BOUND} s)")
    print(f"{'operation':34s} {'graph':>12s} {'length':>8s} {'median':>8s} {'max':>8s}  shots")
    worst = 0.0
    for op in ops:
        db = None
        if op.graph is not None:
            if op.graph not in dbs:
                dbs[op.graph] = ensure_db(a.data, a.cache, module_dir, op.graph)
            db = dbs[op.graph]
        outcome, length = shot(module_dir, db, op, None, a.cap)
        span = min(length, a.cap)
        figures, early = [], 0
        for _ in range(a.shots):
            delay = rng.uniform(0.05, 0.95 * span)
            outcome, took = shot(module_dir, db, op, delay, a.cap)
            if a.verbose:
                print(f"  {op.key}: signal at {delay:.2f} s: {outcome}, {took:.3f} s", flush=True)
            if outcome == "interrupted" or outcome == "hung":
                figures.append(took)
            else:
                early += 1
        graph = f"{op.graph[0] // 1000}k/{op.graph[1] // 1000}k" if op.graph else "-"
        shown_length = f">{a.cap:.0f}" if outcome == "capped" or length >= a.cap else f"{length:.2f}"
        if figures:
            worst = max(worst, max(figures))
            med, top = statistics.median(figures), max(figures)
            flag = "" if top <= BOUND else "  OVER"
            print(f"{op.label:34s} {graph:>12s} {shown_length:>8s} {med:8.3f} {top:8.3f}  {len(figures)}"
                  + (f" (+{early} finished first)" if early else "") + flag, flush=True)
        else:
            print(f"{op.label:34s} {graph:>12s} {shown_length:>8s} {'-':>8s} {'-':>8s}  0 ({early} finished first)",
                  flush=True)
    print(f"worst: {worst:.3f} s" + ("" if worst <= BOUND else f"  (over the {BOUND} s bound)"))


if __name__ == "__main__":
    main()
