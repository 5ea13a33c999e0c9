"""An index range or pin that stands for a comparison gives exactly the comparison's rows.

Every query runs three ways and must give the same rows: on the folded roads (an index answers
the comparison), with TORVEL_DISABLE_INDEX_FOLD, and over a database with no index at all. The
values mix NaN, infinities, texts, booleans, lists, integers and floats (2^53 and its neighbours,
which an integer-float comparison rounds) and absent properties.
"""
import json
import os

import pytest
import torvel

TWO53 = 2 ** 53

# Property values of :Nn nodes, as query text (None: no property). Keys repeat (5 and 5.0, 0 and
# -0.0, the integer and the float 2^53), so :Nn gets no automatic index.
NN_VALUES = ["5", "5.0", "4", "6", "5.5", "0.0 / 0.0", "1.0 / 0.0", "-1.0 / 0.0", "'x'", "'5'", "''", "true",
             "false", "[1, 2]", "[5]", None, str(TWO53), str(TWO53 + 1), f"{TWO53}.0", "-0.0", "0", "-7"]
# :Au values: every node has one and no two share a key, so :Au(x) gets automatic indexes.
AU_VALUES = ["5", "4", "6", "5.5", "0.0 / 0.0", "1.0 / 0.0", "-1.0 / 0.0", "'x'", "'5'", "true", "false",
             str(TWO53 + 1), f"{TWO53}.0", "-0.0", "-7"]

# Changes made after opening (pending, never saved): the overlay's part of every lookup.
PENDING = [
    "MATCH (h:Hb) INSERT (:Nn {k: 100, x: 0.0 / 0.0})-[:R]->(h), (:Nn {k: 101, x: 'y'})-[:R]->(h),"
    " (:Nn {k: 102, x: 7.5})-[:R]->(h), (:Au {k: 103, x: 8})-[:R]->(h)",
    "MATCH (n:Nn {k: 3}) SET n.x = 'q'",
    "MATCH (n:Nn {k: 2}) SET n.x = 0.0 / 0.0",
    "MATCH (n:Au {k: 2}) SET n.x = false",
]

BOUNDS = ["5", "5.0", "5.5", "4.9", "0", "-0.0", "1e999", "-1e999", "'5'", "'a'", "'x'", "''", "true", "false",
          str(TWO53), str(TWO53 + 1), f"{TWO53}.0", str(TWO53 - 1)]
OPS = ["=", "<", "<=", ">", ">="]
FLIP = {"=": "=", "<": ">", "<=": ">=", ">": "<", ">=": "<="}
# Two conjuncts on one variable: each is folded, and the variable keeps the rows of both.
PAIRS = [(">", "4", "<", "6"), (">=", "5", "<=", "5.5"), (">", "'a'", "<", "'z'"), (">", "1", "<", "'z'"),
         (">=", "false", "<=", "true"), (">", "-1e999", "<", "1e999"), (">=", "-1e999", "<=", "1e999"),
         (">", "5", "<", "5"), (">=", "5", "<=", "5.0"), ("=", "5", ">", "4")]


def queries(label):
    qs = []
    for op in OPS:
        for b in BOUNDS:
            qs += [f"MATCH (n:{label})-[:R]->(h:Hb) WHERE n.x {op} {b} RETURN n.k AS k",
                   f"MATCH (n:{label})-[:R]->(h:Hb) WHERE {b} {FLIP[op]} n.x RETURN n.k AS k",
                   f"MATCH (n:{label}) WHERE n.x {op} {b} RETURN n.k AS k",
                   f"MATCH (h:Hb) OPTIONAL MATCH (n:{label})-[:R]->(h) WHERE n.x {op} {b} RETURN n.k AS k",
                   f"MATCH (n:{label})-[:R]->(h:Hb) WHERE n.x {op} {b} RETURN count(*) AS k",
                   f"MATCH (h:Hb) RETURN VALUE {{ MATCH (n:{label})-[:R]->(h) WHERE n.x {op} {b} RETURN count(n) }}"
                   f" AS k"]
    for b in BOUNDS:
        qs += [f"MATCH (n:{label} {{x: {b}}})-[:R]->(h:Hb) RETURN n.k AS k",
               f"MATCH (n:{label} {{x: {b}}}) RETURN n.k AS k"]
    for op1, b1, op2, b2 in PAIRS:
        qs += [f"MATCH (n:{label})-[:R]->(h:Hb) WHERE n.x {op1} {b1} AND n.x {op2} {b2} RETURN n.k AS k",
               f"MATCH (n:{label}) WHERE n.x {op1} {b1} AND n.x {op2} {b2} RETURN n.k AS k"]
    return qs


def build(path, declared):
    torvel.import_json_str(path, json.dumps({"nodes": [], "edges": []}))
    conn = torvel.open(path)
    conn.execute("INSERT (:Hb {k: -1})")
    for label, values in (("Nn", NN_VALUES), ("Au", AU_VALUES)):
        for i, v in enumerate(values):
            props = f"k: {i}" + ("" if v is None else f", x: {v}")
            conn.execute(f"MATCH (h:Hb) INSERT (:{label} {{{props}}})-[:R]->(h)")
    for statement in declared:
        conn.execute(statement)
    conn.save()


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("folded")
    out = {}
    for name, declared in (("plain", []), ("btree", ["CREATE BTREE INDEX ON :Nn(x)"]),
                           ("hash", ["CREATE HASH INDEX ON :Nn(x)"]),
                           ("both", ["CREATE BTREE INDEX ON :Nn(x)", "CREATE HASH INDEX ON :Nn(x)"])):
        out[name] = str(d / f"{name}.gdb")
        build(out[name], declared)
    return out


def ks(conn, query):
    return sorted((r["k"] for r in conn.execute(query)), key=lambda k: (k is None, k))


def open_at(path, monkeypatch, pending, **env):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    conn = torvel.open(path)
    for name in env:
        monkeypatch.delenv(name)
    for statement in pending:
        conn.execute(statement)
    return conn


@pytest.mark.parametrize("pending", [False, True], ids=["stored", "pending"])
@pytest.mark.parametrize("indexed, label", [("btree", "Nn"), ("hash", "Nn"), ("both", "Nn"), ("plain", "Au")])
def test_folded_comparison_gives_the_rows_of_the_comparison(files, monkeypatch, indexed, label, pending):
    changes = PENDING if pending else []
    monkeypatch.delenv("TORVEL_DISABLE_INDEX_FOLD", raising=False)
    monkeypatch.delenv("TORVEL_DISABLE_AUTO_INDEXES", raising=False)
    folded = open_at(files[indexed], monkeypatch, changes)
    assert folded.execute("SHOW INDEXES"), "the road under test has no index"
    reference = open_at(files["plain"], monkeypatch, changes, TORVEL_DISABLE_AUTO_INDEXES="1")
    assert reference.execute("SHOW INDEXES") == []
    wrong = []
    for q in queries(label):
        want = ks(reference, q)
        got = ks(folded, q)
        monkeypatch.setenv("TORVEL_DISABLE_INDEX_FOLD", "1")
        unfolded = ks(folded, q)
        monkeypatch.delenv("TORVEL_DISABLE_INDEX_FOLD")
        if got != want or unfolded != want:
            wrong.append((q, got, unfolded, want))
    assert wrong == []


# The rows themselves, written out, so that the three roads cannot agree on a wrong answer.
@pytest.mark.parametrize("where, want", [
    ("n.x >= 5", [0, 1, 3, 4, 6, 16, 17, 18]),
    ("n.x > 2", [0, 1, 2, 3, 4, 6, 16, 17, 18]),
    ("n.x < 1e999", [0, 1, 2, 3, 4, 7, 16, 17, 18, 19, 20, 21]),
    ("n.x = 5", [0, 1]),
    ("n.x = 0", [19, 20]),
    ("n.x > 'a'", [8]),
    ("n.x >= ''", [8, 9, 10]),
    ("n.x < true", [12]),
    (f"n.x = {TWO53 + 1}", [17, 18]),
    (f"n.x > {TWO53}.0", [6]),
    (f"n.x >= {TWO53 + 1}", [6, 17, 18]),
])
def test_folded_comparison_rows(files, monkeypatch, where, want):
    monkeypatch.delenv("TORVEL_DISABLE_INDEX_FOLD", raising=False)
    conn = torvel.open(files["btree"])
    assert ks(conn, f"MATCH (n:Nn)-[:R]->(h:Hb) WHERE {where} RETURN n.k AS k") == want


# Identifiers beyond 2^53 keep their index pin: the integer's own key, with the float it rounds
# to (none here), answers the property map, and the comparison still decides each row.
def test_large_integer_identifier_is_still_pinned(tmp_path, monkeypatch, capfd):
    path = str(tmp_path / "ids.gdb")
    base = 2 ** 60
    torvel.import_json_str(path, json.dumps({
        "nodes": [{"id": "h", "labels": ["Hb"], "props": {}}] +
                 [{"id": f"p{i}", "labels": ["P"], "props": {"id": base + 1000 * i}} for i in range(5)],
        "edges": [{"id": f"e{i}", "labels": ["R"], "endpoints": [f"p{i}", "h"], "directionality": "->"}
                  for i in range(5)]}))
    conn = torvel.open(path)
    monkeypatch.setenv("TORVEL_DEBUG_INDEXES", "")
    capfd.readouterr()
    assert conn.execute(f"MATCH (p:P {{id: {base + 3000}}})-[:R]->(h:Hb) RETURN p.id AS id") == [{"id": base + 3000}]
    assert "pinned 1 variable(s) via secondary index" in capfd.readouterr().err
    assert conn.execute(f"MATCH (p:P {{id: {base + 3001}}})-[:R]->(h:Hb) RETURN p.id AS id") == []
