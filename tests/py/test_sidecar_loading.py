"""Loading a vector sidecar: mapped and read where it lies at any alignment of its arrays, or, with
TORVEL_DISABLE_UNALIGNED_SIDECAR_MAP, read once into a buffer that aligns them. Both loadings give
the same rows, distances, warnings and messages, for good, damaged and truncated files, before and
after unsaved changes and a save."""
import json
import os
import random
import shutil
import struct

import pytest
import torvel

import vector_sidecar as vs

SWITCH = "TORVEL_DISABLE_UNALIGNED_SIDECAR_MAP"
N = 240
DIM = 13  # not a multiple of the kernels' blocks: their tails read the last components alone
GRAPH = {
    "nodes": [{"id": f"n{i}", "labels": ["Item"], "props": {"i": i}} for i in range(N)],
    "edges": [{"id": f"e{i}", "labels": ["R"], "endpoints": [f"n{i}", f"n{(i * 7 + 1) % N}"],
               "directionality": "->"} for i in range(N)],
}
FP = vs.fingerprint(N, N)
# Names of 1 to 4 bytes put the arrays at offsets 37 to 40: every alignment modulo 4.
ATTRS = [("a", vs.L2), ("bb", vs.COSINE), ("ccc", vs.NEG_DOT), ("dddd", vs.L2)]


def rows_of(seed):
    rnd = random.Random(seed)
    # Every third node has no vector; values are exact float32s, some of them zero.
    return {i: [struct.unpack("<f", struct.pack("<f", rnd.uniform(-4, 4)))[0] if (i + k) % 11 else 0.0
                for k in range(DIM)]
            for i in range(N) if i % 3 != 2}


def hnsw_of(count):
    """A small valid graph: every row on layer 0, every tenth row on layer 1 too."""
    layers = []
    for r in range(count):
        row = [sorted({(r + d) % count for d in (1, 2, 5, 17, count - 1)} - {r})]
        if r % 10 == 0:
            row.append(sorted({(r + d) % count for d in (10, 20, count - 10)} - {r} if count > 20 else set()))
        layers.append(row)
    return 0, layers


def sidecar(attr, metric, **kw):
    rows = rows_of(len(attr))
    return vs.encode(attr, rows, FP, metric=metric, hnsw=hnsw_of(len(rows)), **kw)


@pytest.fixture
def db(tmp_path):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(GRAPH))
    return path


def query_vector(seed):
    rnd = random.Random(100 + seed)
    return "[" + ", ".join(f"{rnd.uniform(-4, 4):.3f}" for _ in range(DIM)) + "]"


def queries(attrs):
    out = []
    for attr in attrs:
        for seed in range(3):
            q = query_vector(seed)
            out.append(f"MATCH (n:Item) NEAREST 12 n.{attr} TO {q} AS d RETURN n.i AS i, d")
            out.append(f"MATCH (n:Item) WHERE n.i > 120 NEAREST 5 n.{attr} TO {q} AS d RETURN n.i AS i, d")
        out.append(f"MATCH (n:Item)-[:R]->(m:Item) WHERE m.i < 100 NEAREST 6 n.{attr} TO {query_vector(7)} AS d "
                   "RETURN n.i AS i, m.i AS m, d")
        out.append(f"MATCH (n:Item) WHERE n.i < 40 RETURN n.i AS i, VECTOR(n, '{attr}') AS v ORDER BY i")
    return out


def run(conn, text):
    try:
        return conn.execute(text)
    except Exception as e:  # the message is part of what both loadings must agree on
        return f"{type(e).__name__}: {e}"


def transcript(db, monkeypatch, capfd, switch, attrs, steps=()):
    """Opens db with or without the switch, then runs every query under every vector source,
    then each (change, attrs) step followed by the queries again."""
    if switch:
        monkeypatch.setenv(SWITCH, "")
    else:
        monkeypatch.delenv(SWITCH, raising=False)
    capfd.readouterr()
    conn = torvel.open(db)
    out = [("open", capfd.readouterr().err)]

    def ask():
        for source in ("hnsw", "localsort", "globalsort"):
            monkeypatch.setenv("TORVEL_VEC_SOURCE", source)
            out.extend((source, text, run(conn, text)) for text in queries(attrs))
        monkeypatch.delenv("TORVEL_VEC_SOURCE")

    ask()
    for change in steps:
        out.append((change, run(conn, change) if change != "save" else conn.save(), capfd.readouterr().err))
        ask()
    monkeypatch.delenv(SWITCH, raising=False)
    return out


def both_ways(db, monkeypatch, capfd, attrs, steps=()):
    """The transcripts of both loadings, each over its own copy of the database's directory (a
    save changes the file); messages name the database's path, the same for both."""
    here = os.path.dirname(db)
    kept = here + "-kept"
    shutil.copytree(here, kept)
    mapped = transcript(db, monkeypatch, capfd, False, attrs, steps)
    shutil.rmtree(here)
    shutil.copytree(kept, here)
    buffered = transcript(db, monkeypatch, capfd, True, attrs, steps)
    assert mapped == buffered
    return mapped


def test_every_alignment_and_metric_gives_the_same_rows_both_ways(db, monkeypatch, capfd):
    for attr, metric in ATTRS:
        vs.write(db, attr, sidecar(attr, metric))
    got = both_ways(db, monkeypatch, capfd, [a for a, _ in ATTRS])
    assert got[0] == ("open", "")
    answers = [entry[2] for entry in got[1:]]
    assert all(isinstance(a, list) for a in answers), [a for a in answers if not isinstance(a, list)][:1]
    # The queries reach the vectors: the first ranking of each attribute is full.
    assert all(len(a) == 12 for a in answers[::8][:4])
    # VECTOR returns the stored floats exactly, a node without a vector None.
    for attr, _ in ATTRS:
        want = rows_of(len(attr))
        stored = [a for (_, text, a) in got[1:] if f"VECTOR(n, '{attr}')" in text][0]
        assert stored == [{"i": i, "v": want.get(i)} for i in range(40)], attr
    # The exact ranking's L2 distances are those summed in float32 in index order.
    for attr in ("a", "dddd"):
        text = f"MATCH (n:Item) NEAREST 12 n.{attr} TO {query_vector(0)} AS d RETURN n.i AS i, d"
        exact = [a for (source, t, a) in got[1:] if source == "globalsort" and t == text][0]
        assert exact == l2_top(rows_of(len(attr)), query_vector(0), 12), attr


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def l2_top(rows, literal, k):
    """The k nearest rows by L2 squared as float32 arithmetic gives it (each operation of two
    float32s rounded once: a double holds its exact result before that rounding)."""
    q = [f32(float(x)) for x in literal.strip("[]").split(",")]
    ranked = []
    for node, vec in rows.items():
        acc = 0.0
        for a, b in zip(q, vec):
            t = f32(a - b)
            acc = f32(acc + f32(t * t))
        ranked.append((acc, node))
    ranked.sort()
    return [{"i": node, "d": d} for d, node in ranked[:k]]


def test_unsaved_changes_and_a_save_give_the_same_answers_both_ways(db, monkeypatch, capfd):
    for attr, metric in ATTRS[:2]:
        vs.write(db, attr, sidecar(attr, metric))
    steps = [
        "MATCH (n:Item) WHERE n.i < 30 SET n.i = n.i + 1000",
        "MATCH (n:Item) WHERE n.i = 31 INSERT (n)-[:R]->(:Item {i: 7777})",
        "MATCH (n:Item) WHERE n.i = 33 DETACH DELETE n",
        "save",
        "MATCH (n:Item) WHERE n.i = 4 SET n.i = 44",
    ]
    got = both_ways(db, monkeypatch, capfd, ["a", "bb"], steps)
    saved = [entry for entry in got if entry[0] == "save"]
    # The save renumbered the nodes: the sets are dropped with their warnings.
    assert "was built before nodes were deleted" in saved[0][2] or "different graph" in saved[0][2], saved


def test_a_set_change_and_a_save_keep_the_sets_both_ways(db, monkeypatch, capfd):
    vs.write(db, "a", sidecar("a", vs.L2))
    got = both_ways(db, monkeypatch, capfd, ["a"], ["MATCH (n:Item) WHERE n.i < 50 SET n.i = n.i + 500", "save"])
    after = [entry[2] for entry in got if len(entry) == 3 and entry[0] == "hnsw"][-len(queries(["a"])):]
    assert all(isinstance(a, list) and a for a in after[:1]), after[:1]


def truncations():
    """(name, bytes) for the unaligned sidecar "a" cut inside each of its parts."""
    full = sidecar("a", vs.L2)
    ids_at = 36 + 1
    count = len(rows_of(1))
    vectors_at = ids_at + 4 * count
    hnsw_at = vectors_at + 4 * DIM * count
    cuts = {"in the header": 20, "in the name": 37, "in the ids": ids_at + 9, "in the vectors": vectors_at + 4 * DIM * 50 + 3,
            "at the end of the vectors": hnsw_at, "in the hnsw header": hnsw_at + 13,
            "in a neighbour list": hnsw_at + 20 + 4 * 40 + 2, "one byte short": len(full) - 1}
    return [(name, full[:at]) for name, at in cuts.items()]


def damages():
    """(name, bytes) for the unaligned sidecar "a" with one field broken."""
    full = bytearray(sidecar("a", vs.L2))
    count = len(rows_of(1))
    ids_at = 37
    hnsw_at = ids_at + 4 * count + 4 * DIM * count

    def patched(at, fmt, value):
        out = bytearray(full)
        struct.pack_into(fmt, out, at, value)
        return bytes(out)

    return [
        ("bad magic", patched(0, "<B", ord("X"))),
        ("version 2", patched(8, "<I", 2)),
        ("metric 9", patched(20, "<B", 9)),
        ("ids not ascending", patched(ids_at + 8, "<I", 0)),
        ("count beyond the file", patched(16, "<I", 0xFFFFFF)),
        ("dim beyond the file", patched(12, "<I", 0x7FFFFFFF)),
        ("entry point out of range", patched(hnsw_at + 12, "<I", count)),
        ("row count of the graph", patched(hnsw_at + 16, "<I", count - 1)),
        ("a neighbour out of range", patched(hnsw_at + 20 + 8, "<I", count + 3)),
        ("a huge neighbour count", patched(hnsw_at + 20 + 4, "<I", 0x40000000)),
        ("a huge layer count", patched(hnsw_at + 20, "<I", 0x40000000)),
        ("a name that is not UTF-8", patched(36, "<B", 0xFF)),
        ("empty", b""),
    ]


@pytest.mark.parametrize("name, data", truncations() + damages(), ids=[n for n, _ in truncations() + damages()])
def test_a_damaged_or_truncated_sidecar_gives_the_same_warning_both_ways(db, monkeypatch, capfd, name, data):
    vs.write(db, "a", data)
    vs.write(db, "dddd", sidecar("dddd", vs.L2))
    got = both_ways(db, monkeypatch, capfd, ["a", "dddd"])
    warning = got[0][1]
    assert warning.startswith("warning: vector sidecar `") and warning.count("\n") == 1, (name, warning)
    # The refused attribute ranks nothing; the good one beside it answers.
    first = {text.split(" TO ")[0]: a for (_, text, a) in got[1:]}
    assert first["MATCH (n:Item) NEAREST 12 n.a"] == [], name
    assert len(first["MATCH (n:Item) NEAREST 12 n.dddd"]) == 12, name
