"""A node scan's EXISTS or NOT EXISTS over one edge, and its VALUE count compared with an integer,
read as a bit per node of the subquery's table (off with TORVEL_DISABLE_SEMI_JOIN). It must give
exactly what evaluating the conjunct per node gives: the node at either end of the inner edge,
tests on the far node, on the edge and on the node itself, other conjuncts beside it (AND, OR,
NOT, conditions that fail), bodies that read the outer node, that fail or that loop back, nodes
without edges, self-loops, on the stored graph, under pending changes, inside data-modifying
statements and after a save."""
import json

import pytest
import torvel
from both_ways import as_is, plan_of, roads_agree, two_copies

SWITCH = "TORVEL_DISABLE_SEMI_JOIN"
N = 90


def graph():
    nodes = []
    for i in range(N):
        props = {"id": i, "g": i % 4}
        if i % 6:
            props["age"] = (i * 37) % 95
        nodes.append({"id": f"n{i}", "labels": [["P"], ["P", "Q"], ["Q"], ["P"], []][i % 5], "props": props})
    edges = []
    # Nodes 70 and up have no edges at all.
    for j in range(4 * N):
        s, t = (j * 11 + 1) % 70, (j * 17 + 4) % 70
        w = [1, 2, 3, None, 2.5, "x"][j % 6]
        edge = {"id": f"k{j}", "labels": [["K"], ["K"], ["L"]][j % 3], "endpoints": [f"n{s}", f"n{t}"],
                "directionality": "->"}
        if w is not None:
            edge["props"] = {"w": w}
        edges.append(edge)
    # Self-loops (directed and undirected), parallel and undirected edges.
    for j, (s, t, d) in enumerate([(5, 5, "->"), (5, 5, "->"), (12, 12, "~~"), (3, 8, "->"), (3, 8, "->"),
                                   (4, 9, "~~"), (60, 61, "->")]):
        edges.append({"id": f"p{j}", "labels": ["K"], "endpoints": [f"n{s}", f"n{t}"], "directionality": d,
                      "props": {"w": 2}})
    return {"nodes": nodes, "edges": edges}


# Bodies over one edge from the outer node `a`.
BODIES = [
    "MATCH (a)-[:K]->(x) WHERE x.age > 40",
    "MATCH (x:P)-[:K]->(a) WHERE x.age < 30",
    "MATCH (a)<-[:L]-(x)",
    "MATCH (a)-[e:K]->(x) WHERE e.w >= 2",
    "MATCH (x)-[e]->(a) WHERE e.w IS NULL",
    "MATCH (a)-[:K]-(x:Q)",
    "MATCH (a)~[:K]~(x)",
    "MATCH (a {g: 1})-[:K|L]->(x)",
    "MATCH (a)-[:K]->(x) WHERE a.age > 20 AND x.age IS NULL",
    # Left to the evaluation per node: a loop back, a condition reading both ends, one that fails.
    "MATCH (a)-[:K]->(a)",
    "MATCH (a)-[:K]->(x) WHERE x.age > a.age",
    "MATCH (a)-[:K]->(x) WHERE x.age / 0 > 1",
    "MATCH (a)-[e:K]->(x) WHERE e.w * 2 > 3",
]

QUERIES = [q for b in BODIES for q in (
    f"MATCH (a:P) WHERE EXISTS {{ {b} }} RETURN a.id AS id ORDER BY id",
    f"MATCH (a) WHERE NOT EXISTS {{ {b} }} RETURN count(*) AS n",
    f"MATCH (a) WHERE a.age + 0 > 30 AND EXISTS {{ {b} }} RETURN count(*) AS n",
    f"MATCH (a:P) WHERE EXISTS {{ {b} }} OR a.age < 20 RETURN a.id AS id ORDER BY id",
    f"MATCH (a) WHERE VALUE {{ {b} RETURN count(*) }} = 0 RETURN count(*) AS n",
    f"MATCH (a:Q) WHERE 1 < VALUE {{ {b} RETURN count(*) }} RETURN a.id AS id ORDER BY id",
)] + [
    # Several tables in one WHERE, negations written apart, conditions that fail or are unknown.
    "MATCH (a) WHERE EXISTS { MATCH (a)-[:K]->(x) } AND NOT EXISTS { MATCH (x)-[:L]->(a) } RETURN a.id AS id "
    "ORDER BY id",
    "MATCH (a:P) WHERE NOT (EXISTS { MATCH (a)-[:K]->(x:Q) }) RETURN a.id AS id ORDER BY id",
    "MATCH (a:P) WHERE NOT NOT EXISTS { MATCH (a)-[:K]->(x:Q) } RETURN count(*) AS n",
    "MATCH (a) WHERE a.age / 0 > 1 AND EXISTS { MATCH (a)-[:K]->(x) } RETURN count(*) AS n",
    "MATCH (a) WHERE EXISTS { MATCH (a)-[:K]->(x) } AND a.age > 50 RETURN count(*) AS n",
    "MATCH (a) WHERE NOT EXISTS { MATCH (a)-[:K]->(x) } AND a.age IS NULL RETURN a.id AS id ORDER BY id",
    "MATCH (a) WHERE EXISTS { MATCH (a)-[:K]->(x) } AND a.age < 60 = true RETURN count(*) AS n",
    "MATCH (a) WHERE VALUE { MATCH (a)-[:K]->(x) RETURN count(*) } >= 3 AND "
    "VALUE { MATCH (x)-[:K]->(a) RETURN count(*) } <> 2 RETURN a.id AS id ORDER BY id",
    "MATCH (a) WHERE VALUE { MATCH (a)-[:K]->(x) RETURN count(*) AS c } < 2 RETURN count(*) AS n",
    "MATCH (a) WHERE 2 >= VALUE { MATCH (a)-[:K]->(x) RETURN count(*) } RETURN count(*) AS n",
    "MATCH (a) WHERE VALUE { MATCH (a)-[:K]->(x) RETURN count(*) } > 1.5 RETURN count(*) AS n",
    "MATCH (a) WHERE VALUE { MATCH (a)-[:K]->(x) RETURN count(*) } = -1 RETURN count(*) AS n",
    # The scan's rows projected, grouped, ordered and cut.
    "MATCH (a:P) WHERE EXISTS { MATCH (a)-[:K]->(x) WHERE x.age > 40 } RETURN a.g AS g, count(*) AS n "
    "GROUP BY g ORDER BY g",
    "MATCH (a) WHERE NOT EXISTS { MATCH (x)-[:K]->(a) } RETURN a.id AS id ORDER BY id DESC LIMIT 5",
    "MATCH (a:P) WHERE EXISTS { MATCH (a)-[:L]->(x) } RETURN DISTINCT a.g AS g ORDER BY g",
    # Bodies under a list comprehension's variable, and a scan that its own body repeats.
    "MATCH (a:P) WHERE [t IN [40, 80] WHERE EXISTS { MATCH (a)-[:K]->(x) WHERE x.age > t } | t] = [40] "
    "RETURN count(*) AS n",
    "MATCH (a:P) WHERE EXISTS { MATCH (a)-[:K]->(x) } AND "
    "[t IN [40, 80] WHERE EXISTS { MATCH (a)-[:K]->(x) WHERE x.age > t } | t] <> [] RETURN a.id AS id ORDER BY id",
    "MATCH (a:P) WHERE [t IN [20, 60] WHERE EXISTS { MATCH (a) WHERE EXISTS { MATCH (a)-[:K]->(x) } AND a.age > t } "
    "| t] = [20] RETURN count(*) AS n",
    "MATCH (a:P) WHERE EXISTS { MATCH (a)-[:K]->(x) } AND "
    "EXISTS { MATCH (a) WHERE EXISTS { MATCH (a)-[:K]->(x) } AND a.age > 30 } RETURN count(*) AS n",
    # The body inside another subquery, and the scan inside one.
    "MATCH (b:Q) RETURN b.id AS id, VALUE { MATCH (a) WHERE EXISTS { MATCH (a)-[:K]->(b) } RETURN count(*) } AS n "
    "ORDER BY id",
    "MATCH (a:P) WHERE EXISTS { MATCH (a)-[:K]->(b) WHERE EXISTS { MATCH (b)-[:L]->(c) } } RETURN count(*) AS n",
]

CHANGES = [
    "MATCH (a {id: 70}), (b {id: 71}) INSERT (a)-[:K {w: 2}]->(b), (b)-[:K]->(b), (a)~[:K]~(b)",
    "MATCH (a {id: 3})-[e:K]->(b {id: 8}) DELETE e",
    "MATCH (n {id: 10}) SET n:Q",
    "MATCH (n) WHERE n.id = 11 OR n.id = 13 SET n.age = 99",
    "MATCH (n {id: 20}) DETACH DELETE n",
    "INSERT (:P {id: 100, g: 1, age: 50})",
    "MATCH (a {id: 100}), (b {id: 7}) INSERT (a)-[:K {w: 3}]->(b), (b)-[:L]->(a)",
    # Statements whose own WHERE holds the conjuncts, the graph changing between their rows.
    "MATCH (a:P) WHERE EXISTS { MATCH (a)-[:K]->(x) WHERE x.age > 40 } SET a.flag = 1",
    "MATCH (a:Q) WHERE NOT EXISTS { MATCH (a)-[:K]->(x:Q) } AND a.id < 40 INSERT (a)-[:K]->(:Q {id: 200 + a.id})",
    "MATCH (a) WHERE VALUE { MATCH (a)-[:K]->(x) RETURN count(*) } = 0 AND a.id < 30 SET a.lonely = true",
]

READ_BACK = ["MATCH (a) RETURN a.id AS id, a.flag AS f, a.lonely AS l ORDER BY id",
             "MATCH (a:Q) RETURN count(*) AS n"]


def test_semi_joins_give_the_answers_of_the_conjuncts_evaluated_per_node(tmp_path, monkeypatch):
    fast, slow = two_copies(tmp_path, graph())
    roads_agree(fast, slow, monkeypatch, SWITCH, QUERIES + READ_BACK, CHANGES, as_is)


SMALL = {"nodes": [{"id": n, "labels": ["P"], "props": {"id": i, "age": [20, 90, None, 50, 95][i]}}
                   for i, n in enumerate("abcde")],
         "edges": [
             {"id": "1", "labels": ["K"], "endpoints": ["a", "b"], "directionality": "->", "props": {"w": 1}},
             {"id": "2", "labels": ["K"], "endpoints": ["a", "b"], "directionality": "->", "props": {"w": 5}},
             {"id": "3", "labels": ["K"], "endpoints": ["c", "c"], "directionality": "->", "props": {"w": 5}},
             {"id": "4", "labels": ["K"], "endpoints": ["c", "a"], "directionality": "->"},
             {"id": "5", "labels": ["L"], "endpoints": ["b", "d"], "directionality": "->"}]}


@pytest.mark.parametrize("where,want", [
    # Node e has no edge; c's only K edge out is its loop.
    ("EXISTS { MATCH (a)-[:K]->(x) }", [0, 2]),
    ("EXISTS { MATCH (x)-[:K]->(a) }", [0, 1, 2]),
    ("NOT EXISTS { MATCH (a)-[:K]->(x) }", [1, 3, 4]),
    ("EXISTS { MATCH (a)-[:K]->(x) WHERE x.age > 80 }", [0]),
    ("EXISTS { MATCH (a)-[e:K]->(x) WHERE e.w > 3 }", [0, 2]),
    ("EXISTS { MATCH (a)-[:K]->(x) WHERE a.age IS NULL }", [2]),
    ("EXISTS { MATCH (a)-[:K]->(x) } AND a.age < 50", [0]),
    ("EXISTS { MATCH (a)-[:K]->(x) } OR a.age > 90", [0, 2, 4]),
    ("NOT EXISTS { MATCH (a)-[]-(x) } OR a.age IS NULL", [2, 4]),
    ("EXISTS { MATCH (a)-[:K]->(x) } AND a.age / 0 > 1", []),
    ("EXISTS { MATCH (a)-[:K]->(x) WHERE x.age / 0 > 1 }", []),
    ("VALUE { MATCH (a)-[:K]->(x) RETURN count(*) } = 2", [0, 2]),
    ("VALUE { MATCH (a)-[:K]->(x) RETURN count(*) } < 2", [1, 3, 4]),
    ("VALUE { MATCH (x)-[:K]->(a) RETURN count(*) } <> 0 AND a.age >= 20", [0, 1]),
])
@pytest.mark.parametrize("off", [False, True], ids=["table", "per-node"])
def test_nodes_passing(tmp_path, monkeypatch, where, want, off):
    path = str(tmp_path / "s.gdb")
    torvel.import_json_str(path, json.dumps(SMALL))
    if off:
        monkeypatch.setenv(SWITCH, "1")
    conn = torvel.open(path)
    rows = conn.execute(f"MATCH (a:P) WHERE {where} RETURN a.id AS id ORDER BY id")
    assert [r["id"] for r in rows] == want
    assert conn.execute(f"MATCH (a:P) WHERE {where} RETURN count(*) AS n") == [{"n": len(want)}]


def plan_lines(conn, capfd, monkeypatch, query):
    plan = plan_of(conn, capfd, monkeypatch, query)
    return [line for line in plan.splitlines() if line.startswith(("SemiJoin", "AntiJoin"))]


@pytest.mark.parametrize("where,want", [
    ("EXISTS { MATCH (a)-[:K]->(x) WHERE x.age > 40 }",
     ["SemiJoin a on EXISTS { (a: *) -[K {*}]-> (x: *) WHERE (x.age > 40) }"]),
    ("a.age + 0 > 1 AND NOT EXISTS { MATCH (x)-[:K]->(a) }",
     ["AntiJoin a on NOT EXISTS { (x: *) -[K {*}]-> (a: *) }"]),
    ("VALUE { MATCH (a)-[:K]->(x) RETURN count(*) } > 2",
     ["SemiJoin a on (VALUE { (a: *) -[K {*}]-> (x: *) } > 2)"]),
    # Not a conjunct, a body reading both ends, a loop back: evaluated per node.
    ("EXISTS { MATCH (a)-[:K]->(x) } OR a.age > 1", []),
    ("EXISTS { MATCH (a)-[:K]->(x) WHERE x.age > a.age }", []),
    ("EXISTS { MATCH (a)-[:K]->(a) }", []),
    ("VALUE { MATCH (a)-[:K]->(x) RETURN count(*) } > 1.5", []),
])
def test_the_plan_shows_each_semi_join(tmp_path, capfd, monkeypatch, where, want):
    path = str(tmp_path / "s.gdb")
    torvel.import_json_str(path, json.dumps(SMALL))
    conn = torvel.open(path)
    query = f"MATCH (a:P) WHERE {where} RETURN count(*) AS n"
    lines = plan_lines(conn, capfd, monkeypatch, query)
    assert lines == want
    monkeypatch.setenv(SWITCH, "")
    assert plan_lines(conn, capfd, monkeypatch, query) == []
