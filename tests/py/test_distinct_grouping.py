"""RETURN DISTINCT without aggregates over a large graph is planned as a grouping on its items,
which takes the roads that group without listing rows: it must give DISTINCT's rows in
DISTINCT's order (first rows first; ORDER BY over them), with its errors and warnings, on the
stored graph, after pending changes and after a save (TORVEL_DISABLE_DISTINCT_GROUPS gives the
stream's DISTINCT). Keys mix 1 and 1.0, 0.0 and -0.0, texts, NULL (a missing property) and
nodes."""
import json

import pytest
import torvel

from both_ways import plan_of, switches_agree

SWITCH = "TORVEL_DISABLE_DISTINCT_GROUPS"
N = 2500


def num(i):
    return [1, 1.0, 0.0, -0.0, 2, 2.5, None, 3][i % 8]


def graph():
    nodes = []
    for i in range(N):
        props = {"age": i % 17, "city": f"c{i % 23}", "name": f"p{i}"}
        if num(i) is not None:
            props["x"] = num(i)
        nodes.append({"id": f"n{i}", "labels": ["P"] if i % 10 else ["Q"], "props": props})
    edges = []
    for i in range(N):
        for j, far in enumerate(((i * 7 + 3) % N, (i * 11 + 5) % N, (i * 3 + 2) % N)):
            edges.append({"id": f"e{i}_{j}", "labels": ["K"] if j < 2 else ["L"],
                          "endpoints": [f"n{i}", f"n{far}"], "directionality": "->", "props": {"w": (i + j) % 4}})
    return {"nodes": nodes, "edges": edges}


E = "MATCH (a:P)-[k:K]->(b:P)"
QUERIES = [
    f"{E} RETURN DISTINCT b.age AS g",
    f"{E} RETURN DISTINCT a.city AS c ORDER BY c LIMIT 5",
    f"{E} RETURN DISTINCT a.city AS c, b.age AS g ORDER BY c DESC, g LIMIT 7",
    f"{E} RETURN DISTINCT b.x AS x",
    f"{E} RETURN DISTINCT b.x AS x ORDER BY x",
    f"{E} RETURN DISTINCT a.x AS x, b.x AS y ORDER BY x, y",
    f"{E} RETURN DISTINCT k.w AS w, b.age AS g ORDER BY w, g LIMIT 9",
    f"{E} RETURN DISTINCT b.age * 2 + 1 AS v ORDER BY v DESC LIMIT 4",
    f"{E} RETURN DISTINCT 10 / (b.age - 5) AS v",      # division by zero on some rows
    f"{E} WHERE a.age < 3 RETURN DISTINCT b AS n ORDER BY n.name LIMIT 3",
    "MATCH (b:P)<-[:K]-(a:P) RETURN DISTINCT b.city AS c, a.age AS g",
    "MATCH (a:P) RETURN DISTINCT a.x AS x, a.city AS c ORDER BY c, x LIMIT 6",
    "MATCH (a:P) RETURN DISTINCT a.age AS g",
    # One node pattern under ORDER BY: the groups are ordered, not every node's row.
    "MATCH (a:P) RETURN DISTINCT a.x AS x ORDER BY x",
    "MATCH (a) RETURN DISTINCT a.age AS g ORDER BY a.age DESC",
    "MATCH (a:P) WHERE a.age > 3 RETURN DISTINCT a.city AS c, a.x AS x ORDER BY a.city, x DESC LIMIT 5",
    "MATCH (a:P) RETURN DISTINCT a.age * 2 AS v, a.x AS x ORDER BY v LIMIT 8",
    "MATCH (a:Q) RETURN DISTINCT a AS n ORDER BY n.name LIMIT 3",
    "MATCH (a:P) OPTIONAL MATCH (a)-[:L]->(b:Q) RETURN DISTINCT b.age AS g ORDER BY g",
    "MATCH (a:P)-[:K]->(b:P)-[:L]->(c) RETURN DISTINCT c.city AS c ORDER BY c LIMIT 3",
    f"{E} WHERE a.name IN ['p1', 'p2', 'p11'] RETURN DISTINCT b.city AS c ORDER BY c",
    f"{E} RETURN DISTINCT a.city AS c LIMIT 3",
]
CHANGES = [
    "MATCH (a:P) WHERE a.age = 4 SET a.x = 1.0",
    "MATCH (a:P {name: 'p1'}), (b:P {name: 'p2'}) INSERT (a)-[:K {w: 7}]->(b), (b)-[:K {w: 7}]->(:P {age: 99, x: -0.0})",
    "MATCH (a:P)-[k:K]->(b:P) WHERE b.age = 6 DELETE k",
    "MATCH (a:P) WHERE a.age = 8 REMOVE a.city",
]


def test_distinct_as_a_grouping_gives_distincts_rows_in_its_order(tmp_path, monkeypatch):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(graph()))
    switches_agree(torvel.open(path), monkeypatch, [SWITCH], QUERIES, CHANGES)


@pytest.mark.parametrize("query, grouped", [
    (f"{E} RETURN DISTINCT b.age AS g ORDER BY g LIMIT 3", True),
    (f"{E} RETURN DISTINCT a.city AS c", True),
    ("MATCH (a:P) RETURN DISTINCT a.age AS g ORDER BY a.age", True),
    # A LIMIT without ORDER BY stops the stream early; aggregates make it a grouping already.
    (f"{E} RETURN DISTINCT a.city AS c LIMIT 3", False),
    (f"{E} RETURN DISTINCT count(*) AS n", False),
])
def test_which_distincts_group(tmp_path, capfd, monkeypatch, query, grouped):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(graph()))
    plan = plan_of(torvel.open(path), capfd, monkeypatch, query)
    assert ("EdgeAggregate by" in plan or "GroupTable by" in plan) == grouped, plan
