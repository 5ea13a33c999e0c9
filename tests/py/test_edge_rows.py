"""The rows of one edge tested on its own properties, listed from the stored adjacency with the
label's passing edges marked once (EdgeRows), against the triejoin that tests each edge as it
meets it (TORVEL_DISABLE_EDGE_ROWS): the same rows in the same order, compared as lists, for the
spellings of the test (WHERE, a property map, the pattern written backwards), integers against
the floats equal to them, edges without the property or with a text in it, parallel edges and
self-loops, a second edge label, a label whose edges meet few targets (the join binds the target
first), node tests on either end, undirected and any-direction edges beside. All as stored, under
pending changes to nodes (the walk still answers) and to edges (it steps aside), and after a
save."""
import json

import pytest
import torvel
from both_ways import by_cells, plan_of, roads_agree, two_copies

N = 300


def since(j):
    # Integers, floats equal to them, a float between, absent, and a text.
    return [2024, 2023, 2024.0, 2022, None, 2023.5, "2024", 2021][j % 8]


def graph():
    nodes = [{"id": f"n{i}", "labels": ["P"] if i % 13 else ["Q"],
              "props": {"id": i, "age": i % 60, "score": (i % 17) / 4}} for i in range(N)]
    edges = []

    def edge(eid, label, a, b, s, direction="->"):
        props = {} if s is None else {"since": s}
        edges.append({"id": eid, "labels": [label], "endpoints": [f"n{a}", f"n{b}"],
                      "directionality": direction, "props": props})

    for j in range(5 * N):
        edge(f"k{j}", "K", (j * 7) % N, (j * 13 + 1) % N, since(j))
    # The same pair again and again, in and out of the test; self-loops.
    for j in range(0, 90, 3):
        for r in range(3):
            edge(f"d{j}_{r}", "K", j, j + 1, since(j + r))
    for j in range(0, N, 17):
        edge(f"s{j}", "K", j, j, since(j))
    # A second label with the same property, edges that meet few targets, undirected edges.
    for j in range(0, 2 * N, 3):
        edge(f"l{j}", "L", j % N, (j * 3) % N, since(j + 1))
    for j in range(N):
        edge(f"t{j}", "T", j, j % 5, since(j))
    for j in range(0, N, 4):
        edge(f"u{j}", "K", j, (j * 5 + 2) % N, since(j), "~~")
    return {"nodes": nodes, "edges": edges}


QUERIES = [
    "MATCH (a:P)-[k:K]->(b:P) WHERE k.since = 2024 RETURN a.id AS a, b.id AS b, k.since AS y",
    "MATCH (a:P)-[k:K {since: 2024}]->(b:P) RETURN a.id AS a, b.id AS b, k.since AS y",
    "MATCH (b:P)<-[k:K]-(a:P) WHERE k.since = 2024 RETURN a.id AS a, b.id AS b, k.since AS y",
    "MATCH (b)<-[k:K {since: 2023}]-(a) RETURN a.id AS a, b.id AS b, k.since AS y",
    "MATCH (a)-[k:K]->(b) WHERE k.since >= 2022 AND k.since < 2024 RETURN a.id AS a, b.id AS b, k.since AS y",
    "MATCH (a)-[k:K]->(b) WHERE k.since <> 2024 RETURN a.id AS a, b.id AS b, k.since AS y",
    "MATCH (a)-[k:K]->(b) WHERE k.since = '2024' RETURN a.id AS a, b.id AS b",
    "MATCH (a)-[k:K]->(b) WHERE k.since > 2023.25 RETURN k.since AS y, a.id AS a",
    "MATCH (a:P)-[k:K]->(b:P) WHERE k.since = 2024 AND a.age < 25 RETURN a.id AS a, b.id AS b, b.age AS age",
    "MATCH (a)-[k:K]->(b:P) WHERE k.since = 2023 AND b.age >= 30 RETURN a.id AS a, b.id AS b",
    "MATCH (a:Q)-[k:K]->(b) WHERE k.since = 2024 RETURN a.id AS a, b.id AS b",
    "MATCH (a {age: 7})-[k:K]->(b) WHERE k.since = 2024 RETURN a.id AS a, b.id AS b",
    "MATCH (a)-[k:L]->(b) WHERE k.since = 2024 RETURN a.id AS a, b.id AS b, k.since AS y",
    "MATCH (b)<-[k:L]-(a:P) WHERE k.since < 2023 RETURN a.id AS a, b.id AS b",
    "MATCH (a)-[k:T]->(b) WHERE k.since = 2023 RETURN a.id AS a, b.id AS b",
    "MATCH (b)<-[k:T]-(a) WHERE k.since >= 2023 RETURN b.id AS b, a.id AS a",
    "MATCH ()-[k:K]->(b) WHERE k.since = 2024 RETURN b.id AS b, k AS k",
    "MATCH (a)-[k:K]->() WHERE k.since = 2021 RETURN a AS a",
    "MATCH (a)-[k:K]->(b) WHERE k.since = 2024",
    "MATCH (b)<-[k:K {since: 2021}]-(a)",
    "MATCH (a)-[k:K]->(b) WHERE k.since = 2024 RETURN a.id AS a, b.id AS b LIMIT 9",
    "MATCH (a)-[k:K]->(b) WHERE k.since = 2024 RETURN DISTINCT a.id AS a LIMIT 20",
    "MATCH (a)-[k:K]->(b) WHERE k.since = 2024 RETURN a.id AS a, b.id AS b ORDER BY b DESC LIMIT 12",
    "MATCH (a)-[k:K]->(b) WHERE k.since = 2024 RETURN a.score AS s, b.id AS b ORDER BY s",
    "MATCH (a)-[k:K]->(b) WHERE k.since = 2024 RETURN a.id / (b.id - b.id) AS z",
    "MATCH (a)-[k:Nope]->(b) WHERE k.since = 2024 RETURN a.id AS a",
    "MATCH (a:Nope)-[k:K]->(b) WHERE k.since = 2024 RETURN a.id AS a",
    "MATCH (a)-[k:K]-(b) WHERE k.since = 2024 RETURN a.id AS a, b.id AS b",
    "MATCH (a)~[k:K]~(b) WHERE k.since = 2024 RETURN a.id AS a, b.id AS b",
    "MATCH (a)-[k:K]->(a) WHERE k.since = 2024 RETURN a.id AS a",
]

CHANGES = [
    # Nodes only: the stored adjacency still holds every edge.
    "MATCH (p) WHERE p.id < 40 SET p.age = p.age + 30",
    "MATCH (p) WHERE p.id >= 40 AND p.id < 60 SET p:Q",
    "MATCH (p) WHERE p.id >= 60 AND p.id < 70 REMOVE p:P",
    # Edges: their properties, new ones, deleted ones.
    "MATCH ()-[k:K]->() WHERE k.since = 2022 SET k.since = 2024",
    "MATCH (a {id: 1}), (b {id: 2}) INSERT (a)-[:K {since: 2024}]->(b), (b)-[:K {since: 2024.0}]->(a)",
    "MATCH (p) WHERE p.id >= 250 DETACH DELETE p",
]


def cells(rows):
    # Each row as text with its keys sorted (an int still shows apart from the float equal to
    # it): the properties of a node that pending changes touched come in an order that differs
    # between connections, whichever road lists the rows.
    return [json.dumps(r, sort_keys=True) for r in rows]


def test_edge_rows_list_what_the_triejoin_lists(tmp_path, monkeypatch):
    fast, slow = two_copies(tmp_path, graph())
    roads_agree(fast, slow, monkeypatch, "TORVEL_DISABLE_EDGE_ROWS", QUERIES, CHANGES, cells, run=by_cells)


# Which queries EdgeRows takes: one directed edge tested on its properties, however spelled.
@pytest.mark.parametrize("query,taken", [
    ("MATCH (a:P)-[k:K]->(b:P) WHERE k.since = 2024 RETURN a.id AS a, b.id AS b", True),
    ("MATCH (a:P)-[k:K {since: 2024}]->(b:P) RETURN a.id AS a, b.id AS b", True),
    ("MATCH (b:P)<-[k:K]-(a:P) WHERE k.since = 2024 RETURN a.id AS a, b.id AS b", True),
    ("MATCH (a)-[k:K]->(b) WHERE k.since = 2024 AND a.age < 25 RETURN a.id AS a ORDER BY a LIMIT 3", True),
    ("MATCH (a)-[k:K]->(b) WHERE k.since = 2024", True),
    ("MATCH (a)-[k:K]->(b) RETURN a.id AS a", False),
    ("MATCH (a)-[k:K]->(b) WHERE k.since = b.age RETURN a.id AS a", False),
    ("MATCH (a)-[k:K]->(b) WHERE k.since = 2024 OR a.age < 3 RETURN a.id AS a", False),
    ("MATCH (a)-[k:K]-(b) WHERE k.since = 2024 RETURN a.id AS a", False),
    ("MATCH (a)-[k]->(b) WHERE k.since = 2024 RETURN a.id AS a", False),
    ("MATCH (a)-[k:K]->(b)-[:K]->(c) WHERE k.since = 2024 RETURN a.id AS a", False),
    ("MATCH (a)-[k:K]->(b) WHERE k.since = 2024 RETURN count(*) AS n", False),
])
def test_which_queries_edge_rows_take(tmp_path, capfd, monkeypatch, query, taken):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(graph()))
    conn = torvel.open(path)
    assert ("EdgeRows" in plan_of(conn, capfd, monkeypatch, query)) == taken
    monkeypatch.setenv("TORVEL_DISABLE_EDGE_ROWS", "1")
    assert "EdgeRows" not in plan_of(conn, capfd, monkeypatch, query)
