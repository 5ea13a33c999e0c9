"""Conditions tested where they cost least, with the rows (and their order) of the test they
stand for.

A triejoin's WHERE conditions over node variables are tested as the join binds those variables,
those over one edge alone as its edges are met, instead of on its finished rows (compared with
TORVEL_DISABLE_LTJ_STREAM_TEST): conditions of any form over one node or two, conditions that
cannot be evaluated for some nodes (they drop those rows either way), a subquery reading a node,
conditions on the edge and a node (tested on the rows). Comparisons with constants asked of many
elements are read from the property columns (compared with TORVEL_DISABLE_PROP_COLUMNS). Both
under pending changes and after a save, on a graph large enough that the answers the columns
decide come from tables made in id order."""
import json

import pytest
import torvel
from both_ways import as_is, switches_agree

N = 300


def value(i):
    return [i % 100, (i % 100) + 0.5, -0.0, f"t{i % 7}", True, None, 2 ** 60 + i][i % 7]


def graph():
    nodes = []
    for i in range(N):
        props = {"id": i, "age": (i * 37) % 100, "name": f"p{i % 23}",
                 "city": ["Zürich", "Zurich", "zoo", "Ärhus", "", "Zu", "Zu"][i % 7]}
        if value(i) is not None:
            props["x"] = value(i)
        nodes.append({"id": f"n{i}", "labels": ["P"] if i % 5 else ["P", "Q"], "props": props})
    edges = [{"id": f"k{j}", "labels": ["K"], "endpoints": [f"n{(j * 7) % N}", f"n{(j * 13 + 1) % N}"],
              "directionality": "->", "props": {"w": j % 11}} for j in range(4 * N)]
    edges.append({"id": "self", "labels": ["K"], "endpoints": ["n3", "n3"], "directionality": "->"})
    return {"nodes": nodes, "edges": edges}


ONE_EDGE = "MATCH (a:P)-[k:K]->(b) WHERE {} RETURN a.id AS a, b.id AS b"
TWO_EDGES = "MATCH (a:P)-[:K]->(b)-[:K]->(c:Q) WHERE {} RETURN a.id AS a, b.id AS b, c.id AS c"
CONDITIONS = [
    "a.age + 0 = 24",
    "MOD(a.age, 7) = 3 AND b.age > 50",
    "a.age < 20 OR b.age < 20",
    "a.x > 10",                        # texts and booleans cannot be compared: those rows drop
    "a.x + 1 > 5 OR a.age = 1",        # cannot be evaluated for some nodes
    "CASE WHEN a.age > 50 THEN a.name ELSE 'p3' END = 'p3'",
    "a.nope IS NULL AND b.age < 10",
    "a.age = MOD(b.age, 50)",
    "EXISTS { MATCH (a)-[:K]->(z:Q) }",
    "k.w = 3 AND a.age < 50",          # split: the edge's part as edges are met, the node's as bound
    "k.w > 8 OR k.w < 1",
    "NOT (k.w = 2) AND k.w + 0 <> 4",
    "k.nope IS NULL AND k.w >= 5",
    "k.w = a.age",                     # the edge and a node: tested on the rows
    "a = b",
]
QUERIES = [ONE_EDGE.format(c) for c in CONDITIONS] + [
    TWO_EDGES.format(c) for c in ["a.age + c.age = 100", "b.x = 0 OR c.age < 10", "a <> c AND MOD(b.age, 3) = 0"]
] + [
    "MATCH (a:P WHERE a.age * 2 > 150)-[:K]->(b WHERE MOD(b.age, 2) = 0) RETURN a.id AS a, b.id AS b",
    "MATCH (a:P)-[:K]->(b), (b)-[:K]->(c) WHERE a.age - c.age > 60 RETURN a.id AS a, c.id AS c",
    "MATCH (a:P)-[:K]->(b) WHERE a.age + 0 < 30 RETURN count(*) AS n, sum(b.age) AS s",
    "MATCH (a:P)-[:K]->(b) WHERE a.age + 0 < 30 RETURN a.id AS a, b.id AS b LIMIT 7",
]

CHANGES = [
    "MATCH (p) WHERE p.id < 40 SET p.age = p.age + 1",
    "MATCH (p) WHERE p.id >= 40 AND p.id < 60 SET p.x = 0.0 / 0.0",
    "INSERT (:P&Q {id: 1000, age: 24, x: 3}), (:P {id: 1001, x: 'z'})",
    "MATCH (a {id: 1000}), (b {id: 7}) INSERT (a)-[:K {w: 3}]->(b), (b)-[:K]->(a)",
    "MATCH ()-[k:K]->() WHERE k.w = 5 SET k.w = 5.5",
    "MATCH ()-[k:K]->() WHERE k.w = 9 SET k.w = 'nine'",
    "MATCH (p) WHERE p.id >= 280 AND p.id < 1000 DETACH DELETE p",
]


COMPARED = [
    # Two properties compared: numbers of either kind, texts (bytewise), a text against a number
    # or a boolean (left to the expression), absent ones, one node's two properties.
    "MATCH (a:P)-[:K]->(b) WHERE a.x = b.x RETURN a.id AS a, b.id AS b",
    "MATCH (a:P)-[:K]->(b) WHERE a.x < b.x OR a.x > b.age RETURN a.id AS a, b.id AS b",
    "MATCH (a:P)-[:K]->(b) WHERE a.city = b.city RETURN count(*) AS n",
    "MATCH (a:P)-[:K]->(b) WHERE a.city < b.city AND a.name <> b.name RETURN a.id AS a, b.id AS b",
    "MATCH (b)<-[:K]-(a:P) WHERE NOT (a.city >= b.city) OR a.age = b.age RETURN count(*) AS n",
    "MATCH (a:P)-[:K]->(b) WHERE a.nope = b.age OR a.age <= b.x RETURN count(*) AS n",
    "MATCH (a:P)-[:K]->(b)-[:K]->(c) WHERE a.age < c.age RETURN count(*) AS n",
    "MATCH (a:P)-[:K]->(b) WHERE a.age > b.age RETURN b.age AS age, count(*) AS n GROUP BY b.age",
    "MATCH (a:P) WHERE a.x < a.age OR a.city = a.name RETURN a.id AS id",
    "MATCH (a:P {age: 24}) RETURN a.id AS id",
    "MATCH (a:P) WHERE a.x >= 1 AND a.x < 60 RETURN a.id AS id",
    "MATCH (a:P) WHERE a.x = 0 RETURN a.id AS id",
    "MATCH (a:P) WHERE a.x IS INT AND a.x > 3 RETURN a.id AS id",
    "MATCH (a:P) WHERE a.x IS FLOAT AND a.x < 50 RETURN count(*) AS n",
    "MATCH (a:P) WHERE a.x IS INT RETURN a.id AS id",
    "MATCH (a:P)-[k:K]->(b) WHERE a.x > 10 AND k.w >= 3 RETURN a.id AS a, b.id AS b",
    "MATCH (a:P)-[:K]->(b:P) WHERE b.x > 1152921504606846976 RETURN count(*) AS n",
    "MATCH (a:P)-[k:K {w: 4}]->(b) WHERE b.age < 30 RETURN a.id AS a, b.id AS b",
    # Over two nodes, counted and listed.
    "MATCH (a:P)-[:K]->(b) WHERE a.age < 20 OR b.age < 20 RETURN count(*) AS n",
    "MATCH (a:P)-[:K]->(b) WHERE NOT (a.x > 5 AND b.x <= 40) RETURN count(*) AS n",
    "MATCH (a:P)-[:K]->(b)-[:K]->(c) WHERE a.age < 10 OR c.x = 0 RETURN count(*) AS n",
    "MATCH (a:P)-[:K]->(b) WHERE a.age < 20 OR b.x > 50 RETURN a.id AS a, b.id AS b",
    # Texts compared with text constants (bytewise, either side), beside numbers, NULL and a
    # property holding texts and numbers; in WHERE, in a property map, on an edge.
    "MATCH (a:P) WHERE a.city = 'Zu' OR a.city = 'zoo' RETURN a.id AS id",
    "MATCH (a:P) WHERE a.city < 'Zurich' AND a.age > 30 RETURN a.id AS id",
    "MATCH (a:P) WHERE 'Zu' <= a.city AND NOT (a.city <> 'Z\u00fcrich') RETURN a.id AS id",
    "MATCH (a:P) WHERE a.x = 't3' OR a.x > 50 RETURN a.id AS id",
    "MATCH (a:P) WHERE a.x <> 't1' RETURN count(*) AS n",
    "MATCH (a:P) WHERE a.nope = 'x' OR a.city = '' RETURN a.id AS id",
    "MATCH (a:P {city: 'Zu'}) RETURN a.id AS id",
    "MATCH (a:P {x: 't2'}) RETURN count(*) AS n",
    "MATCH (a:P WHERE a.city >= 'zo') RETURN count(*) AS n",
    "MATCH (a:P)-[:K]->(b) WHERE b.city = '\u00c4rhus' OR a.city > 'zo' RETURN count(*) AS n",
    "MATCH (a:P)-[:K]->(b {city: 'Zurich'}) RETURN a.id AS a, b.id AS b",
    "MATCH (a)-[k:K]->(b) WHERE k.w = 'nine' OR k.w = 3 RETURN count(*) AS n",
    "MATCH (a:P)-[:K]->(b) WHERE 'zo' < a.city OR 'Zu' >= b.city RETURN count(*) AS n",
    "MATCH (a:P) WHERE 'Zu' < a.city OR a.age = 3 RETURN a.id AS id",
    # IN a list of constants: the equalities with each, three-valued (an absent property, a NaN).
    "MATCH (a:P) WHERE a.age IN [24, 61, 3] RETURN a.id AS id",
    "MATCH (a:P) WHERE a.age IN [24, 61.0, 3.5] OR a.city IN ['Zu', '\u00c4rhus'] RETURN a.id AS id",
    "MATCH (a:P) WHERE NOT (a.city IN ['Zurich', 'zoo']) RETURN count(*) AS n",
    "MATCH (a:P) WHERE a.nope IN [1, 2] OR a.age IN [5] RETURN count(*) AS n",
    "MATCH (a:P)-[:K]->(b) WHERE b.age IN [10, 20, 30] AND NOT (a.age IN [1, 2]) RETURN count(*) AS n",
    "MATCH (a:P)-[k:K]->(b) WHERE k.w IN [3, 4] RETURN a.id AS a, b.id AS b",
    "MATCH (a:P) WHERE a.x IN [3, 4, 't3'] RETURN a.id AS id",   # beside texts and booleans
    "MATCH (a:P)-[:K]->(b) WHERE b.x IN ['t3', 't4'] RETURN count(*) AS n",
]


@pytest.mark.parametrize("switch,queries", [("TORVEL_DISABLE_LTJ_STREAM_TEST", QUERIES),
                                             ("TORVEL_DISABLE_PROP_COLUMNS", COMPARED)])
def test_conditions_give_the_rows_of_the_test_they_stand_for(tmp_path, monkeypatch, switch, queries):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(graph()))
    switches_agree(torvel.open(path), monkeypatch, [switch], queries, CHANGES, as_is, rows_only=True)


# A property computed with constants and compared with one, read from the columns (counted over
# a lone node, over a chain with the condition on a node or on an edge, and listed): the rows
# and the errors of the expression (an overflow, a division by zero, a text or a boolean in
# arithmetic) come out as they do without the columns.
COMPUTED = [
    "MATCH (a:P) WHERE a.age * 2 > 100 RETURN count(*) AS n",
    "MATCH (a:P) WHERE a.age - 10 >= 40 OR -a.age > -5 RETURN count(*) AS n",
    "MATCH (a:P) WHERE 100 - a.age < 30 AND MOD(a.age, 3) = 1 RETURN count(*) AS n",
    "MATCH (a:P) WHERE a.age * 2 > 100 AND a.age < 90 RETURN count(*) AS n",
    "MATCH (a:P) WHERE a.age / 7 = 3 AND a.x + 1 > 5 RETURN count(*) AS n",
    "MATCH (a:P) WHERE a.x * 2 > 50 RETURN count(*) AS n",
    "MATCH (a:P) WHERE a.x * 8 > 50 RETURN count(*) AS n",      # 2^60 + i: out of range
    "MATCH (a:P) WHERE a.x / 0 > 1 RETURN count(*) AS n",       # an integer divided by zero
    "MATCH (a:P) WHERE a.x + 0.5 > 20.25 RETURN a.id AS id",
    "MATCH (a:P) WHERE 3.5 * a.nope < 1 RETURN count(*) AS n",
    "MATCH (a:P)-[:K]->(b) WHERE a.age * 2 > 150 RETURN count(*) AS n",
    "MATCH (a:P)-[:K]->(b:Q) WHERE b.age - 50 < 0 RETURN count(*) AS n",
    "MATCH (a)-[:K]->(b)-[:K]->(c) WHERE -b.age > -20 OR b.age * 3 > 270 RETURN count(*) AS n",
    "MATCH (a:P)-[k:K]->(b) WHERE k.w * 3 > 20 RETURN count(*) AS n",
    "MATCH (a:P)-[k:K]->(b) WHERE k.w - 5 <= 0 AND a.age * 2 > 60 RETURN count(*) AS n",
    "MATCH (a:P)-[k:K]->(b:Q) WHERE 10 - k.w > 4 AND b.age + 1 < 50 RETURN count(*) AS n",
    "MATCH (a)-[k:K]->(b)-[:K]->(c) WHERE k.w + 0 = 3 RETURN count(*) AS n",
    "MATCH (a)-[k:K]->(b)-[j:K]->(c) WHERE k.w + 0 = 3 AND MOD(j.w, 2) = 1 AND b.age * 1 > 40 RETURN count(*) AS n",
    "MATCH (a:P)-[k:K]-(b) WHERE k.w * 2 >= 10 RETURN count(*) AS n",
    "MATCH (a)<-[k:K]-(b) WHERE MOD(k.w, 2) = 0 OR k.w / 2 > 4 RETURN count(*) AS n",
    "MATCH (a:P)-[k:K]->(b) WHERE k.w * 1 > 3 AND a.x * 8 > 1 RETURN count(*) AS n",
    "MATCH (a:P)-[k:K]->(b) WHERE k.w - 1 > 3 RETURN a.id AS a, b.id AS b",
    "MATCH (a:P) WHERE abs(a.age - 50) < 10 RETURN count(*) AS n",
    "MATCH (a:P) WHERE abs(a.x - 50) < 10 RETURN count(*) AS n",
    "MATCH (a:P)-[k:K]->(b) WHERE abs(k.w - 5) <= 1 RETURN count(*) AS n",
    # The edge beside its ends, each row of the edge's label bound and tested.
    "MATCH (a:P)-[k:K]->(b) WHERE k.w + b.age > 60 RETURN count(*) AS n",
    "MATCH (b)<-[k:K]-(a:P) WHERE k.w * 10 > a.age AND b.age < 50 RETURN count(*) AS n",
    "MATCH (a:P)-[k:K]->(b:Q) WHERE k.w < b.x OR k.w = a.age RETURN count(*) AS n",
    "MATCH (a:P)-[k:K]->(b) WHERE k.w - 8 > 0 AND k.w + a.age < 50 RETURN count(*) AS n",
    "MATCH (a:P)-[k:K]->(b) WHERE k.w * 4611686018427387904 > a.age RETURN count(*) AS n",
    # Absent or not, which any value the column holds settles.
    "MATCH (a:P) WHERE a.x IS NULL RETURN count(*) AS n",
    "MATCH (a:P) WHERE a.x IS NOT NULL AND a.age > 40 RETURN a.id AS id",
    "MATCH (a:P)-[k:K]->(b) WHERE k.w IS NOT NULL RETURN count(*) AS n",
    "MATCH (a:P)-[:K]->(b) WHERE b.x IS NULL OR a.city IS NULL RETURN count(*) AS n",
]


def test_computed_conditions_give_the_rows_and_errors_of_the_expression(tmp_path, monkeypatch):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(graph()))
    switches_agree(torvel.open(path), monkeypatch, ["TORVEL_DISABLE_PROP_COLUMNS"], COMPUTED, CHANGES, as_is)
