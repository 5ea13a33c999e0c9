"""A counted ANY SHORTEST search takes a level wide against what is left unreached from the nodes
not reached yet, each looking through its edges in the other direction for one from the level,
and expands other wide levels without a branch per edge. It gives the row of the search that
expands every level from its own nodes (TORVEL_DISABLE_SHORTEST_BOTTOM_UP), of the one that
branches on every edge (TORVEL_DISABLE_SHORTEST_WIDE_STEP), of the one that tests every label
(TORVEL_DISABLE_SHORTEST_LABEL_SKIP), of the one that gathers each large level node by node
rather than from the nodes marked during it (TORVEL_DISABLE_SHORTEST_LEVEL_DIFF), of the one
that lists the new nodes of a wide level as it finds them (TORVEL_DISABLE_SHORTEST_UNLISTED_LEVEL)
and of the listed paths (TORVEL_DISABLE_SHORTEST_DEPTHS).

The graphs have hubs, so that a few levels reach most of a component and the search turns to
the unreached side and back; several components and lone nodes that it never reaches; self
loops, parallel edges and edges back to the start. One graph has every node labelled P and every
edge K (no label test decides anything); the other mixes labels, edge kinds and directions. The
changes keep the stored lists in some states (a property, a label, a lone node added) and not in
others (edges added and deleted, a hub deleted)."""
import json
import random

import pytest
import torvel
from both_ways import as_is, rows_given, switches_agree

AGGS = "count(*) AS c, sum(path_length(p)) AS s, min(path_length(p)) AS lo, max(path_length(p)) AS hi"

QUERIES = [
    f"MATCH p = ANY SHORTEST (a {{i: 0}})-[:K]->+(b:P) RETURN {AGGS}",
    f"MATCH p = ANY SHORTEST (a {{i: 0}})-[:K]->*(b) RETURN {AGGS}",
    f"MATCH p = ANY SHORTEST (a {{i: 0}})<-[:K]-+(b:P) RETURN {AGGS}",
    f"MATCH p = ANY SHORTEST (a {{i: 7}})-[:K]->+(b:Q) RETURN {AGGS}",
    f"MATCH p = ANY SHORTEST (a {{i: 7}})-[]->+(b) RETURN {AGGS}",
    f"MATCH p = ANY SHORTEST (a {{i: 3}})~[]~+(b:P) RETURN {AGGS}",
    f"MATCH p = ANY SHORTEST (a {{i: 0}})-[:K]->{{2,4}}(b:P) RETURN {AGGS}",
    f"MATCH p = ANY SHORTEST (a {{i: 0}})-[:K]->{{0,3}}(b) RETURN {AGGS}",
    # The start reached again, by a self loop or a longer cycle.
    f"MATCH p = ANY SHORTEST (a {{i: 0}})-[:K]->+(a) RETURN {AGGS}",
    f"MATCH p = ANY SHORTEST (a WHERE a.i < 40)-[:K]->+(a) RETURN {AGGS}",
    f"MATCH p = ANY SHORTEST (a {{i: 25}})-[:K]->+(b:Q) RETURN {AGGS}",
    f"MATCH p = ANY SHORTEST (a {{i: 25}})<-[:K]-+(b:P) RETURN {AGGS}",
    # The other components and a lone node.
    f"MATCH p = ANY SHORTEST (a {{i: 1300}})-[:K]->+(b:P) RETURN {AGGS}",
    f"MATCH p = ANY SHORTEST (a {{i: 1900}})-[:K]->+(b) RETURN {AGGS}",
    # Several starts; a few listed targets, where the search stops at the last.
    f"MATCH p = ANY SHORTEST (a:Q WHERE a.i < 60)-[:K]->+(b:P) RETURN {AGGS}",
    f"MATCH p = ANY SHORTEST (a {{i: 0}})-[:K]->+(b {{i: 1150}}) RETURN {AGGS}",
    f"MATCH p = ANY SHORTEST (a {{i: 0}})-[:K]->+(b:P WHERE b.i > 1100) RETURN {AGGS}",
    f"MATCH p = ANY SHORTEST (a:P)-[:K]->+(b {{i: 9}}) RETURN {AGGS}",
    f"MATCH p = ANY SHORTEST (a {{i: 0}})-[:K]->+(b:P WHERE b.i IN [5, 1400, 1150, 1900]) RETURN {AGGS}",
]

CHANGES = [
    "MATCH (a {i: 5}) SET a.x = 1",
    "MATCH (a {i: 11}) SET a:Q",
    "MATCH (a {i: 12}) REMOVE a:P",
    "INSERT (:P&Q {i: 5000})",
    "MATCH (a {i: 0}), (b {i: 5000}) INSERT (a)-[:K]->(b)",
    "MATCH (a {i: 0})-[e:K]->(b) WHERE b.i < 600 DELETE e",
    "MATCH (a {i: 1}) DETACH DELETE a",
]

BIG, SECOND, ALL = 1200, 1800, 2000


def graph(mixed):
    rnd = random.Random(41 if mixed else 42)
    nodes = []
    for i in range(ALL):
        labels = ["P"] if not mixed or i % 3 else []
        if i % 5 == 0:
            labels = labels + ["Q"]
        nodes.append({"id": f"n{i}", "labels": labels, "props": {"i": i}})
    edges = []

    def edge(s, t, label="K", undirected=False, plain=False):
        if mixed and not undirected and not plain:
            undirected = len(edges) % 19 == 0
            label = "S" if len(edges) % 7 == 0 else label
        edges.append({"id": f"e{len(edges)}", "labels": [label], "endpoints": [f"n{s}", f"n{t}"],
                      "directionality": "~~" if undirected else "->", "props": {"j": len(edges)}})

    # The large component: sparse random edges, two hubs pointing out to many nodes and one
    # that many nodes point to.
    for _ in range(2 * BIG):
        edge(rnd.randrange(BIG), rnd.randrange(BIG))
    for hub in (1, 2):
        edge(0, hub, plain=True)
        for t in rnd.sample(range(BIG), 500):
            edge(hub, t)
    for s in rnd.sample(range(BIG), 350):
        edge(s, 4)
    # A second component: a ring with chords and a hub of its own.
    for i in range(BIG, SECOND):
        edge(i, BIG + (i - BIG + 1) % (SECOND - BIG))
        edge(i, rnd.randrange(BIG, SECOND))
    for t in rnd.sample(range(BIG, SECOND), 200):
        edge(1300, t)
    # Self loops (one at the start), parallel edges and edges back to the start.
    for n in (0, 9, 1300, 1900):
        edge(n, n)
    for s, t in [(0, 5), (0, 5), (5, 0), (4, 0), (1150, 0), (1150, 25)]:
        edge(s, t)
    if mixed:
        edge(3, 3, undirected=True)
        edge(1901, 1902, undirected=True)
    return {"nodes": nodes, "edges": edges}


@pytest.mark.parametrize("mixed", [False, True], ids=["labelled", "mixed"])
def test_wide_levels_from_the_unreached_side_give_the_same_rows(tmp_path, monkeypatch, mixed):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(graph(mixed)))

    def reached(when, got):
        # The hubs make the search from node 0 reach most of its component.
        assert rows_given(got[1])[0]["c"] > 800, when

    switches = ["TORVEL_DISABLE_SHORTEST_BOTTOM_UP", "TORVEL_DISABLE_SHORTEST_WIDE_STEP",
                "TORVEL_DISABLE_SHORTEST_LABEL_SKIP", "TORVEL_DISABLE_SHORTEST_LEVEL_DIFF",
                "TORVEL_DISABLE_SHORTEST_UNLISTED_LEVEL", "TORVEL_DISABLE_SHORTEST_DEPTHS"]
    switches_agree(torvel.open(path), monkeypatch, switches, QUERIES, CHANGES, as_is, rows_only=True, then=reached)
