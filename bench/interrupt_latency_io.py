#!/usr/bin/env python3
"""Ctrl-C latency of the work outside statements: the imports, save() and the triple-index build.

  python3 bench/interrupt_latency_io.py MODULE_DIR CSV_DIR WORK_DIR [--moments 6] [--only OP ...]

CSV_DIR is a graph as gen_graph.py writes it (csv_N_M: Person.csv, Person_Knows_Person.csv and
the import configuration), e.g. bench-data/csv_1000000_3000000. WORK_DIR receives, once, the
same graph as a JSON document (graph.json) and imported (base.gdb); every run works on its own
copy. The operations (OP):

  import_csv       torvel.import_csv of CSV_DIR;
  import_json      torvel.import_json of graph.json;
  import_json_str  torvel.import_json_str of its text (read before the clock starts);
  save             save() of base.gdb after one inserted node;
  index            the first query that needs the triple index, on base.gdb without a sidecar:
                   the index is built and its sidecar written before the query's own (short)
                   work; a moment after the build stops the query instead, the sidecar whole.

Each operation runs twice to the end in fresh processes, for its duration D (the second run's:
the first may read its sources from the disk). Then, per moment, a fresh process starts it again
and receives SIGINT at moment (i + 0.5) / MOMENTS * D; the figure is the time from the signal to
the KeyboardInterrupt caught around the call, the process's own clock (CLOCK_MONOTONIC, shared by
both processes) read on both sides. Each stopped run also checks what the operation left: an
import no file and nothing else in its directory; a save the file as it was (same bytes), the
inserted node still pending, and a later save() that succeeds; an index build no temporary and
no sidecar (unless the build was over), and a later query that answers (building the index
again) with the sidecar an uninterrupted build writes. A run that was not stopped says so (the
signal came after the work ended).

measure(op, ...) is the reusable part: one operation's latencies as a list of dicts.
"""
import argparse
import csv
import json
import os
import shutil
import signal
import subprocess
import sys
import time

INDEX_QUERY = "MATCH (x:Person {id: 5})-[:Knows]->(y)-[:Knows]->(z)-[:Knows]->(x) RETURN count(*) AS n"
OPS = ["import_csv", "import_json", "import_json_str", "save", "index"]

# The child: sets up, prints "ready", runs the operation; on KeyboardInterrupt reads the clock
# at once, then checks what was left and prints one JSON line.
CHILD = r"""
import hashlib, json, os, sys, time, warnings
import torvel
warnings.simplefilter("ignore")
op, db, csv_dir, json_path, query = sys.argv[1:6]

def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 22), b""):
            h.update(block)
    return h.hexdigest()

def others(directory, keep):
    return sorted(n for n in os.listdir(directory) if n not in keep)

report = {}
directory = os.path.dirname(db)
if op == "import_csv":
    run = lambda: torvel.import_csv(db, csv_dir)
elif op == "import_json":
    run = lambda: torvel.import_json(db, json_path)
elif op == "import_json_str":
    text = open(json_path).read()
    run = lambda: torvel.import_json_str(db, text)
elif op == "save":
    conn = torvel.open(db)
    conn.execute("INSERT (:Pending {v: 1})")
    before = digest(db)
    run = conn.save
elif op == "index":
    conn = torvel.open(db)
    run = lambda: conn.execute(query)
start = time.monotonic()
print("ready", start, flush=True)
try:
    run()
    report["outcome"] = "finished"
    report["took"] = time.monotonic() - start
except KeyboardInterrupt:
    report["caught"] = time.monotonic()
    report["outcome"] = "interrupted"
if report["outcome"] == "interrupted":
    problems = []
    if op.startswith("import"):
        left = others(directory, {"graph.json"})
        if left:
            problems.append("left behind: %s" % left)
    elif op == "save":
        if digest(db) != before:
            problems.append("the file changed")
        pending = conn.execute("MATCH (p:Pending) RETURN count(*) AS n")
        if pending != [{"n": 1}]:
            problems.append("pending change lost: %s" % pending)
        conn.save()
        if torvel.open(db).execute("MATCH (p:Pending) RETURN count(*) AS n") != [{"n": 1}]:
            problems.append("the later save did not keep the change")
    elif op == "index":
        # A signal after the build stops the query's own work: the sidecar is then whole.
        report["built"] = os.path.exists(db + ".ltj")
        left = others(directory, {os.path.basename(db), os.path.basename(db) + ".ltj"})
        if left:
            problems.append("left behind: %s" % left)
        conn.execute(query)
        if not os.path.exists(db + ".ltj"):
            problems.append("the later query wrote no sidecar")
    report["problems"] = problems
print(json.dumps(report), flush=True)
"""


def write_json(csv_dir, out):
    """The CSV graph as a JSON graph document: Person nodes (id, name, age) and Knows edges."""
    tmp = out + ".part"
    with open(tmp, "w") as f:
        f.write('{"nodes": [\n')
        with open(os.path.join(csv_dir, "Person.csv")) as p:
            rows = csv.reader(p)
            next(rows)
            sep = ""
            for vid, i, name, age in rows:
                f.write(f'{sep}{{"id": "{vid}", "labels": ["Person"], '
                        f'"props": {{"id": {i}, "name": "{name}", "age": {age}}}}}')
                sep = ",\n"
        f.write('\n], "edges": [\n')
        with open(os.path.join(csv_dir, "Person_Knows_Person.csv")) as k:
            rows = csv.reader(k)
            next(rows)
            sep = ""
            for n, (s, d) in enumerate(rows):
                f.write(f'{sep}{{"id": "e{n}", "labels": ["Knows"], "endpoints": ["{s}", "{d}"], '
                        f'"directionality": "->"}}')
                sep = ",\n"
        f.write("\n]}\n")
    os.replace(tmp, out)


def prepare(module_dir, csv_dir, work):
    """graph.json and base.gdb in `work`, made once."""
    os.makedirs(work, exist_ok=True)
    json_path = os.path.join(work, "graph.json")
    if not os.path.exists(json_path):
        write_json(csv_dir, json_path)
    base = os.path.join(work, "base.gdb")
    if not os.path.exists(base):
        code = "import sys, torvel; torvel.import_csv(sys.argv[1], sys.argv[2])"
        subprocess.run([sys.executable, "-c", code, base, csv_dir], check=True, env=child_env(module_dir))
    return json_path, base


def child_env(module_dir):
    return dict(os.environ, PYTHONPATH=module_dir)


def fresh_run_dir(work, op, base, json_path):
    """An empty directory for one run, with what the operation starts from."""
    d = os.path.join(work, "run-" + op)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    db = os.path.join(d, "g.gdb")
    if op in ("save", "index"):
        shutil.copyfile(base, db)
    if op.startswith("import_json"):
        os.link(json_path, os.path.join(d, "graph.json"))
    return d, db


def run_child(module_dir, op, db, csv_dir, json_path, after=None):
    """One process running `op`; SIGINT `after` seconds past its start (None: never)."""
    child = subprocess.Popen([sys.executable, "-c", CHILD, op, db, csv_dir, json_path, INDEX_QUERY],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env(module_dir))
    try:
        line = child.stdout.readline().split()
        if not line or line[0] != "ready":
            raise RuntimeError("child failed: " + child.stderr.read())
        start = float(line[1])
        sent = None
        if after is not None:
            delay = start + after - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=600)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    if child.returncode == -signal.SIGINT and sent is not None:
        # The signal came after the work, while the child reported: not a stop either.
        return {"outcome": "finished", "at": sent - start}
    if child.returncode != 0:
        raise RuntimeError("child failed: " + err)
    report = json.loads(out.strip().splitlines()[-1])
    if sent is not None:
        report["at"] = sent - start
        if report["outcome"] == "interrupted":
            report["latency"] = report["caught"] - sent
    return report


def measure(op, module_dir, csv_dir, work, moments=6):
    """Latencies of `op` (one of OPS): SIGINT at `moments` points spread over its duration.
    Returns (duration, [report per moment]); a report has 'at', 'outcome', and for a stopped
    run 'latency' and 'problems'."""
    json_path, base = prepare(module_dir, csv_dir, work)
    if op == "index":
        # The base file's own sidecar would be read instead of built.
        for name in os.listdir(work):
            if name.startswith("base.gdb.ltj"):
                os.remove(os.path.join(work, name))
    # The second of two runs: the first may read its sources from the disk, the later ones not.
    for _ in range(2):
        d, db = fresh_run_dir(work, op, base, json_path)
        duration = run_child(module_dir, op, db, csv_dir, json_path)["took"]
    whole_sidecar = open(db + ".ltj", "rb").read() if op == "index" else None
    reports = []
    for i in range(moments):
        d, db = fresh_run_dir(work, op, base, json_path)
        r = run_child(module_dir, op, db, csv_dir, json_path, after=(i + 0.5) / moments * duration)
        if op == "index" and r["outcome"] == "interrupted" and open(db + ".ltj", "rb").read() != whole_sidecar:
            r["problems"].append("the sidecar is not the one an uninterrupted build writes")
        reports.append(r)
    shutil.rmtree(d, ignore_errors=True)
    return duration, reports


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("module_dir")
    ap.add_argument("csv_dir")
    ap.add_argument("work_dir")
    ap.add_argument("--moments", type=int, default=6)
    ap.add_argument("--only", action="append", choices=OPS, help="operations to measure (default: all)")
    a = ap.parse_args()
    worst = 0.0
    for op in a.only or OPS:
        duration, reports = measure(op, os.path.abspath(a.module_dir), os.path.abspath(a.csv_dir),
                                    os.path.abspath(a.work_dir), a.moments)
        print(f"{op}: runs {duration:.2f} s uninterrupted")
        for r in reports:
            if r["outcome"] != "interrupted":
                print(f"  SIGINT at {r['at']:6.2f} s: not stopped (the work had ended)")
                continue
            worst = max(worst, r["latency"])
            state = "state ok" if not r["problems"] else "PROBLEMS: " + "; ".join(r["problems"])
            if r.get("built"):
                state += " (stopped after the build, in the query: the sidecar is whole)"
            print(f"  SIGINT at {r['at']:6.2f} s: KeyboardInterrupt after {r['latency']:.3f} s, {state}")
        stopped = [r["latency"] for r in reports if r["outcome"] == "interrupted"]
        if stopped:
            print(f"  max {max(stopped):.3f} s, median {sorted(stopped)[len(stopped) // 2]:.3f} s")
        sys.stdout.flush()
    print(f"worst latency: {worst:.3f} s")


if __name__ == "__main__":
    main()
