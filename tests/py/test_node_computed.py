"""Aggregates, group keys and ORDER BY keys computed from one node's properties, evaluated by
node id from the property columns (ComputedGroups, ComputedTopK), must give what the row stream
gives (TORVEL_DISABLE_NODE_COMPUTED): the same rows in the same order, floats to the bit (sums
in node order, -0.0 against 0.0, NaN), the same ties, and where the compiled expression declines
for a node (a text, an integer overflow, a division by zero) the evaluator's answer for it, with
the same warnings and errors. Checked on the stored graph, after each pending change and after a
save."""
import json
import math

import pytest
import torvel
from both_ways import plan_of, roads_agree, two_copies

SWITCH = "TORVEL_DISABLE_NODE_COMPUTED"
# More nodes than one block of the scan, so that values computed once per distinct column entry
# are reused across blocks.
N = 5000


def graph():
    nodes = []
    for i in range(N):
        props = {"id": i, "k": i % 13 - 4, "s": i % 200}
        if i % 11:
            props["f"] = [1e16, 0.5, -1e16, 0.1, -0.0, 0.0, 3.25][i % 7] * (1 + i % 3)
        props["big"] = (i % 5) * 7 + (2 ** 62 if i % 4 == 0 else 0)
        props["v"] = [1, 2.5, "s", True, -3, 0][i % 6]
        if i % 5:
            props["t"] = ["b", "a", "é", ""][i % 4]
        props["b"] = i % 3 == 0
        nodes.append({"id": f"n{i}", "labels": ["P"] if i % 6 else ["P", "Q"], "props": props})
    return {"nodes": nodes, "edges": []}


AGGREGATES = [
    "sum(CASE WHEN p.s < 30 THEN 1 ELSE 0 END) AS young",
    "count(CASE WHEN p.k > 0 THEN 1 END) AS c",
    "sum(p.k * 2) AS s",
    "avg(p.f + 1.5) AS a",
    "sum(p.f * 3 - p.k) AS fs",
    "min(p.f * -1) AS lo",
    "max(-p.f) AS hi",
    "sum(p.big * 4) AS ov",
    "sum(p.v * 2) AS tv",
    "sum(p.s / (p.k - 1)) AS dz",
    "sum(p.s * 10 / (p.k + 4)) AS md",
    "avg(coalesce(p.f, p.k)) AS co",
    "count(p.f IS NULL) AS nn",
    "min(p.k > 2) AS bmin",
    "max(p.b OR p.k < 0) AS bmax",
    "sum(p.b AND true) AS bsum",
    "count(p.t = 'a') AS ta",
    "sum(p.nope + 1) AS none",
    "sum(1) AS one",
]
KEYS = ["p.s / 20", "p.k / 3", "p.k < 1", "p.f * 2", "p.v + 1", "p.s - p.k", "p.k IS NULL"]
AGGREGATED = (
    [f"MATCH (p:P) RETURN {a}" for a in AGGREGATES]
    + [f"MATCH (p:P) RETURN {k} AS key, count(*) AS c, {a} GROUP BY {k}"
       for k in KEYS for a in AGGREGATES[2:6]]
    + [
        "MATCH (p:P) RETURN p.t AS t, p.k / 3 AS d, sum(p.f * 2) AS s GROUP BY p.t, p.k / 3",
        "MATCH (p:P) RETURN p.k AS k, sum(p.f * 2) AS s, min(p.k * 3) AS m GROUP BY p.k",
        "MATCH (p:P) WHERE p.k > 0 RETURN sum(p.k * p.s) AS s, count(*) AS c",
        "MATCH (p:P) WHERE p.k > 100 RETURN sum(p.k * 2) AS s, count(*) AS c",
        "MATCH (p:P WHERE p.s < 50) RETURN p.s / 10 AS d, avg(p.f * 2) AS a GROUP BY p.s / 10",
        "MATCH (p:Q) RETURN p.k * 2 AS k2, count(*) AS c GROUP BY p.k * 2",
        "MATCH (p:P) RETURN p.s / 20 AS d, count(*) AS c GROUP BY p.s / 20 ORDER BY c DESC, d LIMIT 3",
        "MATCH (p:Nope) RETURN sum(p.k * 2) AS s",
        "MATCH (p) RETURN p.k / 4 AS d, sum(p.s + 1) AS s GROUP BY p.k / 4",
    ]
)
RANKED = [
    "MATCH (p:P) RETURN p.id AS id, p.s * 2 + 1 AS x ORDER BY x DESC, id LIMIT 5",
    "MATCH (p:P) RETURN p.id AS id, p.s * 2 + 1 AS x ORDER BY x LIMIT 7",
    "MATCH (p:P) RETURN p.id AS id ORDER BY p.f * -1, p.id LIMIT 7",
    "MATCH (p:P) RETURN p.id AS id, p.f AS f ORDER BY f DESC LIMIT 6",
    "MATCH (p:P) RETURN p.id AS id ORDER BY p.k / 2 LIMIT 3",
    "MATCH (p:P) RETURN p.id AS id ORDER BY p.k / 2 DESC LIMIT 3",
    "MATCH (p:P) RETURN p.id AS id, CASE WHEN p.k < 0 THEN NULL ELSE p.k END AS c "
    "ORDER BY c DESC NULLS FIRST, id LIMIT 4",
    "MATCH (p:P) RETURN p.id AS id, CASE WHEN p.k < 0 THEN NULL ELSE p.k END AS c ORDER BY c DESC, id LIMIT 4",
    "MATCH (p:P) RETURN p.id AS id, p.v * 2 AS x ORDER BY x DESC, id LIMIT 5",
    "MATCH (p:P) RETURN p.id AS id, p.big * 4 AS x ORDER BY x, id LIMIT 5",
    "MATCH (p:P) RETURN p.id AS id, p.s / (p.k - 1) AS x ORDER BY x DESC, id LIMIT 5",
    "MATCH (p:P) RETURN p.id AS id, p.t AS t ORDER BY t DESC, id LIMIT 5",
    "MATCH (p:P) RETURN p.id AS id ORDER BY p.b, p.k < 2, p.id DESC LIMIT 5",
    "MATCH (p:P) RETURN p.id AS id, p.k + p.s AS x ORDER BY x DESC LIMIT 1000",
    "MATCH (p:P) WHERE p.k > 0 RETURN p.id AS id ORDER BY p.k * -1, p.s DESC LIMIT 4",
    "MATCH (p:P WHERE p.s < 30) RETURN p.id AS id, p.s AS s ORDER BY p.s * 3 DESC, p.id LIMIT 4",
    "MATCH (p:Q) RETURN p.id AS id ORDER BY coalesce(p.f, p.k) DESC, p.id LIMIT 5",
    "MATCH (p) RETURN p.id AS id ORDER BY p.nope + 1, p.id LIMIT 3",
]

CHANGES = [
    "MATCH (p) WHERE p.id < 40 SET p.f = 0.0 / 0.0",
    "MATCH (p) WHERE p.id >= 40 AND p.id < 60 SET p.s = 2.5, p.k = 'x'",
    "MATCH (p) WHERE p.id >= 60 AND p.id < 80 SET p.s = 9223372036854775807",
    "MATCH (p) WHERE p.id >= 80 AND p.id < 100 REMOVE p.s, p.k, p.f",
    "INSERT (:P {id: 10000, k: 4, s: 399, f: -0.0, t: 'a'}), (:P&Q {id: 10001, s: -1, big: 9223372036854775807})",
    "MATCH (p) WHERE p.id >= 4900 AND p.id < 10000 DELETE p",
]


def cells(rows):
    """Floats with their sign and NaN spelled out, so that == tells them apart."""
    out = []
    for r in rows:
        out.append({k: (("nan",) if math.isnan(v) else ("float", repr(v), math.copysign(1.0, v)))
                    if isinstance(v, float) else v for k, v in r.items()})
    return out


@pytest.mark.parametrize("queries", [AGGREGATED, RANKED], ids=["aggregated", "ranked"])
def test_computed_keys_give_what_the_row_stream_gives(tmp_path, monkeypatch, queries):
    fast, slow = two_copies(tmp_path, graph())
    roads_agree(fast, slow, monkeypatch, SWITCH, queries, CHANGES, cells)


@pytest.mark.parametrize("query, op", [
    ("MATCH (p:P) RETURN sum(CASE WHEN p.s < 30 THEN 1 ELSE 0 END) AS y", "ComputedGroups"),
    ("MATCH (p:P) RETURN p.s / 20 AS d, count(*) AS c GROUP BY p.s / 20", "ComputedGroups"),
    ("MATCH (p:P) RETURN p.k AS k, sum(p.f * 2) AS s GROUP BY p.k", "ComputedGroups"),
    ("MATCH (p:P) RETURN p.k AS k, sum(p.f) AS s GROUP BY p.k", None),
    ("MATCH (p:P) RETURN sum(abs(p.k)) AS s", None),
    ("MATCH (p:P) RETURN sum(DISTINCT p.k * 2) AS s", None),
    ("MATCH (p:P), (q:Q) RETURN sum(p.k * q.k) AS s", None),
    ("MATCH (p:P) RETURN p.id AS id, p.s * 2 AS x ORDER BY x DESC, id LIMIT 5", "ComputedTopK"),
    ("MATCH (p:P) RETURN p.id AS id ORDER BY p.f * -1 LIMIT 5", "ComputedTopK"),
    ("MATCH (p:P) RETURN p.id AS id ORDER BY p.f * -1", None),
    ("MATCH (p:P) RETURN DISTINCT p.k * 2 AS x ORDER BY x LIMIT 3", None),
    ("MATCH (p:P) RETURN p.id AS id ORDER BY p.id + p.k LIMIT 5000", None),
    ("MATCH (p:P)-[]->(q) RETURN p.id AS id ORDER BY p.s * 2 LIMIT 5", None),
])
def test_which_queries_are_computed_by_node(tmp_path, capfd, monkeypatch, query, op):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(graph()))
    plan = plan_of(torvel.open(path), capfd, monkeypatch, query)
    for name in ("ComputedGroups", "ComputedTopK"):
        assert (name in plan) == (name == op), plan
