"""ORDER BY over one edge tested by its label alone reads its rows from the stored adjacency
(EdgeRows) where the edges are many, instead of the join: the same rows in the same order,
ties kept in the order the join gives them (keys with many ties, parallel edges and loops), with
LIMIT (a heap) and without (a sort), on the stored graph, after pending changes and after a save
(TORVEL_DISABLE_EDGE_ROWS gives the join's answer)."""
import json

import pytest
import torvel

from both_ways import plan_of, switches_agree

SWITCH = "TORVEL_DISABLE_EDGE_ROWS"
N = 1500


def graph():
    nodes = [{"id": f"n{i}", "labels": ["P"] if i % 9 else ["Q"],
              "props": {"age": i % 13, "score": [0.5, -0.0, 2.25, 0.0][i % 4], "name": f"p{i % 700}"}}
             for i in range(N)]
    edges = []
    for i in range(N):
        fars = [(i * 7 + 3) % N, (i * 11 + 5) % N, (i * 7 + 3) % N, (i * 13 + 1) % N]
        if i % 10 == 0:
            fars.append(i)
        for j, far in enumerate(fars):
            edges.append({"id": f"e{i}_{j}", "labels": ["K"] if j != 3 else ["L"],
                          "endpoints": [f"n{i}", f"n{far}"], "directionality": "->",
                          "props": {"w": (i + j) % 6}})
    return {"nodes": nodes, "edges": edges}


QUERIES = [
    "MATCH (a:P)-[k:K]->(b:P) RETURN a.name AS x, b.age AS y ORDER BY y DESC LIMIT 7",
    "MATCH (a:P)-[k:K]->(b:P) RETURN a.name AS x, b.name AS y, k.w AS w ORDER BY w, x LIMIT 20",
    "MATCH (b:P)<-[k:K]-(a:P) RETURN a.name AS x, b.age AS y ORDER BY y DESC, x LIMIT 9",
    "MATCH (a:P)-[k:K]->(b) RETURN a.age AS x, b.score AS s ORDER BY s DESC, x LIMIT 11",
    "MATCH (a)-[:K]->(b:P) RETURN a.age + b.age AS t, b.name AS y ORDER BY t LIMIT 6",
    "MATCH (a:P)-[k:L]->(b:P) RETURN a.name AS x, b.age AS y ORDER BY y, x",
    "MATCH (a:P)-[k:K]->(b:P) RETURN DISTINCT b.age AS y, a.age AS x ORDER BY y DESC LIMIT 15",
    "MATCH (a:P)-[k:K]->(b:P) RETURN k.w / (b.age - 4) AS r ORDER BY r LIMIT 3",  # division by zero
    # Ties within one pair of nodes: the parallel edges' order shows in k.w.
    "MATCH (a:P)-[k:K]->(b:P) RETURN a.name AS x, b.name AS y, k.w AS w ORDER BY x, y LIMIT 40",
]
CHANGES = [
    "MATCH (a:P)-[k:K]->(b:P) WHERE a.age = 3 SET k.w = 9",
    "MATCH (a:P {name: 'p1'}), (b:P {name: 'p2'}) INSERT (a)-[:K {w: 0}]->(b), (b)-[:K {w: 0}]->(b)",
    "MATCH (a:P)-[k:K]->(b:P) WHERE b.age = 12 DELETE k",
    "MATCH (a:P) WHERE a.age = 5 SET a.age = 12",
]


def test_ordered_rows_of_an_untested_edge_agree_with_the_join(tmp_path, monkeypatch):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(graph()))
    switches_agree(torvel.open(path), monkeypatch, [SWITCH], QUERIES, CHANGES)


@pytest.mark.parametrize("query, walked", [
    ("MATCH (a:P)-[k:K]->(b:P) RETURN a.name AS x ORDER BY b.age LIMIT 3", True),
    ("MATCH (a:P)-[k:K]->(b:P) RETURN a.name AS x, b.name AS y ORDER BY x, y", True),
    # Listed without ORDER BY, or from a pinned end: the join answers.
    ("MATCH (a:P)-[k:K]->(b:P) RETURN a.name AS x", False),
    ("MATCH (a:P {age: 3})-[k:K]->(b:P) RETURN b.name AS x ORDER BY x LIMIT 3", False),
])
def test_which_ordered_edges_are_walked(tmp_path, capfd, monkeypatch, query, walked):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(graph()))
    plan = plan_of(torvel.open(path), capfd, monkeypatch, query)
    assert ("EdgeRows" in plan) == walked, plan
