"""Edge properties read per row come from a column of their stored values once read often
enough, with pending changes above it: the same answers with and without columns."""
import json

import torvel
from both_ways import as_is, switches_agree


def graph(n=40, m=1200, other_every=0, odd_below=None):
    nodes = [{"id": f"n{i}", "labels": ["P"], "props": {"age": i % 7}} for i in range(n)]
    edges = []
    for e in range(m):
        if other_every and e % other_every == 0:  # another label's edge between K's ids
            edges.append({"id": f"l{e}", "labels": ["L"], "endpoints": [f"n{e % n}", f"n{(e + 1) % n}"],
                          "directionality": "->", "props": {"since": 2001}})
        odd = odd_below is None or e < odd_below  # past odd_below, integers alone
        props = {} if odd and e % 9 == 0 else {"since": 2000 + e % 25}
        if odd and e % 13 == 0:
            props["since"] = 2000.5 + e % 3  # a float among the integers
        if odd and e % 17 == 0:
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

# Counts under ranges that fall inside, across and outside the values held (2000 to 2024), on
# ids of one label that run on and on ids broken by another label's.
RANGES = [f"MATCH (a)-[k:K]->(b) WHERE {cond} RETURN count(*) AS n" for cond in [
    "k.since >= 2000", "k.since > 2024", "k.since >= 2024", "k.since < 2000", "k.since <= 2000",
    "k.since = 2013", "k.since >= 2005 AND k.since < 2009", "k.since > 2012 AND k.since < 2011",
    "k.since >= -9223372036854775807", "k.since <= 9223372036854775807", "k.since > 1744",
    "k.since < 2255", "k.since >= 2019.5", "k.since > 2019.5", "k.since < 2005.0", "k.since <= 2004.99",
    "k.since = 2013.0", "k.since = 2013.5", "k.since > -0.5", "k.since < 1e300", "k.since >= 4503599627370497.0",
    "k.since > 2010.5 AND k.since < 2012.0", "k.since IN [2003, 2011, 2030]", "k.since = 2003 OR k.since = 2024",
    "NOT (k.since < 2005 OR k.since >= 2020)", "k.since <> 2007", "k.since IS NULL", "k.since - 2000 IN [1, 2]"]] + [
    "MATCH (a)-[k]->(b) WHERE k.since > 2000 RETURN count(*) AS n",
    "MATCH (a)<-[k:K]-(b) WHERE k.since IN [2003, 2011] RETURN count(*) AS n"]

# Groups by the edge's property in the order the rows meet them (no ORDER BY), from either end.
GROUPS = [
    "MATCH (a)-[k:K]->(b) RETURN k.since AS y, count(*) AS n GROUP BY y",
    "MATCH (b)<-[k:K]-(a) RETURN k.since AS y, count(*) AS n GROUP BY y",
    "MATCH (a:P)-[k:K]->(b:P) WHERE k.since >= 2010 RETURN k.since AS y, count(*) AS n GROUP BY y",
    "MATCH (a:P)-[k:K]->(b:P) WHERE k.since IN [2003, 2011, 2030] RETURN k.since AS y, count(*) AS n GROUP BY y",
    "MATCH (b)<-[k:K]-(a) WHERE NOT (k.since = 2004 OR k.since > 2020) RETURN k.since AS y, count(*) AS n GROUP BY y",
    "MATCH (a)-[k:K]->(b) WHERE k.since >= 2005 AND k.since IN [2003, 2011] RETURN k.since AS y, count(*) AS n "
    "GROUP BY y",
    "MATCH (a)-[k:K]->(b) RETURN max(k.since) AS hi, min(k.since) AS lo",
    "MATCH (b)<-[k:K]-(a) RETURN sum(k.since) AS s, avg(k.since) AS m, count(k.since) AS c, count(*) AS n",
    "MATCH (a:P)-[k:K]->(b:P) RETURN count(k.since) AS c, count(*) AS n",
    "MATCH (a:P)-[k:K]->(b:P) RETURN a.age AS g, avg(k.since) AS s, count(*) AS n GROUP BY a.age",
    "MATCH (a)-[k:K]->(b) RETURN b.age AS g, sum(k.since) AS s GROUP BY b.age",
    "MATCH (b)<-[k:K]-(a) RETURN a.age AS g, count(k.since) AS c GROUP BY a.age",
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


def test_counts_over_a_byte_per_edge_answer_as_the_full_column(tmp_path, monkeypatch):
    # Other values (absent, floats, texts) among the first 3000 edges only, or none: the counts
    # then go over runs of integers alone and over runs with others in them.
    for other_every, odd_below in [(0, 3000), (5, 3000), (0, 0)]:
        path = str(tmp_path / f"g{other_every}_{odd_below}.gdb")
        torvel.import_json_str(path, json.dumps(graph(m=13000, other_every=other_every, odd_below=odd_below)))
        switches_agree(torvel.open(path), monkeypatch,
                       ["TORVEL_DISABLE_NARROW_COLUMNS", "TORVEL_DISABLE_PROP_COLUMNS"], RANGES + GROUPS + QUERIES[:2],
                       CHANGES, as_is, rows_only=True)
