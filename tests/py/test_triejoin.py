"""The leapfrog triejoin against the adjacency road: every query runs both ways (the triejoin
declined with TORVEL_DISABLE_LTJ) and the two bags of rows must agree."""
import json

import pytest
import torvel


def node(name, *labels, **props):
    return {"id": name, "labels": list(labels), "props": {"name": name, **props}}


def edge(name, src, dst, *labels, directed=True, **props):
    return {"id": name, "labels": list(labels), "endpoints": [src, dst],
            "directionality": "->" if directed else "~~", "props": {"name": name, **props}}


# A triangle a->b->c->a, a parallel pair a->b, an edge labelled A and B, nodes labelled A, B,
# both or none, an undirected x~y and an undirected self-loop on z, a directed self-loop on d.
GRAPH = {
    "nodes": [node("a", "A", age=30), node("b", "B", age=40), node("c", "A", "B", age=50), node("d", age=60),
              node("x", "P", age=20), node("y", "P"), node("z", "P")],
    "edges": [edge("ab", "a", "b", "R", w=1), edge("bc", "b", "c", "R", w=2), edge("ca", "c", "a", "R", w=3),
              edge("ab2", "a", "b", "R", w=4), edge("cd", "c", "d", "A", "B"), edge("dd", "d", "d", "S"),
              edge("bd", "b", "d", "S", w=2.5),
              edge("xy", "x", "y", "U", directed=False), edge("zz", "z", "z", "U", directed=False)],
}


@pytest.fixture
def conn(tmp_path):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(GRAPH))
    return torvel.open(path)


def canon(v):
    if isinstance(v, dict):
        return tuple(sorted((k, canon(x)) for k, x in v.items()))
    if isinstance(v, list):
        return tuple(canon(x) for x in v)
    return v


def bag(conn, query, limit=0):
    return sorted((canon(r) for r in conn.execute(query, limit)), key=repr)


def both_roads(conn, monkeypatch, query):
    monkeypatch.delenv("TORVEL_DISABLE_LTJ", raising=False)
    joined = bag(conn, query)
    monkeypatch.setenv("TORVEL_DISABLE_LTJ", "1")
    adjacent = bag(conn, query)
    monkeypatch.delenv("TORVEL_DISABLE_LTJ")
    return joined, adjacent


AGREEMENT = [
    # (query, expected number of rows)
    ("MATCH (p)-[e]->(q)-[f]->(r) RETURN p.name AS p, e.name AS e, q.name AS q, f.name AS f, r.name AS r", 11),
    ("MATCH (p)-[e]->(q), (q)-[f]->(r), (r)-[g]->(p) RETURN p.name AS p, e.name AS e, g.name AS g", 7),
    ("MATCH (p)<-[e]-(q) RETURN p.name AS p, e.name AS e, q.name AS q", 7),
    ("MATCH (p)-[e:R]->(q) RETURN p.name AS p, e.name AS e, q.name AS q", 4),
    ("MATCH (p)-[e:A&B]->(q) RETURN e.name AS e", 1),
    ("MATCH (p)-[e]->(q:!A) RETURN e.name AS e, q.name AS q", 5),
    ("MATCH (p:A|B)-[:R]->(q) RETURN p.name AS p, q.name AS q", 4),
    ("MATCH (p:!A)-->(q) RETURN p.name AS p, q.name AS q", 3),
    ("MATCH (p:A&B)-->(q) RETURN p.name AS p, q.name AS q", 2),
    ("MATCH (p)-[e:A|S]->(q) RETURN e.name AS e", 3),
    ("MATCH (p)-[e WHERE e.w > 1]->(q)-[f]->(r) RETURN e.name AS e, f.name AS f", 7),
    ("MATCH (p {age: 30})-[e]->(q {age: 40}) RETURN e.name AS e", 2),
    ("MATCH (p)-[e {w: 2}]->(q) RETURN e.name AS e", 1),
    ("MATCH (p)-[e]->(q), (r)-[f]->(s) WHERE p.age > r.age RETURN e.name AS e, f.name AS f", 18),
    ("MATCH (p)-[e]->(q WHERE q.age > p.age), (q)-[f]->(r) RETURN e.name AS e, f.name AS f", 8),
    ("MATCH (p)-[e]->(p) RETURN p.name AS p, e.name AS e", 1),
    ("MATCH (p)~[e]~(q) RETURN p.name AS p, q.name AS q", 3),
    ("MATCH (p)-[e]-(q) RETURN p.name AS p, e.name AS e, q.name AS q", 16),
    ("MATCH (p)-[e]-(q)-[f]->(r) RETURN p.name AS p, e.name AS e, f.name AS f", 23),
    ("MATCH (p)-[e]->(q)<-[f]-(r) RETURN e.name AS e, f.name AS f", 15),
    ("MATCH (p)-[e]->(q) RETURN count(*) AS n", 1),
]


@pytest.mark.parametrize("query,count", AGREEMENT)
def test_roads_agree(conn, monkeypatch, query, count):
    joined, adjacent = both_roads(conn, monkeypatch, query)
    assert joined == adjacent
    assert len(joined) == count


def test_undirected_pairs_and_self_loop(conn, monkeypatch):
    joined, adjacent = both_roads(conn, monkeypatch, "MATCH (p)~[e]~(q) RETURN p.name AS p, q.name AS q")
    assert joined == adjacent == [(("p", "x"), ("q", "y")), (("p", "y"), ("q", "x")), (("p", "z"), ("q", "z"))]


def test_more_variables_than_the_join_numbers(tmp_path, monkeypatch):
    # 151 node variables and 150 label variables: the join declines and the other roads answer.
    path = str(tmp_path / "loop.gdb")
    torvel.import_json_str(path, json.dumps({"nodes": [node("z", "P")], "edges": [edge("l", "z", "z", "R")]}))
    conn = torvel.open(path)
    q = "MATCH (v0:P)" + "".join(f"-[]->(v{i})" for i in range(1, 151)) + " RETURN v0.name AS s, v150.name AS t"
    joined, adjacent = both_roads(conn, monkeypatch, q)
    assert joined == adjacent == [(("s", "z"), ("t", "z"))]


def test_limit_is_a_prefix(conn, monkeypatch):
    monkeypatch.delenv("TORVEL_DISABLE_LTJ", raising=False)
    q = "MATCH (p)-[e]->(q)-[f]->(r) RETURN e.name AS e, f.name AS f"
    everything = conn.execute(q)
    assert conn.execute(q, 3) == everything[:3]


def test_count_star_agrees(conn, monkeypatch):
    q = "MATCH (p)-[]->(q), (q)-[]->(r), (r)-[]->(p) RETURN count(*) AS n"
    joined, adjacent = both_roads(conn, monkeypatch, q)
    assert joined == adjacent == [(("n", 7),)]


@pytest.mark.parametrize("veo", ["simple", "SIMPLE", "adaptive", "simplex"])
def test_orders_give_the_same_rows(conn, monkeypatch, veo):
    q = "MATCH (p)-[e]->(q), (q)-[f]->(r) RETURN e.name AS e, f.name AS f"
    monkeypatch.delenv("TORVEL_VEO", raising=False)
    default = bag(conn, q)
    monkeypatch.setenv("TORVEL_VEO", veo)
    assert bag(conn, q) == default


def test_veo_debug_line(conn, monkeypatch, capfd):
    monkeypatch.setenv("TORVEL_DEBUG_VEO", "")
    conn.execute("MATCH (p)-[e]->(q)-[f]->(r) RETURN e.name AS e")
    err = capfd.readouterr().err
    assert "ltj: veo=adaptive vars=5 visits=" in err and " rows=11\n" in err
    monkeypatch.setenv("TORVEL_VEO", "simple")
    conn.execute("MATCH (p)-[e]->(q)-[f]->(r) RETURN e.name AS e")
    assert "ltj: veo=simple vars=5 " in capfd.readouterr().err


def test_equality_pin_and_empty_lookup(conn, monkeypatch, capfd):
    # The automatic indexes cover (A, name) and (B, age).
    monkeypatch.setenv("TORVEL_DEBUG_INDEXES", "")
    rows = conn.execute("MATCH (p:A {name: 'a'})-[e]->(q) RETURN e.name AS e")
    assert sorted(r["e"] for r in rows) == ["ab", "ab2"]
    assert 'ltj: pinned 1 variable(s) via secondary index: ["p=0"]' in capfd.readouterr().err
    assert conn.execute("MATCH (p:A {name: 'nobody'})-[e]->(q) RETURN e.name AS e") == []
    # No hit for B's age 99.
    assert conn.execute("MATCH (p:B {age: 99})-[e]->(q) RETURN e.name AS e") == []


@pytest.mark.parametrize("query", [
    "MATCH (p:A)-[e]->(q) WHERE p.age > 35 RETURN e.name AS e",
    "MATCH (p:A)-[e]->(q) WHERE p.age <= 30 RETURN e.name AS e",
    "MATCH (p:A)-[e]->(q:B) WHERE q.age >= 40 AND p.age < 60 RETURN e.name AS e",
])
def test_range_folding_agrees_with_unfolded(conn, monkeypatch, query):
    # The automatic ordered indexes cover (A, age) and (B, age).
    monkeypatch.delenv("TORVEL_DISABLE_INDEX_FOLD", raising=False)
    folded = bag(conn, query)
    monkeypatch.setenv("TORVEL_DISABLE_INDEX_FOLD", "")
    assert bag(conn, query) == folded
    monkeypatch.setenv("TORVEL_DISABLE_LTJ", "")
    assert bag(conn, query) == folded


# Directed edges only, so that counts may skip the per-edge tests: parallel R edges a->b, a
# directed self-loop on d, an edge labelled R and S, nodes with and without A.
DIRECTED = {
    "nodes": [node("a", "A"), node("b", "A"), node("c"), node("d", "A")],
    "edges": [edge("ab", "a", "b", "R"), edge("ab2", "a", "b", "R"), edge("bc", "b", "c", "R"),
              edge("ca", "c", "a", "R"), edge("cd", "c", "d", "R", "S"), edge("dd", "d", "d", "S"),
              edge("da", "d", "a", "R"), edge("bd", "b", "d", "S")],
}

# The same with undirected R edges, which no directed pattern may count.
MIXED = dict(DIRECTED, edges=DIRECTED["edges"] + [edge("bc~", "b", "c", "R", directed=False),
                                                   edge("aa~", "a", "a", "R", directed=False)])

# Without parallel edges: every (source, label, target) has one edge.
SIMPLE = dict(DIRECTED, edges=[e for e in DIRECTED["edges"] if e["id"] != "ab2"])
# Every ordered pair of distinct nodes joined by R: a node is met below many others.
DENSE = {"nodes": [node(n, "A" if i % 2 else "B") for i, n in enumerate("abcdef")],
         "edges": [edge(x + y, x, y, "R") for x in "abcdef" for y in "abcdef" if x != y]
         + [edge(x + "s", x, y, "S") for x, y in ("ab", "cd", "ef", "fa")]}
GRAPHS = {"mixed": MIXED, "directed": DIRECTED, "simple": SIMPLE, "dense": DENSE}

COUNTED = [
    "MATCH (p)-[:R]->(q)-[:R]->(r)",
    "MATCH (p)-[:R]->(q)-[:R]->(r)-[:R]->(p)",
    "MATCH (p)-[]->(q)-[]->(r)-[]->(p)",
    "MATCH (p)-[]->(q)<-[]-(r)",
    "MATCH (p)-[:R]->(q)-[:R]->(r:A)",
    "MATCH (p:A)-[:R|S]->(q)-[:S]->(r)",
    "MATCH (p)-[:S]->(p)",
    "MATCH (p)-[:R]->(q), (q)-[:S]->(r)",
    # The last two levels counted together: one joint triple and one of the last variable's
    # own, two joint ones, a variable met by two complete triples, node tests on both levels.
    "MATCH (p)-[:R]->(q)-[:R]->(r)-[:R]->(s)-[:R]->(p)",
    "MATCH (p)-[:R]->(q:A)-[:R]->(r:A)-[:R]->(p)",
    "MATCH (p)-[:R]->(q)-[:R]->(r)<-[:R]-(p)",
    "MATCH (p)-[:R]->(q), (p)-[:S]->(q)",
    "MATCH (p)-[:R]->(q)<-[:R]-(r), (q)-[:R]->(s)",
    "MATCH (p)-[:R]->(q)-[:R]->(r)-[:R]->(s)",
    "MATCH (p)-[:R]->(q)-[:R]->(q)",
    "MATCH (p)-[:R]->(q)<-[:S]-(p)",
    "MATCH (p)-[:R]->(q)-[:R]->(r)-[:S]->(q)",
]


@pytest.mark.parametrize("repr_", ["array", "compact"])
@pytest.mark.parametrize("veo", ["simple", "adaptive"])
@pytest.mark.parametrize("graph", ["mixed", "directed", "simple", "dense"])
def test_count_is_the_number_of_rows(tmp_path, monkeypatch, repr_, veo, graph):
    # A count sums edge counts without listing rows; it must equal the rows listed, and the
    # count of the adjacency road.
    monkeypatch.setenv("TORVEL_LTJ_REPR", repr_)
    monkeypatch.setenv("TORVEL_VEO", veo)
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(GRAPHS[graph]))
    c = torvel.open(path)
    for pattern in COUNTED:
        listed = len(c.execute(pattern + " RETURN *"))
        counted = c.execute(pattern + " RETURN count(*) AS n")[0]["n"]
        monkeypatch.setenv("TORVEL_DISABLE_LTJ", "1")
        adjacent = c.execute(pattern + " RETURN count(*) AS n")[0]["n"]
        monkeypatch.delenv("TORVEL_DISABLE_LTJ")
        assert (counted, listed) == (adjacent, adjacent), pattern


@pytest.mark.parametrize("repr_", ["array", "compact"])
@pytest.mark.parametrize("graph", ["mixed", "directed", "simple", "dense"])
def test_count_over_a_loaded_index_and_a_delta(tmp_path, monkeypatch, repr_, graph):
    # A connection opened later loads the index written by the first one; then edges are
    # inserted and deleted without saving, so the index carries a delta. Counts must equal the
    # rows listed and the adjacency road's count at every step.
    monkeypatch.setenv("TORVEL_LTJ_REPR", repr_)
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(GRAPHS[graph]))
    torvel.open(path).execute(COUNTED[1] + " RETURN count(*) AS n")
    c = torvel.open(path)
    steps = [None,
             "MATCH (x {name: 'a'}), (y {name: 'c'}) INSERT (x)-[:R {name: 'ac'}]->(y), (y)-[:R {name: 'ca2'}]->(x)",
             "MATCH ()-[e]->() WHERE e.name = 'bc' DELETE e"]
    for step in steps:
        if step:
            c.execute(step)
        for pattern in COUNTED:
            listed = len(c.execute(pattern + " RETURN *"))
            counted = c.execute(pattern + " RETURN count(*) AS n")[0]["n"]
            monkeypatch.setenv("TORVEL_DISABLE_LTJ", "1")
            adjacent = c.execute(pattern + " RETURN count(*) AS n")[0]["n"]
            monkeypatch.delenv("TORVEL_DISABLE_LTJ")
            assert (counted, listed) == (adjacent, adjacent), (step, pattern)


def test_label_tests_over_many_nodes(tmp_path, monkeypatch):
    # Enough nodes for the join to take a label's stored list instead of reading each node;
    # every fifth node lacks A. Then a node loses A without saving: the list no longer holds.
    n = 6000
    nodes = [node(f"n{i}", "A" if i % 5 else "B") for i in range(n)]
    edges = [edge(f"e{i}_{d}", f"n{i}", f"n{(i + d) % n}", "R") for i in range(n) for d in (1, 1, -2)]
    path = str(tmp_path / "many.gdb")
    torvel.import_json_str(path, json.dumps({"nodes": nodes, "edges": edges}))
    queries = ["MATCH (p:A)-[:R]->(q:A)-[:R]->(r:A)-[:R]->(p) RETURN count(*) AS c",
               "MATCH (p:A)-[:R]->(q:A), (q)-[:R]->(r:A), (r)-[:R]->(p) RETURN p.name AS p, q.name AS q, r.name AS r",
               "MATCH (p:B)-[:R]->(q), (q)-[:R]->(r:B) RETURN p.name AS p, r.name AS r"]
    c = torvel.open(path)
    for step in [None, "MATCH (x {name: 'n7'}) REMOVE x:A", "MATCH (x {name: 'n7'}) SET x:B"]:
        if step:
            c.execute(step)
        for q in queries:
            joined, adjacent = both_roads(c, monkeypatch, q)
            assert joined == adjacent, (step, q)
        assert bag(c, queries[0]) != [(("c", 0),)]
