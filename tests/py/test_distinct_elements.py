"""COUNT(DISTINCT v) of a node or edge variable itself. The edge aggregate counts it for the
variables of its one edge pattern (far ends marked in bitmaps, each near node once, a directed
edge's rows), against the row stream it replaces (TORVEL_DISABLE_EDGE_AGGREGATE_DISTINCT_ELEMENTS).
Every other road keeps a group's nodes, edges and non-negative integers as bits of a bitmap grown
to them, with the rest as pairs in a hash set: a distinct count of an element must equal the
same count over a key that is unique to it, on every road, and a count of integers must count
each value once wherever the bitmap and the pairs placed it. Rows and their order (groups as the
rows meet them) must be the same, on the stored graph, under pending INSERT, DELETE and SET of
nodes and edges, and after a save."""
import json
import re
import warnings

import pytest
import torvel
from both_ways import plan_of, quietly, roads_agree, switches_agree, two_copies

N = 240
ELEMENTS = "TORVEL_DISABLE_EDGE_AGGREGATE_DISTINCT_ELEMENTS"


def graph():
    """Nodes with a unique key `uid` (not their ids' order) and edges with a unique key `eid`:
    fan-in to a few hubs, parallel edges, self-loops, undirected edges and a second label."""
    nodes = [{"id": f"n{i}", "labels": ["Q"] if i % 11 == 0 else ["P"],
              "props": {"uid": 10 ** 6 - i * 7, "g": i % 5, "f": (i % 9) / 4.0}} for i in range(N)]
    edges = []

    def edge(s, t, label="K", way="->"):
        edges.append({"id": f"e{len(edges)}", "labels": [label], "endpoints": [f"n{s}", f"n{t}"],
                      "directionality": way, "props": {"eid": 5000 + 3 * len(edges), "w": len(edges) % 4}})

    for j in range(4 * N):
        edge((j * 7) % N, [3, 50, 77, (j * 13 + 1) % N][j % 4])
    for s, t in [(4, 5), (4, 5), (9, 9), (12, 12), (5, 4)]:
        edge(s, t)
    for j in range(0, N, 6):
        edge(j, (j * 5 + 2) % N, "L")
    for j in range(0, N, 10):
        edge(j, (j + 3) % N, "K", "~~")
    return {"nodes": nodes, "edges": edges}


CHANGES = [
    "INSERT (:P {uid: 7, g: 1, f: 0.5}), (:Q {uid: 8, g: 2})",
    "MATCH (a {uid: 7}), (b {uid: 999986}) INSERT (a)-[:K {eid: 1, w: 1}]->(b), (b)-[:K {eid: 2, w: 2}]->(a),"
    " (a)-[:K {eid: 3, w: 3}]->(a)",
    "MATCH (a)-[k:K]->(b) WHERE k.w = 2 AND a.g < 3 DELETE k",
    "MATCH (n {uid: 999650}) DETACH DELETE n",
    "MATCH (n {uid: 8}), (b {uid: 3}) INSERT (n)-[:L {eid: 4}]->(n)",
    "MATCH (n) WHERE n.g = 3 SET n.g = 4",
]

# Walked by the edge aggregate: COUNT(DISTINCT v) of either node or the edge, in one group and
# keyed on either end, beside aggregates that send the walk back to the rows' order, under
# tests of the ends and of the edge, and with an ORDER BY and LIMIT over the groups.
WALKED = [
    "MATCH (a:P)-[:K]->(b:P) RETURN count(DISTINCT b) AS n",
    "MATCH (a)-[:K]->(b) RETURN count(DISTINCT a) AS n, count(DISTINCT b) AS m, count(*) AS c",
    "MATCH (a)-[k:K]->(b) RETURN count(DISTINCT k) AS n, count(DISTINCT b) AS m",
    "MATCH (a:P)-[:K]->(b) RETURN a.g AS g, count(DISTINCT b) AS n GROUP BY a.g",
    "MATCH (a)-[k:K]->(b:P) RETURN b.g AS g, count(DISTINCT a) AS n, count(DISTINCT k) AS e GROUP BY b.g",
    "MATCH (a)<-[k:K]-(b) RETURN a.g AS g, count(DISTINCT b) AS n, count(DISTINCT k) AS e GROUP BY a.g",
    "MATCH (a)-[k:K]->(b) RETURN a.uid AS u, count(DISTINCT b) AS n, count(DISTINCT k) AS e GROUP BY a.uid",
    "MATCH (a)-[:K]->(b) RETURN a.g AS g, count(DISTINCT b) AS n, sum(b.f) AS s, min(b.f) AS lo GROUP BY a.g",
    "MATCH (a)-[:K]->(b) RETURN count(DISTINCT b) AS n, sum(b.f) AS s",
    "MATCH (a)-[:K]->(b) RETURN a.g AS g, count(DISTINCT b) AS n, count(DISTINCT b.g) AS d GROUP BY a.g",
    "MATCH (a)-[:K]->(b) RETURN a, count(DISTINCT b) AS n GROUP BY a",
    "MATCH (a)-[k:K]->(b) WHERE k.w > 1 RETURN a.g AS g, count(DISTINCT b) AS n, count(DISTINCT k) AS e GROUP BY a.g",
    "MATCH (a)-[:K]->(b) RETURN a.uid AS u, count(DISTINCT b) AS n GROUP BY a.uid ORDER BY n DESC, u LIMIT 4",
    "MATCH (a:Q)-[:L]->(b) RETURN count(DISTINCT b) AS n, count(DISTINCT a) AS m",
    # Undirected: the edge is met from both ends, its count is left to the rows.
    "MATCH (a)-[k:K]-(b) RETURN a.g AS g, count(DISTINCT k) AS e, count(DISTINCT b) AS n GROUP BY a.g",
    "MATCH (a)~[k:K]~(b) RETURN count(DISTINCT k) AS e, count(DISTINCT a) AS n",
]


def test_element_counts_answer_as_the_rows(tmp_path, monkeypatch):
    fast, slow = two_copies(tmp_path, graph())
    roads_agree(fast, slow, monkeypatch, ELEMENTS, WALKED, CHANGES, rows_only=True)


# The road is taken where it is on: a regression of the planner's rule would leave the rows to
# answer and the comparison above would compare the rows with themselves.
@pytest.mark.parametrize("query", [
    "MATCH (a:P)-[:K]->(b:P) RETURN count(DISTINCT b) AS n",
    "MATCH (a)-[k:K]->(b) RETURN a.g AS g, count(DISTINCT k) AS e, count(DISTINCT a) AS n GROUP BY a.g",
    "MATCH (a)-[k:K]->(b) RETURN b.g AS g, count(DISTINCT a) AS n GROUP BY b.g",
])
def test_element_counts_take_the_edge_aggregate(tmp_path, capfd, monkeypatch, query):
    conn, _ = two_copies(tmp_path, graph())
    assert "EdgeAggregate" in plan_of(conn, capfd, monkeypatch, query)
    monkeypatch.setenv(ELEMENTS, "1")
    assert "EdgeAggregate" not in plan_of(conn, capfd, monkeypatch, query)


# Each query with {b} as an element variable and as its unique key, which takes other roads
# (the edge aggregate's far-end columns, the group table's integer cells): the counts must agree.
SPELLINGS = [
    "MATCH (a:P)-[:K]->(b:P) RETURN count(DISTINCT {b}) AS n",
    "MATCH (a)-[:K]->(b) RETURN a.g AS g, count(DISTINCT {b}) AS n GROUP BY a.g",
    "MATCH (a)-[:K]->(b) WHERE a.g < b.g RETURN count(DISTINCT {b}) AS n",
    "MATCH (a)-[:K]->(b) WHERE a.g < b.g RETURN a.uid AS u, count(DISTINCT {b}) AS n GROUP BY a.uid",
    "MATCH (a)-[:K]->(b) WHERE a.g <> b.g RETURN b.g AS g, count(DISTINCT {a}) AS n GROUP BY b.g",
    "MATCH (a)-[:K]->(b:P) RETURN b.g AS g, count(DISTINCT {a}) AS n, count(DISTINCT {b}) AS m GROUP BY b.g",
    "MATCH (a)-[:K]->()-[:K]->(c) RETURN count(DISTINCT {c}) AS n",
    "MATCH (a)-[:K]->()-[:K]->(c) RETURN a.g AS g, count(DISTINCT {c}) AS n GROUP BY a.g",
    "MATCH (a) RETURN count(DISTINCT {a}) AS n",
    "MATCH (a) RETURN a.g AS g, count(DISTINCT {a}) AS n GROUP BY a.g",
    "MATCH (a:P) OPTIONAL MATCH (a)-[:L]->(b) RETURN a.g AS g, count(DISTINCT {b}) AS n GROUP BY a.g",
    "MATCH (a)-[k:K]->(b) RETURN count(DISTINCT {k}) AS n",
    "MATCH (a)-[k:K]-(b) RETURN a.g AS g, count(DISTINCT {k}) AS n GROUP BY a.g",
    "MATCH (a)-[k]->(b) WHERE a.g <> b.g RETURN b.g AS g, count(DISTINCT {k}) AS n GROUP BY b.g",
    "MATCH (a)-[k1:K]->(b)-[k2:K]->(c) WHERE k1.w = 0 RETURN a.g AS g, count(DISTINCT {k2}) AS n GROUP BY a.g",
]
KEYS = {"a": "a.uid", "b": "b.uid", "c": "c.uid", "k": "k.eid", "k2": "k2.eid"}


def spelled(template, keyed):
    return re.sub(r"\{(\w+)\}", lambda m: KEYS[m.group(1)] if keyed else m.group(1), template)


@pytest.mark.parametrize("switch", [None, "TORVEL_DISABLE_EDGE_AGGREGATE", "TORVEL_DISABLE_GROUP_TABLES", ELEMENTS])
def test_element_counts_equal_counts_of_unique_keys(tmp_path, monkeypatch, switch):
    conn, _ = two_copies(tmp_path, graph())
    if switch:
        monkeypatch.setenv(switch, "1")
    for when in ["stored"] + CHANGES + ["saved"]:
        if when == "saved":
            conn.save()
        elif when != "stored":
            quietly(conn, when)
        for template in SPELLINGS:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                by_element = conn.execute(spelled(template, False))
                by_key = conn.execute(spelled(template, True))
            assert by_element == by_key, f"{switch}, {when}: {template}"
            assert any(v for row in by_element for v in row.values()), f"{when}: {template} counts nothing"


# Other aggregates over an element variable with DISTINCT keep the first of each element, in
# the rows' order, on every road.
OTHERS = [
    "MATCH (a:Q)-[:K]->(b) RETURN a.g AS g, collect_list(DISTINCT b) AS l GROUP BY a.g",
    "MATCH (a)-[k:L]->(b) RETURN collect_list(DISTINCT k) AS l, count(DISTINCT k) AS n",
    "MATCH p = (a:Q)-[:K]->(b) RETURN count(DISTINCT p) AS n, count(DISTINCT b) AS m",
    "MATCH (a:Q) OPTIONAL MATCH (a)-[:L]->(b) RETURN collect_list(DISTINCT b) AS l, count(DISTINCT b) AS n",
]


def test_other_element_aggregates_agree(tmp_path, monkeypatch):
    conn, _ = two_copies(tmp_path, graph())
    switches_agree(conn, monkeypatch, ["TORVEL_DISABLE_GROUP_TABLES", "TORVEL_DISABLE_EDGE_AGGREGATE", ELEMENTS],
                   OTHERS, CHANGES, rows_only=True)


# Integers from 512 on are bits of a bitmap that grows only while it holds enough of them: a
# large value met early is left to the pairs, and once the bitmap has grown over it, meeting it
# again must find it there. Nodes are scanned in their order, which sets the values' order.
def test_integers_left_to_pairs_count_once(tmp_path, monkeypatch):
    far = 100_000
    values = [far, far + 64, 2 ** 62, -5, 3, 3.0]  # past the bitmap, beyond any, negative, small, a float
    values += list(range(512, 2512))  # enough values to let the bitmap grow over `far`
    values += [far, far + 64, far + 1, 2 ** 62, -5, 3, 3.0, 512, 2511, None]
    values += [far + 7 * i for i in range(300)]
    nodes = [{"id": f"n{i}", "labels": ["V"], "props": {"g": i % 2} if v is None else {"v": v, "g": i % 2}}
             for i, v in enumerate(values)]
    path = str(tmp_path / "v.gdb")
    torvel.import_json_str(path, json.dumps({"nodes": nodes, "edges": []}))
    conn = torvel.open(path)
    kept = {(type(v), v) for v in values if v is not None}
    per_group = {}
    for i, v in enumerate(values):
        if v is not None:
            per_group.setdefault(i % 2, set()).add((type(v), v))
    for switch in [None, "TORVEL_DISABLE_GROUP_TABLES"]:
        with monkeypatch.context() as m:
            if switch:
                m.setenv(switch, "1")
            assert conn.execute("MATCH (n:V) RETURN count(DISTINCT n.v) AS n") == [{"n": len(kept)}], switch
            got = conn.execute("MATCH (n:V) RETURN n.g AS g, count(DISTINCT n.v) AS n GROUP BY n.g ORDER BY g")
            assert got == [{"g": g, "n": len(s)} for g, s in sorted(per_group.items())], switch
