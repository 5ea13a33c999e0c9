"""A short tour of torvel: import a small graph from JSON and from CSV, open it, query it, and
give its people vectors to search with NEAREST."""
import os
import sys
import tempfile

import torvel
from write_vectors import write_sidecar

here = os.path.dirname(os.path.abspath(__file__))

with tempfile.TemporaryDirectory() as tmp:
    json_db = os.path.join(tmp, "social_json.gdb")
    torvel.import_json(json_db, os.path.join(here, "social.json"))
    conn = torvel.open(json_db)
    print("imported from JSON:", conn)
    print("  schema:", conn.schema())
    print("  graph types:", conn.graph_types())

    queries = [
        "MATCH (p:Person) WHERE p.age > 40 RETURN p.name AS name, p.age AS age ORDER BY age",
        "MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN a.name AS who, b.name AS knows",
        "MATCH ANY SHORTEST (a:Person {name: 'Ada'})-[:KNOWS]->+(c)-[:WORKS_AT]->(co:Company) "
        "RETURN c.name AS via, co.name AS company",
        "MATCH (p:Person) RETURN count(*) AS people, avg(p.age) AS mean_age",
        "MATCH (p:Person) WHERE EXISTS { MATCH (p)~[:FRIENDS]~(q) } RETURN p.name AS has_a_friend",
    ]
    for q in queries:
        print("  " + q)
        print("    ->", conn.execute(q))
    print("  INSERT ->", conn.execute("INSERT (:Person {name: 'Edsger', age: 42})"))
    print("  people now:", conn.execute("MATCH (p:Person) RETURN count(*) AS people"))

    csv_db = os.path.join(tmp, "social_csv.gdb")
    torvel.import_csv(csv_db, os.path.join(here, "social_csv"))
    conn = torvel.open(csv_db)
    print("imported from CSV:", conn)
    print("  schema:", conn.schema())
    print("  graph types:", conn.graph_types())

    fresh = torvel.open(os.path.join(tmp, "fresh.gdb"))
    print("a new empty database:", fresh, fresh.schema())

    # Vectors come from outside: a sidecar file beside the database, keyed by node id (the "id"
    # execute() gives for a node), read when the database is opened. The INSERT above was never
    # saved, so the JSON database still holds the graph that was imported.
    interests = {"Ada": [0.9, 0.1], "Alan": [0.7, 0.3], "Grace": [0.1, 0.9]}  # (maths, ships)
    people = torvel.open(json_db).execute("MATCH (p:Person) RETURN p.name AS name, p AS node")
    vectors = {r["node"]["id"]: interests[r["name"]] for r in people}
    print("wrote the vector sidecar", os.path.basename(write_sidecar(json_db, "interests", vectors)))
    conn = torvel.open(json_db)
    q = "MATCH (p:Person) NEAREST 2 p.interests TO [1.0, 0.0] AS d RETURN p.name AS name, d"
    print("  " + q)
    print("    ->", conn.execute(q))
sys.exit(0)
