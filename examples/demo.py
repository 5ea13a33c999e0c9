"""A short tour of torvel: import a small graph from JSON and from CSV, open it, query it."""
import os
import sys
import tempfile

import torvel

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
sys.exit(0)
