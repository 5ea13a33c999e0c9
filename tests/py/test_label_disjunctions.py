"""Edge aggregates over an edge of a label expression (K|L, !K, K&L, any label with or without a
variable) walk the adjacency and test each edge with the expression's bitmap, or with nothing
where every edge passes it; TORVEL_DISABLE_EDGE_AGGREGATE_LABEL_EXPRESSIONS leaves them to the
rows. Rows, their order without ORDER BY (groups as the rows meet them), float sums to the last
bit, the first of -0.0 and 0.0, NULL sums past the integers, warnings and errors must be the same
both ways: on the stored graph, under pending changes that insert, delete and relabel edges of
each label and set the properties beside the labels, and after a save. Counts of the whole
expression are worked out by hand where every edge passes it and then some edge no longer does."""
import json
import warnings

import pytest
import torvel
from both_ways import roads_agree, two_copies

SWITCH = "TORVEL_DISABLE_EDGE_AGGREGATE_LABEL_EXPRESSIONS"
N = 260
# Edge labels in turn: one label, both, another, none at all.
LABEL_SETS = [["K"], ["L"], ["K"], ["K", "L"], ["M"], ["L"], [], ["K"]]


def node(i):
    p = {"id": i, "g": i % 6, "name": f"c{i % 11}",
         "score": 0.1 * i if i % 9 else (-0.0 if i % 2 else 0.0),  # off any grid: the rows' order shows
         "big": 2 ** 61 + i}  # a group's sum of many leaves the integers
    if i % 10 == 3:
        del p["score"]
    return {"id": f"n{i}", "labels": ["Q"] if i % 13 == 0 else ["P"], "props": p}


def graph():
    nodes = [node(i) for i in range(N)]
    edges = []
    for j in range(5 * N):
        # Fan-in to a few hubs beside a spread, parallel edges where j repeats a pair.
        s = (j * 7 + 3) % N
        t = [5, 17, 150, (j * 31) % N, (j * 11 + 1) % N][j % 5]
        edges.append({"id": f"e{j}", "labels": LABEL_SETS[(j * 3) % len(LABEL_SETS)], "endpoints": [f"n{s}", f"n{t}"],
                      "directionality": "->", "props": {"w": (j % 13) - 4}})
    edges += [{"id": f"s{j}", "labels": ["L"], "endpoints": [f"n{j}", f"n{j}"], "directionality": "->",
               "props": {"w": j}} for j in range(0, N, 19)]
    return {"nodes": nodes, "edges": edges}


def queries(label):
    """The edge aggregate's shapes over an edge written `label` (the text inside [...])."""
    return [
        # Keyed on the near end: counts, far ends' integers and floats, first of equal extremes.
        f"MATCH (a)-[{label}]->(b) RETURN a.g AS g, count(*) AS n, sum(b.id) AS s, avg(b.score) AS m, "
        "min(b.score) AS lo, max(b.score) AS hi GROUP BY a.g",
        f"MATCH (a:P)-[{label}]->(b:P) RETURN a.id AS i, sum(b.score) AS s, sum(b.big) AS t GROUP BY a.id",
        # Keyed on the far end, walked from it.
        f"MATCH (a:P)-[{label}]->(b:P) RETURN b.g AS g, count(*) AS n GROUP BY b.g",
        f"MATCH (a)-[{label}]->(b) RETURN b.name AS c, sum(a.score) AS s, max(a.name) AS hi GROUP BY b.name",
        f"MATCH (b)<-[{label}]-(a) RETURN a.id AS i, count(*) AS n GROUP BY a.id ORDER BY n DESC, i LIMIT 5",
        # One group.
        f"MATCH (a:P)-[{label}]->(b) RETURN count(*) AS n, sum(b.score) AS s, min(b.name) AS lo, avg(b.id) AS m",
        f"MATCH (a)-[{label}]->(b:Q) RETURN count(*) AS n",
        # Keys on both ends; an argument over both; distinct far ends.
        f"MATCH (a)-[{label}]->(b) RETURN a.g AS x, b.g AS y, count(*) AS n GROUP BY a.g, b.g",
        f"MATCH (a)-[{label}]->(b) RETURN a.g AS g, sum(a.score + b.score) AS s GROUP BY a.g",
        f"MATCH (a)-[{label}]->(b) RETURN a.g AS g, count(DISTINCT b.name) AS d, min(DISTINCT b.id) AS lo GROUP BY a.g",
    ]


def edge_queries(label):
    """Aggregates of the edge's own property, the edge named `k` inside [...]."""
    return [
        f"MATCH (a)-[k{label}]->(b) RETURN a.g AS g, sum(k.w) AS s, min(k.w) AS lo, count(*) AS n GROUP BY a.g",
        f"MATCH (b)<-[k{label}]-(a) RETURN b.g AS g, max(k.w) AS hi GROUP BY b.g",
        f"MATCH (a)-[k{label}]->(b) RETURN k.w AS w, count(*) AS n GROUP BY k.w",
    ]


LABELS = [":K|L", ":!K", ":K&L", ":!(K|L)", ":K|M", "", "e"]
QUERIES = [q for label in LABELS for q in queries(label)] + [
    q for label in [":K|L", ":!L", ":K&L", ""] for q in edge_queries(label)]

CHANGES = [
    # Edges of each label inserted, one of both labels and one of none among them.
    "MATCH (a {id: 7}), (b {id: 9}) INSERT (a)-[:K {w: 50}]->(b), (b)-[:L {w: 51}]->(a), (a)-[:K&L {w: 52}]->(a), "
    "(b)-[:M {w: 53}]->(b), (a)-[{w: 54}]->(b)",
    "MATCH (a)-[e:L]->(b) WHERE e.w = 2 DELETE e",
    "MATCH (a)-[e:K]->(b) WHERE a.g = 4 AND e.w < 0 DELETE e",
    "MATCH (a)-[e:M]->(b) WHERE e.w = 1 DELETE e",
    "MATCH (a)-[e]->(b) WHERE e.w = 3 SET e:L",
    "MATCH (a)-[e:K]->(b) WHERE e.w = 5 REMOVE e:K",
    # The properties beside the labels.
    "MATCH (a)-[e:K|L]->(b) WHERE a.g = 1 SET e.w = e.w + 100",
    "MATCH (p) WHERE p.g = 2 SET p.score = 0.3, p.name = 'c0'",
    "INSERT (:P {id: 900, g: 1, name: 'c3', score: 0.7, big: 5})",
    "MATCH (a {id: 900}), (b {id: 5}) INSERT (a)-[:K {w: 1}]->(b), (b)-[:L {w: 2}]->(a)",
    "MATCH (p) WHERE p.id >= 250 AND p.id < 900 DETACH DELETE p",
]


@pytest.mark.parametrize("part", range(4))
def test_label_expression_aggregates_answer_as_the_rows(tmp_path, monkeypatch, part):
    fast, slow = two_copies(tmp_path, graph())
    roads_agree(fast, slow, monkeypatch, SWITCH, QUERIES[part::4], CHANGES)


# Relabels alone first: the stored adjacency stays while no edge is added or deleted, and a walk
# of an expression's own table (kept under its text, TORVEL_DISABLE_LABEL_TABLE tests each edge)
# must leave it once an edge of its labels is relabelled.
RELABELS = [CHANGES[4], CHANGES[5], CHANGES[6], CHANGES[0], CHANGES[1]]


@pytest.mark.parametrize("part", range(2))
def test_an_expression_walked_in_its_own_table_answers_as_each_edge_tested(tmp_path, monkeypatch, part):
    fast, slow = two_copies(tmp_path, graph())
    counts = [f"MATCH (a)-[{label}]->(b) RETURN count(*) AS n" for label in LABELS[:5]]
    roads_agree(fast, slow, monkeypatch, "TORVEL_DISABLE_LABEL_TABLE", (QUERIES + counts)[part::2], RELABELS)


def counts_by_hand(edges):
    """The counts of each expression over (source, target, labels) edges, and of the far end's
    g, with the near end labelled P."""
    holds = {"K|L": lambda ls: "K" in ls or "L" in ls, "!K": lambda ls: "K" not in ls,
             "K&L": lambda ls: "K" in ls and "L" in ls}
    out = {}
    for text, h in holds.items():
        kept = [(s, t) for s, t, ls in edges if h(ls)]
        out[f"MATCH (a)-[:{text}]->(b) RETURN count(*) AS n"] = [{"n": len(kept)}]
        by = {}
        for _, t in kept:
            by[t % 3] = by.get(t % 3, 0) + 1
        out[f"MATCH (a)-[:{text}]->(b) RETURN b.g AS g, count(*) AS n GROUP BY b.g ORDER BY g"] = [
            {"g": g, "n": n} for g, n in sorted(by.items())]
    return out


def test_an_expression_every_edge_passes_until_one_does_not(tmp_path):
    # K|L holds for every edge here, so its test decides nothing, until an edge of M comes, a
    # K edge loses its label, or the last L edge goes; after a save the same again.
    n = 40
    nodes = [{"id": f"n{i}", "labels": ["P"], "props": {"i": i, "g": i % 3}} for i in range(n)]
    edges = [(i, (i * 7 + 1) % n, {"K"} if i % 3 else {"L"}) for i in range(n)]
    edges += [(i, i, {"K", "L"}) for i in range(0, n, 8)]
    doc = {"nodes": nodes, "edges": [{"id": f"e{j}", "labels": sorted(ls), "endpoints": [f"n{s}", f"n{t}"],
                                      "directionality": "->", "props": {"j": j}} for j, (s, t, ls) in enumerate(edges)]}
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(doc))
    conn = torvel.open(path)
    steps = [
        (None, lambda es: es),
        ("MATCH (a {i: 3}), (b {i: 4}) INSERT (a)-[:M {j: 100}]->(b)", lambda es: es + [(3, 4, {"M"})]),
        ("MATCH (a)-[e:K]->(b) WHERE e.j = 1 REMOVE e:K", lambda es: [(s, t, ls - {"K"} if j == 1 else ls)
                                                                      for j, (s, t, ls) in enumerate(es)]),
        ("MATCH (a)-[e:M]->(b) DELETE e", lambda es: [e for e in es if e[2] != {"M"}]),
        ("MATCH (a)-[e]->(b) WHERE e.j = 2 SET e:K", lambda es: [(s, t, ls | {"K"} if j == 2 else ls)
                                                                 for j, (s, t, ls) in enumerate(es)]),
    ]
    for statement, change in steps:
        if statement:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                conn.execute(statement)
        edges = change(edges)
        for q, want in counts_by_hand(edges).items():
            assert conn.execute(q) == want, (statement, q)
    conn.save()
    for q, want in counts_by_hand(edges).items():
        assert conn.execute(q) == want, ("saved", q)
