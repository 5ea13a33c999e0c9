"""Aggregates over one node pattern read from the property columns into flat groups must give
what the row stream gives (TORVEL_DISABLE_NODE_AGGREGATE): the same groups in the same order,
the same values to the bit (float sums in row order, the first of equal MIN/MAX values, -0.0
against 0.0, NaN), NULL for an integer sum out of range, texts grouped by their bytes, and the
stream's answer wherever a key is neither an integer nor a text. Checked on the stored graph,
after each pending change and after a save."""
import json
import math

import pytest
import torvel
from both_ways import plan_of, roads_agree, two_copies

SWITCH = "TORVEL_DISABLE_NODE_AGGREGATE"
N = 300


def graph():
    nodes = []
    for i in range(N):
        props = {"id": i, "k": i % 7 - 2, "big": (i % 5) * 1000 + (2 ** 62 if i % 3 == 0 else 0)}
        if i % 4:
            props["t"] = ["é", "b", "a", "ab", "", "Zz"][i % 6]
        props["v"] = [1, 2.5, -0.0, 0.0, 7, "s", True, 3][i % 8]
        if i % 9:
            props["f"] = (i % 3) * 0.5
        nodes.append({"id": f"n{i}", "labels": ["P"] if i % 5 else ["P", "Q"], "props": props})
    return {"nodes": nodes, "edges": []}


ARGS = ["count(*) AS c", "count(p.v) AS cv", "sum(p.k) AS s", "avg(p.k) AS a", "sum(p.v) AS sv",
        "avg(p.v) AS av", "min(p.v) AS lo", "max(p.v) AS hi", "min(p.t) AS lt", "max(p.t) AS ht",
        "sum(p.big) AS sb", "avg(p.f) AS af", "max(p.nope) AS mn"]
QUERIES = (
    [f"MATCH (p:P) RETURN {a}" for a in ARGS]
    + [f"MATCH (p:P) RETURN p.k AS key, {a} GROUP BY p.k" for a in ARGS[:8]]
    + [f"MATCH (p:P) RETURN p.t AS key, {a} GROUP BY p.t" for a in ARGS[:8]]
    + [
        "MATCH (p:P) RETURN p.t AS t, p.k AS k, count(*) AS c, sum(p.v) AS s GROUP BY p.t, p.k",
        "MATCH (p:P) RETURN p.k AS k, p.t AS t, max(p.t) AS m GROUP BY p.k, p.t",
        "MATCH (p:P) RETURN p.f AS f, count(*) AS c GROUP BY p.f",
        "MATCH (p:P) RETURN p.v AS v, count(*) AS c GROUP BY p.v",
        "MATCH (p:P) RETURN p.nope AS n, count(*) AS c GROUP BY p.nope",
        "MATCH (p:P) RETURN p.big AS b, count(*) AS c GROUP BY p.big",
        "MATCH (p:P) RETURN p.k AS k, count(*) AS c GROUP BY p.k ORDER BY c DESC, k LIMIT 3",
        "MATCH (p:P) RETURN p.t AS t, avg(p.k) AS a GROUP BY p.t ORDER BY t",
        "MATCH (p:P) WHERE p.k > 1 RETURN p.t AS t, sum(p.v) AS s GROUP BY p.t",
        "MATCH (p:P) WHERE p.k > 100 RETURN count(*) AS c, sum(p.v) AS s",
        "MATCH (p:P) WHERE p.k > 100 RETURN p.k AS k, count(*) AS c GROUP BY p.k",
        "MATCH (p:P {k: 3}) RETURN p.t AS t, min(p.v) AS m GROUP BY p.t",
        "MATCH (p:Q) RETURN p.k AS k, sum(p.v) AS s, max(p.t) AS m GROUP BY p.k",
        "MATCH (p) RETURN p.k AS k, count(*) AS c GROUP BY p.k",
        "MATCH (p:P&Q) RETURN avg(p.v) AS a",
        "MATCH (p:Nope) RETURN count(*) AS c, sum(p.k) AS s",
        "MATCH (p:Nope) RETURN p.k AS k, count(*) AS c GROUP BY p.k",
        "MATCH (p:P) RETURN DISTINCT p.t AS t",
        "MATCH (p:P) RETURN DISTINCT p.k AS k, p.t AS t",
        "MATCH (p:P) RETURN DISTINCT p.v AS v",
        "MATCH (p:P) WHERE p.k < 0 RETURN DISTINCT p.t AS t, p.t AS u",
        # A WHERE over the node that is no test of its pattern: OR, NOT, arithmetic, mixed kinds.
        "MATCH (p:P) WHERE p.k < 0 OR p.k > 2 RETURN p.t AS t, count(*) AS c, sum(p.v) AS s GROUP BY p.t",
        "MATCH (p:P) WHERE NOT (p.f < 0.5 OR p.f >= 1.0) RETURN p.k AS k, avg(p.v) AS a GROUP BY p.k",
        "MATCH (p:P) WHERE p.v > 2 OR p.v IS NULL RETURN count(*) AS c, max(p.t) AS m",
        "MATCH (p:P) WHERE p.k / (p.k - 1) > 0 RETURN p.k AS k, count(*) AS c GROUP BY p.k",
        "MATCH (p:P) WHERE p.k * 2 + p.big > 4 AND p.t <> 'b' RETURN p.t AS t, sum(p.big) AS s GROUP BY p.t",
        "MATCH (p:P WHERE p.v <> 'x') WHERE p.k <= 2 RETURN p.k AS k, min(p.v) AS m GROUP BY p.k",
        "MATCH (p:P) WHERE p.t < 'b' OR p.f = 0.5 RETURN p.k + 1 AS k, count(*) AS c GROUP BY p.k + 1",
        "MATCH (p:P) WHERE p.k > 0 AND p.k < 3 RETURN DISTINCT p.t AS t",
    ]
)

CHANGES = [
    "MATCH (p) WHERE p.id < 20 SET p.v = p.v + 1",
    "MATCH (p) WHERE p.id >= 20 AND p.id < 30 SET p.v = 0.0 / 0.0",
    "MATCH (p) WHERE p.id >= 30 AND p.id < 40 SET p.k = 2.5",
    "MATCH (p) WHERE p.id >= 40 AND p.id < 50 SET p.t = 'b'",
    "MATCH (p) WHERE p.id >= 50 AND p.id < 60 REMOVE p.t, p.k",
    "INSERT (:P {id: 1000, k: 4, t: 'a', v: -0.0}), (:P&Q {id: 1001, t: 'new', v: 9223372036854775807})",
    "MATCH (p) WHERE p.id >= 280 AND p.id < 1000 DELETE p",
]


def cells(rows):
    """Floats with their sign and NaN spelled out, so that == tells them apart."""
    out = []
    for r in rows:
        row = {}
        for k, v in r.items():
            if isinstance(v, float):
                v = ("nan",) if math.isnan(v) else ("float", v, math.copysign(1.0, v))
            row[k] = v
        out.append(row)
    return out


def test_node_aggregates_give_what_the_row_stream_gives(tmp_path, monkeypatch):
    fast, slow = two_copies(tmp_path, graph())
    roads_agree(fast, slow, monkeypatch, SWITCH, QUERIES, CHANGES, cells)


@pytest.mark.parametrize("query, op", [
    ("MATCH (p:P) RETURN DISTINCT p.t AS t", "columns"),
    ("MATCH (p:P) RETURN DISTINCT p.t AS t, count(*) AS c GROUP BY p.t", "rows"),
    ("MATCH (p:P) RETURN p.k AS k, sum(p.v) AS s GROUP BY p.k", "columns"),
    ("MATCH (p:P) RETURN count(DISTINCT p.k) AS n", "rows"),
    ("MATCH (p:P) RETURN p.k + 1 AS k, count(*) AS c GROUP BY p.k + 1", "rows"),
    ("MATCH (p:P) RETURN p.k AS k, count(*) + 1 AS c GROUP BY p.k", "rows"),
    ("MATCH (p:P) RETURN p.k AS k, count(*) AS c GROUP BY p.k ORDER BY p.k", "columns"),
    ("MATCH (p:P) RETURN p.k AS k, count(*) AS c GROUP BY p.k ORDER BY p.k * 2", "rows"),
    ("MATCH (p:P), (q:Q) RETURN p.k AS k, count(*) AS c GROUP BY p.k", "rows"),
    ("MATCH (p:P) WHERE p.k < 0 OR p.k > 2 RETURN p.t AS t, count(*) AS c GROUP BY p.t", "columns"),
    ("MATCH (p:P) WHERE VALUE { MATCH (q:Q) WHERE q.k = p.k RETURN count(*) } > 3 RETURN p.t AS t, count(*) AS c GROUP BY p.t",
     "rows"),
])
def test_which_aggregates_the_columns_take(tmp_path, capfd, monkeypatch, query, op):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(graph()))
    plan = plan_of(torvel.open(path), capfd, monkeypatch, query)
    assert "GroupTable" in plan and ("from the columns" in plan) == (op == "columns"), plan


def test_groups_over_many_blocks_of_nodes_take_their_values_in_node_order(tmp_path, monkeypatch):
    # The columns are read a block of nodes at a time, each aggregate over the block in a loop
    # of its own: over some ten thousand nodes, with filters that pass some nodes of a block,
    # floats whose sums depend on the order of their additions, a kind the columns do not take
    # arriving in a late block, and pending changes to nodes far apart.
    n = 10000
    nodes = []
    for i in range(n):
        props = {"id": i, "k": i % 5, "f": [1e16, 1.0, -1e16, 0.1, 3.5][i % 5] * (1 + i % 3)}
        if i % 7:
            props["t"] = ["m", "b", "y", "a", "c"][i % 5] + str(i % 11)
        nodes.append({"id": f"n{i}", "labels": ["P"] if i % 3 else ["P", "Q"], "props": props})
    fast, slow = two_copies(tmp_path, {"nodes": nodes, "edges": []})
    aggs = "count(*) AS c, sum(p.f) AS s, avg(p.f) AS a, min(p.t) AS lo, max(p.t) AS hi, count(p.t) AS ct"
    queries = [
        f"MATCH (p:P) RETURN {aggs}",
        f"MATCH (p:P) RETURN p.k AS k, {aggs} GROUP BY p.k",
        f"MATCH (p:P) RETURN p.t AS t, {aggs} GROUP BY p.t",
        f"MATCH (p:Q) WHERE p.id > 2500 RETURN p.k AS k, {aggs} GROUP BY p.k",
        f"MATCH (p:P WHERE p.k < 3) RETURN {aggs}",
        f"MATCH (p) WHERE p.id < 4100 OR p.id > 8000 RETURN p.k AS k, p.t AS t, {aggs} GROUP BY p.k, p.t",
    ]
    roads_agree(fast, slow, monkeypatch, SWITCH, queries,
                ["MATCH (p) WHERE p.id = 4097 OR p.id = 9001 SET p.f = 2.5, p.t = 'a0'",
                 "MATCH (p) WHERE p.id = 8500 SET p.k = 1.5, p.t = 7",
                 "INSERT (:P {id: 20000, k: 2, f: -0.0, t: 'zz'})"], cells)
