"""Cycles and chains on random graphs large enough for the triejoin's key tables to be filled
and for its read-ahead count to run, on every road: the default one, each of
TORVEL_DISABLE_LTJ_KEY_TABLE, TORVEL_DISABLE_LTJ_READ_AHEAD and TORVEL_DISABLE_LTJ_KEPT_LEAD (and
all of them), the kept lead made to act on a small graph (TORVEL_LTJ_KEPT_LEAD_BYTES=0), and the
adjacency road (TORVEL_DISABLE_LTJ). Counts and listed rows must agree, the rows of the triejoin's roads
in the same order; on the stored graph, with pending changes, and after saving them."""
import json
import random
import shutil

import pytest
import torvel

FAST = ["TORVEL_DISABLE_LTJ_KEY_TABLE", "TORVEL_DISABLE_LTJ_READ_AHEAD", "TORVEL_DISABLE_LTJ_KEPT_LEAD"]
# Roads of the triejoin (rows in one order), then the adjacency road (rows compared as bags).
# The kept lead acts only once the key tables outgrow the caches; a budget of 0 bytes makes it
# act on these small graphs.
KEPT = "TORVEL_LTJ_KEPT_LEAD_BYTES=0"
ROADS = [(), (FAST[0],), (FAST[1],), tuple(FAST[:2]), (FAST[2],), tuple(FAST), (KEPT,), (KEPT, FAST[1])]
REFERENCE = ("TORVEL_DISABLE_LTJ",)
ALL = FAST + list(REFERENCE) + ["TORVEL_LTJ_KEPT_LEAD_BYTES"]


def random_graph(seed, rich):
    """Persons and a few cities, directed Knows edges (about six per node, so that directed
    triangles and squares occur) and Likes edges, each pair once; `rich` adds parallel Knows edges, Likes edges, edges with
    both labels, undirected Knows edges and self-loops."""
    rng = random.Random(seed)
    n = 1200
    nodes = [{"id": f"n{i}", "labels": ["City"] if i % 50 == 49 else ["Person"],
              "props": {"id": i, "age": rng.randrange(18, 90)}} for i in range(n)]
    edges = []

    def edge(a, b, labels, directed=True):
        edges.append({"id": f"e{len(edges)}", "labels": labels, "endpoints": [f"n{a}", f"n{b}"],
                      "directionality": "->" if directed else "~~", "props": {"w": len(edges)}})

    seen = set()
    while len(edges) < 7000:
        a, b = rng.randrange(n), rng.randrange(n)
        if a == b or (a, b) in seen:
            continue
        seen.add((a, b))
        edge(a, b, ["Knows"])
    for _ in range(400):
        a, b = rng.randrange(n), rng.randrange(n)
        if (a, b, "Likes") not in seen:
            seen.add((a, b, "Likes"))
            edge(a, b, ["Likes"])
    if rich:
        for a, b in rng.sample(sorted(p for p in seen if len(p) == 2), 300):
            edge(a, b, ["Knows"])
        for _ in range(400):
            edge(rng.randrange(n), rng.randrange(n), ["Likes"])
        for _ in range(100):
            edge(rng.randrange(n), rng.randrange(n), ["Knows", "Likes"])
        for _ in range(60):
            edge(rng.randrange(n), rng.randrange(n), ["Knows"], directed=False)
        for i in range(0, n, 97):
            edge(i, i, ["Knows"])
    return {"nodes": nodes, "edges": edges}


TRIANGLE = "(a:Person)-[:Knows]->(b:Person)-[:Knows]->(c:Person)-[:Knows]->(a)"
COUNTS = [
    f"MATCH {TRIANGLE} RETURN count(*) AS n",
    "MATCH (a:Person)-[:Knows]->(b:Person), (b)-[:Knows]->(c:Person), (c)-[:Knows]->(a) RETURN count(*) AS n",
    "MATCH (a)-[:Knows]->(b)-[:Knows]->(c)-[:Knows]->(a) RETURN count(*) AS n",
    "MATCH (a)<-[:Knows]-(b)<-[:Knows]-(c)<-[:Knows]-(a) RETURN count(*) AS n",
    "MATCH (a)-[:Knows]-(b)-[:Knows]-(c)-[:Knows]-(a) RETURN count(*) AS n",
    "MATCH (a)-[:Knows]->(b)-[:Knows]->(c)-[:Knows]->(d)-[:Knows]->(a) RETURN count(*) AS n",
    "MATCH (a)-[:Knows]->(b)-[:Likes]->(c)-[:Knows]->(a) RETURN count(*) AS n",
    "MATCH (a)-[]->(b)-[]->(c)-[]->(a) RETURN count(*) AS n",
    "MATCH (a:Person)-[:Knows]->(b:Person)-[:Knows]->(c:City) RETURN count(*) AS n",
    "MATCH (a)-[:Knows]->(b)-[:Knows]->(c)-[:Knows]->(d) RETURN count(*) AS n",
    f"MATCH {TRIANGLE} WHERE a.age > 40 AND c.age < 70 RETURN count(*) AS n",
    "MATCH (a:Person {id: 7})-[:Knows]->(b)-[:Knows]->(c)-[:Knows]->(a) RETURN count(*) AS n",
    "MATCH (a)-[:Knows]->(b)-[:Knows]->(c), (a)-[:Knows]->(c) RETURN count(*) AS n",
]
ROWS = [
    f"MATCH {TRIANGLE} RETURN a.id AS a, b.id AS b, c.id AS c",
    "MATCH (a)-[e:Knows]->(b), (b)-[f:Knows]->(c), (c)-[g:Knows]->(a) RETURN a.id AS a, e.w AS e, f.w AS f, g.w AS g",
    "MATCH (a)-[:Knows]->(b)-[:Knows]->(c)-[:Knows]->(d)-[:Knows]->(a) RETURN a.id AS a, b.id AS b, c.id AS c, d.id AS d",
    "MATCH (a)-[e:Knows]->(b)-[f:Knows]->(c) WHERE a.id < 60 RETURN a.id AS a, e.w AS e, f.w AS f, c.id AS c",
    "MATCH (a)-[:Knows]-(b)-[:Likes]-(c)-[:Knows]-(a) RETURN a.id AS a, b.id AS b, c.id AS c",
]


@pytest.fixture(scope="module", params=[False, True], ids=["simple", "rich"])
def db(request, tmp_path_factory):
    path = str(tmp_path_factory.mktemp("tables") / "g.gdb")
    torvel.import_json_str(path, json.dumps(random_graph(41, request.param)))
    return path


def pending(conn):
    """Changes not saved: edges closing triangles and squares, removed edges, a new person."""
    conn.execute("MATCH (a:Person)-[:Knows]->(b:Person)-[:Knows]->(c:Person) WHERE a.id < 40 AND mod(c.id, 3) = 0 "
                 "INSERT (c)-[:Knows {w: -1}]->(a)")
    conn.execute("MATCH (a)-[e:Knows]->(b) WHERE mod(a.id, 17) = 3 DELETE e")
    conn.execute("MATCH (a:Person {id: 11}), (b:Person {id: 12}) "
                 "INSERT (a)<-[:Knows {w: -2}]-(:Person {id: 5000, age: 30})<-[:Knows {w: -3}]-(b)")


def answers(path, monkeypatch, road, queries, change):
    for s in ALL:
        monkeypatch.delenv(s, raising=False)
    for s in road:
        name, _, value = s.partition("=")
        monkeypatch.setenv(name, value or "1")
    conn = torvel.open(path)
    if change:
        pending(conn)
    out = [conn.execute(q) for q in queries]
    for s in ALL:
        monkeypatch.delenv(s, raising=False)
    return out


def bag(rows):
    return sorted(rows, key=lambda r: sorted(r.items()))


@pytest.mark.parametrize("change", [False, True], ids=["stored", "pending"])
def test_roads_agree(db, monkeypatch, change):
    queries = COUNTS + ROWS
    first = answers(db, monkeypatch, ROADS[0], queries, change)
    for road in ROADS[1:]:
        assert answers(db, monkeypatch, road, queries, change) == first, road
    reference = answers(db, monkeypatch, REFERENCE, queries, change)
    for q, got, want in zip(queries, first, reference):
        assert bag(got) == bag(want), q
    # The forms of the triangle count alike, and the graph has cycles to find.
    assert first[0] == first[1]
    assert first[0][0]["n"] > 10 and first[5][0]["n"] > 10


def test_roads_agree_after_saving(db, tmp_path, monkeypatch):
    path = str(tmp_path / "saved.gdb")
    shutil.copyfile(db, path)
    conn = torvel.open(path)
    pending(conn)
    queries = COUNTS + ROWS
    before = conn.execute(COUNTS[0])
    conn.save()
    del conn
    first = answers(path, monkeypatch, ROADS[0], queries, False)
    assert first[0] == before
    for road in ROADS[1:]:
        assert answers(path, monkeypatch, road, queries, False) == first, road
    reference = answers(path, monkeypatch, REFERENCE, queries, False)
    for q, got, want in zip(queries, first, reference):
        assert bag(got) == bag(want), q


def skewed_graph(seed):
    """Persons with sparse Knows edges and a few hubs: some with hundreds of outgoing edges,
    some with hundreds of incoming ones, some with both, each hub also on many short cycles, so
    that which of two counted variables is the shorter side changes from binding to binding,
    and by far at a hub; a few parallel edges and self-loops."""
    rng = random.Random(seed)
    n = 900
    nodes = [{"id": f"n{i}", "labels": ["Person"], "props": {"id": i, "age": rng.randrange(18, 90)}}
             for i in range(n)]
    edges = []

    def edge(a, b):
        edges.append({"id": f"e{len(edges)}", "labels": ["Knows"], "endpoints": [f"n{a}", f"n{b}"],
                      "directionality": "->", "props": {"w": len(edges)}})

    for _ in range(2500):
        edge(rng.randrange(n), rng.randrange(n))
    for hub, out, inc in [(3, 400, 5), (100, 5, 400), (500, 300, 300), (800, 150, 0)]:
        for b in rng.sample(range(n), out):
            edge(hub, b)
        for b in rng.sample(range(n), inc):
            edge(b, hub)
    for _ in range(60):
        a, b = rng.randrange(n), rng.randrange(n)
        edge(a, b)
        edge(a, b)
    for i in range(0, n, 31):
        edge(i, i)
    return {"nodes": nodes, "edges": edges}


SKEWED = [
    f"MATCH {TRIANGLE} RETURN count(*) AS n",
    "MATCH (a:Person)-[:Knows]->(b:Person), (b)-[:Knows]->(c:Person), (c)-[:Knows]->(a) RETURN count(*) AS n",
    "MATCH (a)<-[:Knows]-(b)<-[:Knows]-(c)<-[:Knows]-(a) RETURN count(*) AS n",
    "MATCH (a)-[:Knows]->(b)-[:Knows]->(c)-[:Knows]->(d)-[:Knows]->(a) RETURN count(*) AS n",
    "MATCH (a)-[:Knows]->(b)-[:Knows]->(c), (a)-[:Knows]->(c) RETURN count(*) AS n",
    f"MATCH {TRIANGLE} WHERE b.age > 30 RETURN count(*) AS n",
    f"MATCH {TRIANGLE} RETURN a.id AS a, b.id AS b, c.id AS c",
]


@pytest.mark.parametrize("veo", ["adaptive", "simple"])
def test_kept_lead_on_skewed_graph(tmp_path, monkeypatch, veo):
    path = str(tmp_path / "skewed.gdb")
    torvel.import_json_str(path, json.dumps(skewed_graph(7)))
    monkeypatch.setenv("TORVEL_VEO", veo)
    for change in (False, True):
        first = answers(path, monkeypatch, (), SKEWED, change)
        assert answers(path, monkeypatch, ("TORVEL_DISABLE_LTJ_KEPT_LEAD",), SKEWED, change) == first
        assert answers(path, monkeypatch, (KEPT,), SKEWED, change) == first
        reference = answers(path, monkeypatch, REFERENCE, SKEWED, change)
        for q, got, want in zip(SKEWED, first, reference):
            assert bag(got) == bag(want), q
        assert first[0] == first[1] and first[0][0]["n"] > 100
    conn = torvel.open(path)
    pending(conn)
    conn.save()
    del conn
    first = answers(path, monkeypatch, (), SKEWED, False)
    assert answers(path, monkeypatch, ("TORVEL_DISABLE_LTJ_KEPT_LEAD",), SKEWED, False) == first
    assert answers(path, monkeypatch, (KEPT,), SKEWED, False) == first
    reference = answers(path, monkeypatch, REFERENCE, SKEWED, False)
    for q, got, want in zip(SKEWED, first, reference):
        assert bag(got) == bag(want), q
