"""Grouped rows on their way to Python, and counts grouped over OPTIONAL MATCH.

Groups (and sorted rows) reach Python as flat cells, texts copied beside them, like the rows of a
plain projection (off with TORVEL_DISABLE_PROJECTION_READS: rows of values converted one by one).
Counts grouped over a first statement and OPTIONAL parts that share one of its nodes come from
each part's rows per node (off with TORVEL_DISABLE_OPTIONAL_GROUP_COUNT: the optional rows are
listed and grouped). Either way gives the same rows, in the same order, with the same types, on
the stored graph, under pending changes and after a save."""
import json

import pytest
import torvel
from both_ways import by_cells, switches_agree

FLAT = "TORVEL_DISABLE_PROJECTION_READS"
COUNTED = "TORVEL_DISABLE_OPTIONAL_GROUP_COUNT"
N = 400
LONG = "x" * 70_000 + "\u00e9"  # longer than a piece of a table's copied text


def graph():
    nodes = []
    for i in range(N):
        props = {"num": i, "age": i % 7, "score": [i / 4 - 20.0, -0.0, 0.0][i % 3], "name": f"p{i % 50}\u00e9",
                 "flag": i % 3 == 0, "big": 2 ** 62 + i}
        if i % 5 == 0:
            props["tags"] = [i % 3, f"t{i % 2}"]
        if i % 11 == 0:
            del props["name"]
        if i % 17 == 0:
            props["name"] = ""
        if i == 7:
            props["name"] = LONG
        nodes.append({"id": f"n{i}", "labels": ["P"], "props": props})
    nodes += [{"id": f"q{i}", "labels": ["Q"], "props": {"num": 1000 + i, "age": 5}} for i in range(20)]
    edges = []
    for i in range(N):
        if i % 10 == 9:
            continue  # nodes without edges of their own
        for j, t in enumerate([(i * 7 + 1) % N, (i * 3 + 2) % N, i]):
            if j == 2 and i % 4:
                continue  # a few loops
            props = {"since": 2000 + (i + j) % 25}
            if i % 13 == 0:
                props["since"] = 0.5 * i
            edges.append({"id": f"e{i}_{j}", "labels": ["K"], "endpoints": [f"n{i}", f"n{t}"],
                          "directionality": "->", "props": props})
    return {"nodes": nodes, "edges": edges}


CHANGES = [
    "MATCH (p:P) WHERE p.age = 1 SET p.score = 9.5, p.name = 'changed', p.age = 4",
    "MATCH (a:P {num: 9}), (b:P {num: 5}) INSERT (a)-[:K {since: 1999}]->(b), (:P {num: 9999, age: 6, name: 'new'})",
    "MATCH ()-[k:K]->() WHERE k.since = 2010 DELETE k",
    "MATCH (p:P {num: 8}) DETACH DELETE p",
]


@pytest.fixture
def conn(tmp_path):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(graph()))
    return torvel.open(path)


def typed(rows):
    """The rows with every value's type beside it (1 is not 1.0 nor True, -0.0 is not 0.0) and
    each row's keys in their order."""
    def value(v):
        if isinstance(v, dict):
            return ("dict", sorted(((k, value(x)) for k, x in v.items()), key=repr))
        if isinstance(v, list):
            return ("list", [value(x) for x in v])
        return (type(v).__name__, repr(v))
    return [[(k, value(x)) for k, x in r.items()] for r in rows]


EDGE = "MATCH (a:P)-[k:K]->(b:P) "
GROUPED = [
    # integer keys and counts from the walk over one edge, all of them and a few
    EDGE + "RETURN a.num AS id, count(*) AS d GROUP BY a.num",
    EDGE + "RETURN a.num AS id, count(*) AS d GROUP BY a.num LIMIT 5",
    # aggregates of every kind; texts made by the aggregate, the empty one and a long one among them
    EDGE + "RETURN a.age AS age, count(*) AS d, sum(b.score) AS s, avg(b.num) AS m, min(b.name) AS lo, "
           "max(b.name) AS hi, sum(b.big) AS big GROUP BY a.age",
    # keys of texts (NULL among them), booleans and floats (-0.0 and 0.0 one group), lists
    "MATCH (a:P) RETURN a.name AS name, count(*) AS c GROUP BY a.name",
    "MATCH (a:P) RETURN a.flag AS f, a.score AS s, count(*) AS c GROUP BY a.flag, a.score",
    "MATCH (a:P) RETURN a.tags AS t, count(*) AS c GROUP BY a.tags",
    # lists and records as values, a text computed per group
    "MATCH (a:P) RETURN a.age AS age, collect_list(a.num) AS xs, {n: count(*), s: sum(a.num)} AS r, "
    "CASE WHEN a.age > 3 THEN 'old' ELSE '' END AS t GROUP BY age, t",
    # nodes and edges as keys
    EDGE + "WHERE a.age = 1 RETURN a AS a, count(*) AS c GROUP BY a",
    EDGE + "WHERE a.age = 2 RETURN k AS k, b.num AS n, count(*) AS c GROUP BY k, b.num",
    # ORDER BY an item, an expression, with LIMIT
    EDGE + "RETURN k.since AS y, count(*) AS c GROUP BY k.since ORDER BY c DESC, y LIMIT 7",
    "MATCH (a:P) RETURN a.age AS age, count(*) AS c GROUP BY a.age ORDER BY a.age DESC LIMIT 3",
    "MATCH (a:P) RETURN a.name AS n, a.num * 0.5 AS h, count(*) AS c GROUP BY n, h ORDER BY h LIMIT 50",
    # a repeated column name, DISTINCT over groups, one group over every row
    EDGE + "RETURN a.age AS x, count(*) AS d, b.age AS x GROUP BY a.age, b.age",
    EDGE + "RETURN DISTINCT a.age AS age, count(*) > 2 AS many GROUP BY a.age, a.num",
    "MATCH (a:P) RETURN count(*) AS c, sum(a.num) AS s, min(a.name) AS n",
    # sorted rows without groups
    "MATCH (a:P) RETURN a.num AS id, a.name AS n, a.score AS s ORDER BY s, id",
]


def test_grouped_rows_held_flat_answer_as_rows_of_values(conn, monkeypatch):
    switches_agree(conn, monkeypatch, [FLAT], GROUPED, CHANGES, typed, by_cells, rows_only=True)


def test_copied_texts_come_back_whole(conn):
    rows = conn.execute("MATCH (a:P) RETURN min(a.name) AS lo, max(a.name) AS hi, a.num AS n GROUP BY a.num "
                        "ORDER BY n LIMIT 18")
    names = {r["n"]: (r["lo"], r["hi"]) for r in rows}
    assert names[7] == (LONG, LONG)
    assert names[11] == (None, None)  # no name: min and max of nothing
    assert names[17] == ("", "")
    assert names[1] == ("p1\u00e9", "p1\u00e9")


OPT = "MATCH (a:P) WHERE a.age > 2 OPTIONAL MATCH "
OPTIONAL = [
    # COUNT of the optional node (0 where it finds none), COUNT(*) (1 there), both beside the first's node
    OPT + "(a)-[:K]->(x:P) RETURN a.num AS id, count(x) AS d GROUP BY a.num",
    OPT + "(a)-[:K]->(x:P) RETURN a.num AS id, count(*) AS d GROUP BY a.num",
    OPT + "(a)-[e:K]->(x:P) RETURN a.age AS age, count(x) AS d, count(*) AS n, count(a) AS m, count(e) AS k "
          "GROUP BY a.age",
    # a filter inside the OPTIONAL, on the far node and on the edge
    OPT + "(a)-[:K]->(x:P) WHERE x.age < 3 RETURN a.num AS id, count(x) AS d, count(*) AS n GROUP BY a.num",
    OPT + "(a)-[e:K]->(x:P) WHERE e.since > 2010 RETURN a.num AS id, count(e) AS d GROUP BY a.num",
    # two optional edges, either way round; a longer chain; an edge of either direction
    OPT + "(a)-[:K]->(x:P) OPTIONAL MATCH (y:P)-[:K]->(a) RETURN a.age AS age, count(x) AS dx, count(y) AS dy, "
          "count(*) AS n GROUP BY a.age",
    OPT + "(a)-[:K]->(x:P)-[:K]->(y:P) RETURN a.num AS id, count(y) AS d, count(*) AS n GROUP BY a.num",
    OPT + "(a)-[:K]-(x:P) RETURN a.num AS id, count(x) AS d GROUP BY a.num",
    # ORDER BY, LIMIT, DISTINCT, one group, keys that are texts, nodes and NULL
    OPT + "(a)-[:K]->(x:P) RETURN a.num AS id, count(x) AS d GROUP BY a.num ORDER BY d DESC, id LIMIT 10",
    OPT + "(a)-[:K]->(x:P) RETURN DISTINCT a.age AS age, count(x) AS d GROUP BY a.num, a.age",
    OPT + "(a)-[:K]->(x:P) RETURN count(x) AS d, count(*) AS n",
    OPT + "(a)-[:K]->(x:P) RETURN a.name AS name, a AS node, count(x) AS d GROUP BY a.name, a",
    # nodes without any edge, a first statement over an edge, the optional part sharing its far end
    "MATCH (a:Q) OPTIONAL MATCH (a)-[:K]->(x) RETURN a.num AS id, count(x) AS d, count(*) AS n GROUP BY a.num",
    EDGE + "WHERE a.age = 3 OPTIONAL MATCH (b)-[:K]->(x:P) RETURN a.num AS id, count(x) AS d, count(*) AS n "
           "GROUP BY a.num",
    # a filter between the two ends, a loop back, a first statement of two parts, a part pinned by
    # another part's node, a quantified part
    OPT + "(a)-[:K]->(x:P) WHERE x.age > a.age RETURN a.num AS id, count(x) AS d GROUP BY a.num",
    OPT + "(a)-[:K]->(a) RETURN a.age AS age, count(*) AS n GROUP BY a.age",
    "MATCH (a:P), (b:Q) WHERE a.age = 4 OPTIONAL MATCH (a)-[:K]->(x:P) RETURN b.num AS id, count(x) AS d GROUP BY b.num",
    OPT + "(a)-[:K]->(x:P) OPTIONAL MATCH (x)-[:K]->(y:P) RETURN a.age AS age, count(y) AS d, count(*) AS n "
          "GROUP BY a.age",
    OPT + "(a)-[:K]->{1,2}(x:P) RETURN a.age AS age, count(*) AS n GROUP BY a.age",
    # what the counts cannot answer: a key the optional part binds, a DISTINCT count, a sum
    OPT + "(a)-[:K]->(x:P) RETURN x.age AS age, count(*) AS n GROUP BY x.age",
    OPT + "(a)-[:K]->(x:P) RETURN a.age AS age, count(DISTINCT x) AS d GROUP BY a.age",
    OPT + "(a)-[:K]->(x:P) RETURN a.age AS age, count(x) AS d, sum(x.num) AS s GROUP BY a.age",
]


def test_counts_over_optional_parts_answer_as_listed_rows(conn, monkeypatch):
    switches_agree(conn, monkeypatch, [COUNTED], OPTIONAL, CHANGES, typed, by_cells, rows_only=True)


LONELY = {
    "nodes": [{"id": "a", "labels": ["P"], "props": {"num": 1}}, {"id": "b", "labels": ["P"], "props": {"num": 2}},
              {"id": "c", "labels": ["P"], "props": {"num": 3}}],
    "edges": [{"id": "1", "labels": ["K"], "endpoints": ["a", "b"], "directionality": "->"},
              {"id": "2", "labels": ["K"], "endpoints": ["a", "c"], "directionality": "->"},
              {"id": "3", "labels": ["K"], "endpoints": ["b", "b"], "directionality": "->"}],
}

LONELY_CASES = [
    ("MATCH (a:P) OPTIONAL MATCH (a)-[:K]->(x) RETURN a.num AS n, count(x) AS d, count(*) AS r GROUP BY a.num",
     [{"n": 1, "d": 2, "r": 2}, {"n": 2, "d": 1, "r": 1}, {"n": 3, "d": 0, "r": 1}]),
    ("MATCH (a:P) OPTIONAL MATCH (a)-[:K]->(x) OPTIONAL MATCH (a)<-[:K]-(y) "
     "RETURN a.num AS n, count(x) AS dx, count(y) AS dy, count(*) AS r GROUP BY a.num",
     [{"n": 1, "dx": 2, "dy": 0, "r": 2}, {"n": 2, "dx": 2, "dy": 2, "r": 2}, {"n": 3, "dx": 0, "dy": 1, "r": 1}]),
    ("MATCH (a:P) OPTIONAL MATCH (a)-[:K]->(x) WHERE x.num > 2 RETURN count(x) AS d, count(*) AS r",
     [{"d": 1, "r": 3}]),
]


@pytest.mark.parametrize("query, want", LONELY_CASES, ids=["one-part", "two-parts", "filtered"])
@pytest.mark.parametrize("switch", [None, COUNTED], ids=["counted", "listed"])
def test_a_node_without_optional_rows_counts_none_of_them_and_one_row(tmp_path, monkeypatch, query, want, switch):
    path = str(tmp_path / "l.gdb")
    torvel.import_json_str(path, json.dumps(LONELY))
    if switch:
        monkeypatch.setenv(switch, "1")
    assert torvel.open(path).execute(query) == want
