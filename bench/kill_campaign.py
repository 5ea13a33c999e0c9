#!/usr/bin/env python3
"""Kills at random moments of the operations that write files, and what each kill left.

  python3 bench/kill_campaign.py MODULE_DIR CSV_DIR WORK_DIR [--kills 50] [--only OP ...] [--seed 1]

CSV_DIR is a graph as gen_graph.py writes it (csv_N_M), e.g. bench-data/csv_100000_1000000.
WORK_DIR receives, once, the graph as a JSON document (graph.json), imported (base.gdb), and the
triple-index sidecar a first query writes for base.gdb (reference.ltj). The operations (OP):

  import_csv       torvel.import_csv of CSV_DIR into a new file;
  import_json_str  torvel.import_json_str of graph.json's text into a new file;
  save             save() of a copy of base.gdb after one inserted node;
  sidecar          the first query that needs the triple index, on a copy of base.gdb: the index
                   is built and the sidecar written.

Each operation runs three times to the end, for its duration D (the median); then, KILLS times,
a fresh process runs it in an empty directory and is sent SIGKILL at a moment drawn uniformly
from [0, D) after it starts (a run that ended before its kill is not counted, and run again).
The file appears only at the very end of an operation, so most kills find it absent; a kill
after that moment finds it complete. After each kill the directory is examined:

  complete   the file the operation writes is there and whole: an imported database that opens
             with every node and edge; the saved database opening with the old or the new
             contents; a sidecar byte for byte the one an uninterrupted run writes;
  absent     that file is not there (for a save: the database is gone, which must never be);
  broken     it is there and not whole;
  temporaries  files left beside it that no operation reads (counted over all kills).

A sound run shows complete + absent = kills, no broken file and no temporary.
"""
import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from interrupt_latency_io import write_json  # noqa: E402

INDEX_QUERY = "MATCH (x:Person {id: 5})-[:Knows]->(y)-[:Knows]->(z)-[:Knows]->(x) RETURN count(*) AS n"
OPS = ["import_csv", "import_json_str", "save", "sidecar"]

# Sets up the operation, prints "go", runs it, prints how long it took.
CHILD = r"""
import sys, time, warnings
import torvel
warnings.simplefilter("ignore")
op, db, csv_dir, json_path, query = sys.argv[1:6]
if op == "import_csv":
    run = lambda: torvel.import_csv(db, csv_dir)
elif op == "import_json_str":
    text = open(json_path).read()
    run = lambda: torvel.import_json_str(db, text)
else:
    conn = torvel.open(db)
    if op == "save":
        conn.execute("INSERT (:Pending {v: 1})")
        run = conn.save
    else:
        run = lambda: conn.execute(query)
print("go", flush=True)
t = time.monotonic()
run()
print(time.monotonic() - t, flush=True)
"""

# Says whether a database is whole: opens it and counts.
CHECK = r"""
import json, sys, warnings
import torvel
warnings.simplefilter("ignore")
try:
    conn = torvel.open(sys.argv[1])
    print(json.dumps([conn.node_count, conn.edge_count,
                      conn.execute("MATCH (n) RETURN count(*) AS n")[0]["n"],
                      conn.execute("MATCH ()-[e]->() RETURN count(*) AS n")[0]["n"]]))
except BaseException as e:
    print(json.dumps(["failed", type(e).__name__, str(e)]))
"""


def env_for(module_dir):
    return dict(os.environ, PYTHONPATH=module_dir)


def counts(module_dir, db):
    r = subprocess.run([sys.executable, "-c", CHECK, db], capture_output=True, text=True, env=env_for(module_dir),
                       timeout=600)
    return r.stdout.strip() if r.returncode == 0 else "crashed: " + r.stderr[-300:]


def prepare(module_dir, csv_dir, work):
    os.makedirs(work, exist_ok=True)
    json_path = os.path.join(work, "graph.json")
    if not os.path.exists(json_path):
        write_json(csv_dir, json_path)
    base = os.path.join(work, "base.gdb")
    if not os.path.exists(base):
        code = "import sys, torvel; torvel.import_csv(sys.argv[1], sys.argv[2])"
        subprocess.run([sys.executable, "-c", code, base, csv_dir], check=True, env=env_for(module_dir))
    reference = os.path.join(work, "reference.ltj")
    if not os.path.exists(reference):
        d = os.path.join(work, "reference")
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        shutil.copyfile(base, os.path.join(d, "g.gdb"))
        code = "import sys, torvel; torvel.open(sys.argv[1]).execute(sys.argv[2])"
        subprocess.run([sys.executable, "-c", code, os.path.join(d, "g.gdb"), INDEX_QUERY], check=True,
                       env=env_for(module_dir))
        os.replace(os.path.join(d, "g.gdb.ltj"), reference)
        shutil.rmtree(d)
    return json_path, base, reference


def fresh_dir(work, op, base):
    d = os.path.join(work, "kill-" + op)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    db = os.path.join(d, "g.gdb")
    if op in ("save", "sidecar"):
        shutil.copyfile(base, db)
    return d, db


def run(module_dir, op, db, csv_dir, json_path, kill_after=None):
    """Runs the operation; kills it `kill_after` seconds after it starts. Returns its duration,
    or None when it was killed."""
    child = subprocess.Popen([sys.executable, "-c", CHILD, op, db, csv_dir, json_path, INDEX_QUERY],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env_for(module_dir))
    try:
        if child.stdout.readline().strip() != "go":
            raise RuntimeError("child failed: " + child.stderr.read())
        if kill_after is not None:
            time.sleep(kill_after)
            child.send_signal(signal.SIGKILL)
        out, err = child.communicate(timeout=600)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    if child.returncode == -signal.SIGKILL:
        return None
    if child.returncode != 0:
        raise RuntimeError("child failed: " + err)
    return float(out.strip().splitlines()[-1])


def campaign(op, module_dir, csv_dir, work, kills, rng):
    """The tally of `kills` kills of `op`."""
    json_path, base, reference = prepare(module_dir, csv_dir, work)
    # The median of three runs: the first may read its sources from the disk, the others not.
    durations = []
    for _ in range(3):
        d, db = fresh_dir(work, op, base)
        durations.append(run(module_dir, op, db, csv_dir, json_path))
    duration = sorted(durations)[1]
    whole_import = counts(module_dir, db) if op.startswith("import") else None
    before = counts(module_dir, base) if op == "save" else None
    after_save = counts(module_dir, db) if op == "save" else None
    reference_bytes = open(reference, "rb").read()
    tally = {"kills": 0, "complete": 0, "absent": 0, "broken": 0, "temporaries": 0, "finished first": 0}
    examples = []
    while tally["kills"] < kills:
        d, db = fresh_dir(work, op, base)
        if run(module_dir, op, db, csv_dir, json_path, kill_after=rng.uniform(0, duration)) is not None:
            tally["finished first"] += 1
            continue
        tally["kills"] += 1
        target = db + ".ltj" if op == "sidecar" else db
        expected = {"g.gdb", "g.gdb.ltj"} if op == "sidecar" else {"g.gdb"}
        left = sorted(set(os.listdir(d)) - expected)
        tally["temporaries"] += len(left)
        if left and len(examples) < 5:
            examples.append("left " + ", ".join(left))
        if not os.path.exists(target):
            tally["absent"] += 1
            continue
        if op == "sidecar":
            whole = open(target, "rb").read() == reference_bytes
        elif op == "save":
            got = counts(module_dir, db)
            whole = got in (before, after_save)
        else:
            got = counts(module_dir, db)
            whole = got == whole_import
        if whole:
            tally["complete"] += 1
        else:
            tally["broken"] += 1
            if len(examples) < 5:
                examples.append("broken: " + (got if op != "sidecar" else "sidecar differs"))
    shutil.rmtree(d, ignore_errors=True)
    return duration, tally, examples


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("module_dir")
    ap.add_argument("csv_dir")
    ap.add_argument("work_dir")
    ap.add_argument("--kills", type=int, default=50)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--only", action="append", choices=OPS, help="operations to kill (default: all)")
    a = ap.parse_args()
    rng = random.Random(a.seed)
    print(f"{'operation':16} {'D (s)':>6} {'kills':>6} {'complete':>9} {'absent':>7} {'broken':>7} "
          f"{'temporaries':>12} {'finished first':>15}")
    sound = True
    for op in a.only or OPS:
        duration, t, examples = campaign(op, os.path.abspath(a.module_dir), os.path.abspath(a.csv_dir),
                                         os.path.abspath(a.work_dir), a.kills, rng)
        print(f"{op:16} {duration:6.2f} {t['kills']:6} {t['complete']:9} {t['absent']:7} {t['broken']:7} "
              f"{t['temporaries']:12} {t['finished first']:15}")
        for e in examples:
            print("    " + e)
        sys.stdout.flush()
        sound = sound and t["broken"] == 0 and t["temporaries"] == 0 and (op != "save" or t["absent"] == 0)
    print("sound" if sound else "NOT SOUND")


if __name__ == "__main__":
    main()
