#!/usr/bin/env python3
"""Multi-way join benchmark: the shapes of a labelled-subgraph workload, each in every form a
user may write it (one path, comma joins, several MATCH statements, with or without a lone node
part), over a generated social graph.

The graph: persons and their KNOWS edges from gen_graph.py (N persons, M edges), and around them,
from a deterministic generator of this script (seeded, stdlib random only): countries, cities
(IS_PART_OF), each person IS_LOCATED_IN a city and HAS_INTEREST in tags, tag classes (tags
HAS_TYPE), forums (HAS_MEMBER persons, CONTAINER_OF posts), posts and comments (both also
labelled Message) with HAS_CREATOR and HAS_TAG, comments REPLY_OF a post or a comment, persons
LIKES messages. It is written as a CSV directory and imported once into DATA_DIR.

Each query runs in its own process (a fresh connection): the first run (cold: it builds or
loads the indexes the connection keeps), then three more; the minimum of those three (warm) is
printed, with the count, which must agree between the forms of one shape. A query that does
not finish within --limit seconds prints ">LIMIT".

Usage: bench/joins.py MODULE_DIR DATA_DIR [--persons N] [--knows M] [--limit S] [--only NAME]
"""
import argparse
import json
import os
import random
import subprocess
import sys

# (shape, form, query). The forms of one shape must give one count.
QUERIES = [
    # A KNOWS edge closed by comment -> reply-of -> post -> creator: a 4-edge cycle.
    ("cycle4", "commas",
     "MATCH (p1:Person)-[:KNOWS]-(p2:Person), (p1)<-[:HAS_CREATOR]-(c:Comment)-[:REPLY_OF]->(m:Post)"
     "-[:HAS_CREATOR]->(p2) RETURN count(*)"),
    ("cycle4", "path",
     "MATCH (p1:Person)-[:KNOWS]-(p2:Person)<-[:HAS_CREATOR]-(m:Post)<-[:REPLY_OF]-(c:Comment)"
     "-[:HAS_CREATOR]->(p1) RETURN count(*)"),
    ("cycle4", "matches",
     "MATCH (p1:Person)-[:KNOWS]-(p2:Person) MATCH (p1)<-[:HAS_CREATOR]-(c:Comment)-[:REPLY_OF]->(m:Post)"
     "-[:HAS_CREATOR]->(p2) RETURN count(*)"),
    # Three persons of one country who know each other (no Euler path: no one-path form).
    ("country3", "matches+lone",
     "MATCH (country:Country) "
     "MATCH (p1:Person)-[:IS_LOCATED_IN]->(c1:City)-[:IS_PART_OF]->(country) "
     "MATCH (p2:Person)-[:IS_LOCATED_IN]->(c2:City)-[:IS_PART_OF]->(country) "
     "MATCH (p3:Person)-[:IS_LOCATED_IN]->(c3:City)-[:IS_PART_OF]->(country) "
     "MATCH (p1)-[:KNOWS]-(p2)-[:KNOWS]-(p3)-[:KNOWS]-(p1) RETURN count(*)"),
    ("country3", "matches",
     "MATCH (p1:Person)-[:IS_LOCATED_IN]->(c1:City)-[:IS_PART_OF]->(country:Country) "
     "MATCH (p2:Person)-[:IS_LOCATED_IN]->(c2:City)-[:IS_PART_OF]->(country) "
     "MATCH (p3:Person)-[:IS_LOCATED_IN]->(c3:City)-[:IS_PART_OF]->(country) "
     "MATCH (p1)-[:KNOWS]-(p2)-[:KNOWS]-(p3)-[:KNOWS]-(p1) RETURN count(*)"),
    ("country3", "commas+lone",
     "MATCH (country:Country), "
     "(p1:Person)-[:IS_LOCATED_IN]->(c1:City)-[:IS_PART_OF]->(country), "
     "(p2:Person)-[:IS_LOCATED_IN]->(c2:City)-[:IS_PART_OF]->(country), "
     "(p3:Person)-[:IS_LOCATED_IN]->(c3:City)-[:IS_PART_OF]->(country), "
     "(p1)-[:KNOWS]-(p2)-[:KNOWS]-(p3)-[:KNOWS]-(p1) RETURN count(*)"),
    ("country3", "commas",
     "MATCH (p1:Person)-[:IS_LOCATED_IN]->(c1:City)-[:IS_PART_OF]->(country:Country), "
     "(p2:Person)-[:IS_LOCATED_IN]->(c2:City)-[:IS_PART_OF]->(country), "
     "(p3:Person)-[:IS_LOCATED_IN]->(c3:City)-[:IS_PART_OF]->(country), "
     "(p1)-[:KNOWS]-(p2)-[:KNOWS]-(p3)-[:KNOWS]-(p1) RETURN count(*)"),
    # Two KNOWS hops then an interest, with and without a residual WHERE.
    ("interest", "path",
     "MATCH (p1:Person)-[:KNOWS]-(p2:Person)-[:KNOWS]-(p3:Person)-[:HAS_INTEREST]->(t:Tag) RETURN count(*)"),
    ("interest", "path+where",
     "MATCH (p1:Person)-[:KNOWS]-(p2:Person)-[:KNOWS]-(p3:Person)-[:HAS_INTEREST]->(t:Tag) "
     "WHERE p1 <> p3 RETURN count(*)"),
    ("interest", "commas+where",
     "MATCH (p1:Person)-[:KNOWS]-(p2:Person), (p2)-[:KNOWS]-(p3:Person), (p3)-[:HAS_INTEREST]->(t:Tag) "
     "WHERE p1 <> p3 RETURN count(*)"),
    ("interest", "matches+where",
     "MATCH (p1:Person)-[:KNOWS]-(p2:Person) MATCH (p2)-[:KNOWS]-(p3:Person) MATCH (p3)-[:HAS_INTEREST]->(t:Tag) "
     "WHERE p1 <> p3 RETURN count(*)"),
    # ... and with two NOT EXISTS on the KNOWS pair that the two hops skip.
    ("notknows", "path",
     "MATCH (p1:Person)-[:KNOWS]-(p2:Person)-[:KNOWS]-(p3:Person)-[:HAS_INTEREST]->(t:Tag) "
     "WHERE p1 <> p3 AND NOT EXISTS { MATCH (p1)-[:KNOWS]->(p3) } AND NOT EXISTS { MATCH (p3)-[:KNOWS]->(p1) } "
     "RETURN count(*)"),
    ("notknows", "commas",
     "MATCH (p1:Person)-[:KNOWS]-(p2:Person), (p2)-[:KNOWS]-(p3:Person), (p3)-[:HAS_INTEREST]->(t:Tag) "
     "WHERE p1 <> p3 AND NOT EXISTS { MATCH (p1)-[:KNOWS]->(p3) } AND NOT EXISTS { MATCH (p3)-[:KNOWS]->(p1) } "
     "RETURN count(*)"),
    ("notknows", "matches",
     "MATCH (p1:Person)-[:KNOWS]-(p2:Person) MATCH (p2)-[:KNOWS]-(p3:Person) MATCH (p3)-[:HAS_INTEREST]->(t:Tag) "
     "WHERE p1 <> p3 AND NOT EXISTS { MATCH (p1)-[:KNOWS]->(p3) } AND NOT EXISTS { MATCH (p3)-[:KNOWS]->(p1) } "
     "RETURN count(*)"),
    # A message with its tag and creator, then its likers and replies, OPTIONAL and plain.
    ("optional", "optional",
     "MATCH (:Tag)<-[:HAS_TAG]-(m:Message)-[:HAS_CREATOR]->(creator:Person) "
     "OPTIONAL MATCH (m)<-[:LIKES]-(liker:Person) OPTIONAL MATCH (m)<-[:REPLY_OF]-(c:Comment) RETURN count(*)"),
    ("optional", "optional,commas",
     "MATCH (:Tag)<-[:HAS_TAG]-(m:Message), (m)-[:HAS_CREATOR]->(creator:Person) "
     "OPTIONAL MATCH (m)<-[:LIKES]-(liker:Person) OPTIONAL MATCH (m)<-[:REPLY_OF]-(c:Comment) RETURN count(*)"),
    ("optional", "plain",
     "MATCH (:Tag)<-[:HAS_TAG]-(m:Message)-[:HAS_CREATOR]->(creator:Person) "
     "MATCH (m)<-[:LIKES]-(liker:Person) MATCH (m)<-[:REPLY_OF]-(c:Comment) RETURN count(*)"),
    # A message's tag and creator, the parts' outer ends anonymous (one or both).
    ("tagcreator", "path", "MATCH (:Tag)<-[:HAS_TAG]-(m)-[:HAS_CREATOR]->(c) RETURN count(*)"),
    ("tagcreator", "commas", "MATCH (:Tag)<-[:HAS_TAG]-(m), (m)-[:HAS_CREATOR]->(c) RETURN count(*)"),
    ("tagcreator", "matches", "MATCH (:Tag)<-[:HAS_TAG]-(m) MATCH (m)-[:HAS_CREATOR]->(c) RETURN count(*)"),
    ("tagperson", "path", "MATCH (:Tag)<-[:HAS_TAG]-(m:Message)-[:HAS_CREATOR]->(:Person) RETURN count(*)"),
    ("tagperson", "commas", "MATCH (m:Message)-[:HAS_CREATOR]->(:Person), (:Tag)<-[:HAS_TAG]-(m) RETURN count(*)"),
    ("tagperson", "matches",
     "MATCH (:Tag)<-[:HAS_TAG]-(m:Message) MATCH (m)-[:HAS_CREATOR]->(:Person) RETURN count(*)"),
    # The 9-hop chain.
    ("chain9", "path",
     "MATCH (:Country)<-[:IS_PART_OF]-(:City)<-[:IS_LOCATED_IN]-(:Person)<-[:HAS_MEMBER]-(:Forum)"
     "-[:CONTAINER_OF]->(:Post)<-[:REPLY_OF]-(:Comment)-[:HAS_TAG]->(:Tag)-[:HAS_TYPE]->(:TagClass) "
     "RETURN count(*)"),
    ("chain9", "commas",
     "MATCH (country:Country)<-[:IS_PART_OF]-(city:City), (city)<-[:IS_LOCATED_IN]-(person:Person), "
     "(person)<-[:HAS_MEMBER]-(forum:Forum), (forum)-[:CONTAINER_OF]->(post:Post), "
     "(post)<-[:REPLY_OF]-(comment:Comment), (comment)-[:HAS_TAG]->(tag:Tag), (tag)-[:HAS_TYPE]->(tc:TagClass) "
     "RETURN count(*)"),
    ("chain9", "matches",
     "MATCH (country:Country)<-[:IS_PART_OF]-(city:City) MATCH (city)<-[:IS_LOCATED_IN]-(person:Person) "
     "MATCH (person)<-[:HAS_MEMBER]-(forum:Forum) MATCH (forum)-[:CONTAINER_OF]->(post:Post) "
     "MATCH (post)<-[:REPLY_OF]-(comment:Comment) MATCH (comment)-[:HAS_TAG]->(tag:Tag) "
     "MATCH (tag)-[:HAS_TYPE]->(tc:TagClass) RETURN count(*)"),
    # The directed KNOWS triangle and the 1-hop count, as comma joins and as one path.
    ("triangle", "path",
     "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:KNOWS]->(a) RETURN count(*)"),
    ("triangle", "commas",
     "MATCH (a:Person)-[:KNOWS]->(b:Person), (b)-[:KNOWS]->(c:Person), (c)-[:KNOWS]->(a) RETURN count(*)"),
    ("hop1", "path", "MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN count(*)"),
    ("hop2", "path", "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) RETURN count(*)"),
    ("hop2", "commas", "MATCH (a:Person)-[:KNOWS]->(b:Person), (b)-[:KNOWS]->(c:Person) RETURN count(*)"),
]


def write_graph(csv_in, out, n, seed=7):
    """The social graph around gen_graph.py's persons (csv_in) as an import directory `out`."""
    rng = random.Random(seed)
    os.makedirs(out, exist_ok=True)
    files = []

    def node_file(label, rows, columns):
        path = f"{label}.csv"
        with open(os.path.join(out, path), "w") as f:
            f.write(",".join(columns) + "\n")
            for r in rows:
                f.write(",".join(str(x) for x in r) + "\n")
        files.append({"path": path, "columns": {c: ("INT64" if c == "id" else "STRING") for c in columns}})

    def edge_file(src, label, dst, pairs):
        path = f"{src}_{label}_{dst}.csv"
        with open(os.path.join(out, path), "w") as f:
            f.write("src_id,dst_id\n")
            for a, b in pairs:
                f.write(f"{a},{b}\n")
        files.append({"path": path, "label": label, "columns": {"src_id": "STRING", "dst_id": "STRING"}})

    countries = max(2, n // 300)
    cities = countries * 10
    tagclasses = 20
    tags = max(20, n // 10)
    forums = max(5, n // 10)
    posts = 2 * n
    comments = 5 * n

    with open(os.path.join(csv_in, "Person.csv")) as f, open(os.path.join(out, "Person.csv"), "w") as o:
        o.writelines(f)
    files.append({"path": "Person.csv", "columns": {"vid": "STRING", "id": "INT64", "name": "STRING",
                                                    "age": "INT64"}})
    node_file("Country", ((f"co{i}", i) for i in range(countries)), ["vid", "id"])
    node_file("City", ((f"ci{i}", i) for i in range(cities)), ["vid", "id"])
    node_file("TagClass", ((f"tc{i}", i) for i in range(tagclasses)), ["vid", "id"])
    node_file("Tag", ((f"t{i}", i) for i in range(tags)), ["vid", "id"])
    node_file("Forum", ((f"f{i}", i) for i in range(forums)), ["vid", "id"])
    node_file("Post", ((f"m{i}", i) for i in range(posts)), ["vid", "id"])
    node_file("Comment", ((f"m{posts + i}", posts + i) for i in range(comments)), ["vid", "id"])
    node_file("Message", ((f"m{i}",) for i in range(posts + comments)), ["vid"])

    with open(os.path.join(csv_in, "Person_Knows_Person.csv")) as f:
        next(f)
        knows = [tuple(line.strip().split(",")) for line in f if line.strip()]
    edge_file("Person", "KNOWS", "Person", knows)
    edge_file("City", "IS_PART_OF", "Country", ((f"ci{i}", f"co{i % countries}") for i in range(cities)))
    edge_file("Person", "IS_LOCATED_IN", "City", ((p, f"ci{rng.randrange(cities)}") for p in range(n)))
    edge_file("Tag", "HAS_TYPE", "TagClass", ((f"t{i}", f"tc{rng.randrange(tagclasses)}") for i in range(tags)))
    edge_file("Person", "HAS_INTEREST", "Tag",
              ((p, f"t{t}") for p in range(n) for t in sorted(rng.sample(range(tags), rng.randrange(0, 8)))))
    edge_file("Forum", "HAS_MEMBER", "Person",
              ((f"f{i}", p) for i in range(forums) for p in sorted(rng.sample(range(n), min(n, 20)))))
    edge_file("Forum", "CONTAINER_OF", "Post", ((f"f{rng.randrange(forums)}", f"m{i}") for i in range(posts)))
    # Creators drawn from a tenth of the persons half the time: some write a lot.
    def creator():
        return rng.randrange(max(1, n // 10)) if rng.random() < 0.5 else rng.randrange(n)
    edge_file("Post", "HAS_CREATOR", "Person", ((f"m{i}", creator()) for i in range(posts)))
    edge_file("Comment", "HAS_CREATOR", "Person", ((f"m{posts + i}", creator()) for i in range(comments)))
    edge_file("Post", "HAS_TAG", "Tag",
              ((f"m{i}", f"t{t}") for i in range(posts) for t in sorted(rng.sample(range(tags), rng.randrange(1, 4)))))
    edge_file("Comment", "HAS_TAG", "Tag",
              ((f"m{posts + i}", f"t{t}") for i in range(comments)
               for t in sorted(rng.sample(range(tags), rng.randrange(1, 3)))))
    # Replies go to a post, or to an earlier comment.
    replies = []
    for i in range(comments):
        if i == 0 or rng.random() < 0.7:
            replies.append((f"m{posts + i}", f"m{rng.randrange(posts)}"))
        else:
            replies.append((f"m{posts + i}", f"m{posts + rng.randrange(i)}"))
    edge_file("Comment", "REPLY_OF", "Message", replies)
    edge_file("Person", "LIKES", "Message",
              ((rng.randrange(n), f"m{rng.randrange(posts + comments)}") for _ in range(5 * n)))
    with open(os.path.join(out, "spanner_import_config.json"), "w") as f:
        json.dump({"files": files}, f)


CHILD = r"""
import json, sys, time
import torvel
db, query = sys.argv[1], sys.argv[2]
conn = torvel.open(db)
t0 = time.perf_counter()
rows = conn.execute(query)
cold = time.perf_counter() - t0
warm = []
for _ in range(3):
    t0 = time.perf_counter()
    rows = conn.execute(query)
    warm.append(time.perf_counter() - t0)
print(json.dumps({"cold": cold, "warm": min(warm), "rows": rows}))
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("module_dir")
    ap.add_argument("data_dir")
    ap.add_argument("--persons", type=int, default=3000)
    ap.add_argument("--knows", type=int, default=30000)
    ap.add_argument("--limit", type=float, default=120.0)
    ap.add_argument("--only", action="append", help="run only this shape (repeatable)")
    ap.add_argument("--gen", default=os.environ.get("GEN_GRAPH", "/work/shared/bench/gen_graph.py"))
    a = ap.parse_args()
    sys.path.insert(0, a.module_dir)
    os.makedirs(a.data_dir, exist_ok=True)
    tag = f"{a.persons}_{a.knows}"
    db = os.path.join(a.data_dir, f"social_{tag}.gdb")
    if not os.path.exists(db):
        base = os.path.join(a.data_dir, "persons")
        subprocess.run([sys.executable, a.gen, str(a.persons), str(a.knows), "--out", base], check=True,
                       stdout=subprocess.DEVNULL)
        social = os.path.join(a.data_dir, f"social_csv_{tag}")
        write_graph(os.path.join(base, f"csv_{tag}"), social, a.persons)
        import torvel
        torvel.import_csv(db, social)
    env = dict(os.environ, PYTHONPATH=a.module_dir)
    print(f"graph: {a.persons} persons, {a.knows} KNOWS; warm = min of 3 after a cold run")
    print(f"{'shape':10} {'form':14} {'count':>12} {'warm ms':>10} {'cold ms':>10}")
    for shape, form, query in QUERIES:
        if a.only and shape not in a.only:
            continue
        try:
            out = subprocess.run([sys.executable, "-c", CHILD, db, query], env=env, capture_output=True, text=True,
                                 timeout=a.limit)
        except subprocess.TimeoutExpired:
            print(f"{shape:10} {form:14} {'':>12} {'>' + str(int(a.limit * 1000)):>10}", flush=True)
            continue
        if out.returncode != 0:
            print(f"{shape:10} {form:14} failed: {out.stderr.strip().splitlines()[-1:]}", flush=True)
            continue
        r = json.loads(out.stdout)
        count = next(iter(r["rows"][0].values())) if r["rows"] else None
        print(f"{shape:10} {form:14} {count:>12} {r['warm'] * 1000:>10.1f} {r['cold'] * 1000:>10.1f}", flush=True)


if __name__ == "__main__":
    main()
