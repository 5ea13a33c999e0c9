#!/usr/bin/env python3
"""Synthetic social graph for the benchmarks: N Person nodes (name, age) and M directed KNOWS
edges (since), drawn from a fixed seed, written as a JSON graph document and/or as a CSV import
directory (Person.csv, Person_KNOWS_Person.csv, spanner_import_config.json).

    bench/gen_social.py --nodes 1000000 --edges 5000000 --json g.json --csv g_csv/
"""
import argparse
import json
import os
import random

FIRST = ["Ann", "Bob", "Cem", "Dana", "Eli", "Fay", "Gus", "Hana", "Ivo", "Jun", "Kai", "Lea"]
LAST = ["Berg", "Costa", "Diaz", "Eko", "Fox", "Gale", "Holm", "Ito", "Jovic", "Kim", "Lund"]
CHUNK = 100_000


def people(rng, n):
    for i in range(n):
        yield i, f"{rng.choice(FIRST)} {rng.choice(LAST)} {i}", rng.randint(18, 90)


def knows(rng, n, m):
    # A few hubs and many ordinary people: half the ends are drawn from the first tenth.
    hubs = max(1, n // 10)
    for k in range(m):
        a = rng.randrange(hubs) if rng.random() < 0.5 else rng.randrange(n)
        b = rng.randrange(n)
        yield k, a, b, rng.randint(1990, 2024)


def write_json(path, n, m, seed):
    rng = random.Random(seed)
    with open(path, "w", encoding="utf-8") as f:
        f.write('{"nodes":[\n')
        buf = []
        for i, name, age in people(rng, n):
            buf.append(f'{{"id":"p{i}","labels":["Person"],"props":{{"name":{json.dumps(name)},"age":{age}}}}}')
            if len(buf) == CHUNK:
                f.write(",\n".join(buf) + (",\n" if i + 1 < n else "\n"))
                buf = []
        if buf:
            f.write(",\n".join(buf) + "\n")
        f.write('],\n"edges":[\n')
        buf = []
        for k, a, b, since in knows(rng, n, m):
            buf.append(f'{{"id":"k{k}","labels":["KNOWS"],"endpoints":["p{a}","p{b}"],'
                       f'"directionality":"->","props":{{"since":{since}}}}}')
            if len(buf) == CHUNK:
                f.write(",\n".join(buf) + (",\n" if k + 1 < m else "\n"))
                buf = []
        if buf:
            f.write(",\n".join(buf) + "\n")
        f.write("]}\n")


def write_csv(directory, n, m, seed):
    rng = random.Random(seed)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "Person.csv"), "w", encoding="utf-8") as f:
        f.write("vid,name,age\n")
        buf = []
        for i, name, age in people(rng, n):
            buf.append(f"p{i},{name},{age}\n")
            if len(buf) == CHUNK:
                f.write("".join(buf))
                buf = []
        f.write("".join(buf))
    with open(os.path.join(directory, "Person_KNOWS_Person.csv"), "w", encoding="utf-8") as f:
        f.write("src_id,dst_id,since\n")
        buf = []
        for k, a, b, since in knows(rng, n, m):
            buf.append(f"p{a},p{b},{since}\n")
            if len(buf) == CHUNK:
                f.write("".join(buf))
                buf = []
        f.write("".join(buf))
    config = {"files": [
        {"path": "Person.csv", "columns": {"vid": "STRING", "name": "STRING", "age": "INT64"}},
        {"path": "Person_KNOWS_Person.csv",
         "columns": {"src_id": "STRING", "dst_id": "STRING", "since": "INT64"}},
    ]}
    with open(os.path.join(directory, "spanner_import_config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f, indent=1)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--nodes", type=int, default=1_000_000)
    p.add_argument("--edges", type=int, default=5_000_000)
    p.add_argument("--seed", type=int, default=42)
    p.add_argument("--json", help="path of the JSON graph document to write")
    p.add_argument("--csv", help="CSV import directory to write")
    a = p.parse_args()
    if not a.json and not a.csv:
        p.error("give --json and/or --csv")
    if a.json:
        write_json(a.json, a.nodes, a.edges, a.seed)
    if a.csv:
        write_csv(a.csv, a.nodes, a.edges, a.seed)


if __name__ == "__main__":
    main()
