"""Edge properties read per row come from a column of their stored values once read often
enough, with pending changes above it: the same answers with and without columns."""
import json

import torvel
from both_ways import as_is, switches_agree


def graph(n=40, m=1200):
    nodes = [{"id": f"n{i}", "labels": ["P"], "props": {"age": i % 7}} for i in range(n)]
    edges = []
    for e in range(m):
        props = {"since": 2000 + e % 25} if e % 9 else {}
        if e % 13 == 0:
            props["since"] = 2000.5 + e % 3  # a float among the integers
        if e % 17 == 0:
            props = {"since": "late"}
        edges.append({"id": f"e{e}", "labels": ["K"], "endpoints": [f"n{e % n}", f"n{(e * 7 + 3) % n}"],
                      "directionality": "->", "props": props})
    return {"nodes": nodes, "edges": edges}


QUERIES = [
    "MATCH (a)-[k:K]->(b) WHERE k.since >= 2020 RETURN count(*) AS n",
    "MATCH (a)-[k:K]->(b) RETURN k.since AS y, count(*) AS n GROUP BY y ORDER BY n DESC, y",
    "MATCH (a)-[k:K]->(b) WHERE k.since = 2003 RETURN a.age AS x, b.age AS z ORDER BY x, z",
    "MATCH ()-[k]->() RETURN sum(k.since) AS s, max(k.since) AS hi",
]

CHANGES = [
    "MATCH ()-[k:K]->() WHERE k.since = 2021 SET k.since = 1999",
    "MATCH (a {age: 3})-[k]->() REMOVE k.since",
    "MATCH (a {age: 4}), (b {age: 5}) INSERT (a)-[:K {since: 2024}]->(b)",
    "MATCH ()-[k:K]->() WHERE k.since = 2010 DELETE k",
]


def test_edge_property_columns_answer_as_records_do(tmp_path, monkeypatch):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(graph()))
    n = len(QUERIES)

    def warm(when, got):  # the second runs read the columns the first ones made
        assert got[:n] == got[n:], when

    switches_agree(torvel.open(path), monkeypatch, ["TORVEL_DISABLE_PROP_COLUMNS"], QUERIES * 2, CHANGES, as_is,
                   rows_only=True, then=warm)
