"""Aggregates over the far ends of one edge pattern folded without reading each row's far end in
turn, against the roads they replace. MIN and MAX of a far-end column whose values fold in any
order (floats with no NaN and zeros of one sign, texts) walk from the far end, each value read
once (TORVEL_DISABLE_EDGE_AGGREGATE_FAR_END_EXTREMES); a float sum fetches values ahead across
nodes and must still add in the rows' order (TORVEL_DISABLE_EDGE_AGGREGATE_FETCH_AHEAD);
COUNT(DISTINCT ...) of far ends in one group marks the far ends met, and counts a stored node's
own integer without a lookup (TORVEL_DISABLE_EDGE_AGGREGATE_DISTINCT_NODES). Each also against
the row stream (TORVEL_DISABLE_EDGE_AGGREGATE). Columns that must decline sit beside ones that
must not: both zeros, NaN, integers beside equal floats, texts beside integers, absent values,
NULL keys; under pending changes, and after a save."""
import json
import shutil

import pytest
import torvel
from both_ways import knit, roads_agree

N = 300
TEXTS = ["Zürich", "Zurich", "zoo", "Ärhus", "", "Zu", "Zu", "zoo", "a\u0301", "\u00e1"]


def props(i):
    p = {"id": i}
    if i % 10:
        p["k"] = i % 7  # the group key; NULL every tenth node
    if i % 6:
        p["f"] = (i * 37 % 101) / 16.0  # 0.0 at 0 and 101: one sign of zero
    p["g"] = -((i * 37 % 101) / 16.0)  # -0.0 alone
    p["fz"] = 0.0 if i % 50 == 1 else -0.0 if i % 50 == 2 else i / 8.0  # both zeros
    p["fn"] = i / 4.0 - 30.0  # a NaN every fortieth node, set after the import (stored)
    p["m"] = i % 9 if i % 2 else float(i % 9)  # 1 and 1.0 compare equal, print apart
    if i % 5:
        p["t"] = TEXTS[i % len(TEXTS)]
    p["tm"] = TEXTS[i % 4] if i % 23 else 23
    return p


def graph():
    return knit(N, props)


FWD = "MATCH (a:P)-[:K]->(b:P)"
REV = "MATCH (b:P)<-[:K]-(a:P)"
ANY = "MATCH (a)-[:K]->(b)"
# The join starts from the labelled end: its rows come led by b.
LED_BY_B = "MATCH (a)-[:K]->(b:P)"
COLUMNS = ["f", "g", "fz", "fn", "m", "t", "tm", "nope"]

EXTREMES = [q for c in COLUMNS for m in (FWD, REV, ANY, LED_BY_B) for q in (
    f"{m} RETURN a.k AS k, min(b.{c}) AS lo, max(b.{c}) AS hi, count(*) AS n GROUP BY a.k",
    f"{m} RETURN min(b.{c}) AS lo, max(b.{c}) AS hi",
    f"{m} RETURN a.k AS k, max(b.{c}) AS hi GROUP BY a.k ORDER BY hi DESC, k LIMIT 3",
    # A group a node: many groups, ties at the limit between 1 and 1.0.
    f"{m} RETURN a.id AS i, max(b.{c}) AS hi GROUP BY a.id ORDER BY hi DESC, i LIMIT 4",
)] + [q for m in (FWD, REV, ANY, LED_BY_B) for q in (
    f"{m} RETURN a.k AS k, min(b.f) AS lo, max(b.t) AS hi GROUP BY a.k",
    # Keys other than a's small integers: groups found by the walk of a.
    f"{m} RETURN a.k + 1 AS k1, min(b.f) AS lo, max(b.f) AS hi, count(*) AS n GROUP BY k1",
    f"{m} RETURN a.k + 1 AS k1, min(b.t) AS lo, max(b.t) AS hi GROUP BY k1 ORDER BY k1",
    f"{m} RETURN a.id AS i, min(b.g) AS lo, max(b.g) AS hi, count(*) AS n GROUP BY a.id",
    f"{m} RETURN a.tm AS i, min(b.t) AS lo, count(*) AS n GROUP BY a.tm",
    f"{m} WHERE a.k > 2 RETURN a.k AS k, min(b.t) AS lo GROUP BY a.k",
    f"{m} RETURN a.k AS k, min(b.f) AS lo, sum(b.f) AS s GROUP BY a.k",
)]
SUMS = [q for c in ("f", "g", "fz", "fn", "m") for m in (FWD, REV, ANY) for q in (
    f"{m} RETURN sum(b.{c}) AS s, avg(b.{c}) AS v, count(b.{c}) AS n",
    f"{m} RETURN a.k AS k, sum(b.{c}) AS s GROUP BY a.k",
    f"{m} RETURN a.id AS i, avg(b.{c}) AS v GROUP BY a.id ORDER BY v, i LIMIT 4",
)]
DISTINCTS = [q for m in (FWD, REV, ANY) for q in (
    f"{m} WHERE a.k > 2 RETURN count(DISTINCT b.id) AS n",
    f"{m} WHERE b.k > 2 RETURN count(DISTINCT a.id) AS n",
    f"{m} RETURN count(DISTINCT b.id) AS n, count(DISTINCT b.m) AS nm, count(*) AS r",
    f"{m} RETURN count(DISTINCT b.t) AS n, count(DISTINCT b.fz) AS z, count(DISTINCT b.fn) AS q",
    f"{m} RETURN a.k AS k, count(DISTINCT b.id) AS n GROUP BY a.k",
)]

# Several far-end columns at once, integers among them, and counts: folded from the far end
# where no column's order can show, by the walk of a where one can (m: 1 beside 1.0; fz: both
# zeros; fn: NaN).
FAR_FIRST = [q for m in (FWD, REV, ANY, LED_BY_B) for q in (
    f"{m} RETURN a.k AS k, min(b.id) AS lo, max(b.f) AS hi, count(b.t) AS c, count(*) AS n GROUP BY a.k",
    f"{m} RETURN a.t AS t, max(b.k) AS hi, min(b.t) AS lo GROUP BY a.t",
    f"{m} RETURN a.id AS i, min(b.k) AS lo, max(b.g) AS hi, count(b.f) AS c GROUP BY a.id",
    f"{m} RETURN min(b.k) AS lo, max(b.id) AS hi, count(b.nope) AS c",
    f"{m} RETURN a.k AS k, min(b.k) AS lo, max(b.m) AS hi GROUP BY a.k",
    f"{m} RETURN a.k AS k, min(b.fz) AS lo, max(b.id) AS hi GROUP BY a.k",
    f"{m} RETURN a.k AS k, max(b.fn) AS hi, count(b.tm) AS c GROUP BY a.k",
    f"{m} RETURN a.k AS k, max(b.tm) AS hi, min(b.k) AS lo GROUP BY a.k ORDER BY hi DESC, k LIMIT 3",
)]

# A COUNT(DISTINCT ...) over many edges reads each far end's value as a small code made from
# the column once enough far ends have been asked for (partway through the walk), and a text key
# is found by its string id once its value has opened the group: both must meet the values read
# before, pending values, 1 beside 1.0, both zeros, NaN, texts equal by bytes only.
CODED = [q for m in (FWD, REV, ANY) for q in (
    f"{m} RETURN a.k AS k, count(DISTINCT b.t) AS t, count(DISTINCT b.m) AS nm, count(DISTINCT b.tm) AS tm GROUP BY a.k",
    f"{m} RETURN a.k AS k, count(DISTINCT b.fz) AS z, count(DISTINCT b.fn) AS q, count(DISTINCT b.f) AS f GROUP BY a.k",
    f"{m} RETURN a.t AS t, count(*) AS n GROUP BY a.t",
    f"{m} RETURN a.tm AS t, count(*) AS n GROUP BY a.tm ORDER BY n DESC, t LIMIT 3",
    f"{m} RETURN a.t AS t, count(DISTINCT b.k) AS n, sum(b.f) AS s GROUP BY a.t",
    f"{m} RETURN b.t AS t, count(*) AS n, max(a.id) AS hi GROUP BY b.t",
)]

CHANGES = [
    "MATCH (p) WHERE p.id < 20 SET p.f = p.f + 1.0, p.t = 'zz'",
    "MATCH (p) WHERE p.id >= 20 AND p.id < 30 REMOVE p.f, p.t",
    "INSERT (:P {id: 1000, k: 3, f: 2.5, g: -1.0, t: 'Zu'}), (:P {id: 5, k: 3, f: 0.0, t: ''})",
    "MATCH (a {id: 1000}), (b:P) WHERE b.id = 5 OR b.id = 1000 INSERT (a)-[:K]->(b), (b)-[:K]->(a)",
    "MATCH (p) WHERE p.id >= 250 DETACH DELETE p",
]

ROADS = [("TORVEL_DISABLE_EDGE_AGGREGATE_FAR_END_EXTREMES", EXTREMES),
         ("TORVEL_DISABLE_EDGE_AGGREGATE_FETCH_AHEAD", SUMS),
         ("TORVEL_DISABLE_EDGE_AGGREGATE_DISTINCT_NODES", DISTINCTS),
         ("TORVEL_DISABLE_EDGE_AGGREGATE_FROM_FAR_END", EXTREMES + FAR_FIRST),
         ("TORVEL_DISABLE_EDGE_AGGREGATE", EXTREMES + SUMS + DISTINCTS + FAR_FIRST + CODED)]


@pytest.mark.parametrize("switch,queries", ROADS, ids=[r[0] for r in ROADS])
def test_far_end_folds_answer_as_the_roads_they_replace(tmp_path, monkeypatch, switch, queries):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(graph()))
    conn = torvel.open(path)
    conn.execute("MATCH (p) WHERE p.id IN [3, 43, 83, 123, 163, 203, 243, 283] SET p.fn = 0.0 / 0.0")
    conn.save()
    del conn
    other = str(tmp_path / "h.gdb")
    shutil.copy(path, other)
    fast, slow = torvel.open(path), torvel.open(other)
    roads_agree(fast, slow, monkeypatch, switch, queries, CHANGES, rows_only=True)


# Two near ends and the far ends each reaches, by hand: what MIN and MAX keep, and what the
# distinct far ends count, folded from the far end or row by row.
def small(values):
    nodes = [{"id": "x", "labels": ["P"], "props": {"id": 100, "k": 1}},
             {"id": "y", "labels": ["P"], "props": {"id": 101}}]
    nodes += [{"id": f"b{i}", "labels": ["P"], "props": {"id": i, "v": v} if v is not None else {"id": i}}
              for i, v in enumerate(values)]
    edges = [{"id": f"e{i}", "labels": ["K"], "endpoints": ["x" if i % 2 == 0 else "y", f"b{i}"],
              "directionality": "->"} for i in range(len(values))]
    edges += [{"id": f"f{i}", "labels": ["K"], "endpoints": ["y", f"b{i}"], "directionality": "->"}
              for i in range(0, len(values), 3)]
    return {"nodes": nodes, "edges": edges}


BY_HAND = [
    # values of b0.., then repr of rows grouped by x's k (1) and y's (None)
    ([2.5, -0.0, 7.0, -3.25, None], "[{'k': 1, 'lo': 2.5, 'hi': 7.0}, {'k': None, 'lo': -3.25, 'hi': 2.5}]"),
    ([-0.0, -0.0, -0.0], "[{'k': 1, 'lo': -0.0, 'hi': -0.0}, {'k': None, 'lo': -0.0, 'hi': -0.0}]"),
    (["b", "Zu", "a", "", "Zu"], "[{'k': 1, 'lo': 'Zu', 'hi': 'b'}, {'k': None, 'lo': '', 'hi': 'b'}]"),
    ([None, None], "[{'k': None, 'lo': None, 'hi': None}, {'k': 1, 'lo': None, 'hi': None}]"),
]


@pytest.mark.parametrize("values,want", BY_HAND)
@pytest.mark.parametrize("switch", [None, "TORVEL_DISABLE_EDGE_AGGREGATE_FAR_END_EXTREMES"])
def test_far_end_extremes_by_hand(tmp_path, monkeypatch, values, want, switch):
    path = str(tmp_path / "s.gdb")
    torvel.import_json_str(path, json.dumps(small(values)))
    conn = torvel.open(path)
    if switch:
        monkeypatch.setenv(switch, "1")
    for m in (FWD, REV, LED_BY_B):
        got = conn.execute(f"{m} RETURN a.k AS k, min(b.v) AS lo, max(b.v) AS hi GROUP BY a.k")
        assert sorted(map(repr, got)) == sorted(map(repr, eval(want))), m  # noqa: S307 - a literal


@pytest.mark.parametrize("switch", [None, "TORVEL_DISABLE_EDGE_AGGREGATE_DISTINCT_NODES"])
def test_distinct_far_ends_by_hand(tmp_path, monkeypatch, switch):
    # b0..b5 reached from x and y, b0 and b3 from both; b5's id taken by an added node after.
    path = str(tmp_path / "s.gdb")
    torvel.import_json_str(path, json.dumps(small([1, 2, 3, 4, 5, 6])))
    conn = torvel.open(path)
    if switch:
        monkeypatch.setenv(switch, "1")
    q = f"{FWD} RETURN count(DISTINCT b.id) AS n"
    assert conn.execute(q) == [{"n": 6}]
    assert conn.execute(f"{FWD} WHERE a.k = 1 RETURN count(DISTINCT b.id) AS n") == [{"n": 3}]
    conn.execute("MATCH (a {id: 100}) INSERT (a)-[:K]->(:P {id: 5}), (a)-[:K]->(:P {id: 5.0})")
    assert conn.execute(q) == [{"n": 7}]
    conn.save()
    assert conn.execute(q) == [{"n": 7}]
    assert torvel.open(path).execute(q) == [{"n": 7}]
