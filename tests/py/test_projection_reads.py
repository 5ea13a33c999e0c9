"""RETURN items read with their variables and properties resolved once, rows held as flat cells
and converted from them, answer as items evaluated by name into a row of values do: the same
rows, the same values of the same types, the same keys in the same order, with pending changes,
after a save and after reopening."""
import json

import pytest
import torvel
from both_ways import by_cells, rows_of, switches_agree

SWITCH = "TORVEL_DISABLE_PROJECTION_READS"


def graph(n=600, m=1500):
    # More rows than a property read needs before it takes the store's column, of every kind a
    # column keeps and some it does not (lists), and elements without the property.
    nodes = []
    for i in range(n):
        props = {"num": i, "age": i % 7, "score": i / 4 - 20.0, "name": f"p{i}\u00e9", "flag": i % 3 == 0}
        if i % 5 == 0:
            props["tags"] = [i, f"t{i}"]
        if i % 11 == 0:
            del props["name"]
        if i % 13 == 0:
            props["age"] = 10 ** 15 + i  # beyond the small integers a column keeps in its state byte
        nodes.append({"id": f"n{i}", "labels": ["P"], "props": props})
    edges = []
    for e in range(m):
        props = {"since": 2000 + e % 25} if e % 9 else {}
        if e % 17 == 0:
            props["since"] = "late"
        if e % 19 == 0:
            props["since"] = 0.5 * e
        edges.append({"id": f"e{e}", "labels": ["K"], "endpoints": [f"n{e % n}", f"n{(e * 7 + 3) % n}"],
                      "directionality": "->", "props": props})
    return {"nodes": nodes, "edges": edges}


QUERIES = [
    # node properties of every kind, an absent one
    "MATCH (p:P) RETURN p.num AS num, p.age AS age, p.score AS score, p.name AS name, p.flag AS flag, "
    "p.tags AS tags, p.gone AS gone",
    # node and edge properties of an edge's rows
    "MATCH (a:P)-[k:K]->(b:P) RETURN a.num AS a, b.num AS b, k.since AS y, b.name AS name",
    "MATCH (a:P)-[k:K]-(b:P) WHERE a.age <= 2 RETURN k.since AS y, b.score AS s, a.flag AS f",
    # nodes and edges themselves
    "MATCH (a:P)-[k:K]->(b:P) WHERE a.age = 1 RETURN a, k, b.num AS n, b",
    "MATCH (a:P)-[k:K]->(b:P) RETURN k AS k, a.num AS n LIMIT 700",
    # a path variable, a group variable and the property of one
    "MATCH p = (a:P)-[k:K]->(b:P) WHERE a.age = 2 RETURN p AS path, b.num AS n",
    "MATCH (a:P)-[k:K]->{1,2}(b:P) WHERE a.num < 40 RETURN k.since AS ys, k AS ks, b.num AS n",
    # expressions, constants, a record, failing expressions
    "MATCH (a:P)-[k:K]->(b:P) RETURN a.age + b.age AS s, a.score * 2 AS t, {x: a.age, y: k.since} AS r, "
    "1 AS one, 'c' AS c, NULL AS z, [1, 2.5] AS l, true AS yes",
    "MATCH (a:P)-[k:K]->(b:P) RETURN a.num / (a.age - a.age) AS bad, CAST(b.name AS INT) AS worse, b.num AS n",
    # OPTIONAL MATCH: null bindings, their properties
    "MATCH (a:P) OPTIONAL MATCH (a)-[k:K {since: 2001}]->(b) RETURN a.num AS a, k.since AS y, b.num AS b, b AS bn, k AS kn",
    # a comprehension that binds the name of a returned variable
    "MATCH (a:P)-[k:K]->(b:P) WHERE a.age = 0 RETURN [a IN a.tags | a] AS xs, a.num AS n, "
    "[k IN b.tags | k] AS ks, k.since AS y",
    # column order, a repeated name, names made for unnamed items
    "MATCH (a:P)-[k:K]->(b:P) RETURN b.num AS x, k.since AS w, a.num AS x",
    "MATCH (a:P) RETURN a.num, a.age * 2, a.name",
    # ORDER BY over every row, and over the rows a bounded heap keeps
    "MATCH (a:P)-[k:K]->(b:P) RETURN b.name AS name, k.since AS y, a.score AS s ORDER BY s DESC, name",
    "MATCH (a:P)-[k:K]->(b:P) RETURN DISTINCT b.age AS age, a.flag AS f ORDER BY age, f",
    "MATCH (a:P)-[k:K]->(b:P) RETURN a.num AS a, b.name AS name, k AS k ORDER BY a DESC LIMIT 20",
    # LIMIT, DISTINCT
    "MATCH (a:P)-[k:K]->(b:P) RETURN a.num AS a, k.since AS y LIMIT 600",
    "MATCH (a:P)-[k:K]->(b:P) RETURN a.num AS a, k.since AS y LIMIT 3",
    "MATCH (a:P)-[k:K]->(b:P) RETURN DISTINCT a.age AS age, k.since AS y",
]

CHANGES = [
    "MATCH (p:P) WHERE p.age = 1 SET p.score = 9.5, p.name = 'changed', p.age = 'old'",
    "MATCH (p:P) WHERE p.age = 2 REMOVE p.name, p.flag",
    "MATCH (a:P {num: 4}), (b:P {num: 5}) INSERT (a)-[:K {since: 1999}]->(b), (:P {num: 9999, age: 1, name: 'new'})",
    "MATCH ()-[k:K]->() WHERE k.since = 2010 DELETE k",
    "MATCH ()-[k:K]->() WHERE k.since = 2011 SET k.since = 'moved'",
    "MATCH (p:P {num: 8}) DETACH DELETE p",
]


def canon(v, row=False):
    """A value with its types spelled out (1 is not 1.0 nor True, -0.0 is not 0.0); a row keeps its
    keys in their order, the dicts within it (elements, records) are compared as sets of items."""
    if isinstance(v, dict):
        items = [(k, canon(x)) for k, x in v.items()]
        return ("row", items) if row else ("dict", sorted(items, key=repr))
    if isinstance(v, list):
        return ("list", [canon(x) for x in v])
    return (type(v).__name__, repr(v))


def answers(conn, monkeypatch, switch):
    return [(q, [canon(r, row=True) for r in rows]) for q, rows in rows_of(conn, monkeypatch, switch, QUERIES)]


def test_items_read_once_answer_as_evaluated_items(tmp_path, monkeypatch):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(graph()))
    n = len(QUERIES)

    def warm(when, got):  # the second runs read the store's columns made by the first
        assert got[:n] == got[n:], when

    switches_agree(torvel.open(path), monkeypatch, [SWITCH], QUERIES * 2, CHANGES,
                   lambda rows: [canon(r, row=True) for r in rows], by_cells, rows_only=True, then=warm)
    reopened = torvel.open(path)
    assert answers(reopened, monkeypatch, None) == answers(reopened, monkeypatch, SWITCH)


SMALL = {
    "nodes": [
        {"id": "a", "labels": ["P"], "props": {"num": 1, "name": "ann", "score": -0.0, "big": 2 ** 62}},
        {"id": "b", "labels": ["P"], "props": {"num": 2, "name": "b\u00f6b\U0001f600", "flag": False}},
    ],
    "edges": [{"id": "e", "labels": ["K"], "endpoints": ["a", "b"], "directionality": "->", "props": {"since": 7}}],
}

SMALL_CASES = [
    ("MATCH (a:P)-[k:K]->(b:P) RETURN b.num AS x, k.since AS w, a.num AS x",
     [{"x": 1, "w": 7}]),
    ("MATCH (p:P) RETURN p.name AS n, p.score AS s, p.big AS big, p.flag AS f",
     [{"n": "ann", "s": -0.0, "big": 2 ** 62, "f": None}, {"n": "b\u00f6b\U0001f600", "s": None, "big": None, "f": False}]),
    ("MATCH (p:P) RETURN p.num, 'k' AS k, p.num * 2",
     [{"col0": 1, "k": "k", "col2": 2}, {"col0": 2, "k": "k", "col2": 4}]),
]


@pytest.mark.parametrize("query, want", SMALL_CASES, ids=["repeated-name", "kinds", "unnamed"])
@pytest.mark.parametrize("switch", [None, SWITCH], ids=["read", "evaluated"])
def test_flat_rows_keep_names_order_and_types(tmp_path, monkeypatch, query, want, switch):
    path = str(tmp_path / "s.gdb")
    torvel.import_json_str(path, json.dumps(SMALL))
    conn = torvel.open(path)
    [(_, got)] = rows_of(conn, monkeypatch, switch, [query])
    assert [canon(r, row=True) for r in got] == [canon(r, row=True) for r in want]


def test_texts_repeated_or_not_come_back_as_stored(tmp_path, monkeypatch):
    # More distinct names than the conversion looks up before it gives up sharing them, and a
    # few cities that every row repeats out of order.
    n = 5000
    cities = ["Oslo", "Kraków", "", "São Paulo", "Ōsaka"]
    nodes = [{"id": f"n{i}", "labels": ["P"], "props": {"num": i, "name": f"name {i * 7919 % n}",
                                                         "city": cities[i * 31 % len(cities)]}} for i in range(n)]
    path = str(tmp_path / "t.gdb")
    torvel.import_json_str(path, json.dumps({"nodes": nodes, "edges": []}))
    conn = torvel.open(path)
    query = "MATCH (p:P) RETURN p.num AS num, p.name AS name, p.city AS city, p.name AS again"
    want = sorted((p["props"]["num"], p["props"]["name"], p["props"]["city"], p["props"]["name"]) for p in nodes)
    for switch in (None, SWITCH):
        [(_, rows)] = rows_of(conn, monkeypatch, switch, [query])
        assert sorted((r["num"], r["name"], r["city"], r["again"]) for r in rows) == want


def test_results_of_many_blocks_one_after_another(tmp_path, monkeypatch):
    # Each result spans several blocks of cells; the blocks one result frees (as its rows are
    # converted, or cut by a LIMIT) hold its cells when the next result takes them, whatever
    # its width. Every result must be its own rows only.
    path = str(tmp_path / "many.gdb")
    torvel.import_json_str(path, json.dumps(graph(n=12000, m=30000)))
    conn = torvel.open(path)
    queries = [
        "MATCH (p:P) RETURN p.num AS num",
        "MATCH (a:P)-[k:K]->(b:P) RETURN a.num AS a, k.since AS y, b.name AS name",
        "MATCH (p:P) RETURN p.score AS s, p.flag AS f, p.age AS age, p.name AS name, p.num AS n LIMIT 7000",
        "MATCH (a:P)-[k:K]->(b:P) RETURN b.num AS b, count(*) AS c GROUP BY b.num",
        "MATCH (p:P) RETURN p.name AS name, p.num AS num",
    ]
    for _ in range(2):
        read = [(q, [canon(r, row=True) for r in rows]) for q, rows in rows_of(conn, monkeypatch, None, queries)]
        evaluated = [(q, [canon(r, row=True) for r in rows]) for q, rows in rows_of(conn, monkeypatch, SWITCH, queries)]
        assert read == evaluated
