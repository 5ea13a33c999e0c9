"""Aggregates with DISTINCT over one edge pattern: COUNT(DISTINCT ...) folded by the edge walk in a
flat table of typed values, the others by the row stream's group table, and both against the
road that compares every argument as a Value (the edge walk off, then the group table's packed
cells off too). Values equal under grouping count once: an integer never equals a float, -0.0
equals 0.0, a NaN equals a NaN, a text read from the store equals the same text written by a
pending change; NULLs and absent values are left out. Compared on the stored graph, under
pending changes and after a save, for groups keyed on either end, one group and many, with
tests on either end."""
import json
import warnings

import pytest
import torvel

from test_edge_aggregate import TYPED_CHANGES, TYPED_SETUP, exact, pair_of, typed_graph

EDGE = "TORVEL_DISABLE_EDGE_AGGREGATE"
# Each road of the comparison: the switches set while it runs.
ROADS = [
    (),
    (EDGE,),
    (EDGE, "TORVEL_DISABLE_GROUP_TABLES"),
    ("TORVEL_DISABLE_EDGE_AGGREGATE_COLUMNS",),
    ("TORVEL_DISABLE_PROP_COLUMNS",),
]

SHAPES = [
    "RETURN count(DISTINCT b.t) AS n",
    "RETURN count(DISTINCT a.id) AS n, count(DISTINCT b.id) AS m, count(*) AS c",
    "RETURN a.g AS g, count(DISTINCT b.t) AS t, count(DISTINCT b.z) AS z GROUP BY a.g",
    "RETURN a.g AS g, count(DISTINCT b.m) AS m, count(DISTINCT b.nan) AS nan, count(DISTINCT b.i) AS i GROUP BY a.g",
    "RETURN a.r AS r, count(DISTINCT a.g) AS n, count(DISTINCT b.f) AS f, sum(b.f) AS s GROUP BY a.r",
    "RETURN a.g AS g, min(DISTINCT b.z) AS lo, max(DISTINCT b.m) AS hi, count(DISTINCT b.few) AS n GROUP BY a.g",
    "RETURN a.g AS g, min(DISTINCT b.t) AS lo, max(DISTINCT b.f) AS hi, count(DISTINCT b.t) AS n GROUP BY a.g",
    "RETURN a.t AS t, count(DISTINCT b.g) AS n GROUP BY a.t ORDER BY n DESC, t LIMIT 3",
    "RETURN a.m AS m, count(DISTINCT b.m) AS n, count(b.m) AS all GROUP BY a.m",
    "RETURN a, count(DISTINCT b.t) AS n",
    "RETURN b.g AS g, count(DISTINCT a.t) AS t, count(DISTINCT a.m) AS m GROUP BY b.g",
    "RETURN b.t AS t, count(DISTINCT a.z) AS z, count(DISTINCT b.id) AS n GROUP BY b.t",
    # Not walked: groups of pairs, and aggregates whose value depends on the values' order.
    "RETURN a.g AS g, b.r AS r, count(DISTINCT b.t) AS n GROUP BY a.g, b.r",
    "RETURN a.g AS g, sum(DISTINCT b.i) AS s, avg(DISTINCT b.f) AS m, collect_list(DISTINCT b.t) AS l GROUP BY a.g",
    "RETURN sum(DISTINCT b.z) AS s, avg(DISTINCT b.m) AS m, count(DISTINCT b.m) AS n",
    "RETURN a.g AS g, count(DISTINCT b) AS n, count(DISTINCT b.g + 1) AS k, collect_list(DISTINCT b.m) AS l GROUP BY a.g",
    "RETURN collect_list(DISTINCT b.z) AS z, collect_list(DISTINCT b.nan) AS n, sum(DISTINCT b.t) AS s",
]
PATTERNS = [
    "MATCH (a:P)-[:K]->(b:P)",
    "MATCH (a)-[:L]->(b)",
    "MATCH (a:P)<-[:K]-(b)",
    "MATCH (b)<-[:L]-(a:P)",
    "MATCH (a)-[:K]->(b:Nope)",
    "MATCH (a)-[:K]->(b) WHERE a.g > 2",
    "MATCH (a)-[:L]->(b) WHERE b.r < 3",
]
QUERIES = [f"{p} {s}" for p in PATTERNS for s in SHAPES]


def outcomes(conn, monkeypatch, switches, queries):
    """Each query's rows (exact: kinds and float texts) or error, and its warnings."""
    out = []
    with monkeypatch.context() as m:
        for s in switches:
            m.setenv(s, "1")
        for q in queries:
            with warnings.catch_warnings(record=True) as seen:
                warnings.simplefilter("always")
                try:
                    got = exact(conn.execute(q))
                except Exception as e:  # noqa: BLE001 - every road must fail alike
                    got = repr(e)
            out.append((got, [str(w.message) for w in seen]))
    return out


def assert_roads_agree(conn, monkeypatch, when, queries=QUERIES):
    want = outcomes(conn, monkeypatch, ROADS[2], queries)
    for road in ROADS:
        got = outcomes(conn, monkeypatch, road, queries)
        for q, g, w in zip(queries, got, want):
            assert g == w, f"{when}, {road}: {q}"


def test_distinct_aggregates_give_the_rows_of_the_value_road(tmp_path, monkeypatch):
    conn, _ = pair_of(tmp_path, typed_graph)
    for statement in TYPED_SETUP:
        conn.execute(statement)
    conn.save()
    assert_roads_agree(conn, monkeypatch, "stored")
    for statement in TYPED_CHANGES:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            conn.execute(statement)
        assert_roads_agree(conn, monkeypatch, statement)
    conn.save()
    assert_roads_agree(conn, monkeypatch, "saved")


def one_hub_graph(values):
    """A node h with an edge to one node per value (holding it as v, or not at all for None) and an
    edge from each of those nodes to h."""
    nodes = [{"id": "h", "labels": ["H"], "props": {"g": 0}}]
    edges = []
    for i, v in enumerate(values):
        props = {"g": i % 2} if v is None else {"g": i % 2, "v": v}
        nodes.append({"id": f"n{i}", "labels": ["N"], "props": props})
        edges.append({"id": f"o{i}", "labels": ["E"], "endpoints": ["h", f"n{i}"], "directionality": "->"})
        edges.append({"id": f"i{i}", "labels": ["E"], "endpoints": [f"n{i}", "h"], "directionality": "->"})
    return json.dumps({"nodes": nodes, "edges": edges})


# Values on the far ends of one node's edges, their count under DISTINCT, and per parity of
# their position (the group keyed on the far end's g) the same.
WORKED = [
    ([1, 1, 1.0, 2, None, 2.0], 4, {0: 2, 1: 3}),
    ([0.0, -0.0, 0, 0.0], 2, {0: 2, 1: 1}),
    (["a", "b", "a", "", "a"], 3, {0: 1, 1: 2}),
    ([True, 1, "1", True, False, None], 4, {0: 3, 1: 2}),
    ([None, None], 0, {}),
    ([[1, 2], [1, 2], [2, 1], 7], 3, {0: 2, 1: 2}),
]


@pytest.mark.filterwarnings("ignore:Attribute v not found")
@pytest.mark.parametrize("values,n,by_g", WORKED)
@pytest.mark.parametrize("road", ROADS[:2])
def test_distinct_counts_count_values_equal_under_grouping_once(tmp_path, monkeypatch, values, n, by_g, road):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, one_hub_graph(values))
    conn = torvel.open(path)
    for s in road:
        monkeypatch.setenv(s, "1")
    for q in ["MATCH (h:H)-[:E]->(b:N) RETURN count(DISTINCT b.v) AS n",
              "MATCH (b:N)-[:E]->(h:H) RETURN count(DISTINCT b.v) AS n",
              "MATCH (h:H)-[:E]->(b:N) RETURN h.g AS g, count(DISTINCT b.v) AS n GROUP BY h.g"]:
        assert [r["n"] for r in conn.execute(q)] == [n], q
    got = conn.execute("MATCH (h:H)-[:E]->(b:N) RETURN b.g AS g, count(DISTINCT b.v) AS n GROUP BY b.g")
    assert {r["g"]: r["n"] for r in got if r["n"]} == by_g


def test_nans_made_by_statements_count_once_before_and_after_a_save(tmp_path, monkeypatch):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, one_hub_graph([1.5, 2.5, 3.5, 4.5, 1.5]))
    conn = torvel.open(path)
    conn.execute("MATCH (b:N) WHERE b.v > 2.0 SET b.v = 0.0 / 0.0")
    q = "MATCH (h:H)-[:E]->(b:N) RETURN count(DISTINCT b.v) AS n"
    for when in ["pending", "saved"]:
        for road in ROADS:
            with monkeypatch.context() as m:
                for s in road:
                    m.setenv(s, "1")
                assert conn.execute(q) == [{"n": 2}], (when, road)
        conn.save()
