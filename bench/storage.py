#!/usr/bin/env python3
"""Storage benchmark through the module: import, open and save as a user pays for them.

Each measurement runs in a fresh Python process (nothing warm from an earlier step but the
operating system's file cache) and reports the time of the call inside that process, wall and
CPU, and the peak resident memory of the process. Printed per graph, median of --runs:
  - import_csv of the generated CSV directory;
  - import_json of the same graph as one JSON document;
  - open + node_count of the imported file;
  - save() of an opened database with nothing pending;
  - save() after 1,000 single-node inserts.

Usage: bench/storage.py MODULE_DIR DATA_DIR [--sizes 100000:1000000,1000000:5000000] [--runs 5]
The graphs come from the deterministic generator gen_graph.py (--gen or $GEN_GRAPH), generated
once into DATA_DIR with their JSON form.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys

# The child: imports the module, runs one step, prints "wall cpu maxrss_kib" on its last line.
CHILD = r"""
import resource, sys, time
sys.path.insert(0, sys.argv[1])
import torvel
step, db, src = sys.argv[2], sys.argv[3], sys.argv[4]
if step == "save_inserts":
    conn = torvel.open(db)
    for i in range(1000):
        conn.execute("INSERT (:Person {name: 'bench_%d', age: %d})" % (i, i % 90))
w0, c0 = time.perf_counter(), time.process_time()
if step == "import_csv":
    torvel.import_csv(db, src)
elif step == "import_json":
    torvel.import_json(db, src)
elif step == "open_count":
    conn = torvel.open(db)
    conn.node_count
elif step == "save":
    conn = torvel.open(db)
    w0, c0 = time.perf_counter(), time.process_time()
    conn.save()
elif step == "save_inserts":
    conn.save()
w1, c1 = time.perf_counter(), time.process_time()
print(w1 - w0, c1 - c0, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def csv_to_json(csv_dir, out):
    """The graph of gen_graph's CSV directory as one import_json document (edge ids e0, e1, ...)."""
    with open(os.path.join(csv_dir, "Person.csv")) as f, open(out + ".tmp", "w") as o:
        next(f)
        o.write('{"nodes": [')
        first = True
        for line in f:
            vid, nid, name, age = line.rstrip("\n").split(",")
            o.write(("" if first else ",\n") + json.dumps(
                {"id": vid, "labels": ["Person"], "props": {"id": int(nid), "name": name, "age": int(age)}}))
            first = False
        o.write('],\n "edges": [')
        with open(os.path.join(csv_dir, "Person_Knows_Person.csv")) as e:
            next(e)
            for i, line in enumerate(e):
                s, d = line.rstrip("\n").split(",")
                o.write(("" if i == 0 else ",\n") + json.dumps(
                    {"id": f"e{i}", "labels": ["Knows"], "endpoints": [s, d], "directionality": "->"}))
        o.write("]}\n")
    os.replace(out + ".tmp", out)


def ensure_graph(data, gen, n, m):
    out = os.path.join(data, f"g_{n}_{m}")
    csv_dir = os.path.join(out, f"csv_{n}_{m}")
    if not os.path.isfile(os.path.join(csv_dir, "spanner_import_config.json")):
        subprocess.run([sys.executable, gen, str(n), str(m), "--out", out], check=True, stdout=subprocess.DEVNULL)
    js = os.path.join(out, "graph.json")
    if not os.path.isfile(js):
        csv_dir_json = csv_dir
        csv_to_json(csv_dir_json, js)
    return out, csv_dir, js


def run_child(module_dir, step, db, src):
    r = subprocess.run([sys.executable, "-c", CHILD, module_dir, step, db, src], check=True,
                       capture_output=True, text=True)
    wall, cpu, rss = r.stdout.strip().splitlines()[-1].split()
    return float(wall), float(cpu), int(rss) / 1024.0


def measure(module_dir, step, runs, prepare, db, src):
    walls, cpus, rss = [], [], []
    for _ in range(runs):
        prepare()
        w, c, r = run_child(module_dir, step, db, src)
        walls.append(w)
        cpus.append(c)
        rss.append(r)
    return statistics.median(walls), statistics.median(cpus), max(rss)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("module_dir")
    ap.add_argument("data_dir")
    ap.add_argument("--sizes", default="100000:1000000,1000000:5000000")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--steps", default="import_csv,import_json,open_count,save,save_inserts")
    ap.add_argument("--gen", default=os.environ.get("GEN_GRAPH"))
    a = ap.parse_args()
    if not a.gen:
        ap.error("the graph generator gen_graph.py is needed: --gen PATH or GEN_GRAPH=PATH")
    module_dir = os.path.abspath(a.module_dir)
    steps = a.steps.split(",")
    print(f"{'graph':>16} {'step':<14} {'wall s':>8} {'cpu s':>8} {'peak MiB':>9}   (median of {a.runs})")
    for size in a.sizes.split(","):
        n, m = (int(x) for x in size.split(":"))
        out, csv_dir, js = ensure_graph(a.data_dir, a.gen, n, m)
        db = os.path.join(out, "bench.gdb")
        work = os.path.join(out, "work.gdb")

        def fresh_import():
            for p in (work, work + ".ltj"):
                if os.path.exists(p):
                    os.remove(p)

        def copy_db():
            fresh_import()
            shutil.copyfile(db, work)

        if not os.path.exists(db):
            run_child(module_dir, "import_csv", db, csv_dir)
        plan = {
            "import_csv": (fresh_import, csv_dir),
            "import_json": (fresh_import, js),
            "open_count": (lambda: None, None),
            "save": (copy_db, None),
            "save_inserts": (copy_db, None),
        }
        for step in steps:
            prepare, src = plan[step]
            target = db if step == "open_count" else work
            w, c, r = measure(module_dir, step, a.runs, prepare, target, src or "-")
            print(f"{n:>7}/{m:<8} {step:<14} {w:>8.3f} {c:>8.3f} {r:>9.1f}", flush=True)
        fresh_import()


if __name__ == "__main__":
    main()
