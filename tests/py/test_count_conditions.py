"""A count under a WHERE built of AND, OR, NOT and comparisons of one node's properties with
numbers decides each node from the store's property columns, leaving to the expression any node
whose values it does not settle. Its counts must be those of the expression evaluated per node
(TORVEL_DISABLE_PROP_COLUMNS) and of the listed rows (TORVEL_DISABLE_COUNT_CHAIN_TEST,
TORVEL_DISABLE_COUNT_LONE_NODE for comparisons that became the node pattern's own tests): with
absent properties (NULL in three-valued logic), floats, both zeros, integers past 2^53, texts,
pending changes (a NaN among them) and after a save."""
import pytest
from both_ways import as_is, roads_agree, two_copies

N = 400


def value(i):
    return [i % 100, (i % 100) + 0.5, -0.0, 0.0, 2 ** 60 + i, f"t{i % 7}", True, None][i % 8]


def graph():
    nodes = []
    for i in range(N):
        props = {"id": i, "age": (i * 37) % 100}
        if value(i) is not None:
            props["x"] = value(i)
        if i % 3:
            props["y"] = (i * 11) % 50
        nodes.append({"id": f"n{i}", "labels": ["P"] if i % 5 else ["P", "Q"], "props": props})
    edges = [{"id": f"k{j}", "labels": ["K"], "endpoints": [f"n{(j * 7) % N}", f"n{(j * 13 + 1) % N}"],
              "directionality": "->"} for j in range(3 * N)]
    return {"nodes": nodes, "edges": edges}


CONDITIONS = [
    "p.age < 20 OR p.age > 80",
    "NOT (p.age >= 20 AND p.age <= 80)",
    "20 > p.age OR 80 < p.age",
    "p.y = 10 OR p.y <> 10",
    "NOT (p.y = 10)",
    "p.y > 20 AND NOT p.age < 50",
    "p.y < 5 OR p.age = 3 OR p.y >= 45",
    "p.x > 10 OR p.age < 5",
    "p.x = 0 OR p.x = 0.0",
    "NOT p.x < 0.5",
    "p.x >= 1152921504606846976 OR p.y = 1",
    "p.x <> 3.5 AND p.y < 30",
    "p.x = 't3' OR p.age < 10",
    "p.nope = 1 OR p.age < 10",
    "NOT (p.nope = 1 AND p.age < 10)",
]
# Comparisons that become the node pattern's own tests, counted per node without a row.
RANGES = [
    "p.age >= 20 AND p.age < 30",
    "p.age > 19 AND p.age <= 29",
    "p.age = 37",
    "p.age > 50 AND p.age < 40",
    "p.age > 9223372036854775807",
    "p.age >= 20.5 AND p.age < 30",
    "p.y < 5",
    "p.x > 10",
    "p.x = 0.0",
    "p.x >= 1152921504606846976",
    "p.nope = 1",
]
QUERIES = [f"MATCH (p:P) WHERE {c} RETURN count(*) AS n" for c in CONDITIONS + RANGES] + [
    f"MATCH (p:Q) WHERE {c} RETURN count(*) AS n" for c in RANGES[:4]
] + [
    f"MATCH (p) WHERE {c} RETURN count(*) AS n" for c in RANGES[:3]
] + [
    "MATCH (p:P {age: 37}) RETURN count(*) AS n",
    "MATCH (p:P&Q {y: 10}) RETURN count(*) AS n",
    "MATCH (p:P|Q) WHERE p.age < 10 RETURN count(*) AS n",
] + [f"MATCH {n} RETURN count(*) AS n" for n in ("(p:P)", "(p:Q)", "(p)", "(:P&Q)", "(p:!Q)")] + [
    f"MATCH (p:Q) WHERE {c} RETURN count(*) AS n" for c in CONDITIONS[:3]
] + [
    f"MATCH (p:P)-[:K]->(q) WHERE {c} RETURN count(*) AS n" for c in CONDITIONS[:8]
] + [
    f"MATCH (q)-[:K]->(p:P) WHERE {c} RETURN count(*) AS n" for c in CONDITIONS[3:6]
]

CHANGES = [
    "MATCH (p) WHERE p.id < 30 SET p.age = p.age + 1",
    "MATCH (p) WHERE p.id >= 30 AND p.id < 50 SET p.x = 0.0 / 0.0",
    "MATCH (p) WHERE p.id >= 50 AND p.id < 70 REMOVE p.y",
    "INSERT (:P {id: 1000, age: 5, y: 10}), (:P {id: 1001, x: 'z'})",
    "MATCH (p) WHERE p.id >= 70 AND p.id < 80 SET p:Q",
    "MATCH (p) WHERE p.id >= 80 AND p.id < 90 REMOVE p:P",
    "MATCH (p) WHERE p.id >= 390 AND p.id < 1000 DETACH DELETE p",
]


@pytest.mark.parametrize("switch", ["TORVEL_DISABLE_PROP_COLUMNS", "TORVEL_DISABLE_COUNT_CHAIN_TEST",
                                    "TORVEL_DISABLE_COUNT_LONE_NODE"])
def test_conditions_decided_from_columns_count_what_the_expressions_count(tmp_path, monkeypatch, switch):
    fast, slow = two_copies(tmp_path, graph())
    # A statement refused on both leaves both as they were.
    roads_agree(fast, slow, monkeypatch, switch, QUERIES, CHANGES, as_is, refused_changes=True)
