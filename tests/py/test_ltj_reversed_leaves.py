"""A walk from the target end of an edge ends at leaves whose edge ids are kept under the other
ordering; once it has read enough of them it takes them from a map made in one pass. The rows
must be those of the road without the join (TORVEL_DISABLE_LTJ), before the map is made and
after, with parallel edges, self-loops, an undirected edge, pending changes and after a save."""
import json
import shutil
import warnings

import torvel

N = 300


def graph():
    nodes = [{"id": f"n{i}", "labels": ["P"] if i % 5 else ["P", "Q"], "props": {"id": i, "age": (i * 37) % 90}}
             for i in range(N)]
    edges = []
    # Enough edges that a walk over them all passes the point where the map repays itself.
    for j in range(12 * N):
        s, t = (j * 7 + 3) % N, (j * 13 + j // N) % N
        edges.append({"id": f"k{j}", "labels": ["K"], "endpoints": [f"n{s}", f"n{t}"], "directionality": "->",
                      "props": {"w": j}})
    for j in range(2 * N):
        s, t = (j * 11) % N, (j * 3 + 1) % N
        edges.append({"id": f"l{j}", "labels": ["L"], "endpoints": [f"n{s}", f"n{t}"], "directionality": "->",
                      "props": {"w": -j}})
    # Parallel edges (the leaf holds several ids), self-loops and an undirected edge.
    extra = [(3, 5), (3, 5), (3, 5), (8, 8), (17, 17), (40, 9), (40, 9)]
    for j, (s, t) in enumerate(extra):
        edges.append({"id": f"p{j}", "labels": ["K"], "endpoints": [f"n{s}", f"n{t}"], "directionality": "->",
                      "props": {"w": 100000 + j}})
    edges.append({"id": "u", "labels": ["K"], "endpoints": ["n4", "n5"], "directionality": "~~",
                  "props": {"w": 200000}})
    return {"nodes": nodes, "edges": edges}


QUERIES = [
    "MATCH (b:P)<-[k:K]-(a:P) RETURN a.id AS a, b.id AS b, k.w AS w",
    "MATCH (b)<-[k:K]-(a) RETURN a.id AS a, b.id AS b, k.w AS w",
    "MATCH (b:P)<-[k:K]-(a:P) WHERE a.age > 40 RETURN a.id AS a, k.w AS w",
    "MATCH (b:Q)<-[:K]-(a:P) RETURN a.id AS a, b.id AS b",
    "MATCH (b:P)<-[k:K|L]-(a:P) RETURN a.id AS a, b.id AS b, k.w AS w",
    "MATCH (b:P)<-[k:K]-(a:P) RETURN b.age AS g, count(*) AS c, sum(k.w) AS s GROUP BY b.age",
    "MATCH (c:P)<-[k:K]-(b:P)<-[m:K]-(a:P) WHERE c.id < 20 RETURN a.id AS a, c.id AS c, k.w AS x, m.w AS y",
    "MATCH (b:P)-[k:K]-(a:P) WHERE b.id < 50 RETURN a.id AS a, b.id AS b, k.w AS w",
    "MATCH (b:P)<-[k:K]-(a:P) RETURN count(*) AS c",
]

CHANGES = [
    "MATCH (a {id: 3})-[e:K]->(b {id: 5}) DELETE e",
    "MATCH (a {id: 1}), (b {id: 2}) INSERT (a)-[:K {w: -7}]->(b), (a)-[:K {w: -8}]->(b), (b)-[:K {w: -9}]->(b)",
    "MATCH (p) WHERE p.id >= 290 DETACH DELETE p",
]


def bag(rows):
    return sorted(repr(sorted(r.items())) for r in rows)


def rows_of(conn, monkeypatch, off):
    out = []
    with monkeypatch.context() as m:
        if off:
            m.setenv("TORVEL_DISABLE_LTJ", "1")
        else:
            m.delenv("TORVEL_DISABLE_LTJ", raising=False)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for q in QUERIES:
                out.append((q, bag(conn.execute(q))))
    return out


def assert_same(fast, slow, monkeypatch, when):
    for (q, got), (_, want) in zip(rows_of(fast, monkeypatch, False), rows_of(slow, monkeypatch, True)):
        assert got == want, f"{when}: {q}"


def test_walks_from_the_target_end_give_the_rows_of_the_road_without_the_join(tmp_path, monkeypatch):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(graph()))
    other = str(tmp_path / "h.gdb")
    shutil.copy(path, other)
    fast, slow = torvel.open(path), torvel.open(other)
    # The first query is answered before the map (a few hundred leaves in), then with it.
    assert_same(fast, slow, monkeypatch, "opened")
    for statement in CHANGES:
        fast.execute(statement)
        slow.execute(statement)
        assert_same(fast, slow, monkeypatch, statement)
    fast.save()
    slow.save()
    assert_same(fast, slow, monkeypatch, "saved")
    # A fresh connection reads the index from its sidecar and makes the map again.
    assert_same(torvel.open(path), slow, monkeypatch, "reopened")
