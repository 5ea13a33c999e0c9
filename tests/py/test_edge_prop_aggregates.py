"""Aggregates over one edge pattern that read the edge's own properties, or whose WHERE compares
them with constants, are walked with each row's edge at hand (off with
TORVEL_DISABLE_EDGE_AGGREGATE_EDGE_PROPS, and with the whole edge aggregate off). Either way the
rows, their order, float texts to the last digit, NULLs, overflow and warnings must be those of
the row stream: edge properties of mixed kinds (integers, floats, texts, both zeros, huge
integers), absent on some edges, two edge labels, parallel edges with different values, groups
met in the order the join binds them (fan-in and fan-out), deleted edges; under pending changes
and after a save."""
import json
import shutil

import pytest
import torvel
from both_ways import roads_agree

N = 240


def edge_props(j):
    p = {"id": j}
    if j % 9:
        p["since"] = 2000 + (j * 7) % 25  # absent on every ninth edge
    p["w"] = [j % 5, j / 8.0, f"t{j % 4}", j % 5, -(j % 3) * 1.0][j % 5]  # mixed kinds, -0.0 among them
    p["f"] = [(j % 11) / 16.0, 0.1 * j, -0.0, 0.0][j % 4]  # order shows in the sum of 0.1s
    p["big"] = (2 ** 62 + j) * (1 if j % 3 else -1)  # sums overflow
    return p


def graph():
    nodes = [{"id": f"n{i}", "labels": ["P"] if i % 11 else ["Q"],
              "props": {"id": i, "age": (i * 37) % 90, **({"k": i % 6} if i % 10 else {})}}
             for i in range(N)]
    edges = []
    # K fans in: many nodes point at a few hubs, so the join binds the far end first.
    for j in range(3 * N):
        s, t = (j * 7 + 3) % N, [5, 17, 150, 238, 33][(j * 11) % 5]
        edges.append({"id": f"k{j}", "labels": ["K"], "endpoints": [f"n{s}", f"n{t}"], "directionality": "->",
                      "props": edge_props(j)})
    # L fans out: a few nodes point at many, so the join binds the near end first.
    for j in range(3 * N):
        s, t = [100, 7, 123, 202][j % 4], (j * 13 + 1) % N
        edges.append({"id": f"l{j}", "labels": ["L"], "endpoints": [f"n{s}", f"n{t}"], "directionality": "->",
                      "props": edge_props(j + 5)})
    # Parallel edges with different values, self-loops, an edge without properties.
    for j, (s, t) in enumerate([(3, 5), (3, 5), (3, 5), (8, 8), (100, 9), (100, 9), (100, 9)]):
        edges.append({"id": f"p{j}", "labels": ["K", "L"][j // 4:j // 4 + 1], "endpoints": [f"n{s}", f"n{t}"],
                      "directionality": "->", "props": {"since": [2030, 1990, 2030, 2001][j % 4], "w": [1.5, 1, 1.0][j % 3],
                                                        "f": [0.1, 0.2, 0.3][j % 3]}})
    edges.append({"id": "bare", "labels": ["K"], "endpoints": ["n3", "n17"], "directionality": "->"})
    # An undirected edge, which no directed pattern binds.
    edges.append({"id": "u", "labels": ["K"], "endpoints": ["n4", "n5"], "directionality": "~~",
                  "props": {"since": 1000, "f": 99.5, "w": 7}})
    return {"nodes": nodes, "edges": edges}


SHAPES = [
    "RETURN a.k AS k, sum(e.since) AS s, count(*) AS c GROUP BY a.k",
    "RETURN a.id AS id, sum(e.since) AS s GROUP BY a.id ORDER BY s DESC, id LIMIT 5",
    "RETURN a.id AS id, sum(e.since) AS s GROUP BY a.id ORDER BY s DESC LIMIT 3",
    "RETURN max(e.since) AS m, min(e.since) AS n",
    "RETURN a.age AS g, avg(e.since) AS s GROUP BY a.age",
    "RETURN count(DISTINCT e.since) AS n",
    "RETURN a.k AS k, count(DISTINCT e.since) AS n, count(e.since) AS c GROUP BY a.k",
    "RETURN a.k AS k, sum(e.w) AS s, min(e.w) AS lo, max(e.w) AS hi, count(e.w) AS c GROUP BY a.k",
    "RETURN avg(e.w) AS v, max(e.w) AS hi",
    "RETURN a.k AS k, sum(e.f) AS s, avg(e.f) AS v, min(e.f) AS lo, max(e.f) AS hi GROUP BY a.k",
    "RETURN sum(e.f) AS s, min(e.f) AS lo",
    "RETURN a.k AS k, sum(e.big) AS s, avg(e.big) AS v, max(e.big) AS hi GROUP BY a.k",
    "RETURN count(DISTINCT e.w) AS n",
    "RETURN a.k AS k, sum(e.nope) AS s, count(e.nope) AS c GROUP BY a.k",
    # Beside properties of either node.
    "RETURN a.k AS k, sum(e.since) AS s, sum(b.age) AS t, avg(a.age) AS v, count(*) AS c GROUP BY a.k",
    "RETURN a.k AS k, sum(e.f) AS s, max(b.age) AS t, min(a.id) AS i GROUP BY a.k",
    "RETURN a.k AS k, a.age AS g, max(e.since) AS m GROUP BY a.k, a.age",
    "RETURN a.k + 1 AS k1, sum(e.since) AS s GROUP BY k1 ORDER BY k1",
    "RETURN a.k AS k, sum(e.since) AS s GROUP BY a.k ORDER BY a.id DESC LIMIT 3",
    "RETURN a.k AS k, sum(e.since) AS s GROUP BY a.k LIMIT 2",
    # Keyed on the edge's property, aggregates of either node or the edge beside it: the rows
    # folded in the join's order (a float sum shows it), groups in the order the rows meet them.
    "RETURN e.since AS y, avg(b.age) AS s, count(*) AS c GROUP BY e.since",
    "RETURN e.since AS y, sum(e.f) AS s, min(e.w) AS lo, max(e.w) AS hi, count(e.w) AS c GROUP BY e.since",
    "RETURN e.w AS w, sum(a.age) AS s, avg(e.f) AS v, max(b.k) AS m GROUP BY e.w",
    "RETURN e.since AS y, sum(e.big) AS s, min(a.id) AS i GROUP BY e.since ORDER BY y",
    "RETURN e.f AS f, max(b.id) AS m, avg(a.k) AS v GROUP BY e.f ORDER BY m DESC, f LIMIT 3",
    # Keyed on the far end: walked from it.
    "RETURN b.k AS k, sum(e.since) AS s, avg(e.f) AS v, count(*) AS c GROUP BY b.k",
    "RETURN b.id AS id, max(e.w) AS m GROUP BY b.id ORDER BY id LIMIT 6",
    "RETURN b.k AS k, sum(e.f) AS s GROUP BY b.k",
]
PATTERNS = [
    "MATCH (a:P)-[e:K]->(b:P)",
    "MATCH (a:P)-[e:L]->(b:P)",
    "MATCH (a)<-[e:K]-(b)",
    "MATCH (a)<-[e:L]-(b:Q)",
    "MATCH (a)-[e]->(b)",
]
# WHERE over the edge's properties (and the edge's own tests), made tests of the edge, beside
# conditions it cannot take.
FILTERED = [
    "MATCH (a:P)-[e:K]->(b:P) WHERE e.since >= 2020 RETURN b.k AS c, count(*) AS n GROUP BY b.k",
    "MATCH (a:P)-[e:L]->(b:P) WHERE e.since >= 2020 RETURN b.k AS c, count(*) AS n GROUP BY b.k",
    "MATCH (a:P)-[e:L]->(b:P) WHERE e.since >= 2020 RETURN a.k AS c, count(*) AS n GROUP BY a.k",
    "MATCH (a)-[e:K]->(b) WHERE e.since < 2005 RETURN count(*) AS n, sum(b.age) AS s",
    "MATCH (a)-[e:K]->(b) WHERE e.since < 2005 AND e.w = 1 RETURN a.k AS k, sum(e.f) AS s GROUP BY a.k",
    "MATCH (a)-[e:L]->(b) WHERE e.w > 1 RETURN a.k AS k, count(*) AS c, max(e.since) AS m GROUP BY a.k",
    "MATCH (a)-[e:L]->(b) WHERE e.w = 'x' RETURN count(*) AS c, sum(e.since) AS s",
    "MATCH (a)-[e:K]->(b) WHERE e.since <> 2003 RETURN b.id AS i, count(*) AS c GROUP BY b.id ORDER BY c DESC, i LIMIT 4",
    "MATCH (a)-[e:K WHERE e.since > 2010]->(b) RETURN a.k AS k, avg(e.f) AS v GROUP BY a.k",
    "MATCH (a)-[e:L {since: 2003}]->(b) RETURN a.k AS k, count(*) AS c, sum(e.w) AS s GROUP BY a.k",
    "MATCH (a)-[e:K]->(b) WHERE e.since > a.age + 1990 RETURN a.k AS k, count(*) AS c GROUP BY a.k",
    "MATCH (a)-[e:K]->(b) WHERE e.since > 2010 AND a.age > 20 RETURN b.k AS k, sum(e.f) AS s GROUP BY b.k",
    "MATCH (a)-[e:K]->(b) WHERE e.since > 2010 OR e.f > 0.5 RETURN a.k AS k, count(*) AS c GROUP BY a.k",
]
QUERIES = [f"{p} {s}" for p in PATTERNS for s in SHAPES] + FILTERED

CHANGES = [
    "MATCH (a)-[e:K]->(b) WHERE a.id < 40 SET e.since = e.since + 1",
    "MATCH (a)-[e:L]->(b) WHERE b.id < 30 SET e.f = 0.1, e.w = 'late'",
    "MATCH (a)-[e:K]->(b) WHERE a.id >= 40 AND a.id < 60 REMOVE e.since",
    "MATCH (a)-[e:K]->(b) WHERE a.id >= 60 AND a.id < 64 SET e.since = 2001.5",
    "MATCH (a {id: 3})-[e:K]->(b {id: 5}) DELETE e",
    "MATCH (a {id: 100}), (b {id: 9}) INSERT (a)-[:L {since: 1999, f: 0.7, w: 2}]->(b), (b)-[:K {since: 2024}]->(a)",
    "MATCH (p) WHERE p.id >= 230 DETACH DELETE p",
    "MATCH (p) WHERE p.id >= 200 AND p.id < 210 SET p.k = 2.5",
]

ROADS = ["TORVEL_DISABLE_EDGE_AGGREGATE_EDGE_PROPS", "TORVEL_DISABLE_EDGE_AGGREGATE_EDGE_ORDER",
         "TORVEL_DISABLE_EDGE_AGGREGATE_BYTES", "TORVEL_DISABLE_EDGE_AGGREGATE", "TORVEL_DISABLE_EDGE_KEY_FOLD"]


@pytest.fixture
def stored(tmp_path):
    """A saved graph from which some edges were deleted before the save."""
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(graph()))
    conn = torvel.open(path)
    conn.execute("MATCH (a)-[e:L]->(b) WHERE a.id = 7 AND b.id < 100 DELETE e")
    conn.execute("MATCH (a)-[e:K]->(b {id: 150}) WHERE a.id < 50 DELETE e")
    conn.save()
    del conn
    return path


@pytest.mark.parametrize("switch", ROADS)
def test_edge_property_aggregates_answer_as_the_stream(stored, tmp_path, monkeypatch, switch):
    other = str(tmp_path / "h.gdb")
    shutil.copy(stored, other)
    fast, slow = torvel.open(stored), torvel.open(other)
    roads_agree(fast, slow, monkeypatch, switch, QUERIES, CHANGES, rows_only=True)


# By hand, on a graph small enough to add up: parallel edges between one pair keep their own
# values, a float sum adds in the join's order (far node, then edge), an absent value is left
# out, and a sum past the integers gives NULL.
def test_edge_property_sums_by_hand(tmp_path):
    path = str(tmp_path / "s.gdb")
    nodes = [{"id": f"n{i}", "labels": ["P"], "props": {"id": i}} for i in range(4)]
    edges = [
        {"id": "a", "labels": ["K"], "endpoints": ["n0", "n2"], "directionality": "->", "props": {"v": 0.1, "b": 2 ** 62}},
        {"id": "b", "labels": ["K"], "endpoints": ["n0", "n1"], "directionality": "->", "props": {"v": 0.3, "b": 2 ** 62}},
        {"id": "c", "labels": ["K"], "endpoints": ["n0", "n1"], "directionality": "->", "props": {"v": 0.2, "b": 2 ** 62}},
        {"id": "d", "labels": ["K"], "endpoints": ["n3", "n1"], "directionality": "->", "props": {"v": 5}},
        {"id": "e", "labels": ["K"], "endpoints": ["n3", "n2"], "directionality": "->"},
    ]
    torvel.import_json_str(path, json.dumps({"nodes": nodes, "edges": edges}))
    conn = torvel.open(path)
    cases = [
        ("MATCH (a)-[k:K]->(b) RETURN a.id AS i, sum(k.v) AS s, count(k.v) AS c GROUP BY a.id ORDER BY i",
         [{"i": 0, "s": 0.3 + 0.2 + 0.1, "c": 3}, {"i": 3, "s": 5, "c": 1}]),
        ("MATCH (a)-[k:K]->(b) RETURN a.id AS i, sum(k.b) AS s GROUP BY a.id ORDER BY i",
         [{"i": 0, "s": None}, {"i": 3, "s": None}]),
        ("MATCH (a)-[k:K]->(b) WHERE k.v < 1 RETURN b.id AS i, count(*) AS c GROUP BY b.id ORDER BY i",
         [{"i": 1, "c": 2}, {"i": 2, "c": 1}]),
    ]
    for q, want in cases:
        got = conn.execute(q)
        assert repr(got) == repr(want), q
