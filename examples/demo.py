"""A short tour of torvel: import a small graph from JSON and from CSV, open it, look around."""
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

    csv_db = os.path.join(tmp, "social_csv.gdb")
    torvel.import_csv(csv_db, os.path.join(here, "social_csv"))
    conn = torvel.open(csv_db)
    print("imported from CSV:", conn)
    print("  schema:", conn.schema())
    print("  graph types:", conn.graph_types())

    fresh = torvel.open(os.path.join(tmp, "fresh.gdb"))
    print("a new empty database:", fresh, fresh.schema())
sys.exit(0)
