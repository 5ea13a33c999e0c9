"""Edge aggregates that fold without the rows' order where it cannot show, or test the edge as
they meet it, against the roads they replace and against the row stream: rows led by b whose
sums of far ends lie on a grid of floats (TORVEL_DISABLE_EDGE_AGGREGATE_GRID_FROM_A), counts
keyed on the first node under tests of the edge's columns
(TORVEL_DISABLE_EDGE_AGGREGATE_TESTED_EDGES), and the folds of an edge's integers by node and by
key class in the order of the label's edges (TORVEL_DISABLE_EDGE_AGGREGATE_EDGE_ORDER walks each
node's edges instead). Rows, their order without ORDER BY (groups as the rows meet them),
float texts to the last digit, NULL for a sum past the integers, warnings and errors must be the
same; under pending changes (SET, REMOVE, INSERT and DELETE of edges and nodes) and after a
save."""
import json
import shutil

import pytest
import torvel
from both_ways import roads_agree

N = 300


def node(i):
    p = {"id": i * 1009 if i % 4 == 0 else i,  # ids past a byte: the fold by node, not by class
         "g": i % 7,
         "kk": 10 ** 12 + i % 5,  # a wide key shared by many nodes
         "name": f"c{i % 9}"}
    if i % 6:
        p["score"] = ((i * 5) % 29) / 16.0 - 0.5  # on a grid of sixteenths, -0.0 never
    if i % 13 == 0:
        p["score"] = -0.0
    p["off"] = 0.1 * i  # off any grid: the order shows
    if i % 5:
        p["h"] = (i * 3) % 40  # absent on the hubs 5 and 150: some sums NULL
    return {"id": f"n{i}", "labels": ["Q"] if i % 17 == 0 else ["P"], "props": p}


def edge_props(j):
    p = {}
    if j % 9:
        p["since"] = 2000 + (j * 7) % 25  # absent on every ninth edge
    if j % 23 == 0:
        p["since"] = [2020.5, "x", 2 ** 40, -3][(j // 23) % 4]  # kinds the columns test apart
    p["big"] = (2 ** 60 + j) * (1 if j % 4 else -1)  # a node's sum fits, a group's of many does not
    p["v"] = (j % 11) - 5
    return p


def graph():
    nodes = [node(i) for i in range(N)]
    edges = []
    # Fan-in: many nodes point at a few hubs, so the join of (a)<-(b) binds the hubs late.
    for j in range(4 * N):
        s, t = (j * 7 + 3) % N, [5, 17, 150, 238, 33, (j * 31) % N][(j * 11) % 6]
        edges.append({"id": f"k{j}", "labels": ["K"], "endpoints": [f"n{s}", f"n{t}"], "directionality": "->",
                      "props": edge_props(j)})
    for j in range(N):
        s, t = [100, 7, 123][j % 3], (j * 13 + 1) % N
        edges.append({"id": f"l{j}", "labels": ["L"], "endpoints": [f"n{s}", f"n{t}"], "directionality": "->",
                      "props": edge_props(j + 5)})
    # Parallel edges and a self-loop.
    for j, (s, t) in enumerate([(3, 5), (3, 5), (8, 8), (100, 9)]):
        edges.append({"id": f"p{j}", "labels": ["K"], "endpoints": [f"n{s}", f"n{t}"], "directionality": "->",
                      "props": {"since": 2030 - j, "big": 2 ** 60, "v": j}})
    return {"nodes": nodes, "edges": edges}


QUERIES = [
    # Rows led by b, sums and averages of far ends on the grid, groups in the order of their
    # least (b, a).
    "MATCH (b:P)<-[:K]-(a:P) RETURN a.g AS g, avg(b.score) AS m GROUP BY a.g",
    "MATCH (b:P)<-[:K]-(a:P) RETURN a.g AS g, sum(b.score) AS s, count(*) AS c, avg(b.score) AS m GROUP BY a.g",
    "MATCH (b)<-[:K]-(a) RETURN a.name AS n, sum(b.score) AS s, count(DISTINCT b.g) AS d GROUP BY a.name",
    "MATCH (b)<-[:K]-(a) RETURN a.id AS i, sum(b.score) AS s GROUP BY a.id",
    "MATCH (b)<-[:L]-(a:P) RETURN a.g AS g, avg(b.score) AS m GROUP BY a.g",
    "MATCH (b:Q)<-[:K]-(a) RETURN a.g AS g, sum(b.score) AS s GROUP BY a.g",
    "MATCH (b)<-[:K]-(a) RETURN sum(b.score) AS s, avg(b.score) AS m",
    # Beside them what the grid does not hold: the rows' order.
    "MATCH (b:P)<-[:K]-(a:P) RETURN a.g AS g, sum(b.off) AS s GROUP BY a.g",
    "MATCH (b:P)<-[:K]-(a:P) RETURN a.g AS g, sum(b.score) AS s, max(b.score) AS hi GROUP BY a.g",
    "MATCH (b:P)<-[:K]-(a:P) RETURN a.g AS g, sum(b.score) AS s, sum(a.score) AS t GROUP BY a.g",
    # The edge's integers by node: many groups, wide keys whose sums leave the integers, every
    # aggregate, absent and mixed values.
    "MATCH (a:P)-[k:K]->(b:P) RETURN a.id AS id, sum(k.since) AS s GROUP BY a.id ORDER BY s DESC, id LIMIT 5",
    "MATCH (a)-[k:K]->(b) RETURN a.id AS id, sum(k.v) AS s, avg(k.v) AS m, min(k.v) AS lo, max(k.v) AS hi, "
    "count(k.v) AS c, count(*) AS n GROUP BY a.id",
    "MATCH (a)-[k:K]->(b) RETURN a.kk AS kk, sum(k.big) AS s, avg(k.big) AS m, count(*) AS n GROUP BY a.kk",
    "MATCH (a)-[k:K]->(b) RETURN a.kk AS kk, sum(k.v) AS s, sum(k.big) AS t, min(k.big) AS lo GROUP BY a.kk",
    "MATCH (a)-[k:K]->(b) RETURN a.name AS n, max(k.big) AS hi, min(k.v) AS lo, avg(k.since) AS m GROUP BY a.name",
    "MATCH (b)<-[k:K]-(a) RETURN a.id AS id, sum(k.v) AS s, count(*) AS n GROUP BY a.id",
    "MATCH (a)<-[k:K]-(b) RETURN a.id AS id, max(k.v) AS m GROUP BY a.id ORDER BY m, id LIMIT 9",
    # By key class (a small key), one aggregate or several.
    "MATCH (a:P)-[k:K]->(b:P) RETURN a.g AS g, avg(k.since) AS s GROUP BY a.g",
    "MATCH (a)-[k:K]->(b) RETURN a.g AS g, sum(k.v) AS s, count(k.since) AS c GROUP BY a.g",
    "MATCH (a)-[k:K]->(b) RETURN a.g AS g, sum(k.big) AS s GROUP BY a.g",
    "MATCH (b)<-[k:L]-(a) RETURN a.g AS g, sum(k.v) AS s, min(k.since) AS lo GROUP BY a.g",
    "MATCH (a)-[k:K]->(b) RETURN k.since AS y, count(*) AS n GROUP BY k.since",
    "MATCH (b)<-[k:K]-(a) RETURN k.v AS y, count(*) AS n GROUP BY k.v",
    # A LIMIT under an order led by a sum, least or greatest of far ends: ties at the bound, NULLs.
    "MATCH (a)-[:K]->(b) RETURN a.id AS id, sum(b.g) AS s GROUP BY a.id ORDER BY s DESC, id LIMIT 5",
    "MATCH (a)-[:K]->(b) RETURN a.id AS id, max(b.id) AS m, count(*) AS n GROUP BY a.id ORDER BY m, id LIMIT 4",
    "MATCH (a)-[:K]->(b) RETURN a.name AS n, min(b.g) AS m GROUP BY a.name ORDER BY m DESC LIMIT 2",
    "MATCH (a)-[:K]->(b) RETURN a.id AS id, sum(b.g) AS s GROUP BY a.id ORDER BY s LIMIT 7",
    "MATCH (a)-[:K]->(b) RETURN a.id AS id, sum(b.h) AS s GROUP BY a.id ORDER BY s DESC LIMIT 3",
    "MATCH (a)-[:K]->(b) RETURN a.id AS id, sum(b.h) AS s GROUP BY a.id ORDER BY s NULLS FIRST, id LIMIT 3",
    "MATCH (a)-[:K]->(b) RETURN a.id AS id, sum(b.kk) AS s GROUP BY a.id ORDER BY s DESC, id LIMIT 3",
    # Counts keyed on the first node under tests of the edge.
    "MATCH (a:P)-[k:K]->(b:P) WHERE k.since >= 2020 RETURN b.name AS c, count(*) AS n GROUP BY b.name",
    "MATCH (a)-[k:K]->(b) WHERE k.since >= 2020 RETURN a.g AS c, count(*) AS n GROUP BY a.g",
    "MATCH (a)-[k:K]->(b) WHERE k.since < 2005 AND k.v > 0 RETURN a.id AS c, count(*) AS n GROUP BY a.id",
    "MATCH (b)<-[k:K]-(a) WHERE k.since = 2010 RETURN b.id AS c, count(*) AS n GROUP BY b.id",
    "MATCH (a)-[k:K]->(b:Q) WHERE k.since > 2003 RETURN a.name AS c, count(*) AS n GROUP BY a.name",
    "MATCH (a)-[k:K]->(b) WHERE k.since = 'x' RETURN b.g AS c, count(*) AS n GROUP BY b.g",
    "MATCH (a)-[k:K]->(b) WHERE k.since > 2020.25 RETURN b.g AS c, count(*) AS n GROUP BY b.g",
    "MATCH (a)-[k:L]->(b) WHERE k.v <> 0 RETURN b.kk AS c, count(*) AS n GROUP BY b.kk",
    "MATCH (a)-[k:K WHERE k.since >= 2010]->(b) RETURN b.g AS c, count(*) AS n GROUP BY b.g ORDER BY n DESC, c LIMIT 3",
]

CHANGES = [
    "MATCH (a)-[k:K]->(b) WHERE a.g = 1 SET k.v = k.v + 1, k.since = 2015",
    "MATCH (a)-[k:K]->(b) WHERE b.g = 2 REMOVE k.since",
    "MATCH (a)-[k:K]->(b) WHERE a.g = 3 SET k.v = 2.5, k.big = 4611686018427387904",
    "MATCH (a {g: 5})-[k:K]->(b {g: 6}) DELETE k",
    "MATCH (a {id: 7}), (b {id: 9}) INSERT (a)-[:K {since: 2024, v: 9, big: 5}]->(b), (b)-[:K {since: 2001}]->(a)",
    "INSERT (:P {id: 5000, g: 2, kk: 7, name: 'c1', score: 0.25})",
    "MATCH (a {id: 5000}), (b {id: 5}) INSERT (a)-[:K {since: 2022, v: 1}]->(b), (b)-[:K {since: 2023}]->(a)",
    "MATCH (p) WHERE p.g = 4 SET p.score = 0.1",
    "MATCH (p) WHERE p.id >= 290 AND p.id < 5000 DETACH DELETE p",
    "MATCH (p) WHERE p.g = 0 REMOVE p.score",
]

SWITCHES = ["TORVEL_DISABLE_EDGE_AGGREGATE_GRID_FROM_A", "TORVEL_DISABLE_EDGE_AGGREGATE_TESTED_EDGES",
            "TORVEL_DISABLE_EDGE_AGGREGATE_EDGE_ORDER", "TORVEL_DISABLE_EDGE_AGGREGATE"]


@pytest.fixture
def stored(tmp_path):
    """A saved graph from which some edges were deleted before the save."""
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(graph()))
    conn = torvel.open(path)
    conn.execute("MATCH (a)-[k:K]->(b) WHERE a.g = 6 AND b.g < 3 DELETE k")
    conn.save()
    del conn
    return path


@pytest.mark.parametrize("switch", SWITCHES)
def test_edge_speedups_answer_as_the_roads_they_replace(stored, tmp_path, monkeypatch, switch):
    other = str(tmp_path / "h.gdb")
    shutil.copy(stored, other)
    roads_agree(torvel.open(stored), torvel.open(other), monkeypatch, switch, QUERIES, CHANGES)


# By hand: rows led by b meet the groups in the order of their least (b, a), whatever a's order;
# a float sum on the grid is the same in any order; a group's sum of edges past the integers is
# NULL while its average stays exact, and the groups met before it keep their sums; a count under an edge test skips absent values and the
# kinds the test does not hold.
def test_edge_speedups_by_hand(tmp_path):
    path = str(tmp_path / "s.gdb")
    nodes = [{"id": f"n{i}", "labels": ["P"], "props": {"id": i, "g": [7, 3, 7, 5][i], "s": [0.5, 0.25, 1.5, -2.0][i],
                                                       "w": [1, 10 ** 12, 10 ** 12, 10 ** 12][i]}}
             for i in range(4)]
    edges = [
        {"id": "a", "labels": ["K"], "endpoints": ["n0", "n3"], "directionality": "->", "props": {"b": 2 ** 62, "y": 2020}},
        {"id": "b", "labels": ["K"], "endpoints": ["n1", "n2"], "directionality": "->", "props": {"b": 2 ** 62, "y": 2019}},
        {"id": "c", "labels": ["K"], "endpoints": ["n2", "n1"], "directionality": "->", "props": {"b": 2 ** 62, "y": "z"}},
        {"id": "d", "labels": ["K"], "endpoints": ["n3", "n1"], "directionality": "->", "props": {"b": 2 ** 62}},
        {"id": "e", "labels": ["K"], "endpoints": ["n0", "n1"], "directionality": "->", "props": {"b": 1, "y": 2021}},
    ]
    torvel.import_json_str(path, json.dumps({"nodes": nodes, "edges": edges}))
    conn = torvel.open(path)
    cases = [
        # (b, a) rows: (1,0) (1,2) (1,3) (2,1) (3,0): groups g=7 (a=0), then 5 (a=3), then 3 (a=1).
        ("MATCH (b)<-[:K]-(a) RETURN a.g AS g, sum(b.s) AS s, count(*) AS c GROUP BY a.g",
         [{"g": 7, "s": 0.25 + 0.25 - 2.0, "c": 3}, {"g": 5, "s": 0.25, "c": 1}, {"g": 3, "s": 1.5, "c": 1}]),
        ("MATCH (a)-[k:K]->(b) RETURN a.w AS w, sum(k.b) AS s, avg(k.b) AS m GROUP BY a.w",
         [{"w": 1, "s": 2 ** 62 + 1, "m": (2 ** 62 + 1) / 2}, {"w": 10 ** 12, "s": None, "m": 2.0 ** 62}]),
        ("MATCH (a)-[k:K]->(b) WHERE k.y >= 2020 RETURN a.g AS g, count(*) AS n GROUP BY a.g",
         [{"g": 7, "n": 2}]),
    ]
    for q, want in cases:
        for switch in [None] + SWITCHES:
            with pytest.MonkeyPatch.context() as m:
                if switch:
                    m.setenv(switch, "1")
                got = conn.execute(q)
            assert repr(got) == repr(want), (switch, q)
