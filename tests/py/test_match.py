"""Edge patterns, concatenation, comma joins, MATCH chains and OPTIONAL MATCH."""
import json

import pytest
import torvel


def open_graph(tmp_path, doc):
    path = str(tmp_path / f"g{len(list(tmp_path.iterdir()))}.gdb")
    torvel.import_json_str(path, json.dumps(doc))
    return torvel.open(path)


def node(name, *labels, **props):
    return {"id": name, "labels": list(labels), "props": {"name": name, **props}}


def edge(name, src, dst, label=None, directed=True, **props):
    return {"id": name, "labels": [label] if label else [], "endpoints": [src, dst],
            "directionality": "->" if directed else "~~", "props": {"name": name, **props}}


# a->b (R), b->c (R), c~d (U), a->a (R)
DIRECTIONS = {
    "nodes": [node("a", "P"), node("b", "P"), node("c"), node("d")],
    "edges": [edge("e1", "a", "b", "R"), edge("e2", "b", "c", "R"), edge("e3", "c", "d", "U", directed=False),
              edge("e4", "a", "a", "R")],
}


@pytest.fixture
def directions(tmp_path):
    return open_graph(tmp_path, DIRECTIONS)


def bag(conn, query, *cols, limit=0):
    rows = conn.execute(query, limit)
    return sorted(tuple(r[c] for c in cols) for r in rows)


@pytest.mark.parametrize("pattern,expected", [
    ("(x)-[e:R]->(y)", [("a", "e1", "b"), ("a", "e4", "a"), ("b", "e2", "c")]),
    ("(x)<-[e:R]-(y)", [("a", "e4", "a"), ("b", "e1", "a"), ("c", "e2", "b")]),
    ("(x)~[e]~(y)", [("c", "e3", "d"), ("d", "e3", "c")]),
    ("(x)-[e]-(y)", [("a", "e1", "b"), ("a", "e4", "a"), ("b", "e1", "a"), ("b", "e2", "c"), ("c", "e2", "b"),
                     ("c", "e3", "d"), ("d", "e3", "c")]),
    ("(x)-[e:R]-(y)", [("a", "e1", "b"), ("a", "e4", "a"), ("b", "e1", "a"), ("b", "e2", "c"), ("c", "e2", "b")]),
    ("(x:P)-[e]->(y:P)", [("a", "e1", "b"), ("a", "e4", "a")]),
    ("(x)-[e]->(y WHERE y.name = x.name)", [("a", "e4", "a")]),
])
def test_edge_directions(directions, pattern, expected):
    assert bag(directions, f"MATCH {pattern} RETURN x.name AS x, e.name AS e, y.name AS y",
               "x", "e", "y") == expected


def test_repeated_variable_closes_a_cycle(directions):
    assert bag(directions, "MATCH (x)-[e]->(x) RETURN x.name AS x, e.name AS e", "x", "e") == [("a", "e4")]


@pytest.mark.parametrize("pattern,expected", [
    ("-[e]->", [("e1",), ("e2",), ("e4",)]),
    ("<-[e]-", [("e1",), ("e2",), ("e4",)]),
    ("~[e]~", [("e3",), ("e3",)]),
    ("-[e]-", [("e1",), ("e1",), ("e2",), ("e2",), ("e3",), ("e3",), ("e4",)]),
])
def test_lone_edge_patterns(directions, pattern, expected):
    assert bag(directions, f"MATCH {pattern} RETURN e.name AS e", "e") == expected


def test_lone_edge_paths_follow_the_arrow(directions):
    rows = directions.execute("MATCH <-[e:R]- ")
    paths = sorted(tuple(x["props"]["name"] for x in r["_paths"][0]) for r in rows)
    assert paths == [("a", "e4", "a"), ("b", "e1", "a"), ("c", "e2", "b")]


UNDIRECTED_LOOP = {
    "nodes": [node("u"), node("v")],
    "edges": [edge("loop", "u", "u", directed=False), edge("uv", "u", "v", directed=False)],
}


def test_undirected_self_loop_binds_once(tmp_path):
    conn = open_graph(tmp_path, UNDIRECTED_LOOP)
    assert bag(conn, "MATCH ~[e]~ RETURN e.name AS e", "e") == [("loop",), ("uv",), ("uv",)]
    assert bag(conn, "MATCH (x)~[e]~(y) RETURN x.name AS x, e.name AS e, y.name AS y", "x", "e", "y") == [
        ("u", "loop", "u"), ("u", "uv", "v"), ("v", "uv", "u")]
    assert bag(conn, "MATCH (x)-[e]-(y) RETURN x.name AS x, e.name AS e", "x", "e") == [
        ("u", "loop"), ("u", "uv"), ("v", "uv")]


# Two-hop paths over R among P nodes and others.
CHAIN = {
    "nodes": [node("p1", "P", x=5), node("p2", "P", x=1), node("q1", "Q", x=3), node("q2", "Q", x=0),
              node("z1", x=9)],
    "edges": [edge("r1", "p1", "q1", "R"), edge("r2", "p1", "q2", "R"), edge("r3", "p2", "q1", "R"),
              edge("r4", "q1", "z1", "R"), edge("r5", "q2", "p2", "R"), edge("s1", "q1", "z1", "S"),
              edge("r6", "q1", "p1", "R")],
}


@pytest.fixture
def chain(tmp_path):
    return open_graph(tmp_path, CHAIN)


@pytest.mark.parametrize("query", [
    "MATCH (x:P)-[:R]->(y)-[:R]->(z) RETURN x.name AS x, y.name AS y, z.name AS z",
    "MATCH (x:P)-[:R]->(y), (y)-[:R]->(z) RETURN x.name AS x, y.name AS y, z.name AS z",
    "MATCH (y)-[:R]->(z), (x:P)-[:R]->(y) RETURN x.name AS x, y.name AS y, z.name AS z",
    "MATCH (x:P)-[:R]->(y) MATCH (y)-[:R]->(z) RETURN x.name AS x, y.name AS y, z.name AS z",
    "MATCH (x:P)-[:R]->(y) OPTIONAL MATCH (q) MATCH (y)-[:R]->(z) RETURN DISTINCT x.name AS x, y.name AS y, z.name AS z",
])
def test_two_hops_agree_in_every_form(chain, query):
    assert bag(chain, query, "x", "y", "z") == [
        ("p1", "q1", "p1"), ("p1", "q1", "z1"), ("p1", "q2", "p2"), ("p2", "q1", "p1"), ("p2", "q1", "z1")]


def test_cross_product_and_caller_limit(chain):
    assert len(chain.execute("MATCH (a:P), (b:Q) RETURN a, b")) == 4
    assert len(chain.execute("MATCH (a), (b) RETURN a.name AS a, b.name AS b")) == 25
    assert len(chain.execute("MATCH (a), (b) RETURN a.name AS a, b.name AS b", 7)) == 7
    assert len(chain.execute("MATCH (a), (b)", 3)) == 3


def test_comma_join_on_two_shared_variables(chain):
    # Pairs joined by both R and S: only (q1, z1).
    assert bag(chain, "MATCH (a)-[:R]->(b), (a)-[:S]->(b) RETURN a.name AS a, b.name AS b", "a", "b") == [
        ("q1", "z1")]
    # Mutual R pairs.
    assert bag(chain, "MATCH (a)-[:R]->(b), (b)-[:R]->(a) RETURN a.name AS a, b.name AS b", "a", "b") == [
        ("p1", "q1"), ("q1", "p1")]


def test_where_attached_to_a_chained_match_applies(chain):
    q = "MATCH (a)-[:R]->(b) WHERE a.x > b.x MATCH (b)-[:R]->(c) RETURN a.name AS a, b.name AS b, c.name AS c"
    assert bag(chain, q, "a", "b", "c") == [("p1", "q1", "p1"), ("p1", "q1", "z1"), ("p1", "q2", "p2")]


# ---- OPTIONAL MATCH ----

PEOPLE = {
    "nodes": [node("ann", "Person", age=30), node("bob", "Person", age=31), node("cy", "Person", age=50),
              node("dee", "Person", age=51), node("oslo", "City")],
    "edges": [edge("k1", "ann", "bob", "KNOWS"), edge("k2", "ann", "cy", "KNOWS"), edge("k3", "bob", "cy", "KNOWS")],
}


@pytest.fixture
def people(tmp_path):
    return open_graph(tmp_path, PEOPLE)


def test_optional_keeps_every_left_row(people):
    q = "MATCH (a:Person) OPTIONAL MATCH (a)-[e:KNOWS]->(b) RETURN a.name AS a, e.name AS e, b.name AS b"
    assert bag(people, q, "a", "e", "b") == [
        ("ann", "k1", "bob"), ("ann", "k2", "cy"), ("bob", "k3", "cy"), ("cy", None, None), ("dee", None, None)]
    rows = people.execute("MATCH (a:Person {name: 'dee'}) OPTIONAL MATCH (a)-[e]->(b) RETURN a, e, b")
    assert len(rows) == 1 and rows[0]["e"] is None and rows[0]["b"] is None and rows[0]["a"]["props"]["age"] == 51


def test_optional_without_shared_variables(people):
    q = "MATCH (a:City) OPTIONAL MATCH (b:Person {age: 30}) RETURN a.name AS a, b.name AS b"
    assert bag(people, q, "a", "b") == [("oslo", "ann")]
    q = "MATCH (a:City) OPTIONAL MATCH (b:Robot) RETURN a.name AS a, b.name AS b"
    assert bag(people, q, "a", "b") == [("oslo", None)]
    q = "MATCH (a:City) OPTIONAL MATCH (b:Person) RETURN a.name AS a, b.name AS b"
    assert len(people.execute(q)) == 4


def test_optional_with_a_correlated_where(people):
    q = "MATCH (a:Person) OPTIONAL MATCH (b:Person) WHERE b.age = a.age + 1 RETURN a.name AS a, b.name AS b"
    assert bag(people, q, "a", "b") == [("ann", "bob"), ("bob", None), ("cy", "dee"), ("dee", None)]


def test_optional_after_an_unmatched_optional(people):
    q = ("MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) OPTIONAL MATCH (b)-[:KNOWS]->(c) "
         "RETURN a.name AS a, b.name AS b, c.name AS c")
    assert bag(people, q, "a", "b", "c") == [
        ("ann", "bob", "cy"), ("ann", "cy", None), ("bob", "cy", None), ("cy", None, None), ("dee", None, None)]


def test_limit_over_a_chain_keeps_rows_of_every_plain_match(people):
    q = "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) MATCH (b)-[:KNOWS]->(c) RETURN a.name AS a, b.name AS b"
    full = bag(people, q, "a", "b")
    assert full == [("ann", "bob")]
    assert bag(people, q, "a", "b", limit=3) == full


def test_leading_optional_acts_as_match(people):
    assert people.execute("OPTIONAL MATCH (n:Robot) RETURN n") == []
    assert len(people.execute("OPTIONAL MATCH (n:City) RETURN n")) == 1


# ---- Named paths and unions ----

def test_named_path(people):
    rows = people.execute("MATCH p = (a {name: 'ann'})-[e]->(b {name: 'bob'}) RETURN p")
    assert len(rows) == 1
    path = rows[0]["p"]
    assert [x["kind"] for x in path] == ["node", "edge", "node"]
    assert [x["props"]["name"] for x in path] == ["ann", "k1", "bob"]


def test_named_path_in_rows(people):
    rows = people.execute("MATCH p = (a {name: 'bob'})-[e]->(b)")
    assert len(rows) == 1
    assert [x["props"]["name"] for x in rows[0]["p"]] == ["bob", "k3", "cy"]
    assert rows[0]["_paths"] == [rows[0]["p"]]


def test_union_pads_the_missing_side(people):
    rows = people.execute("MATCH (a:City) | (b:Person {age: 30}) RETURN a.name AS a, b.name AS b")
    assert sorted(rows, key=lambda r: (r["a"] or "", r["b"] or "")) == [{"a": None, "b": "ann"}, {"a": "oslo", "b": None}]


def test_questioned_pattern(people):
    # Every node as a zero-length match, then the pattern's own rows.
    rows = people.execute("MATCH ((a {name: 'ann'})-[:KNOWS]->(b))? RETURN a.name AS a, b.name AS b")
    assert len(rows) == 5 + 2
    assert sorted((r["a"], r["b"]) for r in rows if r["a"] is not None) == [("ann", "bob"), ("ann", "cy")]


def test_count_star(chain, people):
    for query, n in [
        ("MATCH (a)-[]->(b) RETURN count(*) AS c", 7),
        ("MATCH (a)-[:R]->(b)-[:R]->(c) RETURN count(*) AS c", 8),
        ("MATCH (a)-[:R]->(b)-[r]->(c) RETURN count(*) AS c", 10),
        ("MATCH (a)-[]-(b) RETURN count(*) AS c", 14),
        ("MATCH (a)-[r]->(b)-[r]->(c) RETURN count(*) AS c", 0),
        ("MATCH (a)-[]->(a) RETURN count(*) AS c", 0),
        ("MATCH (a:P)-[]->(b:Q) RETURN count(*) AS c", 3),
        ("MATCH (a), (b) RETURN count(*) AS c", 25),
        ("MATCH (a:Robot) RETURN count(*) AS c", 0),
    ]:
        assert chain.execute(query) == [{"c": n}], query
    assert people.execute(
        "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) RETURN count(*) AS c") == [{"c": 5}]
    assert chain.execute("MATCH (a) RETURN count(*) AS c LIMIT 0") == []
