"""A correlated VALUE count or EXISTS over one edge from a node the outer rows bind (or over a
chain of edges: two for a count, any number for an EXISTS) is read from a table of every node's
rows, made once per run (off with TORVEL_DISABLE_SUBQUERY_TABLE). It must
give exactly what running the body per binding gives: either direction, written from either
end, tests on the far node and on the edge, undirected and any-direction edges, self-loops,
parallel edges, nodes without edges, nulls and missing properties, in WHERE, in RETURN and inside
aggregates, nested, on the stored graph, under pending changes and after a save."""
import json

import pytest
import torvel
from both_ways import as_is, roads_agree, two_copies

SWITCH = "TORVEL_DISABLE_SUBQUERY_TABLE"
N = 80


def graph():
    nodes = []
    for i in range(N):
        props = {"id": i, "g": i % 5}
        if i % 7:
            props["age"] = (i * 29) % 90
        nodes.append({"id": f"n{i}", "labels": [["P"], ["P", "Q"], ["Q"], ["P"], []][i % 5], "props": props})
    edges = []
    # Nodes 60 and up have no edges at all.
    for j in range(4 * N):
        s, t = (j * 7 + 3) % 60, (j * 13 + 5) % 60
        w = [1, 2, 3, None, 2.5, "x"][j % 6]
        edge = {"id": f"k{j}", "labels": [["K"], ["K"], ["L"]][j % 3], "endpoints": [f"n{s}", f"n{t}"],
                "directionality": "->"}
        if w is not None:
            edge["props"] = {"w": w}
        edges.append(edge)
    # Parallel edges, self-loops (directed and undirected) and undirected edges.
    for j, (s, t, d) in enumerate([(3, 5, "->"), (3, 5, "->"), (8, 8, "->"), (8, 8, "->"), (17, 17, "~~"),
                                   (4, 5, "~~"), (4, 5, "~~"), (9, 2, "~~"), (50, 51, "->")]):
        edges.append({"id": f"p{j}", "labels": ["K"], "endpoints": [f"n{s}", f"n{t}"], "directionality": d,
                      "props": {"w": 2}})
    return {"nodes": nodes, "edges": edges}


BODIES = [
    "MATCH (a)-[:K]->(x)",
    "MATCH (a)<-[:K]-(x:P)",
    "MATCH (x:Q)-[:K]->(a)",
    "MATCH (x)<-[:K]-(a)",
    "MATCH (a)-[:K]-(x)",
    "MATCH (x:P)-[:K]-(a)",
    "MATCH (a)~[:K]~(x)",
    "MATCH (a)-[]->(x)",
    "MATCH (a)-[:K|L]->(x:P|Q)",
    "MATCH (a)-[e:K]->(x) WHERE e.w > 1",
    "MATCH (a)-[e:K]->(x:P) WHERE x.age > 40 AND e.w = 2",
    "MATCH (a)-[:K {w: 2}]->(x)",
    "MATCH (x)-[e]->(a) WHERE e.w IS NULL",
    "MATCH (a)-[:K]->(x) WHERE x.age < 30",
    "MATCH (a)-[:K]->(x) WHERE x.age IS NULL",
    "MATCH (a)-[:K]->(x {g: 2})",
    "MATCH (a:Q)-[:K]->(x)",
    "MATCH (x)-[:K]-(a:P {g: 1})",
    "MATCH (a)-[:K]->(x) WHERE a.age > 40 AND x.age < 50",
    # Chains: spread back from the far end, each node between tested on the way.
    "MATCH (a)-[:K]->(x)-[:K]->(y)",
    "MATCH (a)-[:K]->(x:P)<-[:L]-(y) WHERE y.age > 30",
    "MATCH (y:Q)-[:K]-(x)-[:K]->(a)",
    "MATCH (a)~[:K]~(x)-[]->(y {g: 2})",
    "MATCH (a)-[e:K]->(x)-[f:K]->(y) WHERE e.w > 1 AND f.w < 3 AND x.age > 20",
    "MATCH (a)-[:K]->(x)-[:K]->(y)-[:L]->(z:P)",
    # Declined by the table: a loop back, a name twice, a condition over two elements.
    "MATCH (a)-[:K]->(a)",
    "MATCH (a)-[:K]->(x) WHERE x.age > a.age",
    "MATCH (a)-[:K]->(x)-[:K]->(a)",
    "MATCH (a)-[:K]->(x)-[:K]->(x)",
    "MATCH (a)-[:K]->(x)-[:K]->(y) WHERE y.age > x.age",
]

QUERIES = [q for b in BODIES for q in (
    f"MATCH (a) RETURN a.id AS id, VALUE {{ {b} RETURN count(*) }} AS d ORDER BY id",
    f"MATCH (a:P) WHERE EXISTS {{ {b} }} RETURN a.id AS id ORDER BY id",
    f"MATCH (a) WHERE NOT EXISTS {{ {b} }} RETURN count(*) AS n",
)] + [
    "MATCH (a:P) WHERE VALUE { MATCH (a)-[:K]->(x:P) RETURN count(*) } > 3 RETURN a.id AS id ORDER BY id",
    "MATCH (a) WHERE VALUE { MATCH (a)-[:K]->(x) WHERE x.age > 40 RETURN count(*) } = 0 RETURN count(*) AS n",
    "MATCH (a) WHERE VALUE { MATCH (a)-[:K]->(x) RETURN count(*) AS c } >= 2 AND a.g = 1 RETURN a.id AS id "
    "ORDER BY id",
    "MATCH (a) RETURN a.g AS g, sum(VALUE { MATCH (a)-[:K]->(x) RETURN count(*) }) AS s, "
    "max(VALUE { MATCH (x)-[:K]->(a) RETURN count(*) }) AS m GROUP BY g ORDER BY g",
    "MATCH (a) RETURN count(*) AS n, avg(VALUE { MATCH (a)-[:L]->(x:Q) RETURN count(*) }) AS m",
    # Rows in the order of the outer MATCH, which the table does not change.
    "MATCH (a:Q)-[:L]->(b) RETURN a.id AS a, b.id AS b, VALUE { MATCH (b)-[:K]->(x) RETURN count(*) } AS d",
    "MATCH (a:Q)-[:L]->(b) RETURN a.id AS a, VALUE { MATCH (a)-[:K]->(x) RETURN count(*) } AS da, "
    "VALUE { MATCH (x)-[:K]->(b) RETURN count(*) } AS db ORDER BY a, db",
    # Nulls: an unbound outer node, a bound node that is an edge.
    "MATCH (n:Q) OPTIONAL MATCH (n)-[:L]->(a:P) RETURN n.id AS id, a.id AS aid, "
    "VALUE { MATCH (a)-[:K]->(x) RETURN count(*) } AS d, EXISTS { MATCH (a)<-[:K]-(x) } AS e ORDER BY id, aid",
    "MATCH ()-[a:L]->() RETURN count(*) AS n, sum(VALUE { MATCH (a)-[:K]->(x) RETURN count(*) }) AS s",
    # Both ends bound outside: the body is another count.
    "MATCH (a)-[:L]->(x) RETURN count(*) AS n, sum(VALUE { MATCH (a)-[:K]->(x) RETURN count(*) }) AS s",
    # Nested: the inner body's node is bound by the outer body's rows.
    "MATCH (a:P) WHERE EXISTS { MATCH (a)-[:K]->(b) WHERE VALUE { MATCH (b)-[:K]->(c) RETURN count(*) } > 4 } "
    "RETURN a.id AS id ORDER BY id",
    "MATCH (a) RETURN a.id AS id, VALUE { MATCH (a)-[:L]->(b) WHERE NOT EXISTS { MATCH (b)-[:K]->(c:Q) } "
    "RETURN count(*) } AS d ORDER BY id",
    # Other bodies keep their roads.
    "MATCH (a) RETURN a.id AS id, VALUE { MATCH (a)-[:K]->(x) RETURN count(*) LIMIT 0 } AS d ORDER BY id",
    "MATCH (a) RETURN a.id AS id, VALUE { MATCH (a)-[:K]->(x) RETURN count(DISTINCT x) } AS d ORDER BY id",
    "MATCH (a) RETURN a.id AS id, VALUE { MATCH (a)-[:K]->(x) RETURN max(x.age) } AS d ORDER BY id",
]

CHANGES = [
    "MATCH (a {id: 60}), (b {id: 61}) INSERT (a)-[:K {w: 2}]->(b), (b)-[:K]->(b), (a)~[:K]~(b)",
    "MATCH (a {id: 3})-[e:K]->(b {id: 5}) DELETE e",
    "MATCH (n {id: 10}) SET n:Q",
    "MATCH (n) WHERE n.id = 11 OR n.id = 12 SET n.age = 99",
    "MATCH (n {id: 20}) DETACH DELETE n",
    "INSERT (:P {id: 100, g: 0, age: 50})",
    "MATCH (a {id: 100}), (b {id: 7}) INSERT (a)-[:K {w: 3}]->(b), (b)-[:K {w: 3}]->(a)",
    "MATCH (a {id: 1})-[e:K]->(b) SET e.w = 2",
    # A statement that changes the graph between the rows it reads its subqueries for.
    "MATCH (a:P) WHERE a.id < 30 SET a.deg = VALUE { MATCH (a)-[:K]->(x) RETURN count(*) }",
    "MATCH (a:P) WHERE a.id < 30 AND VALUE { MATCH (a)-[:K]->(x) RETURN count(*) } > 4 "
    "INSERT (a)-[:K {w: 1}]->(:Q {id: 200 + a.id})",
]

READ_BACK = ["MATCH (a) RETURN a.id AS id, a.deg AS deg ORDER BY id", "MATCH (a:Q) RETURN count(*) AS n"]


def test_tables_give_the_answers_of_the_per_binding_roads(tmp_path, monkeypatch):
    fast, slow = two_copies(tmp_path, graph())
    # The statements run with the road on and off, on either side.
    roads_agree(fast, slow, monkeypatch, SWITCH, QUERIES + READ_BACK, CHANGES, as_is)


SMALL = {"nodes": [{"id": n, "labels": ["P"], "props": {"id": i, "age": [20, 90, None, 50, 95][i]}}
                   for i, n in enumerate("abcde")],
         "edges": [
             {"id": "1", "labels": ["K"], "endpoints": ["a", "b"], "directionality": "->", "props": {"w": 1}},
             {"id": "2", "labels": ["K"], "endpoints": ["a", "b"], "directionality": "->", "props": {"w": 5}},
             {"id": "3", "labels": ["K"], "endpoints": ["a", "a"], "directionality": "->", "props": {"w": 5}},
             {"id": "4", "labels": ["K"], "endpoints": ["c", "a"], "directionality": "->"},
             {"id": "5", "labels": ["K"], "endpoints": ["c", "c"], "directionality": "~~"},
             {"id": "6", "labels": ["K"], "endpoints": ["b", "c"], "directionality": "~~"},
             {"id": "7", "labels": ["L"], "endpoints": ["b", "d"], "directionality": "->"}]}


@pytest.mark.parametrize("body,want", [
    # Per node a..e: parallel edges count twice, a loop once.
    ("MATCH (a)-[:K]->(x)", [3, 0, 1, 0, 0]),
    ("MATCH (x)-[:K]->(a)", [2, 2, 0, 0, 0]),
    ("MATCH (a)<-[:K]-(x)", [2, 2, 0, 0, 0]),
    # Any direction: the directed loop once, the undirected loop once, the undirected edge b~c.
    ("MATCH (a)-[:K]-(x)", [4, 3, 3, 0, 0]),
    ("MATCH (a)~[:K]~(x)", [0, 1, 2, 0, 0]),
    ("MATCH (a)-[e:K]->(x) WHERE e.w > 1", [2, 0, 0, 0, 0]),
    ("MATCH (a)-[:K]->(x) WHERE x.age > 50", [2, 0, 0, 0, 0]),
    ("MATCH (a)-[:K]->(x) WHERE x.age IS NULL", [0, 0, 0, 0, 0]),
    ("MATCH (x)-[]->(a) WHERE x.age IS NULL", [1, 0, 0, 0, 0]),
    ("MATCH (a)-[]->(x {age: 50})", [0, 1, 0, 0, 0]),
    # A test of the bound node: its rows or none.
    ("MATCH (a {age: 90})-[:K]-(x)", [0, 3, 0, 0, 0]),
    ("MATCH (x)-[:K]->(a) WHERE a.age IS NULL", [0, 0, 0, 0, 0]),
    ("MATCH (x)-[:K]->(a) WHERE a.age < 50", [2, 0, 0, 0, 0]),
    # Two edges: a's loop then a's three edges out; c's edge to a then the same three.
    ("MATCH (a)-[:K]->(x)-[:K]->(y)", [3, 0, 3, 0, 0]),
    ("MATCH (a)-[:K]->(x)-[:K]->(y) WHERE x.age < 50", [3, 0, 3, 0, 0]),
    ("MATCH (a)-[:K]->(x)-[:K]->(y:P) WHERE y.age > 50", [2, 0, 2, 0, 0]),
    ("MATCH (y)-[:K]->(x)-[:K]->(a)", [2, 4, 0, 0, 0]),
])
@pytest.mark.parametrize("off", [False, True], ids=["table", "per-binding"])
def test_counts_per_node(tmp_path, monkeypatch, body, want, off):
    path = str(tmp_path / "s.gdb")
    torvel.import_json_str(path, json.dumps(SMALL))
    if off:
        monkeypatch.setenv(SWITCH, "1")
    conn = torvel.open(path)
    rows = conn.execute(f"MATCH (a) RETURN a.id AS id, VALUE {{ {body} RETURN count(*) }} AS d, "
                        f"EXISTS {{ {body} }} AS e ORDER BY id")
    assert [r["d"] for r in rows] == want
    assert [r["e"] for r in rows] == [d > 0 for d in want]


# Aggregated VALUE bodies: a run pinned at each binding answers the first bindings, and the batch
# over every binding's rows (or the count's table) the rest, once the pinned runs have cost
# enough; how many bindings that takes depends on the size of the graph and on what the plan
# counted of the bindings (one pinned node, a scan narrowed by a test, every node, the far end of
# edges). The answers must be those of the batch alone, whichever binding the road changes at.
def wide_graph():
    g = graph()
    # Enough nodes and edges that some bindings are answered by pinned runs before the batch.
    for i in range(N, 1500):
        g["nodes"].append({"id": f"n{i}", "labels": [["P"], ["Q"]][i % 2],
                           "props": {"id": i, "g": i % 5, "age": (i * 31) % 97, "s": f"s{i % 11}"}})
    for j in range(6000):
        s, t = (j * 11 + 7) % 1500, (j * 17 + 2) % 1500
        g["edges"].append({"id": f"w{j}", "labels": [["K"], ["L"]][j % 4 == 0], "endpoints": [f"n{s}", f"n{t}"],
                           "directionality": "->", "props": {"w": [1, 2.5, 3, None][j % 4]}})
    return g


AGG_BODIES = [
    "MATCH (a)-[:K]->(x) RETURN avg(x.age)",
    "MATCH (a)-[e:K]->(x) RETURN sum(e.w), count(*)",
    "MATCH (x:P)<-[:K]-(a) WHERE x.age > 20 RETURN max(x.s)",
    "MATCH (a)-[:L]->(x) RETURN avg(x.age + 1)",
    "MATCH (a)-[e:K]->(x) RETURN sum(e.w)",
    "MATCH (a)-[e]-(x) WHERE x.age > 30 RETURN max(e.w)",
    "MATCH (x)-[:K]->(a) RETURN min(x.s)",
    "MATCH (a)-[:K]->(x)-[:K]->(y) RETURN count(DISTINCT y)",
    "MATCH (a)-[:K|L]->(x) RETURN count(*)",
    "MATCH (a)-[:K]->(x:Q) RETURN count(*)",
    "MATCH (a:P)-[:K]->(x) RETURN max(x.age)",
]

AGG_QUERIES = [q for b in AGG_BODIES for q in (
    f"MATCH (a {{id: 3}}) RETURN VALUE {{ {b} }} AS v",
    f"MATCH (a:P) WHERE a.age > 80 RETURN a.id AS id, VALUE {{ {b} }} AS v ORDER BY id",
    f"MATCH (a) WHERE a.g = 2 RETURN a.id AS id, VALUE {{ {b} }} AS v ORDER BY id",
    f"MATCH (a) RETURN a.id AS id, VALUE {{ {b} }} AS v ORDER BY id",
    f"MATCH (x {{id: 7}})-[:K]->(a) RETURN a.id AS id, VALUE {{ {b} }} AS v",
    f"MATCH (x:Q)-[:L]->(a) RETURN x.id AS x, a.id AS id, VALUE {{ {b} }} AS v",
    # The query's label on the shared node, which the grouped body asks for too.
    f"MATCH (a:Q) RETURN a.id AS id, VALUE {{ {b} }} AS v ORDER BY id",
    f"MATCH (a:Q)-[:K]->(y) WHERE y.g = 1 RETURN a.id AS id, y.id AS y, VALUE {{ {b} }} AS v",
    f"MATCH (z {{id: 5}}) OPTIONAL MATCH (z)-[:K]->(a:Q) RETURN a.id AS id, VALUE {{ {b} }} AS v",
    # The top rows by the value itself: ranked by node from the values of the grouped body.
    f"MATCH (a:P) RETURN a.id AS id, VALUE {{ {b} }} AS v ORDER BY v DESC, id LIMIT 7",
    f"MATCH (a) RETURN VALUE {{ {b} }} AS v, a.id AS id ORDER BY v, a.id DESC LIMIT 4",
)] + [
    "MATCH (a:P) WHERE VALUE { MATCH (a)-[:K]->(x) RETURN max(x.age) } > 90 RETURN count(*) AS n",
    "MATCH (a) WHERE a.age < 20 AND VALUE { MATCH (a)-[:K]->(x) RETURN sum(x.age) } >= 100 "
    "RETURN a.id AS id ORDER BY id",
    # Inside an expression, as an order key, or inside another subquery's body.
    "MATCH (a:P) RETURN a.id AS id, 1 + VALUE { MATCH (a)-[:K]->(x) RETURN count(*) } AS v ORDER BY id",
    "MATCH (a:P) RETURN a.id AS id ORDER BY VALUE { MATCH (a)-[:K]->(x) RETURN max(x.age) } DESC, id LIMIT 5",
    "MATCH (a:P) WHERE EXISTS { MATCH (a)-[:K]->(b) WHERE VALUE { MATCH (b)-[:K]->(x) RETURN count(*) } > 2 } "
    "RETURN count(*) AS n",
]


# The batch itself, where the body is one edge from the bound node, is the body grouped on that
# node by the roads that group without listing rows (off with TORVEL_DISABLE_VALUE_GROUPED_BATCH:
# each binding's rows listed apart); a top-k by such a value ranks the nodes by their values
# (off with TORVEL_DISABLE_NODE_COMPUTED: a row per node).
@pytest.mark.parametrize("switch", ["TORVEL_DISABLE_VALUE_SUBQUERY_PIN", "TORVEL_DISABLE_VALUE_GROUPED_BATCH",
                                    "TORVEL_DISABLE_NODE_COMPUTED"])
def test_aggregated_values_agree_whichever_binding_the_batch_starts_at(tmp_path, monkeypatch, switch):
    fast, slow = two_copies(tmp_path, wide_graph())
    roads_agree(fast, slow, monkeypatch, switch, AGG_QUERIES + READ_BACK, CHANGES, as_is)
