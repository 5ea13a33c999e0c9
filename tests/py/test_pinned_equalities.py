"""A count or aggregate whose pattern pins a node by `x.p = c` (in WHERE or in the pattern's
property map) runs from the node the lookup of c finds, as `x.p IN [c]` does, instead of reading
the whole label (TORVEL_DISABLE_PIN_IN_LIST turns that off): the same counts, groups, sums and
errors, on the stored graph, after pending changes to the key and the edges, and after a save.
Keys repeat (several nodes pinned), mix 3 and 3.0, are texts, or are missing; the join's
pinned runs and the triejoin below them are both exercised (chains of one and two edges). The
label is large enough for the pin to pay (a small one is read whole)."""
import json

import pytest
import torvel

from both_ways import plan_of, switches_agree

SWITCH = "TORVEL_DISABLE_PIN_IN_LIST"
N = 5000


def graph():
    nodes = []
    for i in range(N):
        props = {"name": f"n{i}", "age": i % 7, "score": [0.1, 2.5, -0.0, 1e16, 0.3][i % 5]}
        if i % 13 != 0:
            props["id"] = float(i) if i % 10 == 3 else (i if i < 4000 else i % 20)
        if i == 5:
            props["id"] = "five"
        nodes.append({"id": f"n{i}", "labels": ["P"] if i % 11 else ["Q"], "props": props})
    edges = []
    for i in range(N):
        for j, far in enumerate(((i * 7 + 3) % N, (i * 11 + 5) % N, (i * 2 + 1) % N, i)):
            if j == 3 and i % 8 or j == 2 and i % 3:
                continue
            edges.append({"id": f"e{i}_{j}", "labels": ["K"], "endpoints": [f"n{i}", f"n{far}"],
                          "directionality": "->", "props": {"w": (i + j) % 5, "f": (i % 3) * 0.1}})
    return {"nodes": nodes, "edges": edges}


K = "MATCH (a:P)-[k:K]->(b:P)"
QUERIES = [
    f"{K} WHERE b.id = 4 RETURN count(*) AS c",
    f"{K} WHERE a.id = 4 RETURN count(*) AS c",
    f"{K} WHERE a.id = 3.0 RETURN count(*) AS c",
    f"{K} WHERE a.id = 'five' RETURN count(*) AS c",
    f"{K} WHERE a.id = 12 RETURN count(*) AS c",        # several nodes (repeated key)
    f"{K} WHERE a.id = 1000 RETURN count(*) AS c",      # no node
    f"{K} WHERE a.id = 4 AND k.w > 1 RETURN count(*) AS c",
    f"{K} WHERE a.id = 4 AND b.age > 2 RETURN count(*) AS c",
    "MATCH (a:P {id: 4})-[k:K]->(b:P) RETURN count(*) AS c",
    "MATCH (a:P)-[:K]-(b:P) WHERE a.id = 4 RETURN count(*) AS c",
    "MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P) WHERE a.id = 7 RETURN count(*) AS c",
    "MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P) WHERE b.id = 7 RETURN count(*) AS c",
    "MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P) WHERE c.id = 12 RETURN count(*) AS c",
    "MATCH (a:P)-[:K]->(b:P)-[:K]->(a) WHERE a.id = 7 RETURN count(*) AS c",
    f"{K} WHERE b.id = 4 RETURN a.age AS g, count(*) AS c GROUP BY a.age ORDER BY g",
    f"{K} WHERE a.id = 12 RETURN b.age AS g, sum(b.score) AS s, avg(k.f) AS m GROUP BY b.age ORDER BY g",
    f"{K} WHERE a.id = 12 RETURN min(b.score) AS lo, max(b.score) AS hi, sum(k.w) AS s",
    f"{K} WHERE a.id = 12 RETURN count(DISTINCT b.age) AS d, count(b.id) AS n",
    f"{K} WHERE a.id = 4 RETURN b.id AS i, count(*) AS c GROUP BY b.id ORDER BY c DESC, i LIMIT 2",
    f"{K} WHERE a.id = 4 RETURN sum(k.w / (b.age - 3)) AS s",   # division by zero on some rows
    "MATCH (a:P) WHERE a.id = 12 RETURN sum(a.score) AS s, count(*) AS c",
]
CHANGES = [
    "MATCH (a:P) WHERE a.id = 7 SET a.id = 4",
    "INSERT (:P {id: 4, age: 1, score: 0.5})",
    "MATCH (a:P)-[k:K]->(b:P) WHERE b.age = 2 DELETE k",
    "MATCH (a:P) WHERE a.name = 'n3' SET a.id = 12",
    "MATCH (a:P) WHERE a.id = 'five' REMOVE a.id",
]


@pytest.mark.parametrize("indexed", [True, False])
def test_counts_pinned_by_an_equality_agree_with_the_whole_label(tmp_path, monkeypatch, indexed):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(graph()))
    conn = torvel.open(path)
    if indexed:
        conn.execute("CREATE INDEX ON :P(id)")
    switches_agree(conn, monkeypatch, [SWITCH], QUERIES, CHANGES)


@pytest.mark.parametrize("query, pinned", [
    (f"{K} WHERE b.id = 4 RETURN count(*) AS c", True),
    (f"{K} WHERE a.name = 'n4' RETURN count(*) AS c", True),   # unique: indexed by the store
    (f"{K} WHERE a.id = 4 RETURN a.age AS g, count(*) AS c GROUP BY a.age", True),
    ("MATCH (a:P {id: 4})-[k:K]->(b:P) RETURN sum(k.w) AS s", True),
    # Rows listed: the row stream pins the equality by the same lookup.
    (f"{K} WHERE a.id = 4 RETURN b.name AS n", False),
    # No label to look the key up in; a key that many nodes share.
    ("MATCH (a)-[k:K]->(b:P) WHERE a.id = 4 RETURN count(*) AS c", False),
    (f"{K} WHERE a.age = 4 RETURN count(*) AS c", False),
])
def test_which_equalities_pin(tmp_path, capfd, monkeypatch, query, pinned):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(graph()))
    conn = torvel.open(path)
    conn.execute("CREATE INDEX ON :P(id)")
    plan = plan_of(conn, capfd, monkeypatch, query)
    assert ("ListPins" in plan) == pinned, plan
