#!/usr/bin/env python3
"""The graph of bench/spellings.py, as two directories ready for torvel.import_csv.

Starts from gen_graph.py's persons_N_M.csv (id, name, age) and knows_N_M.csv (src, dst), made
first if missing, and adds from one seeded random.Random, so the same N and M give the same
files on any CPython 3:
  - to each person a float `score` (a multiple of 1/16 in [0, 1000), exact in binary, so that
    sums do not depend on the order they are added in) and a text `city` among CITIES;
  - to each Knows edge an integer `since` in 2000..2024;
  - about 0.3 M `Likes` edges between persons (no loops, no pair twice).

OUT/rich_N_M holds persons, Knows and Likes; OUT/plain_N_M holds the same persons and Knows
edges (links to the rich directory's files) and no Likes: the one-label graph beside the
two-label one.

Usage: bench/gen_rich.py N M [--data /work/bench-data] [--out DIR] [--gen PATH]
"""
import argparse
import json
import os
import random
import subprocess
import sys

CITIES = 300
LIKES_PER_KNOWS = 0.3
SEED = 52053


def find_gen(given):
    if given:
        return given
    here = os.path.dirname(os.path.abspath(__file__))
    for cand in (os.path.join(here, "..", "..", "shared", "bench", "gen_graph.py"),
                 "/work/shared/bench/gen_graph.py"):
        if os.path.exists(cand):
            return os.path.abspath(cand)
    sys.exit("gen_graph.py not found: pass --gen PATH or set GEN_GRAPH")


def city_name(i):
    return f"City_{i:03d}"


def write_config(path, files):
    with open(os.path.join(path, "spanner_import_config.json"), "w") as f:
        json.dump({"files": files}, f)
        f.write("\n")


PERSON_FILE = {"path": "Person.csv", "columns": {"vid": "STRING", "id": "INT64", "name": "STRING",
                                                 "age": "INT64", "score": "FLOAT64", "city": "STRING"}}
KNOWS_FILE = {"path": "Person_Knows_Person.csv", "label": "Knows",
              "columns": {"src_id": "STRING", "dst_id": "STRING", "since": "INT64"}}
LIKES_FILE = {"path": "Person_Likes_Person.csv", "label": "Likes",
              "columns": {"src_id": "STRING", "dst_id": "STRING"}}


def generate(n, m, data, out, gen=None):
    """Writes out/rich_N_M and out/plain_N_M unless they are there; returns both paths."""
    tag = f"{n}_{m}"
    rich = os.path.join(out, f"rich_{tag}")
    plain = os.path.join(out, f"plain_{tag}")
    done = os.path.join(rich, "spanner_import_config.json")
    if os.path.exists(done) and os.path.exists(os.path.join(plain, "spanner_import_config.json")):
        return rich, plain
    persons = os.path.join(data, f"persons_{tag}.csv")
    knows = os.path.join(data, f"knows_{tag}.csv")
    if not (os.path.exists(persons) and os.path.exists(knows)):
        subprocess.run([sys.executable, find_gen(gen), str(n), str(m), "--out", data], check=True,
                       stdout=subprocess.DEVNULL)
    rng = random.Random(SEED)
    os.makedirs(rich, exist_ok=True)
    os.makedirs(plain, exist_ok=True)
    with open(persons) as f, open(os.path.join(rich, "Person.csv"), "w") as o:
        next(f)
        o.write("vid,id,name,age,score,city\n")
        for line in f:
            pid, name, age = line.rstrip("\n").split(",")
            score = rng.randrange(16000) / 16
            o.write(f"{pid},{pid},{name},{age},{score!r},{city_name(rng.randrange(CITIES))}\n")
    with open(knows) as f, open(os.path.join(rich, "Person_Knows_Person.csv"), "w") as o:
        next(f)
        o.write("src_id,dst_id,since\n")
        for line in f:
            o.write(f"{line.rstrip()},{rng.randrange(2000, 2025)}\n")
    likes = round(LIKES_PER_KNOWS * m)
    seen = set()
    with open(os.path.join(rich, "Person_Likes_Person.csv"), "w") as o:
        o.write("src_id,dst_id\n")
        while len(seen) < likes:
            s, d = rng.randrange(n), rng.randrange(n)
            if s == d or s * n + d in seen:
                continue
            seen.add(s * n + d)
            o.write(f"{s},{d}\n")
    for name in ("Person.csv", "Person_Knows_Person.csv"):
        link = os.path.join(plain, name)
        if not os.path.lexists(link):
            os.symlink(os.path.join("..", f"rich_{tag}", name), link)
    write_config(plain, [PERSON_FILE, KNOWS_FILE])
    # The rich directory's configuration last: its presence says the directory is complete.
    write_config(rich, [PERSON_FILE, KNOWS_FILE, LIKES_FILE])
    return rich, plain


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("n", type=int)
    ap.add_argument("m", type=int)
    ap.add_argument("--data", default="/work/bench-data", help="where gen_graph.py's files are (or go)")
    ap.add_argument("--out", help="where the import directories go (default DATA/spellings)")
    ap.add_argument("--gen", default=os.environ.get("GEN_GRAPH"))
    a = ap.parse_args()
    out = a.out or os.path.join(a.data, "spellings")
    for path in generate(a.n, a.m, a.data, out, a.gen):
        print(path)


if __name__ == "__main__":
    main()
