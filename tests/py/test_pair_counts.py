"""Counts walked over the stored adjacency in place. A count of one edge under a WHERE that
compares its two ends is tested edge by edge (TORVEL_DISABLE_COUNT_PAIR_WALK turns that off: the
walks are spread per first node), and must count what the listed rows count
(TORVEL_DISABLE_COUNT_CHAIN_TEST): over texts that differ or share their bytes, integers against
floats, absent properties and NaN, duplicate edges, self-loops and a node on both ends, conditions
the columns leave to the expression, more edges than one batch of pairs holds. Chains counted per
node read the table in place (TORVEL_DISABLE_WALK_TABLE) and their first node's comparisons from
the columns (TORVEL_DISABLE_PROP_COLUMNS). All under pending changes (which leave the stored
adjacency behind) and after a save."""
import json

import pytest
import torvel
from both_ways import as_is, knit, roads_agree, two_copies

N = 700


def city(i):
    return ["Zürich", "Zurich", "zoo", "Ärhus", "", "Zu", "Zu", "zoo"][i % 8]


def age(i):
    # Integers, floats equal to them, a NaN-free float between, and absent.
    return [i % 50, float(i % 50), (i % 50) + 0.5, None][i % 4 if i % 9 else 3]


def props(i):
    p = {"id": i, "city": city(i) if i % 11 else 17}
    if age(i) is not None:
        p["age"] = age(i)
    return p


def graph():
    return knit(N, props)


CONDITIONS = [
    "a.city = b.city",
    "b.city = a.city",
    "a.city <> b.city",
    "a.city < b.city",
    "NOT (a.city >= b.city)",
    "a.age > b.age",
    "b.age < a.age",
    "a.age = b.age",
    "a.age <= b.age OR a.city = b.city",
    "a.age = b.age AND a.city = b.city",
    "a.nope = b.age OR a.age >= b.age",
    "a.age + 0 > b.age",
    "a.age > b.age AND NOT EXISTS { MATCH (b)-[:K]->(a) }",
    "a.city = b.city AND a <> b",
    "a = b AND a.age = b.age",
    # Comparisons with constants alone, answered per pair from tables of each one's answers: a
    # NaN or a text left to the expression, absent ages unknown, up to more comparisons than
    # one index of the answers holds.
    "a.age < 20 OR b.age < 20",
    "NOT (a.age >= 20) OR b.city = 'zoo'",
    "a.age < 20 AND (b.age > 30.5 OR b.city <> 'Zu')",
    "a.age < 10 OR b.age < 10 OR a.city = 'zoo' OR b.city = 'Zu' OR a.age > 45",
]
QUERIES = [f"{m} WHERE {c} RETURN count(*) AS n" for c in CONDITIONS for m in (
    "MATCH (a)-[:K]->(b)",
    "MATCH (a:P)-[:K]->(b:P)",
    "MATCH (b)<-[:K]-(a:P)",
    "MATCH (a)-[]->(b)",
)]

# Chains counted per node, whose walks read the stored adjacency in place while it is there.
CHAINS = [
    "MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P) WHERE c.age < 20 RETURN count(*) AS n",
    "MATCH (a:P)-[:K]->(b)-[:K]->(c) WHERE a.age < 20 RETURN count(*) AS n",
    "MATCH (c)<-[:K]-(b)<-[:K]-(a:P) WHERE c.age >= 10 AND c.age < 30.5 RETURN count(*) AS n",
    "MATCH (a)-[]->(b)-[:K]->(c:Q) RETURN count(*) AS n",
    "MATCH (a:Q)-[:L]->(b)<-[:K]-(c) RETURN count(*) AS n",
    # Comparisons with constants on each end: the far end's made into a bitmap from the columns.
    "MATCH (a:P)-[:K]->(b:P) WHERE a.age > 30 AND b.city = 'zoo' RETURN count(*) AS n",
    "MATCH (b:P)<-[:K]-(a:P) WHERE a.age >= 10 AND b.age < 25.5 RETURN count(*) AS n",
]

CHANGES = [
    "MATCH (p) WHERE p.id < 40 SET p.age = p.age + 1",
    "MATCH (p) WHERE p.id >= 40 AND p.id < 60 SET p.age = 0.0 / 0.0",
    "MATCH (p) WHERE p.id >= 60 AND p.id < 80 SET p.city = 'Zu'",
    "MATCH (p) WHERE p.id >= 80 AND p.id < 90 REMOVE p.city",
    "MATCH (p) WHERE p.id >= 90 AND p.id < 100 SET p:Q",
    "INSERT (:P {id: 1000, age: 3, city: 'zoo'}), (:P {id: 1001, age: 3.0, city: 'zoo'})",
    "MATCH (a {id: 1000}), (b {id: 1001}) INSERT (a)-[:K]->(b), (b)-[:K]->(a), (a)-[:K]->(a), (a)-[:K]->(b)",
    "MATCH (p) WHERE p.id >= 600 AND p.id < 1000 DETACH DELETE p",
]

ROADS = [("TORVEL_DISABLE_COUNT_PAIR_WALK", QUERIES), ("TORVEL_DISABLE_COUNT_CHAIN_TEST", QUERIES),
         ("TORVEL_DISABLE_WALK_TABLE", CHAINS), ("TORVEL_DISABLE_COUNT_CHAIN", CHAINS),
         ("TORVEL_DISABLE_PROP_COLUMNS", CHAINS)]


@pytest.mark.parametrize("switch,queries", ROADS, ids=[r[0] for r in ROADS])
def test_counts_walked_in_place_count_what_the_rows_count(tmp_path, monkeypatch, switch, queries):
    fast, slow = two_copies(tmp_path, graph())
    roads_agree(fast, slow, monkeypatch, switch, queries, CHANGES, as_is, rows_only=True)


# Three persons and an edge of each kind the walk must count once per edge: one pair twice over, a
# self-loop, equal texts, an integer against the float equal to it, an absent property.
SMALL = {"nodes": [{"id": "a", "labels": ["P"], "props": {"city": "x", "age": 3}},
                   {"id": "b", "labels": ["P"], "props": {"city": "x", "age": 3.0}},
                   {"id": "c", "labels": ["P"], "props": {"city": "y"}}],
         "edges": [{"id": f"e{i}", "labels": ["K"], "endpoints": list(e), "directionality": "->"}
                   for i, e in enumerate([("a", "b"), ("a", "b"), ("b", "b"), ("b", "c"), ("c", "a")])]}
BY_HAND = [
    ("a.city = b.city", 3),
    ("a.city <> b.city", 2),
    ("a.age = b.age", 3),
    ("a.age > b.age", 0),
    ("a.age = b.age OR a.city < b.city", 4),
    ("a = b", 1),
]


@pytest.mark.parametrize("cond,n", BY_HAND)
def test_pairs_over_edge_count_each_edge_once(tmp_path, cond, n):
    path = str(tmp_path / "s.gdb")
    torvel.import_json_str(path, json.dumps(SMALL))
    conn = torvel.open(path)
    for m in ("MATCH (a:P)-[:K]->(b:P)", "MATCH (b)<-[:K]-(a)"):
        assert conn.execute(f"{m} WHERE {cond} RETURN count(*) AS n") == [{"n": n}], (m, cond)
