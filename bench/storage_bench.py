#!/usr/bin/env python3
"""Open, import and save as a user of the module meets them.

For each graph size (NODES/EDGES pairs, generated once with gen_graph.py and kept under DATA),
prints the median of RUNS runs of every step, each run in a fresh interpreter, with the time
measured inside that process around the one call (wall clock, and the process's CPU time, which
a machine shared with other work disturbs less) and the process's peak resident memory:

  import_csv        torvel.import_csv into a new file
  import_json       torvel.import_json of the same graph as a JSON graph document
  open+node_count   torvel.open(...).node_count
  save (clean)      save() of an opened database with nothing pending
  save (+1000)      save() after 1,000 INSERT statements (pending until execute runs INSERT)

Usage: storage_bench.py --gen GEN_GRAPH_PY --data DIR [--runs 5] [--sizes 100000x1000000,...]
The module is imported from PYTHONPATH as the caller set it.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

CHILD = r"""
import os, resource, sys, time
import torvel
op, db, src = sys.argv[1], sys.argv[2], sys.argv[3]
def timed(f):
    t, c = time.perf_counter(), time.process_time()
    f()
    return time.perf_counter() - t, time.process_time() - c
if op == "import_csv":
    dt = timed(lambda: torvel.import_csv(db, src))
elif op == "import_json":
    dt = timed(lambda: torvel.import_json(db, src))
elif op == "open":
    dt = timed(lambda: torvel.open(db).node_count)
elif op == "save":
    c = torvel.open(db)
    dt = timed(c.save)
elif op == "save_inserts":
    c = torvel.open(db)
    insert = "INSERT (:Person {id: %d, name: 'new_%d', age: 30})"
    try:
        c.execute(insert % (-1, 0))
    except Exception:  # no execute, or no INSERT yet
        print("pending"); sys.exit(0)
    for i in range(1, 1000):
        c.execute(insert % (-1 - i, i))
    dt = timed(c.save)
print(dt[0], dt[1], resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def csv_to_json(csv_dir, out):
    """The graph of a gen_graph.py CSV directory as a JSON graph document."""
    tmp = out + ".part"
    with open(tmp, "w") as o:
        o.write('{"nodes":[')
        with open(os.path.join(csv_dir, "Person.csv")) as f:
            next(f)
            for i, line in enumerate(f):
                vid, pid, name, age = line.rstrip("\n").split(",")
                node = {"id": vid, "labels": ["Person"], "props": {"id": int(pid), "name": name, "age": int(age)}}
                o.write(("," if i else "") + json.dumps(node, separators=(",", ":")))
        o.write('],"edges":[')
        with open(os.path.join(csv_dir, "Person_Knows_Person.csv")) as f:
            next(f)
            for i, line in enumerate(f):
                s, t = line.rstrip("\n").split(",")
                o.write(('%s{"id":"e%d","labels":["Knows"],"endpoints":["%s","%s"],"directionality":"->"}'
                         % ("," if i else "", i, s, t)))
        o.write("]}\n")
    os.replace(tmp, out)


def prepare(gen, data, n, m):
    tag = f"{n}_{m}"
    csv_dir = os.path.join(data, f"csv_{tag}")
    if not os.path.exists(os.path.join(csv_dir, "spanner_import_config.json")):
        print(f"generating {n} nodes, {m} edges into {data}", flush=True)
        subprocess.run([sys.executable, gen, str(n), str(m), "--out", data], check=True, stdout=subprocess.DEVNULL)
    json_path = os.path.join(data, f"graph_{tag}.json")
    if not os.path.exists(json_path):
        csv_to_json(csv_dir, json_path)
    return csv_dir, json_path


def remove(path):
    for p in (path, path + ".ltj"):
        try:
            os.remove(p)
        except FileNotFoundError:
            pass


def run(op, db, src):
    out = subprocess.run([sys.executable, "-c", CHILD, op, db, src], check=True, capture_output=True, text=True)
    words = out.stdout.split()
    if words == ["pending"]:
        return None
    return float(words[0]), float(words[1]), int(words[2]) / 1024.0


def measure(label, op, db, src, runs, before=None):
    results = []
    for _ in range(runs):
        if before:
            before()
        r = run(op, db, src)
        if r is None:
            print(f"  {label:<18} pending: Connection.execute cannot run INSERT yet", flush=True)
            return
        results.append(r)
    times = sorted(t for t, _, _ in results)
    cpu = statistics.median(c for _, c, _ in results)
    peak = statistics.median(p for _, _, p in results)
    print(f"  {label:<18} median {statistics.median(times):8.3f} s   (min {times[0]:.3f}, max {times[-1]:.3f})"
          f"   cpu {cpu:7.3f} s   peak RSS {peak:7.1f} MiB", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gen", required=True)
    ap.add_argument("--data", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--sizes", default="100000x1000000,1000000x5000000")
    ap.add_argument("--only", default="", help="comma-separated subset of: csv,json,open,save,inserts")
    a = ap.parse_args()
    only = set(filter(None, a.only.split(",")))
    want = lambda k: not only or k in only
    os.makedirs(a.data, exist_ok=True)
    for size in a.sizes.split(","):
        n, m = (int(x) for x in size.split("x"))
        csv_dir, json_path = prepare(a.gen, a.data, n, m)
        db = os.path.join(a.data, f"bench_{n}_{m}.gdb")
        print(f"{n} nodes / {m} edges ({a.runs} fresh processes each; time in-process)", flush=True)
        if want("csv"):
            measure("import_csv", "import_csv", db, csv_dir, a.runs, before=lambda: remove(db))
        if want("json"):
            measure("import_json", "import_json", db, json_path, a.runs, before=lambda: remove(db))
        if not os.path.exists(db):
            remove(db)
            run("import_csv", db, csv_dir)
        if want("open"):
            measure("open+node_count", "open", db, "", a.runs)
        if want("save"):
            measure("save (clean)", "save", db, "", a.runs)
        if want("inserts"):
            # Each run saves its inserts into the file: start every run from the imported graph.
            pristine = db + ".pristine"
            if not os.path.exists(pristine):
                subprocess.run(["cp", db, pristine], check=True)
            measure("save (+1000)", "save_inserts", db, "", a.runs,
                    before=lambda: subprocess.run(["cp", pristine, db], check=True))
            os.remove(pristine)


if __name__ == "__main__":
    main()
