"""count(*) of a node scan whose WHERE is EXISTS, NOT EXISTS or VALUE comparisons over one edge
alone, counted from the subqueries' tables without a row (ExistsCount; off with
TORVEL_DISABLE_EXISTS_COUNT, which streams the scan's rows through the semi-join instead), and
EXISTS tables walked from each node to its first edge that reaches a passing far node (off with
TORVEL_DISABLE_EXISTS_WALK, which spreads back from the passing far nodes), both over the edge
label's own table where the test is one label (off with TORVEL_DISABLE_LABEL_TABLE, which tests
each edge's label). Each must count as the road it replaces: either end of the edge bound, tests
on the bound node and the far one, two edge labels, self-loops, nodes without edges, on the
stored graph, under pending changes and after a save."""
import json

import pytest
import torvel
from both_ways import as_is, plan_of, roads_agree, two_copies

COUNT = "TORVEL_DISABLE_EXISTS_COUNT"
WALK = "TORVEL_DISABLE_EXISTS_WALK"
LABEL_TABLE = "TORVEL_DISABLE_LABEL_TABLE"
SCANNED = "TORVEL_DISABLE_SCANNED_EXISTS_TABLE"
N = 80


def graph():
    nodes = []
    for i in range(N):
        props = {"id": i}
        if i % 7:
            props["age"] = (i * 29) % 97
        nodes.append({"id": f"n{i}", "labels": [["P"], ["P", "Q"], ["Q"], ["P"], []][i % 5], "props": props})
    edges = []
    # Nodes 64 and up have no edges.
    for j in range(3 * N):
        s, t = (j * 13 + 2) % 64, (j * 7 + 5) % 64
        edge = {"id": f"k{j}", "labels": [["K"], ["L"], ["K"]][j % 3], "endpoints": [f"n{s}", f"n{t}"],
                "directionality": "->"}
        if j % 4:
            edge["props"] = {"w": j % 5}
        edges.append(edge)
    # Self-loops, an undirected edge, parallel edges.
    for j, (s, t, d) in enumerate([(6, 6, "->"), (9, 9, "->"), (9, 9, "->"), (12, 30, "~~"), (3, 8, "->"),
                                   (3, 8, "->"), (50, 50, "~~")]):
        edges.append({"id": f"p{j}", "labels": ["K"], "endpoints": [f"n{s}", f"n{t}"], "directionality": d,
                      "props": {"w": 3}})
    return {"nodes": nodes, "edges": edges}


# Bodies over one edge from the scanned node `a`, at either end.
BODIES = [
    "MATCH (a)-[:K]->(x:P) WHERE x.age > 60",
    "MATCH (x:P)-[:K]->(a) WHERE x.age > 60",
    "MATCH (a)<-[:L]-(x)",
    "MATCH (a)-[:K|L]->(x:Q)",
    "MATCH (a)-[e:K]->(x) WHERE e.w >= 2",
    "MATCH (a)-[:K]-(x) WHERE x.age < 20",
    "MATCH (a)~[:K]~(x)",
    "MATCH (a:Q)-[:K]->(x)",
    "MATCH (a {age: 58})<-[:K]-(x)",
    "MATCH (a)-[:K]->(x) WHERE a.age > 30 AND x.age IS NULL",
    "MATCH (a)-[]->(x:P)",
]

QUERIES = [q for b in BODIES for q in (
    f"MATCH (a:P) WHERE EXISTS {{ {b} }} RETURN count(*) AS n",
    f"MATCH (a) WHERE NOT EXISTS {{ {b} }} RETURN count(*) AS n",
    f"MATCH (a:Q) WHERE NOT (EXISTS {{ {b} }}) RETURN count(*) AS n",
    f"MATCH (a:P) WHERE VALUE {{ {b} RETURN count(*) }} >= 2 RETURN count(*) AS n",
)] + [
    # Several tables in one WHERE, and the same counted with another conjunct, or as a count of
    # a variable.
    "MATCH (a) WHERE EXISTS { MATCH (a)-[:K]->(x) } AND NOT EXISTS { MATCH (x)-[:L]->(a) } RETURN count(*) AS n",
    "MATCH (a:P) WHERE EXISTS { MATCH (a)-[:K]->(x:P) } AND VALUE { MATCH (a)<-[:K]-(y) RETURN count(*) } = 1 "
    "RETURN count(*) AS n",
    "MATCH (a:P) WHERE EXISTS { MATCH (a)-[:K]->(x) } AND a.age > 50 RETURN count(*) AS n",
    "MATCH (a:P) WHERE EXISTS { MATCH (a)-[:K]->(x) } RETURN count(a) AS n",
    "MATCH (a:P) WHERE EXISTS { MATCH (a)-[:K]->(x) } RETURN count(*) AS n, count(*) AS m",
    # Every comparison of a count, the constant on either side, below zero and at the top.
] + [f"MATCH (a:P) WHERE VALUE {{ MATCH (a)-[:K]->(x) RETURN count(*) }} {cmp} RETURN count(*) AS n" for cmp in [
    "= 0", "= 2", "= -2", "<> 1", "<> -1", "< 0", "< 1", "< 3", "<= -1", "<= 1", "> -1", "> 0", "> 2",
    ">= -3", ">= 0", ">= 2", "> 9223372036854775807", "<= 9223372036854775807",
]] + [
    "MATCH (a) WHERE 2 > VALUE { MATCH (a)-[:K]->(x) RETURN count(*) } RETURN count(*) AS n",
    "MATCH (a) WHERE 0 <> VALUE { MATCH (x)-[:K]->(a) RETURN count(*) } RETURN count(*) AS n",
    "MATCH (a) WHERE -1 < VALUE { MATCH (x)-[:L]->(a) RETURN count(*) } RETURN count(*) AS n",
    # The count inside another subquery, where the tables are not read.
    "MATCH (b:Q) RETURN b.id AS id, VALUE { MATCH (a:P) WHERE EXISTS { MATCH (a)-[:K]->(b) } RETURN count(*) } AS n "
    "ORDER BY id",
]

CHANGES = [
    "MATCH (a {id: 64}), (b {id: 65}) INSERT (a)-[:K {w: 2}]->(b), (b)-[:K]->(b), (a)~[:K]~(b)",
    "MATCH (a {id: 3})-[e:K]->(b {id: 8}) DELETE e",
    "MATCH (n {id: 9})-[e:K]->(n) DELETE e",
    "MATCH (n {id: 10}) SET n:Q",
    "MATCH (n {id: 11}) REMOVE n:P",
    "MATCH (n) WHERE n.id = 13 OR n.id = 17 SET n.age = 90",
    "MATCH (n {id: 20}) DETACH DELETE n",
    "INSERT (:P {id: 100, age: 70})",
    "MATCH (a {id: 100}), (b {id: 7}) INSERT (a)-[:K {w: 3}]->(b), (b)-[:L]->(a)",
]


@pytest.mark.parametrize("switch", [COUNT, WALK, LABEL_TABLE])
def test_counts_from_the_tables_equal_the_counted_rows(tmp_path, monkeypatch, switch):
    fast, slow = two_copies(tmp_path, graph())
    roads_agree(fast, slow, monkeypatch, switch, QUERIES, CHANGES, as_is)


SMALL = {"nodes": [{"id": n, "labels": ["P"], "props": {"id": i, "age": [20, 90, None, 50, 95, 88][i]}}
                   for i, n in enumerate("abcdef")],
         "edges": [
             {"id": "1", "labels": ["K"], "endpoints": ["a", "b"], "directionality": "->"},
             {"id": "2", "labels": ["K"], "endpoints": ["a", "b"], "directionality": "->"},
             {"id": "3", "labels": ["K"], "endpoints": ["c", "c"], "directionality": "->"},
             {"id": "4", "labels": ["K"], "endpoints": ["c", "a"], "directionality": "->"},
             {"id": "5", "labels": ["L"], "endpoints": ["b", "d"], "directionality": "->"},
             {"id": "6", "labels": ["L"], "endpoints": ["e", "e"], "directionality": "->"},
             {"id": "7", "labels": ["K"], "endpoints": ["d", "f"], "directionality": "->"}]}

# Node f has no edge out; c's loop reaches c itself, whose age is null; edge 7 is deleted
# before the save in `pending`.
WHERE = [
    ("EXISTS { MATCH (a)-[:K]->(x) WHERE x.age > 80 }", 2, 1),
    ("NOT EXISTS { MATCH (a)-[:K]->(x) WHERE x.age > 80 }", 4, 5),
    ("EXISTS { MATCH (x)-[:K]->(a) WHERE x.age < 60 }", 2, 1),
    ("NOT EXISTS { MATCH (x)-[:K]->(a) WHERE x.age < 60 }", 4, 5),
    ("EXISTS { MATCH (a)-[:K]->(x) WHERE x.age IS NULL }", 1, 1),
    ("EXISTS { MATCH (a)-[:K]->(x) WHERE a.age IS NULL }", 1, 1),
    ("EXISTS { MATCH (a)-[:K]->(a) }", 1, 1),
    ("EXISTS { MATCH (a)-[:L]->(x) }", 2, 2),
    ("EXISTS { MATCH (a)-[:K|L]->(x) WHERE x.age > 80 }", 3, 2),
    ("EXISTS { MATCH (a)-[:K]->(x) } AND NOT EXISTS { MATCH (a)-[:L]->(x) }", 3, 2),
    ("EXISTS { MATCH (a {age: 50})-[:K]->(x) }", 1, 0),
]


@pytest.mark.parametrize("where,stored,pending", WHERE)
@pytest.mark.parametrize("switch", [None, COUNT, WALK, LABEL_TABLE], ids=["fast", "rows", "spread", "tested"])
def test_nodes_counted(tmp_path, monkeypatch, where, stored, pending, switch):
    path = str(tmp_path / "s.gdb")
    torvel.import_json_str(path, json.dumps(SMALL))
    if switch:
        monkeypatch.setenv(switch, "1")
    conn = torvel.open(path)
    query = f"MATCH (a:P) WHERE {where} RETURN count(*) AS n"
    assert conn.execute(query) == [{"n": stored}]
    conn.execute("MATCH (d {id: 3})-[e:K]->(f {id: 5}) DELETE e")
    assert conn.execute(query) == [{"n": pending}]
    conn.save()
    assert torvel.open(path).execute(query) == [{"n": pending}]


@pytest.mark.parametrize("query,counted", [
    ("MATCH (a:P) WHERE EXISTS { MATCH (a)-[:K]->(x) WHERE x.age > 80 } RETURN count(*) AS n", True),
    ("MATCH (a:P) WHERE NOT EXISTS { MATCH (x)-[:K]->(a) } RETURN count(*) AS n", True),
    ("MATCH (a:P) WHERE VALUE { MATCH (a)-[:K]->(x) RETURN count(*) } = 0 RETURN count(*) AS n", True),
    # A conjunct that is no table needs the row; so do listed rows.
    ("MATCH (a:P) WHERE EXISTS { MATCH (a)-[:K]->(x) } AND a.age > 30 RETURN count(*) AS n", False),
    ("MATCH (a:P) WHERE EXISTS { MATCH (a)-[:K]->(x) } RETURN a.id AS id", False),
    ("MATCH (a:P) WHERE EXISTS { MATCH (a)-[:K]->(x) WHERE x.age > a.age } RETURN count(*) AS n", False),
])
def test_the_plan_counts_from_the_tables_where_every_conjunct_is_one(tmp_path, capfd, monkeypatch, query, counted):
    path = str(tmp_path / "s.gdb")
    torvel.import_json_str(path, json.dumps(SMALL))
    plan = plan_of(torvel.open(path), capfd, monkeypatch, query).splitlines()
    assert any(line.startswith("ExistsCount a from the semi-joins' tables") for line in plan) == counted, plan
    monkeypatch.setenv(COUNT, "1")
    plan = plan_of(torvel.open(path), capfd, monkeypatch, query).splitlines()
    assert not any(line.startswith("ExistsCount") for line in plan)


@pytest.mark.parametrize("where,walked", [
    # Every far node passes: a node stops at its first edge.
    ("EXISTS { MATCH (a)-[:K]->(x) }", True),
    ("NOT EXISTS { MATCH (x:P)-[:K]->(a) }", True),
    # Few pass: their edges are spread back; an edge either way has no table to walk.
    ("EXISTS { MATCH (a)-[:K]->(x) WHERE x.age > 92 }", False),
    ("EXISTS { MATCH (a)-[:K]-(x) }", False),
])
def test_an_exists_table_is_walked_from_the_bound_node_where_most_far_nodes_pass(tmp_path, capfd, monkeypatch,
                                                                                 where, walked):
    path = str(tmp_path / "s.gdb")
    torvel.import_json_str(path, json.dumps(SMALL))
    monkeypatch.setenv("TORVEL_TRACE_PLAN", "1")
    query = f"MATCH (a:P) WHERE {where} RETURN count(*) AS n"
    capfd.readouterr()
    torvel.open(path).execute(query)
    tables = [line for line in capfd.readouterr().err.splitlines() if line.startswith("ExistsTable")]
    assert len(tables) == 1 and tables[0].endswith(" walked from the bound node") == walked, tables
    monkeypatch.setenv(WALK, "1")
    torvel.open(path).execute(query)
    assert not any(line.endswith(" walked from the bound node") for line in capfd.readouterr().err.splitlines())


def test_a_scan_its_tests_narrow_reads_a_table_of_its_own_nodes(tmp_path, capfd, monkeypatch):
    # Some hundreds of the scan's nodes pass its tests: their table is made walking each of them
    # alone, and must answer as each binding answered one by one (TORVEL_DISABLE_SCANNED_EXISTS_TABLE),
    # counted, listed, grouped, with pending changes and after a save.
    n = 3000
    nodes = [{"id": f"n{i}", "labels": ["P"] if i % 4 else ["P", "Q"],
              "props": {"id": i, "age": (i * 37) % 90, "g": i % 7}} for i in range(n)]
    edges = [{"id": f"k{j}", "labels": ["K"] if j % 5 else ["L"],
              "endpoints": [f"n{(j * 7 + 1) % n}", f"n{(j * 13) % (n - 100)}"], "directionality": "->"}
             for j in range(4 * n)]
    edges += [{"id": f"s{j}", "labels": ["K"], "endpoints": [f"n{j}", f"n{j}"], "directionality": "->"}
              for j in range(0, n, 31)]
    fast, slow = two_copies(tmp_path, {"nodes": nodes, "edges": edges})
    bodies = ["MATCH (a)-[:K]->(x:P) WHERE x.age > 80", "MATCH (a)-[:K|L]->(x {g: 3})", "MATCH (a)-[:L]->(x)",
              "MATCH (a)<-[:K]-(x:Q) WHERE x.age < 10", "MATCH (a)-[:K]->(a)"]
    queries = [q for b in bodies for q in (
        f"MATCH (a:P) WHERE a.age < 8 AND EXISTS {{ {b} }} RETURN count(*) AS n",
        f"MATCH (a:P) WHERE a.age >= 20 AND a.age < 30 AND NOT EXISTS {{ {b} }} RETURN count(*) AS n",
        f"MATCH (a:Q) WHERE a.age < 40 AND EXISTS {{ {b} }} RETURN a.g AS g, count(*) AS n GROUP BY g ORDER BY g",
        f"MATCH (a:P {{g: 2}}) WHERE a.age > 50 AND EXISTS {{ {b} }} RETURN a.id AS i ORDER BY i",
    )]
    plan = plan_of(fast, capfd, monkeypatch, queries[0])
    assert "ExistsTable of the scan's nodes: " in plan, plan
    roads_agree(fast, slow, monkeypatch, SCANNED, queries,
                ["MATCH (a {id: 30}), (b {id: 2900}) INSERT (a)-[:K]->(b)",
                 "MATCH (a {id: 120})-[e:K]->() DELETE e",
                 "MATCH (n) WHERE n.id = 300 OR n.id = 2930 SET n.age = 85",
                 "INSERT (:P {id: 5000, age: 3, g: 3})"], as_is)
