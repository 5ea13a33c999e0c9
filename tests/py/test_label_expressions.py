"""Edges matched by a label expression (K|L, !L, K&L, !Z) are tested through the bitmaps of their
labels' lists, and the triejoin reports an edge of several labels once, from those bitmaps too:
counts, groups and two-edge walks must be those of the edges' own labels, on the stored graph,
after pending changes that relabel, delete and insert edges, and after a save. The answers are
worked out here from the edges themselves."""
import json
import warnings

import pytest
import torvel

N = 1500
LABEL_SETS = [["K"], ["L"], ["K", "L"], ["M"], ["K"], ["L", "M"]]


def graph():
    nodes = [{"id": f"n{i}", "labels": ["P"], "props": {"i": i, "g": i % 4}} for i in range(N)]
    edges = []
    for i in range(N):
        for j, far in enumerate(((i * 7 + 3) % N, (i * 5 + 1) % N, i)):
            if j == 2 and i % 7:
                continue
            labels = LABEL_SETS[(i + j) % len(LABEL_SETS)]
            edges.append({"id": f"e{i}_{j}", "labels": labels, "endpoints": [f"n{i}", f"n{far}"],
                          "directionality": "->", "props": {"w": (i * 3 + j) % 5}})
    return {"nodes": nodes, "edges": edges}


EXPRESSIONS = {
    "K|L": lambda ls: "K" in ls or "L" in ls,
    "!L": lambda ls: "L" not in ls,
    "K&L": lambda ls: "K" in ls and "L" in ls,
    "!Z": lambda ls: True,
    "K|M": lambda ls: "K" in ls or "M" in ls,
    "!(K|L)": lambda ls: not ("K" in ls or "L" in ls),
}


class Model:
    """The edges as (source, target, labels, w), changed as the statements change the graph."""

    def __init__(self, g):
        index = {n["id"]: n["props"]["i"] for n in g["nodes"]}
        self.edges = [(index[e["endpoints"][0]], index[e["endpoints"][1]], set(e["labels"]), e["props"]["w"])
                      for e in g["edges"]]

    def answers(self):
        out = {}
        for text, holds in EXPRESSIONS.items():
            kept = [(s, t) for s, t, ls, _ in self.edges if holds(ls)]
            out[f"MATCH (a:P)-[:{text}]->(b:P) RETURN count(*) AS c"] = [{"c": len(kept)}]
            out[f"MATCH (b:P)<-[:{text}]-(a:P) RETURN count(*) AS c"] = [{"c": len(kept)}]
            loops = sum(1 for s, t in kept if s == t)
            out[f"MATCH (a:P)-[:{text}]-(b:P) RETURN count(*) AS c"] = [{"c": 2 * len(kept) - loops}]
            groups = {}
            for _, t in kept:
                groups[t % 4] = groups.get(t % 4, 0) + 1
            out[f"MATCH (a:P)-[:{text}]->(b:P) RETURN b.g AS g, count(*) AS c GROUP BY b.g ORDER BY g"] = [
                {"g": g, "c": c} for g, c in sorted(groups.items())]
            into = {}
            for _, t in kept:
                into[t] = into.get(t, 0) + 1
            walks = sum(into.get(s, 0) for s, _ in kept)
            out[f"MATCH (a:P)-[:{text}]->(b:P)-[:{text}]->(c:P) RETURN count(*) AS c"] = [{"c": walks}]
            pairs = sorted({(s, t) for s, t in kept})
            out[f"MATCH (a:P)-[e:{text}]->(b:P) RETURN DISTINCT a.i AS s, b.i AS t ORDER BY s, t"] = [
                {"s": s, "t": t} for s, t in pairs]
        return out


CHANGES = [
    ("MATCH (a)-[e]->(b) WHERE e.w = 1 SET e:L", lambda m: [ls.add("L") for _, _, ls, w in m.edges if w == 1]),
    ("MATCH (a)-[e]->(b) WHERE e.w = 2 REMOVE e:K",
     lambda m: [ls.discard("K") for _, _, ls, w in m.edges if w == 2]),
    ("MATCH (a)-[e]->(b) WHERE e.w = 3 DELETE e",
     lambda m: m.edges.__setitem__(slice(None), [e for e in m.edges if e[3] != 3])),
    ("MATCH (a:P {i: 1}), (b:P {i: 2}) INSERT (a)-[:M {w: 9}]->(b), (b)-[:K {w: 9}]->(b)",
     lambda m: m.edges.extend([(1, 2, {"M"}, 9), (2, 2, {"K"}, 9)])),
]


def test_label_expressions_match_the_edges_labels(tmp_path):
    path = str(tmp_path / "g.gdb")
    g = graph()
    torvel.import_json_str(path, json.dumps(g))
    conn = torvel.open(path)
    model = Model(g)

    def check(when):
        for q, want in model.answers().items():
            assert conn.execute(q) == want, f"{when}: {q}"

    check("stored")
    for statement, change in CHANGES:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            conn.execute(statement)
        change(model)
        check(statement)
    conn.save()
    check("saved")
    check("saved, again")
