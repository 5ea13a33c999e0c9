"""Which nodes of the searched label a NEAREST stream meets: a label list without gaps is asked
at a node's place before it is searched; TORVEL_DISABLE_LABEL_LIST_PROBE searches at once.
Both must keep the same nodes, so every query runs both ways and the rows are compared in
order, distances bit for bit.

The vectors cover every node, so the stream also offers nodes of other labels, which neither
way may keep. Labels: A is one run of nodes, B has gaps (every third node of its stretch), C
is the rest, and D is a run that starts past node 0 and holds a single node at its end.
"""
import json
import random
import warnings

import pytest
import torvel

import both_ways
import vector_sidecar as vs

N, DIM = 900, 6
SWITCH = "TORVEL_DISABLE_LABEL_LIST_PROBE"


def label_of(i):
    if i < 300:
        return "A"
    if i < 600 and i % 3 == 0:
        return "B"
    if 880 <= i < 890:
        return "D"
    return "C"


def make_db(path):
    rng = random.Random(5)
    nodes = [{"id": f"n{i}", "labels": [label_of(i)], "props": {"id": i, "k": i % 5}} for i in range(N)]
    edges = [{"id": f"e{i}", "labels": ["R"], "endpoints": [f"n{i}", f"n{(i * 11 + 7) % N}"],
              "directionality": "->"} for i in range(N)]
    torvel.import_json_str(path, json.dumps({"nodes": nodes, "edges": edges}))
    rows = {i: [round(rng.gauss(0.0, 1.0), 3) for _ in range(DIM)] for i in range(N)}
    # Every row linked to its ring neighbours and a few others; one row in ten a layer higher.
    upper = [i for i in range(N) if i % 10 == 0]
    layers = []
    for i in range(N):
        row = [sorted({(i + 1) % N, (i - 1) % N} | {rng.randrange(N) for _ in range(5)} - {i})]
        if i % 10 == 0:
            row.append(sorted({rng.choice(upper) for _ in range(3)} - {i}))
        layers.append(row)
    fp = vs.fingerprint(N, N)
    vs.write(path, "emb", vs.encode("emb", rows, fp, hnsw=(0, layers)))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return torvel.open(path), rows


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    return make_db(str(tmp_path_factory.mktemp("probe") / "g.gdb"))


def literal(v):
    return "[" + ", ".join(repr(x) for x in v) + "]"


def rows_both_ways(conn, monkeypatch, text, env):
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    fast, slow = both_ways.both(conn, monkeypatch, SWITCH, text, lambda rows: None)
    for key in env:
        monkeypatch.delenv(key)
    return fast, slow


SHAPES = [
    # (query, environment): the plain stream, a filter on the searched node, rows mode, a long pull.
    ("MATCH (n:{label}) NEAREST {k} n.emb TO {q} AS d RETURN n.id AS id, d", {}),
    ("MATCH (n:{label}) WHERE n.k = 2 NEAREST {k} n.emb TO {q} AS d RETURN n.id AS id, d", {}),
    ("MATCH (n:{label} {{k: 4}}) NEAREST {k} ROWS n.emb TO {q} AS d RETURN n.id AS id, d", {}),
    ("MATCH (n:{label}) NEAREST {k} n.emb TO {q} AS d RETURN n.id AS id, d", {"TORVEL_VEC_SOURCE": "hnsw"}),
    ("MATCH (n:{label}) NEAREST {k} n.emb TO {q} AS d RETURN n.id AS id, d", {"TORVEL_VEC_SOURCE": "globalsort"}),
]


def each_query(rows, seed):
    rng = random.Random(seed)
    for label in ("A", "B", "C", "D"):
        for k in (1, 7, 40, 400):
            base = rows[rng.randrange(N)]
            yield label, k, literal([round(x + rng.gauss(0.0, 0.5), 4) for x in base])


@pytest.mark.parametrize("text,env", SHAPES)
def test_both_ways_keep_the_same_nodes_of_every_label(db, monkeypatch, text, env):
    conn, rows = db
    for label, k, q in each_query(rows, 1):
        fast, slow = rows_both_ways(conn, monkeypatch, text.format(label=label, k=k, q=q), env)
        assert fast == slow, (label, k)
        assert fast[0] == "rows", (label, k, fast)
        got = eval(fast[1])  # noqa: S307 - the repr of the rows the module gave
        assert got, (label, k)
        assert all(label_of(r["id"]) == label for r in got), (label, k)


def agree(conn, monkeypatch, rows, seed, labels_of):
    text = "MATCH (n:{label}) NEAREST {k} n.emb TO {q} AS d RETURN n.id AS id, d"
    for label, k, q in each_query(rows, seed):
        fast, slow = rows_both_ways(conn, monkeypatch, text.format(label=label, k=k, q=q), {})
        assert fast == slow, (label, k)
        got = eval(fast[1])  # noqa: S307
        assert got, (label, k)
        assert all(labels_of(r["id"]) == label for r in got), (label, k)


def test_both_ways_agree_over_pending_labels_and_after_save(tmp_path, monkeypatch):
    # Relabelled nodes come from the pending label lists: a node added past the end of A and
    # one taken from its middle leave gaps, the one moved to D extends its run by one.
    path = str(tmp_path / "pending.gdb")
    conn, rows = make_db(path)
    moved = {150: "C", 700: "A", 890: "D", 880: "B"}
    for node, label in moved.items():
        conn.execute(f"MATCH (n {{id: {node}}}) REMOVE n:{label_of(node)}")
        conn.execute(f"MATCH (n {{id: {node}}}) SET n:{label}")

    def now(i):
        return moved.get(i, label_of(i))

    agree(conn, monkeypatch, rows, 2, now)
    conn.save()
    agree(conn, monkeypatch, rows, 3, now)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        agree(torvel.open(path), monkeypatch, rows, 4, now)
