"""Comparisons of a float property with numbers, in a node pattern's tests or a WHERE of AND, OR
and NOT over one node, are weighed from the stored floats in place: a float's answer follows
from where it falls among the constants. They must give what the expression gives (the columns
off), to the row: NaN (compared with nothing but <>), both zeros, the infinities, the floats
next to each constant, integers among the floats and integer constants past 2^53 (compared as
the floats they convert to), texts and absent values among them. Whichever order the tests are
written in, a test of a property's equality is asked first, and the rows are the same."""
import json

import pytest
import torvel
from both_ways import as_is, quietly, switches_agree

EPS = 2.0 ** -52
FLOATS = [-1e308, -2.5, -1.5 - 1.5 * EPS, -1.5, -0.0, 0.0, 5e-324, 1.0, 1.5 - EPS, 1.5, 1.5 + 2 * EPS, 2.0,
          2.5, 3.0, 9007199254740992.0, 9007199254740994.0, 1e308]
OTHERS = [2, 3, -1, 9007199254740993, "2.5", None]
N = 4096 + 512  # over a block of the scan


def props(i):
    pool = FLOATS + OTHERS
    v = pool[(i * 7) % len(pool)]
    p = {"id": i, "c": f"c{i % 5}", "k": i % 23}
    if v is not None:
        p["x"] = v
    return p


# What JSON cannot hold, set before the save that gives the stored graph.
STORED = [
    "MATCH (p) WHERE p.k = 1 SET p.x = 1.0 / 0.0",
    "MATCH (p) WHERE p.k = 2 SET p.x = -1.0 / 0.0",
    "MATCH (p) WHERE p.k = 3 SET p.x = 0.0 / 0.0",
]


@pytest.fixture
def conn(tmp_path):
    nodes = [{"id": f"n{i}", "labels": ["P"] if i % 11 else ["P", "Q"], "props": props(i)} for i in range(N)]
    path = str(tmp_path / "f.gdb")
    torvel.import_json_str(path, json.dumps({"nodes": nodes, "edges": []}))
    c = torvel.open(path)
    for statement in STORED:
        quietly(c, statement)
    c.save()
    return torvel.open(path)


CONDITIONS = [
    "p.x > 1.5", "p.x >= 1.5 AND p.x < 3.0", "NOT (p.x < 1.5 OR p.x >= 3.0)", "p.x < 1.5 OR p.x >= 3.0",
    "p.x = 0.0", "p.x = -0.0", "p.x <> 2", "NOT p.x = 2.0", "p.x > -0.0 AND p.x < 1e308",
    "p.x < 9007199254740993", "p.x = 9007199254740993", "p.x <= -1e308 OR p.x >= 1e308",
    "p.x = 1.5 OR p.x = 2.5 OR p.x = -1.5", "NOT (p.x <> 1.5)", "p.x > 5e-324 AND p.x <= 1.5",
    "2.0 > p.x AND -1.5 <= p.x", "p.x < 1.5 OR p.x IS NULL", "NOT (p.x > 0.0) AND p.x <= 0.0",
    "p.x > 1.5 AND p.c = 'c2'", "p.c = 'c2' AND p.x > 1.5", "1.5 < p.x AND 'c2' = p.c",
]


def queries():
    # Two conditions that are no tests of the pattern, one inside it and one after: each node
    # tested by both in turn.
    out = ["MATCH (p:P WHERE p.x < 1.0 OR p.x > 2.0) WHERE NOT (p.x = 2.5) OR p.c = 'c2' RETURN count(*) AS n",
           "MATCH (p:P WHERE NOT (p.x >= 0.0)) WHERE p.x > 2.0 OR p.x IS NULL RETURN p.c AS c, count(*) AS n "
           "GROUP BY c ORDER BY c"]
    for cond in CONDITIONS:
        out.append(f"MATCH (p:P) WHERE {cond} RETURN count(*) AS n")
        out.append(f"MATCH (p:P) WHERE {cond} RETURN p.id AS i ORDER BY i")
        out.append(f"MATCH (p:P) WHERE {cond} RETURN p.c AS c, count(*) AS n GROUP BY c ORDER BY c")
    return out


CHANGES = [
    "MATCH (p:P) WHERE p.k = 7 AND p.id < 2000 SET p.x = 0.0 / 0.0",
    "MATCH (p:P) WHERE p.k = 9 AND p.id > 1000 SET p.x = 1.5",
    "INSERT (:P {id: 100000, x: -0.0, c: 'c2'}), (:P {id: 100001, x: 0.0 / 0.0, c: 'c2'})",
]


def test_float_comparisons_give_the_rows_of_the_expression(conn, monkeypatch):
    switches_agree(conn, monkeypatch, ["TORVEL_DISABLE_PROP_COLUMNS", "TORVEL_DISABLE_COMPILED_EXPR"], queries(),
                   CHANGES, cells=as_is)


@pytest.mark.parametrize("negative,computed", [
    ("p.x > -1.5", "p.x > 0.0 - 1.5"),
    ("p.x >= -1.5 AND p.x < 2", "p.x >= 0 - 1.5 AND p.x < 2"),
    ("p.x = -0.0", "p.x = 0.0 * (0.0 - 1.0)"),
    ("NOT (p.x < -1.5 OR p.x > 2.5)", "NOT (p.x < 0.0 - 1.5 OR p.x > 2.5)"),
    ("p.x < -1", "p.x < 0 - 1"),
    ("p.x IN [-1.5, 2.5, -1e308]", "p.x = 0.0 - 1.5 OR p.x = 2.5 OR p.x = 0.0 - 1e308"),
    ("-1.5 < p.x", "0.0 - 1.5 < p.x"),
])
def test_a_negative_number_compares_as_the_number_it_is(conn, negative, computed):
    # Written with a minus, a constant is tested where constants are (a node's tests, the
    # columns); computed, it is an expression per row: both give the same rows.
    for shape in ("MATCH (p:P) WHERE {} RETURN count(*) AS n",
                  "MATCH (p:P) WHERE {} RETURN p.id AS i, p.x AS x ORDER BY i",
                  "MATCH (p:P) WHERE {} RETURN p.c AS c, count(*) AS n GROUP BY c ORDER BY c"):
        assert repr(conn.execute(shape.format(negative))) == repr(conn.execute(shape.format(computed))), negative
    assert conn.execute("MATCH (p:P) RETURN -0.0 AS z, -7 AS i, - 2.5 AS f LIMIT 1") == [{"z": -0.0, "i": -7, "f": -2.5}]
