"""Ctrl-C and kills during the work outside statements: the imports, save() and the build of the
triple index with its sidecar.

Ctrl-C stops each with KeyboardInterrupt and leaves things as they were: an import no file, a
save the file as it was with the changes still pending (a later save writes them), an index
build no sidecar and no temporary (the next query builds it again). A process killed at any
moment leaves only complete files: no database that does not open, no sidecar that is not
whole, no temporary.

Each case runs in a child process. It runs the operation once to the end, to learn how long it
takes, then starts it again and says so; the test sends the real signal a fraction of that
time later."""
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import time

import pytest
import torvel

NODES, EDGES = 40000, 160000
INDEX_QUERY = "MATCH (x:P {k: 5})-[:R]->(y)-[:R]->(z)-[:R]->(x) RETURN count(*) AS n"
COUNTS = "MATCH (n) RETURN count(*) AS n"


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    """The test graph as a CSV import directory, a JSON document and an imported database."""
    root = tmp_path_factory.mktemp("sources")
    rng = random.Random(5)
    # Random edges, and a cycle through node 5 for INDEX_QUERY to find.
    edges = [(5, 6), (6, 7), (7, 5)] + [(rng.randrange(NODES), rng.randrange(NODES)) for _ in range(EDGES - 3)]
    csv_dir = root / "csv"
    csv_dir.mkdir()
    (csv_dir / "P.csv").write_text("vid,k,name\n" + "".join(f"n{i},{i},person {i}\n" for i in range(NODES)))
    (csv_dir / "P_R_P.csv").write_text("src_id,dst_id\n" + "".join(f"n{s},n{t}\n" for s, t in edges))
    (csv_dir / "spanner_import_config.json").write_text(json.dumps({"files": [
        {"path": "P.csv", "columns": {"vid": "STRING", "k": "INT64", "name": "STRING"}},
        {"path": "P_R_P.csv", "label": "R", "columns": {"src_id": "STRING", "dst_id": "STRING"}}]}))
    doc = {"nodes": [{"id": f"n{i}", "labels": ["P"], "props": {"k": i, "name": f"person {i}"}} for i in range(NODES)],
           "edges": [{"id": f"e{j}", "labels": ["R"], "endpoints": [f"n{s}", f"n{t}"], "directionality": "->"}
                     for j, (s, t) in enumerate(edges)]}
    json_path = root / "g.json"
    json_path.write_text(json.dumps(doc))
    base = root / "base.gdb"
    torvel.import_csv(str(base), str(csv_dir))
    # What INDEX_QUERY counts: the R-cycles of three edges through node 5.
    out = {}
    for s, t in edges:
        out.setdefault(s, []).append(t)
    triangles = sum(1 for y in out.get(5, []) for z in out.get(y, []) for x in out.get(z, []) if x == 5)
    return {"csv": str(csv_dir), "json": str(json_path), "base": str(base), "triangles": triangles}


# The child: sets up the operation on `db`, runs it once on a spare copy to time it, prints
# that time and, on the next line, "go" right before the run the test interrupts; then reports
# what it saw as one JSON line. After an interrupted save it saves again when told to
# ("resave"); after an interrupted index build it runs the query again.
CHILD = r'''
import json, os, shutil, sys, time, warnings
import torvel
warnings.simplefilter("ignore")
op, db, csv_dir, json_path, query, then = sys.argv[1:7]
spare = db + ".spare"

def setup(path):
    if op == "import_csv":
        return None, lambda: torvel.import_csv(path, csv_dir)
    if op == "import_json":
        return None, lambda: torvel.import_json(path, json_path)
    if op == "import_json_str":
        text = open(json_path).read()
        return None, lambda: torvel.import_json_str(path, text)
    conn = torvel.open(path)
    if op == "save":
        conn.execute("INSERT (:Pending {v: 1})")
        return conn, conn.save
    return conn, lambda: conn.execute(query)

if op in ("save", "index"):
    shutil.copyfile(db, spare)
conn, run = setup(spare)
t = time.monotonic()
run()
took = time.monotonic() - t
conn = run = None
for name in os.listdir(os.path.dirname(db)):
    if name.startswith(os.path.basename(spare)):
        os.remove(os.path.join(os.path.dirname(db), name))
conn, run = setup(db)
before = open(db, "rb").read() if op == "save" else None
print(took, flush=True)
print("go", flush=True)
report = {}
try:
    run()
    report["outcome"] = "finished"
except KeyboardInterrupt:
    report["outcome"] = "interrupted"
report["files"] = sorted(os.listdir(os.path.dirname(db)))
# Whether the work was in place when the KeyboardInterrupt came: a signal that lands after the
# last point Ctrl-C is looked at (the final rename, say) surfaces once the call has returned.
if op == "save":
    report["landed"] = open(db, "rb").read() != before
elif op == "index":
    report["landed"] = os.path.exists(db + ".ltj")
else:
    report["landed"] = os.path.exists(db)
if report["outcome"] == "interrupted" and op == "save":
    report["pending"] = conn.execute("MATCH (p:Pending) RETURN count(*) AS n")
    if then == "resave":
        conn.save()
        report["saved"] = torvel.open(db).execute("MATCH (p:Pending) RETURN count(*) AS n")
if report["outcome"] == "interrupted" and op == "index":
    report["again"] = conn.execute(query)
    report["files_after"] = sorted(os.listdir(os.path.dirname(db)))
print(json.dumps(report), flush=True)
'''


def child_env():
    return dict(os.environ, PYTHONPATH=os.path.dirname(torvel.__file__))


def interrupt(op, db, sources, fraction, then="resave"):
    """Runs CHILD on `db` (for a save or an index build, a copy of the base database) and sends
    SIGINT `fraction` of the operation's time into its second run; the child's report. A run
    the signal came too late for is tried again from the start, with the signal earlier."""
    for attempt in range(3):
        for name in os.listdir(db.parent):
            os.remove(db.parent / name)
        if op in ("save", "index"):
            shutil.copyfile(sources["base"], db)
        child = subprocess.Popen([sys.executable, "-c", CHILD, op, str(db), sources["csv"], sources["json"],
                                  INDEX_QUERY, then],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env())
        try:
            took = float(child.stdout.readline())
            assert child.stdout.readline().strip() == "go"
            time.sleep(took * fraction / (attempt + 1))
            child.send_signal(signal.SIGINT)
            out, err = child.communicate(timeout=120)
        finally:
            if child.poll() is None:
                child.kill()
                child.communicate()
        # A signal that came once the operation was over stops the child's report instead.
        if child.returncode == -signal.SIGINT:
            continue
        assert child.returncode == 0, err
        report = json.loads(out.strip().splitlines()[-1])
        if report["outcome"] == "interrupted" and not landed_whole(op, db, sources, report):
            return report
    pytest.fail(f"{op} was never interrupted")


def landed_whole(op, db, sources, report):
    """Whether the signal came after the operation's point of no return, so that the
    KeyboardInterrupt followed a call that had done its work (as a Ctrl-C a moment after it
    would): then what it wrote must be whole, and the run counts as one the signal came too late
    for."""
    if not report["landed"]:
        return False
    conn = torvel.open(str(db))
    if op == "save":
        assert conn.execute("MATCH (p:Pending) RETURN count(*) AS n") == [{"n": 1}]
    elif op == "index":
        assert conn.execute(INDEX_QUERY) == [{"n": sources["triangles"]}]
    else:
        assert conn.execute(COUNTS) == [{"n": NODES}]
    return True


def digest(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()


@pytest.mark.parametrize("fraction", [0.15, 0.45])
@pytest.mark.parametrize("op", ["import_csv", "import_json", "import_json_str"])
def test_an_interrupted_import_leaves_no_file(tmp_path, sources, op, fraction):
    db = tmp_path / "g.gdb"
    report = interrupt(op, db, sources, fraction)
    assert report["files"] == []
    # The same call then succeeds.
    torvel.import_csv(str(db), sources["csv"])
    assert torvel.open(str(db)).execute(COUNTS) == [{"n": NODES}]


@pytest.mark.parametrize("fraction", [0.15, 0.45])
def test_an_interrupted_save_leaves_the_file_and_keeps_the_changes(tmp_path, sources, fraction):
    db = tmp_path / "g.gdb"
    before = digest(sources["base"])
    report = interrupt("save", db, sources, fraction)
    assert report["files"] == ["g.gdb"]
    assert report["pending"] == [{"n": 1}]
    # The child's later save wrote the change; the file it replaced was the one it opened.
    assert report["saved"] == [{"n": 1}]
    assert digest(db) != before
    assert torvel.open(str(db)).execute(COUNTS) == [{"n": NODES + 1}]


def test_an_interrupted_save_leaves_the_file_byte_for_byte(tmp_path, sources):
    # As above, without the later save: the bytes are the old ones.
    db = tmp_path / "g.gdb"
    report = interrupt("save", db, sources, 0.5, then="stop")
    assert report["files"] == ["g.gdb"]
    assert report["pending"] == [{"n": 1}]
    assert digest(db) == digest(sources["base"])


@pytest.mark.parametrize("fraction", [0.15, 0.45])
def test_an_interrupted_index_build_leaves_no_sidecar(tmp_path, sources, fraction):
    db = tmp_path / "g.gdb"
    report = interrupt("index", db, sources, fraction)
    assert report["files"] == ["g.gdb"]
    # The next query builds the index again, answers, and writes the sidecar.
    assert report["again"] == [{"n": sources["triangles"]}]
    assert report["files_after"] == ["g.gdb", "g.gdb.ltj"]


# ---- Killed at a random moment ------------------------------------------------------------------

# Runs the operation on `db` (as CHILD sets it up) after printing "go".
KILLED = r'''
import os, sys, time, warnings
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
'''


def kill_at(op, db, sources, delay):
    """Starts KILLED and kills it `delay` seconds after "go" (None: lets it finish); its time."""
    child = subprocess.Popen([sys.executable, "-c", KILLED, op, str(db), sources["csv"], sources["json"], INDEX_QUERY],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env())
    try:
        assert child.stdout.readline().strip() == "go", child.stderr.read()
        if delay is None:
            out, err = child.communicate(timeout=120)
            assert child.returncode == 0, err
            return float(out)
        time.sleep(delay)
        child.send_signal(signal.SIGKILL)
        child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    return None


@pytest.mark.parametrize("op", ["import_csv", "import_json_str", "save", "index"])
def test_a_killed_operation_leaves_only_complete_files(tmp_path, sources, op):
    rng = random.Random(op)
    db = tmp_path / "g.gdb"

    def fresh():
        for name in os.listdir(tmp_path):
            os.remove(tmp_path / name)
        if op in ("save", "index"):
            shutil.copyfile(sources["base"], db)

    fresh()
    took = kill_at(op, db, sources, None)
    reference = open(str(db) + ".ltj", "rb").read() if op == "index" else None
    for _ in range(4):
        fresh()
        kill_at(op, db, sources, rng.uniform(0, took))
        names = sorted(os.listdir(tmp_path))
        if op.startswith("import"):
            assert names in ([], ["g.gdb"]), names
            if names:
                assert torvel.open(str(db)).execute(COUNTS) == [{"n": NODES}]
        elif op == "save":
            assert names == ["g.gdb"], names
            assert torvel.open(str(db)).execute(COUNTS) in ([{"n": NODES}], [{"n": NODES + 1}])
        else:
            assert names in (["g.gdb"], ["g.gdb", "g.gdb.ltj"]), names
            if len(names) == 2:
                assert open(str(db) + ".ltj", "rb").read() == reference
