"""Conditions, items, group keys, aggregate arguments and sort keys evaluated in their compiled
form (over the row's slots, properties from the columns) must give what the evaluator gives by
name (TORVEL_DISABLE_COMPILED_EXPR): the same rows in the same order, floats to the bit, NULL
where the evaluator gives NULL, and the same errors and warnings where an operand is a text, a
boolean in arithmetic, a division by zero or an integer out of range. Checked on the stored
graph, after each pending change and after a save."""
import json

import torvel
from both_ways import roads_agree, two_copies

SWITCH = "TORVEL_DISABLE_COMPILED_EXPR"
N = 600
BIG = 2 ** 62


def graph():
    nodes, edges = [], []
    for i in range(N):
        props = {"i": i, "a": i % 11 - 3, "k": i % 4 - 1}
        if i % 7 == 0:
            props["a"] = BIG + i
        if i % 5:
            props["f"] = [0.1, -0.0, 0.0, 2.5, 1e300, -7.25][i % 6] * (1 + i % 3)
        # A property of mixed kinds, missing on some nodes.
        if i % 9:
            props["x"] = [1, 2.5, "t", True, -4, 7.0, 3][i % 7]
        props["b"] = i % 3 == 0
        nodes.append({"id": f"n{i}", "labels": ["P"], "props": props})
    for i in range(N):
        for d in (1, 7, 31):
            j = (i * 3 + d) % N
            eprops = {"w": (i + d) % 13 - 4}
            if (i + d) % 4:
                eprops["g"] = ((i * d) % 10) / 4
            edges.append({"id": f"e{i}_{d}", "labels": ["E"], "endpoints": [f"n{i}", f"n{j}"],
                          "directionality": "->", "props": eprops})
    return {"nodes": nodes, "edges": edges}


# Expressions over one node p: every operator, NULLs, overflow, division by zero, mixed int and
# float, texts and booleans where numbers are wanted, a property missing on some nodes.
VALUES = [
    "p.a + 1", "p.a - p.k", "p.k - p.a", "p.a * 2", "p.a * p.a", "p.a * p.k * 3", "p.a / p.k",
    "p.a / 2", "p.f / p.k", "p.a / 0.0", "p.f / 0", "MOD(p.a, p.k)", "MOD(p.a, 3)", "MOD(p.f, 2)",
    "-p.a", "-p.f", "-p.x", "p.x + 1", "p.x * 2.5", "p.b + 1", "p.nope + 1", "p.f + p.a",
    "p.f * 3 - 0.1", "p.a - 9223372036854775807", "p.k * 4611686018427387904",
    "p.a < 3", "p.a + 10 < p.f", "p.x < 2", "p.x = 1", "p.x <> 2.5", "p.b = true", "p.b < true",
    "p.f = p.a", "p.f <> p.f", "p.f >= 0.0", "p.a <= p.k", "p.nope > 1", "p.x > p.b",
    "p.a > 3 AND p.b", "p.b OR p.nope > 1", "p.a > 0 OR p.x > 1", "NOT p.b", "NOT p.a",
    "NOT (p.f > 1)", "p.b AND p.a / p.k > 0", "p.k = 0 OR p.a / p.k > 1",
    "p.nope IS NULL", "p.x IS NOT NULL", "p.a + 1 IS NOT NULL", "(p.a / p.k) IS NULL",
    "(p.a * p.a) IS NULL",
    "CASE WHEN p.a < 3 THEN 1 WHEN p.b THEN 2 ELSE p.f END",
    "CASE WHEN p.k = 0 THEN p.a / p.k ELSE 0 END",
    "CASE WHEN p.x THEN 1 ELSE 0 END",
    "CASE WHEN p.nope > 1 THEN 1 END",
    "CASE WHEN p.a / p.k > 1 THEN 'big' ELSE 'small' END",
    "COALESCE(p.nope, p.f * 2, 1)", "COALESCE(p.x, p.a)", "COALESCE(p.a / p.k, -1)",
    "p.a * 2 + 1", "(p.a + p.k) * (p.a - p.k)", "p.f * p.f + p.a",
    "p.a IN [1, 2, 3]", "p.a - p.k IN [0, 4]", "p.x IN [1, 3]", "p.nope IN [1]", "p.f IN [2, 5]",
    "(p.a * p.a) IN [1, 4]", "p.b IN [1]", "NOT (p.k IN [0, -1])",
]

CONDITIONS = [v for v in VALUES if any(op in v for op in ("<", ">", "=", "AND", "OR", "NOT", "IS"))] + [
    "p.a * 2 > 15", "p.a + 10 < 12", "p.f * 2 > 0.5", "p.x + 1 > 2", "p.a / p.k > 1", "p.b + 1 > 1",
    # A conjunct the columns decide beside one they do not.
    "p.a > 0 AND p.f * 2 > 1", "p.k < 1 AND p.a / p.k > 0", "p.i > 100 AND p.x * 2 > 3",
]

# Over the two ends of an edge, and the edge's own properties.
PAIRS = [
    "p.a + 10 < q.a", "q.a - p.a > 10", "p.a < q.a - 10", "p.f * 2 >= q.f", "p.a * q.a > 100",
    "r.w * 2 > p.k", "r.g + p.f > 1", "r.w / p.k < q.a", "r.nope + 1 > 0 OR r.w > 3",
    "CASE WHEN r.w > 0 THEN p.a ELSE q.a END > 3", "p.x + q.x > 2",
    # Integer arithmetic and comparisons of the two ends, evaluated a batch of pairs at a time.
    "p.a + 10 < q.a AND p.k <> q.k", "NOT (p.a - q.a = 0) OR p.k > q.k", "-p.a * 3 >= q.a + q.k",
    "p.a + q.b > 1", "p.x * 2 < q.a OR q.k = 1", "p.a * q.a * q.a > 0",
    "p.a - q.a IN [1, 2, 3]", "NOT (p.k + q.k IN [0]) AND p.a < q.a", "p.x - q.a IN [0, 1]",
    # Floats: a batch of pairs evaluated over doubles, a row of integers or NULL left to the walk.
    "p.f + 1.5 > q.f", "-p.f * 2 <= q.f / 4 OR p.f < 0.1", "p.f / q.f > 1", "p.x + 0.5 < q.x",
    "p.f - 2 >= q.a", "NOT (p.f * q.f > 1e300)",
    "r.w - 2 < p.a - q.k", "r.g * 2.5 > p.f AND r.w > 0", "r.w IN [1, 2] OR q.a < r.w",
]


def queries():
    out = []
    for v in VALUES:
        out += [
            f"MATCH (p:P) RETURN p.i AS i, {v} AS v",
            f"MATCH (p:P) RETURN p.i AS i, {v} AS v ORDER BY v DESC, i LIMIT 9",
            f"MATCH (p:P) RETURN p.i AS i ORDER BY {v}, i",
            f"MATCH (p:P) RETURN {v} AS v, count(*) AS c GROUP BY {v}",
            f"MATCH (p:P) RETURN sum({v}) AS s, count({v}) AS c, min({v}) AS lo, max({v}) AS hi",
        ]
    for c in CONDITIONS:
        out += [
            f"MATCH (p:P) WHERE {c} RETURN p.i AS i",
            f"MATCH (p:P) WHERE {c} RETURN count(*) AS n",
            f"MATCH (p:P)-[:E]->(q:P) WHERE {c} RETURN count(*) AS n",
            f"MATCH (p:P) WHERE {c} RETURN p.i AS i ORDER BY p.k DESC, i LIMIT 7",
        ]
    for c in PAIRS:
        out += [
            f"MATCH (p:P)-[r:E]->(q:P) WHERE {c} RETURN count(*) AS n",
            f"MATCH (p:P)-[r:E]->(q:P) WHERE {c} RETURN p.i AS i, q.i AS j",
            f"MATCH (p:P)-[r:E]->(q:P) RETURN p.i AS i, q.i AS j, {c} AS v",
            f"MATCH (p:P)-[r:E]-(q:P) WHERE {c} RETURN count(*) AS n",
            f"MATCH (p:P)-[r:E]->(q:P) WHERE {c} RETURN p.k AS k, count(*) AS n GROUP BY p.k",
        ]
    out += [
        "MATCH (p:P)-[r:E]->(q:P) RETURN r.w * 2 + p.a AS v, sum(r.g * q.f) AS s GROUP BY r.w * 2 + p.a",
        "MATCH (p:P) OPTIONAL MATCH (p)-[r:E]->(q:P) WHERE q.a > 5 RETURN p.i AS i, q.a + 1 AS v, r.w * 2 AS w",
        "MATCH (p:P) RETURN p.i AS i, [y IN [1, 2] | y + p.a] AS l",
        "MATCH (p:P) WHERE p.a + 1 > 3 AND EXISTS { MATCH (p)-[:E]->(q:P) WHERE q.a * 2 > p.a } RETURN count(*) AS n",
    ]
    return out


QUERIES = queries()

CHANGES = [
    "MATCH (p) WHERE p.i < 20 SET p.a = p.a + 1",
    "MATCH (p) WHERE p.i >= 20 AND p.i < 30 SET p.f = 0.0 / 0.0",
    "MATCH (p) WHERE p.i >= 30 AND p.i < 40 SET p.a = 'text'",
    "MATCH (p) WHERE p.i >= 40 AND p.i < 50 REMOVE p.a, p.f",
    "MATCH (p)-[r]->(q) WHERE p.i < 60 SET r.w = 2.5",
    "INSERT (:P {i: 1000, a: 9223372036854775807, k: 0, f: -0.0, b: true, x: 'y'})",
    "MATCH (p) WHERE p.i >= 500 AND p.i < 1000 DETACH DELETE p",
]


def cells(rows):
    """Floats by their repr (so -0.0, NaN and every bit tell apart), beside the value's type."""
    out = []
    for r in rows:
        out.append({k: (type(v).__name__, repr(v)) if isinstance(v, float) else v for k, v in r.items()})
    return out


def test_compiled_expressions_give_what_the_evaluator_gives(tmp_path, monkeypatch):
    fast, slow = two_copies(tmp_path, graph())
    roads_agree(fast, slow, monkeypatch, SWITCH, QUERIES, CHANGES, cells)


def test_the_fixture_reaches_every_outcome(tmp_path):
    # The table above means something only where the fixture gives both numbers and failures
    # (which an IS NULL counts as NULL): an overflow, a division by zero, a text in arithmetic, a
    # boolean compared with a number.
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(graph()))
    conn = torvel.open(path)
    for v in ["p.a * p.a", "p.a / p.k", "p.x + 1", "p.x > p.b", "-p.x", "p.a + 10 < p.f"]:
        rows = conn.execute(f"MATCH (p:P) WHERE {v} IS NULL RETURN count(*) AS n")
        assert 0 < rows[0]["n"] < N, v
