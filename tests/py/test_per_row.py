"""Queries whose work is per row (property reads, label tests, grouping, counting per node) take
faster roads: stored property columns (off with TORVEL_DISABLE_PROP_COLUMNS), the one-edge
count by degree sums (off with TORVEL_DISABLE_COUNT_CHAIN), grouping that finds a run of rows
binding the same key elements once (off with TORVEL_DISABLE_GROUP_RUNS), label tests against
bitmaps of the stored label lists kept by the store (off with TORVEL_DISABLE_LABEL_BITS), a
degree ranking from rows counted per first node (off with TORVEL_DISABLE_DEGREE_COUNT), a
grouped one-edge aggregate by a walk of adjacency (off with TORVEL_DISABLE_EDGE_AGGREGATE).
Each road must give exactly the rows, in the same order, of the road it replaces: on the stored
graph, under pending changes of every kind, and after a save."""
import json
import shutil
import warnings

import pytest
import torvel

N = 1500


def x_value(i):
    # One property of every kind a column keeps or declines, and absent.
    return [i, i / 4, f"t{i % 13}", i % 2 == 0, [i, "l"], None][i % 6]


def graph():
    nodes = []
    for i in range(N):
        props = {"id": i, "age": (i * 37) % 90, "name": f"n{i % 50}"}
        if x_value(i) is not None:
            props["x"] = x_value(i)
        if i % 7:
            props["score"] = (i * 11) % 23 / 2
        nodes.append({"id": f"n{i}", "labels": [["P"], ["P", "Q"], ["Q"]][i % 3], "props": props})
    edges = []
    for j in range(6 * N):
        s, t = (j * 7) % N, (j * 13 + 1 + j // N) % N
        edges.append({"id": f"e{j}", "labels": ["K"] if j % 5 else ["L"], "endpoints": [f"n{s}", f"n{t}"],
                      "directionality": "->", "props": {"w": j % 9}})
    # A self-loop and an undirected edge: the count roads must count them as the rows do.
    edges.append({"id": "loop", "labels": ["K"], "endpoints": ["n3", "n3"], "directionality": "->", "props": {}})
    edges.append({"id": "u", "labels": ["K"], "endpoints": ["n4", "n9"], "directionality": "~~", "props": {}})
    return {"nodes": nodes, "edges": edges}


QUERIES = [
    "MATCH (a:P)-[:K]->(b:P) RETURN a.age AS age, count(*) AS c, avg(b.age) AS m GROUP BY a.age",
    "MATCH (a:P)-[:K]->(b:P) RETURN a.id AS id, count(*) AS d GROUP BY a.id ORDER BY d DESC, id LIMIT 10",
    "MATCH (p:P) RETURN p.id, p.age ORDER BY p.age DESC, p.id LIMIT 10",
    "MATCH (p) RETURN p.id AS id, p.x AS x, p.score AS s, p.name AS n ORDER BY id",
    "MATCH (p) WHERE p.x > 100 RETURN count(*) AS c",
    "MATCH (p {x: true}) RETURN count(*) AS c",
    "MATCH (p:Q) WHERE p.name = 'n7' RETURN p.id AS id ORDER BY id",
    "MATCH (a)-[e:K]->(b) WHERE a.score < b.score RETURN a.name AS n, count(*) AS c, sum(b.age) AS s GROUP BY a.name",
    "MATCH (p:P) WHERE p.age > 80 AND EXISTS { MATCH (p)-[:K]->(f:P) WHERE f.age < 20 } RETURN count(*) AS c",
    "MATCH (p:P) RETURN p.x AS x, count(*) AS c GROUP BY p.x",
    "MATCH (a)-[e]->(b) RETURN b.age AS age, e.w AS w, count(*) AS c, collect(a.id)[0] AS f GROUP BY b.age, e.w",
    "MATCH (a:P)-[:K]->(b)-[:K]->(c) RETURN a, count(*) AS c, max(c.age) AS m GROUP BY a ORDER BY c DESC LIMIT 5",
    "MATCH (a)-[:K]->(b) RETURN a.id / 100 AS k, count(*) AS c GROUP BY a.id / 100",
    "MATCH (a)-[:K]->(b) RETURN a.age + b.age AS k, count(*) AS c GROUP BY a.age + b.age",
    "MATCH (a)<-[:K]-(b:Q) RETURN a.name AS n, count(*) AS d GROUP BY a.name ORDER BY d, n",
    "MATCH (a:Q)-[:L]->(b) RETURN count(*) AS d, a.id AS i GROUP BY a.id ORDER BY i DESC LIMIT 7",
    "MATCH (a:P)-[]->(b) RETURN a.x AS x, count(*) AS d GROUP BY a.x ORDER BY d",
    "MATCH (a:P)-[:K]->(b:P) RETURN a.score AS s, count(*) AS d GROUP BY a.score ORDER BY s",
    "MATCH (a:P)-[:K]->(b) RETURN a.age AS g, count(*) AS d GROUP BY a.age ORDER BY d DESC LIMIT 5",
    "MATCH (a:P)-[:K]->(a) RETURN a.id AS i, count(*) AS c GROUP BY a.id ORDER BY i",
    "MATCH (a:P)-[e:K]->(b:P) RETURN a.id AS i, count(*) AS c, max(b.age) AS m GROUP BY a.id ORDER BY c DESC, i LIMIT 5",
    "MATCH (a:P)-[:K]->(b:P) RETURN count(*) AS c",
    "MATCH (a)-[:K]->(b) RETURN count(*) AS c",
    "MATCH (a:Q)<-[:K]-(b) RETURN count(*) AS c",
    "MATCH (a:P)-[]->(b:Q) RETURN count(*) AS c",
    "MATCH (a:P)-[:K]-(b:P) RETURN count(*) AS c",
    "MATCH (a:P)~[:K]~(b) RETURN count(*) AS c",
    "MATCH (a:P)-[e:K]->(b:P) RETURN count(*) AS c",
    "MATCH (a:P)-[:K]->(a) RETURN count(*) AS c",
    "MATCH (a:P {age: 3})-[:K]->(b:P) RETURN count(*) AS c",
]

CHANGES = [
    "MATCH (p) WHERE p.id < 300 SET p.age = p.age + 1",
    "MATCH (p) WHERE p.id >= 300 AND p.id < 400 REMOVE p.score",
    "MATCH (p) WHERE p.id >= 400 AND p.id < 420 SET p.x = 'changed'",
    "MATCH (p) WHERE p.id >= 420 AND p.id < 430 SET p = {id: p.id, age: 1}",
    "MATCH (p) WHERE p.id >= 430 AND p.id < 440 REMOVE p:P",
    "MATCH (p) WHERE p.id >= 440 AND p.id < 450 SET p:P",
    "MATCH (p) WHERE p.id >= 1490 DETACH DELETE p",
    "INSERT (:P {id: 5000, age: 7, x: 2.5}), (:Q {id: 5001, name: 'n7'})",
    "MATCH (a {id: 5000}), (b {id: 10}) INSERT (a)-[:K]->(b), (b)-[:K]->(a)",
    "MATCH (a {id: 20})-[e:K]->(b) DELETE e",
]

SWITCHES = ["TORVEL_DISABLE_PROP_COLUMNS", "TORVEL_DISABLE_COUNT_CHAIN", "TORVEL_DISABLE_GROUP_RUNS",
            "TORVEL_DISABLE_LABEL_BITS", "TORVEL_DISABLE_DEGREE_COUNT", "TORVEL_DISABLE_EDGE_AGGREGATE",
            "TORVEL_DISABLE_GROUP_TABLES"]


def rows_of(conn, monkeypatch, off, passes=1):
    out = []
    with monkeypatch.context() as m:
        for s in SWITCHES:
            if off:
                m.setenv(s, "1")
            else:
                m.delenv(s, raising=False)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            # A second pass reads the columns the first one made.
            for _ in range(passes):
                for q in QUERIES:
                    out.append((q, conn.execute(q)))
    return out


def apply(conn, monkeypatch, off, statement):
    with monkeypatch.context() as m:
        if off:
            for s in SWITCHES:
                m.setenv(s, "1")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return conn.execute(statement)


@pytest.fixture
def pair(tmp_path):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(graph()))
    other = str(tmp_path / "h.gdb")
    shutil.copy(path, other)
    return path, other


def test_fast_roads_give_the_rows_of_the_old_ones(pair, monkeypatch):
    fast, slow = torvel.open(pair[0]), torvel.open(pair[1])
    # The old roads themselves answer right where the answer is easy to compute.
    ages = {i: (i * 37) % 90 for i in range(N)}
    got = dict((r["id"], r["x"]) for r in slow.execute("MATCH (p) RETURN p.id AS id, p.x AS x"))
    assert got == {i: x_value(i) for i in range(N)}
    assert rows_of(fast, monkeypatch, False, 2) == rows_of(slow, monkeypatch, True, 2)
    for i, statement in enumerate(CHANGES):
        assert apply(fast, monkeypatch, False, statement) == apply(slow, monkeypatch, True, statement)
        # Stored columns made before the changes must not hide them.
        if i in (0, 3, 6, len(CHANGES) - 1):
            assert rows_of(fast, monkeypatch, False) == rows_of(slow, monkeypatch, True), statement
    got = dict((r["id"], r["a"]) for r in fast.execute("MATCH (p) WHERE p.id < 400 RETURN p.id AS id, p.age AS a"))
    assert got == {i: ages[i] + 1 for i in range(300)} | {i: ages[i] for i in range(300, 400)}
    fast.save()
    slow.save()
    assert rows_of(fast, monkeypatch, False) == rows_of(slow, monkeypatch, True)
    # A failed statement rolls back: the columns of the stored base still agree.
    with pytest.raises(Exception):
        fast.execute("MATCH (p) WHERE p.id < 5 SET p.age = 1 / 0, p.id = 'x' INSERT (p)-[:K]->(q)")
    assert rows_of(fast, monkeypatch, False) == rows_of(slow, monkeypatch, True)


def test_the_one_edge_count_counts_what_the_rows_are(tmp_path, monkeypatch):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(graph()))
    conn = torvel.open(path)
    for q in [q for q in QUERIES if q.startswith("MATCH (a") and q.endswith("RETURN count(*) AS c")]:
        rows = conn.execute(q.replace("RETURN count(*) AS c", "RETURN a.id AS i"))
        assert conn.execute(q) == [{"c": len(rows)}], q
