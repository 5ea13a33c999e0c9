"""`x.p IN [constants]` (and `x.p = c1 OR x.p = c2 ...`) answered by runs pinned at the nodes the
constants' lookups find (ListPins) must give what testing the list on every row gives
(TORVEL_DISABLE_PIN_IN_LIST): the same rows, errors and warnings, on the stored graph, after each
pending change (the key set, nodes inserted and deleted) and after a save. Lists repeat a value,
hold NULL, mix 1 and 1.0, texts and integers past 2^53, or are empty; some keys no node has.

A lone node's rows come in the order of the scan they replace (ascending nodes), so they are
compared in order. A join's rows without ORDER BY come in the order its variable order gives,
which is a choice of the join, not of the query (test_join_order.py compares them as bags over
the join's orders): those are compared as bags, the rest in order."""
import json
import warnings

import pytest
import torvel
from both_ways import plan_of, roads_agree, two_copies

SWITCH = "TORVEL_DISABLE_PIN_IN_LIST"
N = 120
BIG = 2 ** 53


def key_of(i):
    """Integer keys, with repeats past 80, floats that equal an integer, texts, integers past 2^53
    and nodes without the key."""
    if i % 17 == 0:
        return None
    if i % 10 == 3:
        return float(i)
    if i % 13 == 0:
        return f"t{i % 3}"
    if i in (50, 51):
        return BIG + (i - 50)
    if i == 52:
        return float(BIG)
    return i if i < 80 else i % 40


def graph():
    nodes = []
    for i in range(N):
        props = {"name": f"n{i}", "k": i % 5, "f": [0.1, 1e16, -0.0, 2.5, 1.0][i % 5],
                 "uid": i + 0.5 if i % 10 == 3 else i}
        key = key_of(i)
        if key is not None:
            props["id"] = key
        labels = ["Q"] if i % 11 == 5 else (["P", "Q"] if i % 7 == 0 else ["P"])
        nodes.append({"id": f"n{i}", "labels": labels, "props": props})
    edges = []
    for i in range(N):
        for j, far in enumerate(((i * 7 + 3) % N, (i * 11 + 5) % N, i)):
            if j == 2 and i % 9:
                continue
            edges.append({"id": f"e{i}_{j}", "labels": ["K"], "endpoints": [f"n{i}", f"n{far}"],
                          "directionality": "->", "props": {"w": (i + j) % 4}})
    return {"nodes": nodes, "edges": edges}


LISTS = [
    "[3, 1, 3, 7, 42]",
    "[1, 1.0, 13.0, 23, 2.5]",
    "[null, 5, null]",
    "[null]",
    "[]",
    "['t1', 4, 't0', 'nope']",
    "[9007199254740992, 9007199254740993, 9007199254740992.0]",
    "[999999, -1]",
    "[6, 6.0, 16, 26.0, 36]",
    "[12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36]",
]

# (query, ordered): `ordered` where the order of the rows is the query's.
LONE = (
    [(f"MATCH (a:P) WHERE a.id IN {lst} RETURN a.name AS n, a.id AS id", True) for lst in LISTS]
    + [(f"MATCH (a:P) WHERE a.id IN {lst} RETURN count(*) AS c, sum(a.f) AS s, min(a.f) AS lo, "
        f"max(a.f) AS hi, avg(a.k) AS av", True) for lst in LISTS[:3]]
    + [
        ("MATCH (a:P) WHERE a.uid IN [3.5, 3, 8, 8.0, 119, 200, 'x'] RETURN a.name AS n", True),
        ("MATCH (a:Q) WHERE a.uid = 5 OR a.uid = 16 OR a.uid = 7 RETURN a.name AS n, a.uid AS u", True),
        ("MATCH (a:P) WHERE a.id = 5 OR a.id = 13.0 OR 7 = a.id OR a.id = 5 RETURN a.name AS n", True),
        ("MATCH (a:P) WHERE a.id = 't2' OR a.id = 9007199254740993 RETURN a.name AS n", True),
        ("MATCH (a:P WHERE a.id IN [4, 8, 15]) RETURN a.name AS n", True),
        ("MATCH (a:Q) WHERE a.id IN [5, 7, 14, 16, 28, 27] RETURN a.name AS n", True),
        ("MATCH (a:P) WHERE a.id IN [4, 8, 15, 16] AND a.k > 1 RETURN a.name AS n", True),
        ("MATCH (a:P) WHERE a.k > 1 AND a.id IN [4, 8, 15, 16] RETURN a.name AS n", True),
        ("MATCH (a:P) WHERE a.nope IN [1, 2] RETURN a.name AS n", True),
        ("MATCH (a:P) WHERE a.id IN [1, 2, 4] OR a.k = 3 RETURN a.name AS n", True),
        ("MATCH (a:P) WHERE NOT a.id IN [1, 2, 4] AND a.k = 3 RETURN a.name AS n", True),
        ("MATCH (a:P) WHERE a.id IN [1, 2, 4, 6, 8] RETURN a.k AS k, count(*) AS c, sum(a.f) AS s GROUP BY a.k", True),
        ("MATCH (a:P) WHERE a.id IN [1, 2, 4, 6, 8, 9] RETURN DISTINCT a.k AS k", True),
        ("MATCH (a:P) WHERE a.id IN [1, 2, 4, 6, 8, 9] RETURN a.name AS n ORDER BY a.k LIMIT 3", True),
        ("MATCH (a:P) WHERE a.id IN [1, 2, 4, 6, 8, 9] RETURN a.name AS n LIMIT 2", True),
        ("MATCH (a:P) WHERE a.id IN [1, 2, 4, 6, 8, 9, 12] RETURN a.name AS n ORDER BY a.uid DESC LIMIT 3", True),
        ("MATCH (a:P) WHERE a.id IN [1, 2, 4, 6, 8, 9, 12] RETURN a.name AS n ORDER BY a.k, a.name", True),
        ("MATCH (a:P) WHERE a.id IN [1, 2, 4, 8, 9, 11] AND EXISTS { MATCH (a)-[:K]->(b:P) WHERE b.k > 2 } "
         "RETURN a.name AS n", True),
        ("MATCH (a:P) WHERE a.id IN [1, 2, 4, 8, 9, 11] AND NOT EXISTS { MATCH (a)-[:K]->(b:P) WHERE b.k > 2 } "
         "RETURN count(*) AS c", True),
        ("MATCH (a:P) WHERE a.id IN [1, 2, 4, 8, 9, 11] AND VALUE { MATCH (a)-[:K]->(b) RETURN count(*) } > 1 "
         "RETURN a.name AS n", True),
        ("MATCH (a:P) WHERE a.id IN [1, 2, 4] RETURN a", True),
        ("MATCH (a:P) WHERE a.id IN [1, 2, 4, 8]", True),
        ("MATCH (a:P) WHERE a.id IN [1, 2, 4, 8] ORDER BY a.k", True),
        ("MATCH (a:P) WHERE a.id IN [1, 2, 4] RETURN a.id + 'x' AS bad", True),
        ("MATCH (a:P) WHERE a.id IN [1, 2, 4] RETURN a.id / (a.k - a.k) AS z", True),
    ]
)

JOINS = [
    ("MATCH (a:P)-[e:K]->(b:P) WHERE b.uid IN [1, 2, 13.5, 4, 5, 4] RETURN a.name AS a, b.name AS b", False),
    ("MATCH (a:P)-[e:K]->(b:P) WHERE a.uid IN [1, 2, 13.5, 4, 5, 4] RETURN count(*) AS c", True),
    ("MATCH (a:P)-[e:K]->(b:P) WHERE b.id IN [1, 2, 3, 4, 5] RETURN count(*) AS c", True),
    ("MATCH (a:P)-[e:K]->(b:P) WHERE a.id IN [1, 2, 3, 4, 5] RETURN count(*) AS c", True),
    ("MATCH (a:P)-[e:K]->(b:P) WHERE a.id IN [1, 3.0, 't1', null, 1] RETURN a.name AS a, b.name AS b, e.w AS w", False),
    ("MATCH (a:P)-[e:K]->(b:P) WHERE b.id IN [1, 3.0, 't1', null, 1] RETURN a.name AS a, b.name AS b, e.w AS w", False),
    ("MATCH (a:P)<-[e:K]-(b:P) WHERE a.id IN [6, 7, 9007199254740992] RETURN a.name AS a, b.name AS b", False),
    ("MATCH (a:P)-[e:K]->(b:P) WHERE b.id = 2 OR b.id = 9 OR b.id = 40 RETURN a.name AS a, b.name AS b", False),
    ("MATCH (a:P)-[e:K]->(b:P)-[f:K]->(c:P) WHERE b.id IN [10, 11, 12] RETURN a.name AS a, c.name AS c", False),
    ("MATCH (a:P)-[e:K]->(b:P)-[f:K]->(c:P) WHERE b.id IN [10, 11, 12] RETURN count(*) AS n", True),
    ("MATCH (a:P)-[e:K]->(a) WHERE a.id IN [0, 9, 18, 27, 36, 45, 54, 63] RETURN a.name AS a", False),
    ("MATCH (a:P), (b:P) WHERE a.id IN [1, 2] AND b.id IN [3.0, 4] RETURN a.name AS a, b.name AS b", False),
    ("MATCH (a:P)-[e:K]->(b:P) WHERE a.id IN [] RETURN count(*) AS c", True),
    ("MATCH (a:P)-[e:K]->(b:Q) WHERE b.id IN [5, 16, 27, 38, 7, 14] RETURN a.name AS a, b.name AS b", False),
    ("MATCH (a:P)-[e:K WHERE e.w > 1]->(b:P) WHERE a.id IN [1, 2, 4, 5, 6] AND b.k < 3 "
     "RETURN a.name AS a, b.name AS b", False),
    ("MATCH (a:P)-[e:K]->(b:P) WHERE a.id IN [1, 2, 4, 5, 6, 7, 8] RETURN b.k AS k, count(*) AS c GROUP BY b.k "
     "ORDER BY k", True),
    ("MATCH (a:P)-[e:K]->(b:P) WHERE a.id IN [1, 2, 4, 5, 6, 7, 8] RETURN a.name AS a, b.name AS b "
     "ORDER BY a, b LIMIT 4", True),
    ("MATCH (a:P)-[e:K]->(b:P) WHERE a.id IN [1, 2, 4, 5, 6, 7, 8] RETURN min(e.w) AS lo, max(b.k) AS hi, "
     "sum(e.w) AS s", True),
    ("MATCH (a:P)-[e:K]->(b:P) WHERE a.id IN [1, 2, 4, 5, 6, 7, 8] RETURN b.name AS bn ORDER BY b.name LIMIT 3", True),
    ("MATCH (a:P)-[e:K]->(b:P) WHERE b.id IN [1, 2, 4, 5, 6, 7, 8] RETURN a.k AS k, sum(e.w) AS s GROUP BY a.k "
     "ORDER BY k", True),
    ("MATCH (a:P)-[e:K]->(b:P) WHERE b.id IN [1, 2, 4, 5, 6, 7, 8] RETURN b.name AS b, count(*) AS c GROUP BY b.name "
     "ORDER BY b", True),
    ("MATCH (a:P)-[e:K]->(b:P) WHERE a.id IN [1, 2] MATCH (b)-[f:K]->(c:P) RETURN count(*) AS c", True),
    ("MATCH (a:P)-[e:K]->(b:P) WHERE a.id IN [1, 2] OPTIONAL MATCH (b)-[f:K]->(c:P) WHERE c.k = 1 "
     "RETURN count(*) AS c", True),
]

CHANGES = [
    "MATCH (a) WHERE a.id = 3.0 SET a.id = 1000",
    "MATCH (a) WHERE a.id = 5 OR a.id = 6 SET a.id = 7",
    "MATCH (a) WHERE a.id = 4 SET a.id = 't1'",
    "INSERT (:P {name: 'new1', id: 1, k: 2, f: 0.5}), (:P {name: 'new7', id: 7.0, k: 1}), "
    "(:Q {name: 'newq', id: 16})",
    "MATCH (a:P {name: 'n1'}), (b:P {name: 'new7'}) INSERT (a)-[:K {w: 3}]->(b)",
    "MATCH (a) WHERE a.id = 2 OR a.id = 40 DETACH DELETE a",
    "MATCH (a) WHERE a.id = 9007199254740993 SET a.id = 9007199254740992.0",
    # Statements that change what their own rows read.
    "MATCH (a:P) WHERE a.id IN [8, 9, 10, 14] SET a.id = a.id + 1, a.k = a.k + 1",
    "MATCH (a:P)-[e:K]->(b:P) WHERE b.id IN [11, 12, 15] DELETE e",
]


def outcome(conn, query, cells):
    """Rows (as a bag where their order is not the query's), or the error, and the warnings;
    `query` is the statement and whether its order is the query's."""
    text, ordered = query
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        try:
            rows = [repr(r) for r in conn.execute(text)]
            got = ("rows", rows if ordered else sorted(rows))
        except Exception as e:  # noqa: BLE001 - the error is compared as it is
            got = ("error", type(e).__name__, str(e))
    return got, [str(w.message) for w in seen]


@pytest.mark.parametrize("queries", [LONE, JOINS], ids=["lone", "joins"])
def test_pinned_lists_give_what_the_scan_gives(tmp_path, monkeypatch, queries):
    fast, slow = two_copies(tmp_path, graph())
    # `id` repeats and mixes kinds: a declared index looks it up; `uid` has an automatic one.
    for conn in (fast, slow):
        conn.execute("CREATE INDEX ON :P(id)")
        conn.execute("CREATE INDEX ON :Q(id)")

    roads_agree(fast, slow, monkeypatch, SWITCH, queries, CHANGES, run=outcome)


@pytest.mark.parametrize("query, pinned", [
    ("MATCH (a:P) WHERE a.id IN [1, 2] RETURN a.name AS n", True),
    ("MATCH (a:P) WHERE a.id = 1 OR a.id = 2 RETURN count(*) AS c", True),
    ("MATCH (a:P)-[:K]->(b:P) WHERE b.id IN [1, 2] RETURN sum(a.k) AS s", True),
    ("MATCH (a:P) WHERE a.id IN [1, 2] RETURN a.k AS k, count(*) AS c GROUP BY a.k", True),
    ("MATCH (a:P)-[:K]->(b:P) WHERE a.id IN [1, 2] RETURN b.name AS n ORDER BY b.name LIMIT 2", True),
    # No label to look the key up in, two properties in one OR, a list under OPTIONAL: tested row
    # by row.
    ("MATCH (a) WHERE a.id IN [1, 2] RETURN a.name AS n", False),
    ("MATCH (a:P) WHERE a.id = 1 OR a.k = 2 RETURN a.name AS n", False),
    ("MATCH (a:P) OPTIONAL MATCH (a)-[:K]->(b:P) WHERE b.id IN [1, 2] RETURN count(*) AS c", False),
])
def test_which_lists_pin(tmp_path, capfd, monkeypatch, query, pinned):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(graph()))
    plan = plan_of(torvel.open(path), capfd, monkeypatch, query)
    assert ("ListPins" in plan) == pinned, plan
    monkeypatch.setenv(SWITCH, "1")
    assert "ListPins" not in plan_of(torvel.open(path), capfd, monkeypatch, query)
