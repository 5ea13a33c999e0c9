"""Sums and averages of far ends' floats folded in any order where that adds exactly: every value
of the column a small integer or a float on a coarse grid (sixteenths, say), so that each partial
sum is exact and the order of the rows cannot show in the last bit. Against the rows' order
(TORVEL_DISABLE_EDGE_AGGREGATE_FLOAT_GRID) and the row stream (TORVEL_DISABLE_EDGE_AGGREGATE).
Beside the columns that take the grid sit ones that must decline: a float off every coarse grid
(tenths, whose sums round), one a step too fine, one too large for the grid, a wide integer, a
text, an infinity; under pending changes (one of which moves a value off the grid), after a
delete and after a save."""
import json
import shutil

import pytest
import torvel
from both_ways import roads_agree

N = 240


def props(i):
    p = {"id": i, "k": i % 5}
    if i % 7:
        # Sixteenths beside small integers: groups of integers alone keep an integer sum.
        p["q"] = i % 9 if i % 4 == 0 else (i * 37 % 101) / 16.0 - 3.0
    p["z"] = -0.0 if i % 3 else (i % 5 - 2) / 4.0  # zeros of both signs, sums that cancel
    p["tenth"] = (i % 11) / 10.0 + 0.1  # rounds on every add: the order shows
    p["fine"] = 2.0 ** -31 * (i % 3 + 1) if i % 2 else 0.5  # a step past the grid
    p["edge"] = 2.0 ** -30 * (i % 3 + 1) + 2.0 ** -11 * (i % 2)  # the finest step taken, near the largest
    p["big"] = 2.0 ** 19 + 0.5 if i == 17 else 1.5  # one value over the grid's reach
    p["wide"] = 2 ** 40 if i == 19 else 0.25  # an integer the column keeps aside
    p["text"] = "x" if i == 23 else 0.75
    p["inf"] = 1.25  # an infinity at node 29, set after the import (stored)
    return p


def graph():
    nodes = [{"id": f"n{i}", "labels": ["P"], "props": props(i)} for i in range(N)]
    edges = [{"id": f"k{j}", "labels": ["K"], "endpoints": [f"n{(j * 7) % N}", f"n{(j * 13 + 1) % N}"],
              "directionality": "->"} for j in range(5 * N)]
    edges += [{"id": f"s{j}", "labels": ["K"], "endpoints": [f"n{j}", f"n{j}"], "directionality": "->"}
              for j in range(0, N, 11)]
    edges += [{"id": f"l{j}", "labels": ["L"], "endpoints": [f"n{j}", f"n{(j * 3) % N}"], "directionality": "->"}
              for j in range(0, N, 4)]
    return {"nodes": nodes, "edges": edges}


MATCHES = ["MATCH (a:P)-[:K]->(b:P)", "MATCH (b:P)<-[:K]-(a:P)", "MATCH (a)-[:K]->(b)", "MATCH (a)-[]->(b)"]
COLUMNS = ["q", "z", "tenth", "fine", "edge", "big", "wide", "text", "inf", "nope"]
QUERIES = [q for c in COLUMNS for m in MATCHES for q in (
    f"{m} RETURN sum(b.{c}) AS s",
    f"{m} RETURN avg(b.{c}) AS v, sum(b.{c}) AS s",
    f"{m} RETURN a.k AS k, sum(b.{c}) AS s, avg(b.{c}) AS v, count(*) AS n GROUP BY a.k",
    f"{m} RETURN a.id AS i, sum(b.{c}) AS s GROUP BY a.id ORDER BY i",
)] + [q for m in MATCHES for q in (
    # Two columns summed side by side, one on the grid and one not; and a column also counted.
    f"{m} RETURN a.k AS k, sum(b.q) AS s, sum(b.tenth) AS t GROUP BY a.k",
    f"{m} RETURN a.k AS k, sum(b.q) AS s, count(b.q) AS c, min(b.q) AS lo GROUP BY a.k",
    f"{m} WHERE a.k > 1 RETURN sum(b.q) AS s, avg(b.z) AS v",
)]

CHANGES = [
    "MATCH (p) WHERE p.id < 10 SET p.q = p.q + 0.1",
    "MATCH (p) WHERE p.id >= 10 AND p.id < 20 SET p.q = -0.0, p.z = 0.0",
    "INSERT (:P {id: 1000, k: 2, q: 2.5, z: -0.0}), (:P {id: 1001, k: 2, q: 3})",
    "MATCH (a {id: 1000}), (b:P) WHERE b.id = 1001 OR b.id = 1000 INSERT (a)-[:K]->(b), (b)-[:K]->(a)",
    "MATCH (p) WHERE p.id >= 200 AND p.id < 1000 DETACH DELETE p",
]

ROADS = ["TORVEL_DISABLE_EDGE_AGGREGATE_FLOAT_GRID", "TORVEL_DISABLE_EDGE_AGGREGATE"]


@pytest.mark.parametrize("switch", ROADS)
def test_grid_sums_answer_as_the_roads_they_replace(tmp_path, monkeypatch, switch):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(graph()))
    conn = torvel.open(path)
    conn.execute("MATCH (p) WHERE p.id = 29 SET p.inf = 1.0e308 * 10.0")
    assert conn.execute("MATCH (p) WHERE p.id = 29 RETURN p.inf AS v") == [{"v": float("inf")}]
    conn.save()
    del conn
    other = str(tmp_path / "h.gdb")
    shutil.copy(path, other)
    fast, slow = torvel.open(path), torvel.open(other)
    roads_agree(fast, slow, monkeypatch, switch, QUERIES, CHANGES)


# Far ends whose sum one by one rounds differently from their exact sum, and ones that add
# exactly: the first must keep the rows' order, the second may not show any.
BY_HAND = [
    [0.1, 0.2, 0.3, 0.4, 0.5, 0.6],  # off the grid: each add rounds
    [0.5, -0.0, 1.0, -0.0, 2, -0.25],  # integers first, then floats
    [-0.0, -0.0, -0.0],  # only negative zeros
    [3, 4, 5.0, 6],  # one group of integers alone, one with a float
    [2.0 ** -30, 2.0 ** 20, -2.0 ** 20, 2.0 ** -30],  # the grid's finest step beside its largest
    [2.0 ** -30, 2.0 ** 21, -2.0 ** 21, 2.0 ** -30],  # past its reach: adds round
]


def small(values):
    nodes = [{"id": "x", "labels": ["P"], "props": {"id": 100, "k": 1}},
             {"id": "y", "labels": ["P"], "props": {"id": 101, "k": 2}}]
    nodes += [{"id": f"b{i}", "labels": ["P"], "props": {"id": i, "v": v}} for i, v in enumerate(values)]
    edges = [{"id": f"e{i}", "labels": ["K"], "endpoints": ["x" if i % 2 == 0 else "y", f"b{i}"],
              "directionality": "->"} for i in range(len(values))]
    edges += [{"id": f"f{i}", "labels": ["K"], "endpoints": ["y", f"b{i}"], "directionality": "->"}
              for i in range(0, len(values), 3)]
    return {"nodes": nodes, "edges": edges}


def in_order(terms):
    # As the rows add them: the integers exactly until the first float, then floats one by one.
    total, floats = 0, False
    for t in terms:
        if isinstance(t, float) and not floats:
            total, floats = float(total), True
        total = total + (float(t) if floats else t)
    return total


@pytest.mark.parametrize("values", BY_HAND)
@pytest.mark.parametrize("switch", [None, "TORVEL_DISABLE_EDGE_AGGREGATE_FLOAT_GRID"])
def test_grid_sums_by_hand(tmp_path, monkeypatch, values, switch):
    path = str(tmp_path / "s.gdb")
    torvel.import_json_str(path, json.dumps(small(values)))
    conn = torvel.open(path)
    if switch:
        monkeypatch.setenv(switch, "1")
    # The rows of each near end come in the order of its far ends' ids, b0 first.
    ends = {1: [i for i in range(len(values)) if i % 2 == 0],
            2: sorted([i for i in range(len(values)) if i % 2] + list(range(0, len(values), 3)))}
    want = {k: in_order([values[i] for i in ends[k]]) for k in ends}
    got = conn.execute("MATCH (a:P)-[:K]->(b:P) RETURN a.k AS k, sum(b.v) AS s GROUP BY a.k")
    assert sorted((r["k"], repr(r["s"])) for r in got) == sorted((k, repr(v)) for k, v in want.items())
