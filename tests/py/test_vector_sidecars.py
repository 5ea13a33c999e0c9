import json
import os

import pytest
import torvel

import vector_sidecar as vs

GRAPH = {
    "nodes": [{"id": f"n{i}", "labels": ["P"], "props": {"i": i}} for i in range(4)],
    "edges": [{"id": "e", "labels": ["K"], "endpoints": ["n0", "n1"], "directionality": "->"}],
}
FP = vs.fingerprint(4, 1)


@pytest.fixture
def db(tmp_path):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(GRAPH))
    return path


def open_capturing(path, capfd):
    capfd.readouterr()
    conn = torvel.open(path)
    return conn, capfd.readouterr().err


def test_every_unusable_sidecar_warns_at_open_and_the_rest_opens(db, capfd):
    good = {0: [1.0, 2.0], 2: [3.0, 4.0]}
    cases = [
        ("a_ok", vs.encode("a_ok", good, FP), None),
        ("b_stale", vs.encode("b_stale", good, 0x1F),
         f"was built for a different graph (fingerprint 0x1f vs {FP:#x}); skipping. Rebuild it with marloft."),
        ("c_dup", vs.encode("c_dup", [(1, [0.0, 0.0]), (2, [0.0, 0.0]), (2, [0.0, 0.0])], FP),
         ": sidecar ids must be strictly ascending"),
        ("d_named", vs.encode("other", good, FP), "declares attribute `other` but is named for `d_named`; skipping."),
        ("e_cut", vs.encode("e_cut", good, FP)[:30], ": truncated sidecar: wanted 8 bytes at offset 24, 6 left"),
        ("f_size", vs.encode("f_size", good, FP, count=3), ": truncated sidecar: wanted 24 bytes at offset 54, 12 left"),
        ("g_entry", vs.encode("g_entry", good, FP, hnsw=(2, [[[1]], [[0]]])),
         ": hnsw entry point 2 out of range (count 2)"),
    ]
    paths = {}
    for attr, data, _ in cases:
        paths[attr] = vs.write(db, attr, data)
    fifo = db + ".vec.h_fifo"
    os.mkfifo(fifo)
    conn, err = open_capturing(db, capfd)
    lines = err.splitlines()
    want = [c for c in cases if c[2] is not None]
    assert len(lines) == len(want) + 1
    for line, (attr, _, tail) in zip(lines, want):
        assert line.startswith(f"warning: vector sidecar `") and attr in line and line.endswith(tail), line
    assert lines[-1].startswith("warning: vector sidecar `") and lines[-1].endswith(".vec.h_fifo`: not a regular file")
    assert conn.node_count == 4


# Opens the database of argv[1] under an address-space limit of argv[2] MB and prints the
# node count: a sidecar whose header makes the open allocate beyond its size fails it there.
OPEN_LIMITED = r'''
import resource, sys
import torvel
limit = int(sys.argv[2]) << 20
resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
print(torvel.open(sys.argv[1]).node_count)
'''


@pytest.mark.parametrize("metric", [vs.L2, vs.COSINE, vs.NEG_DOT])
def test_a_dimension_the_file_cannot_hold_is_skipped_without_allocating_it(db, run_python, metric):
    # 39 bytes: the header, the name, no rows, and a dimension whose one row would take 6 GB.
    data = vs.encode("emb", {}, FP, metric=metric, dim=0x60000004)
    assert len(data) == 39
    vs.write(db, "emb", data)
    r = run_python(OPEN_LIMITED, db, "1024")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "4\n"
    assert r.stderr.startswith("warning: vector sidecar `") and r.stderr.endswith(
        "g.gdb.vec.emb: sidecar declares dimension 1610612740: a row of 6442450960 bytes is more than the "
        "file's 39 bytes\n"), r.stderr


def test_disabled_vectors_still_print_the_warnings(db, capfd, monkeypatch):
    vs.write(db, "old", vs.encode("old", {0: [1.0]}, 0x5))
    monkeypatch.setenv("TORVEL_DISABLE_VECTORS", "")
    _, err = open_capturing(db, capfd)
    assert "g.gdb.vec.old` was built for a different graph (fingerprint 0x5 vs" in err


def test_trace_line_names_the_attributes(db, capfd, monkeypatch):
    vs.write(db, "emb", vs.encode("emb", {0: [1.0]}, FP))
    vs.write(db, "b.c", vs.encode("b.c", {1: [1.0]}, FP))
    monkeypatch.setenv("TORVEL_TRACE_OPEN", "1")
    _, err = open_capturing(db, capfd)
    last = [line for line in err.splitlines() if line.startswith("  vector sidecars:")]
    assert len(last) == 1 and last[0].endswith("s  (2 attributes: b.c, emb)"), err


def test_vector_returns_the_stored_floats(db):
    vs.write(db, "emb", vs.encode("emb", {0: [1.5, -2.0], 2: [0.25, 3.0]}, FP))
    conn = torvel.open(db)
    rows = conn.execute("MATCH (n:P) RETURN n.i AS i, VECTOR(n, 'emb') AS v ORDER BY i")
    assert rows == [
        {"i": 0, "v": [1.5, -2.0]},
        {"i": 1, "v": None},
        {"i": 2, "v": [0.25, 3.0]},
        {"i": 3, "v": None},
    ]


def test_vector_of_a_missing_attribute_is_none_in_a_row(db):
    # An evaluation error projects as None; its text is checked where it is made.
    vs.write(db, "emb", vs.encode("emb", {0: [1.0]}, FP))
    conn = torvel.open(db)
    assert conn.execute("MATCH (n:P) WHERE n.i = 0 RETURN VECTOR(n, 'nope') AS v") == [{"v": None}]
