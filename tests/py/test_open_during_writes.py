"""Opening a database while another process writes graph types into it: every open sees the
catalog as it was before a write or after it, never a catalog half replaced."""
import json
import os
import subprocess
import sys
import time

import torvel

# Node types enough for the catalog to fill several pages, so that a write takes a while.
TYPES = ", ".join(f"(:T{i} {{name STRING, age INT, score FLOAT}})" for i in range(60))

WRITER = r'''
import os, sys, torvel
db, stop = sys.argv[1], sys.argv[2]
conn = torvel.open(db)
writes = 0
print("ready", flush=True)
while not os.path.exists(stop):
    conn.execute("CREATE GRAPH TYPE busy AS { %s }")
    conn.execute("DROP GRAPH TYPE busy")
    writes += 2
print(writes, flush=True)
''' % TYPES


def test_opens_never_see_a_catalog_write_half_done(tmp_path):
    db = str(tmp_path / "g.gdb")
    nodes = [{"id": f"n{i}", "labels": ["P"], "props": {"i": i, "name": f"p{i}"}} for i in range(3000)]
    torvel.import_json_str(db, json.dumps({"nodes": nodes, "edges": []}))
    stop = tmp_path / "stop"
    env = dict(os.environ, PYTHONPATH=os.path.dirname(torvel.__file__))
    writer = subprocess.Popen([sys.executable, "-c", WRITER, db, str(stop)], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    failures, opens = [], 0
    try:
        assert writer.stdout.readline() == "ready\n"
        deadline = time.monotonic() + 4
        while time.monotonic() < deadline:
            try:
                conn = torvel.open(db)
                names = {t["name"] for t in conn.graph_types()}
                assert "DEFAULT" in names and names <= {"DEFAULT", "busy"}, names
                assert conn.node_count == 3000
            except RuntimeError as e:
                failures.append(str(e))
            opens += 1
    finally:
        stop.touch()
        out, err = writer.communicate(timeout=60)
    assert writer.returncode == 0, err
    writes = int(out)
    assert writes > 20 and opens > 20, (writes, opens)
    assert failures == [], f"{len(failures)} of {opens} opens failed during {writes} writes: {failures[:3]}"
